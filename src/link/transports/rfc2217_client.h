// The client's side of Telnet's COM port control option: the negotiation it
// opens with, the commands it sends, and what the server has answered so
// far. No input or output of its own: the network device feeds it what it
// decodes and sends what it builds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "telnet_codec.h"

namespace qm4170::rfc2217 {

// The client's commands; the server answers each with its number plus
// kAnswerOffset and the value it now uses.
inline constexpr std::uint8_t kSetBaudrate = 1;
inline constexpr std::uint8_t kSetDatasize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopsize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kAnswerOffset = 100;

inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kOneStopBit = 1;
inline constexpr std::uint8_t kDtrOn = 8;
inline constexpr std::uint8_t kDtrOff = 9;
inline constexpr std::uint8_t kRtsOn = 11;
inline constexpr std::uint8_t kRtsOff = 12;
inline constexpr std::uint8_t kPurgeReceived = 1;  // the server's buffer of what its line received

// Bytes to send: a few Telnet commands.
struct Message {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t size = 0;

  [[nodiscard]] std::span<const std::uint8_t> view() const { return std::span(bytes).first(size); }
  void add(std::uint8_t byte) { bytes[size++] = byte; }
};

class Client final : public telnet::Listener {
 public:
  // IAC WILL COM-PORT-OPTION, then BINARY and SUPPRESS-GO-AHEAD both ways.
  [[nodiscard]] static Message opening();
  // Whether the server has answered every request of the opening.
  [[nodiscard]] bool negotiated() const;
  // The first request that the server refused, by name ("BINARY (the
  // server's)"), or empty.
  [[nodiscard]] std::string refused() const;
  // The first request not answered yet, by name, or empty.
  [[nodiscard]] std::string unanswered() const;

  // IAC SB COM-PORT-OPTION `command` value IAC SE, the value in network order
  // on `width` bytes (1 or 4), 0xFF doubled. Forgets an earlier answer to the
  // command, so that only the answer to this one counts.
  Message command(std::uint8_t command, std::uint32_t value, std::size_t width);
  // Adds the command to `message`, as command() builds it.
  void add_command(Message& message, std::uint8_t command, std::uint32_t value, std::size_t width);
  // The value of the server's latest answer to `command`, since it was sent.
  [[nodiscard]] std::optional<std::uint32_t> answer(std::uint8_t command) const;

  // What the client owes the server: its refusals of the options the server
  // asked for and the client does not speak. Taking them empties them.
  Message take_replies();

  void negotiation(std::uint8_t verb, std::uint8_t option) override;
  void subnegotiation(std::span<const std::uint8_t> body) override;

 private:
  enum class Outcome { kPending, kAccepted, kRefused };

  void reply(std::uint8_t verb, std::uint8_t option);

  std::array<Outcome, 5> outcomes_{};
  std::array<std::optional<std::uint32_t>, kPurgeData + 1> answers_{};
  Message replies_;
};

}  // namespace qm4170::rfc2217
