// Arbitrary bytes to the simulated bus, as the master's side of the line. With
// the first byte even they go to the line as they are; with it odd each line
// of the input is one message, framed correctly and followed by a poll and an
// ACK, so that the instruments' command parser meets it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bus.h"

namespace {

struct Discard final : qm4170sim::ReplySink {
  void send(std::span<const std::uint8_t>, double) override {}
};

std::string framed(std::string_view message) {
  const std::string text = std::string(message) + "\n\x03";
  unsigned check = 0;
  for (char c : text) check ^= static_cast<unsigned char>(c);
  return "\x04"
         "0033sr\x02" +
         text + static_cast<char>(check | 0x80U) +
         "\x04"
         "0033po\x05\x06";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qm4170sim::Bus bus(true);
  bus.add({0, 3});
  bus.add({2, 7});
  Discard replies;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  double now = 0.0;
  if ((data[0] & 1) == 0) {
    bus.receive({data + 1, size - 1}, now, replies);
    return 0;
  }
  for (std::size_t start = 0; start <= input.size(); now += 0.37) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string frames = framed(input.substr(start, end - start));
    bus.receive({reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size()}, now, replies);
    start = end + 1;
  }
  return 0;
}
