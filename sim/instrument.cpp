// The instrument as the bus sees it: the device model (device.h) driven by
// the messages that its command tables (commands.h) understand.
#include "instrument.h"

#include <utility>

#include "commands.h"
#include "device.h"
#include "scpi.h"

namespace qm4170sim {

struct Instrument::State : Device {
  using Device::Device;
};

Instrument::Instrument(Address address, int block_check, Signal signal, ErrorEvents error_events)
    : state_(std::make_unique<State>(address, block_check, signal, error_events)) {}
Instrument::~Instrument() = default;
Instrument::Instrument(Instrument&&) noexcept = default;
Instrument& Instrument::operator=(Instrument&&) noexcept = default;

void Instrument::receive(std::string_view message, double now) {
  Device& d = *state_;
  d.advance(now);
  // A new message discards an answer nobody fetched.
  d.answer.reset();
  d.fetch_waiting = false;
  const auto parsed = split_message(message);
  if (!parsed) return;
  try {
    d.answer = execute(d, *parsed);
  } catch (const Refusal& refusal) {
    d.fail(refusal.error);
  }
}

std::optional<std::string> Instrument::poll(double now) {
  Device& d = *state_;
  d.advance(now);
  if (d.fetch_waiting && d.measurement.latest) {
    d.fetch_waiting = false;
    return d.fetch_answer();
  }
  return std::exchange(d.answer, std::nullopt);
}

Address Instrument::address() const { return state_->active.address; }
bool Instrument::block_check() const { return state_->active.block_check == 1; }

}  // namespace qm4170sim
