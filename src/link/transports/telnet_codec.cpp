/*
 * Separates Telnet commands from data with a byte-at-a-time state machine. State, verb and partial
 * body persist in the Decoder, so each connection needs its own, fed in arrival order. Listener
 * calls run inside decode(), in wire order; escape() does the sending side's doubling and keeps no
 * state.
 */
#include "telnet_codec.h"

namespace qm4170::telnet {

std::size_t Decoder::decode(std::span<std::uint8_t> bytes, Listener& listener) {
  std::size_t data = 0;
  for (const std::uint8_t byte : bytes) {
    switch (state_) {
      case State::kData:
        if (byte == kIac) {
          state_ = State::kCommand;
        } else {
          // Each input byte yields at most one output byte, so this write never overtakes the read
          // position.
          bytes[data++] = byte;
        }
        break;
      case State::kCommand:
        state_ = State::kData;
        if (byte == kIac) {
          bytes[data++] = byte;
        } else if (byte >= kWill && byte <= kDont) {
          verb_ = byte;
          state_ = State::kOption;
        } else if (byte == kSb) {
          body_length_ = 0;
          body_overflow_ = false;
          state_ = State::kSubnegotiation;
        }  // the other commands (NOP, GA, ...) carry nothing for a binary link
        break;
      case State::kOption:
        listener.negotiation(verb_, byte);
        state_ = State::kData;
        break;
      case State::kSubnegotiation:
        if (byte == kIac) {
          state_ = State::kSubnegotiationCommand;
        } else {
          keep(byte);
        }
        break;
      case State::kSubnegotiationCommand:
        if (byte == kIac) {
          keep(byte);
          state_ = State::kSubnegotiation;
        } else {
          // IAC SE ends it; any other command there ends it as well, unheard.
          if (byte == kSe && !body_overflow_) listener.subnegotiation(std::span(body_).first(body_length_));
          state_ = State::kData;
        }
        break;
    }
  }
  return data;
}

void Decoder::keep(std::uint8_t byte) {
  // Excess bytes only set the flag, and IAC SE then drops the whole body instead of delivering it
  // truncated.
  if (body_length_ < body_.size()) {
    body_[body_length_++] = byte;
  } else {
    body_overflow_ = true;
  }
}

Escaped escape(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Escaped e;
  for (; e.taken < data.size(); ++e.taken) {
    const std::uint8_t byte = data[e.taken];
    const std::size_t width = byte == kIac ? 2 : 1;
    // With data 41 FF and two bytes of room, 41 is copied and FF stays untaken: taken 1, written
    // 1.
    if (e.written + width > out.size()) break;
    out[e.written++] = byte;
    if (width == 2) out[e.written++] = byte;
  }
  return e;
}

}  // namespace qm4170::telnet
