// Hostile bytes from a terminal server to the COM port device: the input is
// what the server sends, cut into receives whose sizes come from the first
// bytes. The device negotiates, configures, switches a line, flushes and
// reads; whatever arrives, it ends each operation (the stream's clock runs
// out when nothing more comes) and hands over no more data bytes than the
// server sent.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "network_devices.h"

namespace {

class HostileStream final : public qm4170::ByteStream {
 public:
  HostileStream(std::span<const std::uint8_t> sizes, std::span<const std::uint8_t> bytes)
      : sizes_(sizes), bytes_(bytes) {}
  int send(std::span<const std::uint8_t> /*bytes*/, double /*deadline*/) override { return qm4170::kSerialOk; }
  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    if (bytes_.empty()) {
      clock_ = std::max(clock_, deadline);
      return qm4170::kSerialTimeout;
    }
    std::size_t size = sizes_.empty() ? bytes_.size() : std::size_t{sizes_[turn_++ % sizes_.size()]} + 1;
    size = std::min({size, bytes_.size(), buffer.size()});
    std::copy_n(bytes_.begin(), size, buffer.begin());
    bytes_ = bytes_.subspan(size);
    clock_ += 0.001;
    return static_cast<int>(size);
  }
  double now() override { return clock_; }

 private:
  std::span<const std::uint8_t> sizes_;
  std::span<const std::uint8_t> bytes_;
  std::size_t turn_ = 0;
  double clock_ = 0.0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t sizes = size == 0 ? 0 : std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> input(data, size);
  const auto server = input.subspan(sizes == 0 ? std::min<std::size_t>(size, 1) : sizes + 1);
  auto device = qm4170::make_com_port_device(
      std::make_unique<HostileStream>(input.subspan(std::min<std::size_t>(size, 1), sizes), server), 0.5);
  device->configure(9600);
  device->set_line(qm4170::ModemLine::kRts, true);
  std::size_t received = 0;
  std::array<std::uint8_t, 300> buffer{};
  for (int i = 0; i < 64; ++i) {
    const int n = device->receive(buffer, 1e9);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  device->flush_input();
  if (received > server.size()) std::abort();
  return 0;
}
