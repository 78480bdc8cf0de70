// The Telnet codec and the COM port client's bookkeeping: what the decoder
// takes out of the data wherever a receive ends, and what the client owes
// the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rfc2217_client.h"
#include "telnet_codec.h"

namespace qm4170 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace telnet;

struct Heard final : Listener {
  std::vector<std::string> log;
  void negotiation(std::uint8_t verb, std::uint8_t option) override {
    log.push_back("verb " + std::to_string(verb) + " " + std::to_string(option));
  }
  void subnegotiation(std::span<const std::uint8_t> body) override {
    std::string text = "sub";
    for (std::uint8_t b : body) text += " " + std::to_string(b);
    log.push_back(text);
  }
};

// Data with a doubled 0xFF, a negotiation, a subnegotiation holding a
// doubled 0xFF, a NOP and an overlong subnegotiation (dropped), cut at every
// pair of places: the data and the commands come out the same.
TEST(TelnetDecoder, TakesCommandsOutOfTheDataWhereverAReceiveEnds) {
  Bytes stream{'a', kIac, kIac, 'b', kIac, kWill, 1, 'c', kIac, kSb, 44, 101, 0, kIac, kIac, kIac, kSe, kIac, 241, 'd'};
  stream.insert(stream.end(), {kIac, kSb});
  stream.insert(stream.end(), 40, 7);
  stream.insert(stream.end(), {kIac, kSe, 'e'});
  const std::vector<std::string> commands{"verb 251 1", "sub 44 101 0 255"};
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); second += 3) {
      SCOPED_TRACE(std::to_string(first) + "," + std::to_string(second));
      Decoder decoder;
      Heard heard;
      Bytes copy = stream;
      Bytes data;
      for (const auto& [from, to] : {std::pair{std::size_t{0}, first}, {first, second}, {second, stream.size()}}) {
        const auto piece = std::span(copy).subspan(from, to - from);
        const std::size_t n = decoder.decode(piece, heard);
        data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      }
      EXPECT_EQ(data, (Bytes{'a', kIac, 'b', 'c', 'd', 'e'}));
      EXPECT_EQ(heard.log, commands);
    }
  }
}

TEST(TelnetEscape, DoublesEvery0xFfAndNeverSplitsAPair) {
  const Bytes data{1, kIac, 2, kIac};
  std::array<std::uint8_t, 8> out{};
  Escaped e = escape(data, out);
  EXPECT_EQ(e.taken, 4U);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(e.written)),
            (Bytes{1, kIac, kIac, 2, kIac, kIac}));
  e = escape(data, std::span(out).first(2));  // room for 1, not for the pair after it
  EXPECT_EQ(e.taken, 1U);
  EXPECT_EQ(e.written, 1U);
}

// The server's answers settle the requests; an option it asks for that the
// client does not speak is refused once; a value's 0xFF is doubled.
TEST(ComPortClient, SettlesItsRequestsAndRefusesTheServersOthers) {
  rfc2217::Client client;
  EXPECT_FALSE(client.negotiated());
  EXPECT_EQ(client.unanswered(), "COM-PORT-OPTION");
  for (const auto& [verb, option] : {std::pair{kDo, kComPortOption},
                                     {kDo, kBinary},
                                     {kWill, kBinary},
                                     {kDo, 1},
                                     {kWill, 5},
                                     {kDo, kSuppressGoAhead},
                                     {kWont, kSuppressGoAhead}}) {
    client.negotiation(verb, option);
  }
  EXPECT_TRUE(client.negotiated());
  EXPECT_EQ(client.refused(), "SUPPRESS-GO-AHEAD (the server's)");
  const rfc2217::Message replies = client.take_replies();
  EXPECT_EQ(Bytes(replies.view().begin(), replies.view().end()), (Bytes{kIac, kWont, 1, kIac, kDont, 5}));
  EXPECT_EQ(client.take_replies().size, 0U);

  const rfc2217::Message rate = client.command(rfc2217::kSetBaudrate, 0x00FF2580, 4);
  EXPECT_EQ(Bytes(rate.view().begin(), rate.view().end()),
            (Bytes{kIac, kSb, 44, 1, 0, kIac, kIac, 0x25, 0x80, kIac, kSe}));
  EXPECT_FALSE(client.answer(rfc2217::kSetBaudrate));
  const Bytes answer{44, 101, 0, 0, 0x25, 0x80};
  client.subnegotiation(answer);
  EXPECT_EQ(client.answer(rfc2217::kSetBaudrate), 9600U);
  client.command(rfc2217::kSetBaudrate, 19200, 4);  // a new command forgets the old answer
  EXPECT_FALSE(client.answer(rfc2217::kSetBaudrate));
}

}  // namespace
}  // namespace qm4170
