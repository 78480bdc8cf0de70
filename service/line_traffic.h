// The traffic on this process's lines, counted from the library's trace:
// every frame the library writes, every NAK either way and every byte each
// way, per port (1..4). The library's trace is one for the whole process, so
// the counts are too: a worker process gives each of its buses a port of its
// own, and its bus worker takes what its port carried into every round.
#pragma once

#include <cstdint>
#include <string>

namespace qm4170d {

// One bus's line over a span of time: a round's share, or the store's totals.
struct LineTraffic {
  std::string bus;
  std::int64_t time_ms = 0;      // UTC when it was taken; 0 in the totals
  std::int64_t exchanges = 0;    // select and poll frames written, repeated ones included
  std::int64_t repeats_out = 0;  // select frames the instrument NAKed, to be sent again
  std::int64_t repeats_in = 0;   // answers the library NAKed, to be sent again
  std::int64_t timeouts = 0;     // calls that ended with no answer in time
  std::int64_t bytes_out = 0;    // written
  std::int64_t bytes_in = 0;     // read
  double busy_s = 0.0;           // the character times of those bytes, each way
  [[nodiscard]] bool empty() const;
};

// The library sets every line to 8N1: a start bit, eight data bits and a
// stop bit for each character.
inline constexpr int kBitsPerCharacter = 10;

// While one lives, the library's trace counts every port's traffic; it takes
// the trace over and gives it up when it goes.
class LineTrace {
 public:
  LineTrace();
  ~LineTrace();
  LineTrace(const LineTrace&) = delete;
  LineTrace& operator=(const LineTrace&) = delete;
};

// What port's line carried since the last take (nothing while no LineTrace
// lives), as bus's at its rate; the counts start again from zero. Calls that
// ended on a time-out are not in the trace: their counter adds them.
LineTraffic take_line_traffic(int port, const std::string& bus, int baud);

// Whether a call's status says that no answer came in time: a read that
// timed out (the library's serial failure, which a failed write shares), the
// start wait or a result that took too long, or a port that did not finish.
bool is_timeout(int status);

}  // namespace qm4170d
