#include "bus_write.h"

#include <algorithm>

#include "library_state.h"

namespace qm4170 {

namespace {

constexpr int kOutputQueueBytes = 512;
constexpr double kShortestPoll = 0.0002;

// Waits until the bytes written at `start` have left the port: first for their
// wire time, then while the output queue still holds bytes, sleeping for the
// wire time of what is left, all at the port's own rate. Never spins, and
// gives up after the wire time of a full queue, so a port that stops sending
// cannot hold the caller for ever. A failing queue query ends the wait as an
// empty queue does; the last query's error is returned.
int wait_until_sent(int port, double start, std::size_t count) {
  SerialPorts& io = port_table();
  const double character_time = io[port].character_time();
  const double wire_end = start + static_cast<double>(count) * character_time;
  const double give_up = wire_end + kOutputQueueBytes * character_time + kShortestPoll;
  while (io.now() < wire_end) io.delay(wire_end - io.now());
  int queued = io.output_queue_length(port);
  for (; queued > 0 && io.now() < give_up; queued = io.output_queue_length(port)) {
    io.delay(std::max(queued * character_time, kShortestPoll));
  }
  return std::min(queued, 0);
}

}  // namespace

// A write that failed reports that. One that went out is judged by the step
// on the port that ends it: the after-write escape under direction control,
// else the drain wait. The before-write escape is not judged: the write that
// follows it reports the port. Where the port's driver switches RTS itself
// the escapes are left out; the wait stays, so that the answer is read only
// once the driver has let go of the bus.
int bus_write(int port, std::span<const std::uint8_t> bytes) {
  SerialPorts& io = port_table();
  const LinkSettings& link = call_state().link;
  const bool direction_control = link.interface_mode != qm4170_RS232 && !io[port].rs485.enabled;
  if (direction_control) io.set_escape(port, link.escape_before_write);
  const double start = io.now();
  const int write_error = io.write(port, bytes).error;
  const int drain_error = wait_until_sent(port, start, bytes.size());
  io.delay(link.character_time);
  const int end_error = direction_control ? io.set_escape(port, link.escape_after_write) : drain_error;
  return write_error != 0 ? write_error : end_error;
}

int bus_write_byte(int port, std::uint8_t byte) { return bus_write(port, std::span(&byte, 1)); }

}  // namespace qm4170
