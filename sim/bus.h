// A bus of simulated instruments as the library meets it on the line: frames
// in, ACK/NAK/EOT and answers out, with faults on demand. The bus does its own
// framing and block check, independent of the library's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <deque>
#include <vector>

#include "instrument.h"
#include "journal.h"

namespace qm4170sim {

enum class Fault {
  kNak,            // NAK a select frame instead of taking its message
  kEot,            // answer a frame with EOT
  kStray,          // answer a select frame with a byte that means nothing
  kSilence,        // say nothing to a frame
  kCorruptCheck,   // send an answer with a wrong block check
  kDropClosing,    // leave out the EOT after the master's ACK
  kCorruptAnswer,  // flip bits of one or two bytes of an answer on its way out
  kLate,           // hold a reply back for up to `late_by` seconds
};
inline constexpr std::size_t kFaultKinds = 8;

// Faults for the frames of the whole line or of one instrument.
struct FaultPlan {
  std::array<int, kFaultKinds> next{};  // how many more frames each fault strikes
  double reply_delay = 0.0;             // seconds every reply is held back
  std::string refused;                  // select frames whose message starts so get EOT
  double random_rate = 0.0;             // chance of a random fault per frame
  double late_by = 0.0;                 // longest hold-back of a late reply: the line's or the instrument's, the larger

  int& count(Fault fault) { return next[static_cast<std::size_t>(fault)]; }
};

// Where the bus's replies go: `delay` seconds after the frame that caused them.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(std::span<const std::uint8_t> bytes, double delay) = 0;
};

class Bus {
 public:
  // `block_check` is the switch every instrument starts with.
  explicit Bus(bool block_check, std::uint32_t random_start = 1);

  Instrument& add(Address address, Signal signal = {}, ErrorEvents error_events = ErrorEvents::kPerResult);
  FaultPlan& line_faults() { return line_faults_; }
  // The faults of the instrument now at `address`; null when none is there.
  FaultPlan* faults_of(Address address);

  // Records what the instruments meant to do from now on; null stops it.
  void set_journal(Journal* journal) { journal_ = journal; }

  // Bytes from the master, arriving at `now` on the bus's clock.
  void receive(std::span<const std::uint8_t> bytes, double now, ReplySink& replies);
  // `lost` bytes from the master never arrived (the line's input overran):
  // the frame under way is broken off, since what follows is not its rest.
  void overrun(std::size_t lost);

 private:
  struct Station {
    Instrument instrument;
    FaultPlan faults;
  };
  enum class Stage { kIdle, kHeader, kStart, kText, kCheck, kAwaitAck };

  void feed(std::uint8_t byte, double now, ReplySink& replies);
  void header_complete();
  void select_complete(std::uint8_t check, ReplySink& replies, double now);
  void poll_complete(ReplySink& replies, double now);
  void acknowledged(bool ack, ReplySink& replies);
  void reply(ReplySink& replies, std::vector<std::uint8_t> bytes);
  void send_answer(ReplySink& replies);
  // Flips bits of one or two bytes of `bytes`; whether the master would take
  // the result as a sound answer other than the one meant.
  bool corrupt(std::vector<std::uint8_t>& bytes);
  void record(JournalEntry::Kind kind, std::string_view text, bool blind = false);
  // Whether `fault` strikes the current frame, counting it down if so.
  bool strikes(Fault fault);
  std::optional<Fault> random_fault();
  Station* station_at(Address address);

  std::deque<Station> stations_;  // stable: the parser keeps a pointer to one
  FaultPlan line_faults_;
  bool line_block_check_;
  std::mt19937 random_;

  Stage stage_ = Stage::kIdle;
  std::string header_;
  std::string text_;
  Station* addressed_ = nullptr;
  std::optional<Fault> random_strike_;
  std::string answer_;  // the answer sent last, for a repetition after NAK
  Journal* journal_ = nullptr;
};

}  // namespace qm4170sim
