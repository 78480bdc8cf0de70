// One simulated instrument: its settings, measurements and data logger, and
// the command language it speaks. It knows nothing of frames: the bus hands it
// each message text and asks it for the answer to each poll. Time is passed in
// (seconds on the bus's clock), so the same instrument runs on a virtual clock
// in process and on the real clock behind a pseudo-terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm4170sim {

// The signal at the sensor input, in the instrument's input units.
struct Signal {
  enum Shape { kConstant, kRamp, kSine, kNoise };
  Shape shape = kConstant;
  double level = 1.0;              // constant value, ramp start, sine and noise centre
  double amplitude = 0.0;          // ramp slope per second, sine amplitude, noise spread
  double period = 1.0;             // sine period in seconds
  std::uint32_t random_start = 1;  // the noise generator's starting value
};

// What raises the device-dependent error bit of the event status while a
// voltage or current error lasts: each measurement result taken under it (a
// single measurement raises it once), or every conversion of the input, 10 ms
// apart, whether a measurement runs or not.
enum class ErrorEvents { kPerResult, kEveryConversion };

struct Address {
  int group = 0;
  int user = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

// The instrument's own serial settings, as codes.
struct SerialSettings {
  int interface_type = 0;
  Address address;
  int baud = 3;
  int bits = 0;
  int parity = 0;
  int block_check = 1;
  int char_delay = 0;
};

class Instrument {
 public:
  Instrument(Address address, int block_check, Signal signal = {}, ErrorEvents error_events = ErrorEvents::kPerResult);
  ~Instrument();
  Instrument(Instrument&&) noexcept;
  Instrument& operator=(Instrument&&) noexcept;

  // A message as received, without its line feed. A command changes state; a
  // query leaves its answer for the next poll. An unknown or malformed message
  // queues an error and sets the event-status bits.
  void receive(std::string_view message, double now);

  // The answer to a poll at `now`, without the CR LF the bus appends; nothing
  // (the bus answers EOT) when no query is pending, and for "fetch?" until the
  // result is ready. An answer is handed out once.
  std::optional<std::string> poll(double now);

  // The settings in force on the line: the address it answers to and whether
  // its frames carry a block check. "SYST:COMM:SER:ALL" takes over new ones.
  [[nodiscard]] Address address() const;
  [[nodiscard]] bool block_check() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm4170sim
