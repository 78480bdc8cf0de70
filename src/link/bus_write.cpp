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
// cannot hold the caller for ever.
void wait_until_sent(int port, double start, std::size_t count) {
  SerialServices& io = services();
  const double character_time = library_state().ports[static_cast<std::size_t>(port)].character_time;
  const double wire_end = start + static_cast<double>(count) * character_time;
  const double give_up = wire_end + kOutputQueueBytes * character_time + kShortestPoll;
  while (io.Timer() < wire_end) io.Delay(wire_end - io.Timer());
  for (int queued = io.GetOutQLen(port); queued > 0 && io.Timer() < give_up;
       queued = io.GetOutQLen(port)) {
    io.Delay(std::max(queued * character_time, kShortestPoll));
  }
}

}  // namespace

int bus_write(int port, std::span<const std::uint8_t> bytes) {
  SerialServices& io = services();
  const LinkSettings& link = library_state().link;
  const bool direction_control = link.interface_mode != qm4170_RS232;
  if (direction_control) io.ComSetEscape(port, link.escape_before_write);
  const double start = io.Timer();
  io.ComWrt(port, bytes);
  const int write_error = io.GetRs232Err();
  wait_until_sent(port, start, bytes.size());
  io.Delay(link.character_time);
  if (direction_control) io.ComSetEscape(port, link.escape_after_write);
  return write_error != 0 ? write_error : io.GetRs232Err();
}

int bus_write_byte(int port, std::uint8_t byte) { return bus_write(port, std::span(&byte, 1)); }

}  // namespace qm4170
