#include "bus_write.h"

#include <algorithm>

#include "library_state.h"

namespace qm4170 {

namespace {

constexpr int kOutputQueueBytes = 512;
constexpr double kShortestPoll = 0.0002;

// Sleeps until `until` on the port table's clock; a delay that ended early
// is slept again.
void sleep_until(SerialPorts& io, double until) {
  while (io.now() < until) io.delay(until - io.now());
}

// Waits until the bytes written at `start` have left the port and `pause`
// has passed after them. Every sleep wakes a little late, so the usual case
// takes one: to the end of their wire time at the port's own rate plus the
// pause, and then finds the output queue empty. A queue that still holds
// bytes (a UART held back) is waited for while it does, sleeping for the wire
// time of what is left, and then the pause comes again, so that it always
// follows the drain. It sleeps between its queries, and gives up after the
// wire time of a full queue, so a port that stops sending cannot hold the
// caller for ever. A failing queue query ends the wait as an empty queue
// does; the last query's error is returned.
int wait_until_sent(int port, double start, std::size_t count, double pause) {
  SerialPorts& io = port_table();
  const double character_time = io[port].character_time();
  const double wire_end = start + static_cast<double>(count) * character_time;
  sleep_until(io, wire_end + pause);
  int queued = io.output_queue_length(port);
  if (queued <= 0) return std::min(queued, 0);
  const double give_up = wire_end + kOutputQueueBytes * character_time + kShortestPoll;
  for (; queued > 0 && io.now() < give_up; queued = io.output_queue_length(port)) {
    io.delay(std::max(queued * character_time, kShortestPoll));
  }
  io.delay(pause);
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
  const int drain_error = wait_until_sent(port, start, bytes.size(), link.character_time);
  const int end_error = direction_control ? io.set_escape(port, link.escape_after_write) : drain_error;
  return write_error != 0 ? write_error : end_error;
}

int bus_write_byte(int port, std::uint8_t byte) { return bus_write(port, std::span(&byte, 1)); }

}  // namespace qm4170
