// Telnet on the wire: the data bytes with every 0xFF doubled, and the
// commands (option negotiation, subnegotiations) among them, which the
// decoder takes out of the data as they arrive, a command split over several
// receives included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qm4170::telnet {

inline constexpr std::uint8_t kIac = 255;  // interpret as command; doubled, a data byte 0xFF
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;  // subnegotiation begins
inline constexpr std::uint8_t kSe = 240;  // subnegotiation ends

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPortOption = 44;

// What the decoder found among the data.
class Listener {
 public:
  // IAC WILL/WONT/DO/DONT `option`.
  virtual void negotiation(std::uint8_t verb, std::uint8_t option) = 0;
  // The bytes between IAC SB and IAC SE, undoubled: the option, then its data.
  virtual void subnegotiation(std::span<const std::uint8_t> body) = 0;

 protected:
  ~Listener() = default;
};

class Decoder {
 public:
  // Decodes `bytes` in place: the data bytes move to the front, and their
  // count is returned; the commands go to `listener`. A command left
  // unfinished at the end is finished by the next call.
  std::size_t decode(std::span<std::uint8_t> bytes, Listener& listener);

 private:
  enum class State { kData, kCommand, kOption, kSubnegotiation, kSubnegotiationCommand };

  void keep(std::uint8_t byte);

  State state_ = State::kData;
  std::uint8_t verb_ = 0;
  // A subnegotiation longer than this is of no option the client speaks: dropped.
  std::array<std::uint8_t, 32> body_{};
  std::size_t body_length_ = 0;
  bool body_overflow_ = false;
};

// What escape() took from the data and wrote.
struct Escaped {
  std::size_t taken = 0;
  std::size_t written = 0;
};

// Copies `data` into `out` with every 0xFF doubled, as far as `out` holds it
// whole (a doubled byte is never split).
Escaped escape(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

}  // namespace qm4170::telnet
