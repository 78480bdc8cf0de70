// measure: readings one after another until a count or Ctrl-C.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "commands.h"
#include "measuring.h"

namespace qm4170cli {

const char* const kMeasureUsage = R"(usage: qm4170 [options] measure [-n COUNT] [--interval S]

Starts measuring and prints one line per reading as it comes, COUNT readings
(default: until Ctrl-C), one every S seconds (default 0.5; after a reading that
took longer the next follows at once). The measurement is stopped at the end,
at Ctrl-C too and when the reader of the output goes away (as "| head" does).
Ctrl-C ends even a reading that waits for a long average at once: the readings
printed so far stand, and the exit status is 130 (143 for SIGTERM); it is 0
when the count is reached or the reader goes away. In single-measurement mode
(measurement mode 0, the default) every reading starts a measurement of its
own; in continuous mode one start serves them all.

Fields: index (from 1), value, unit, comparator (OFF while the comparator is
off, else LO, GO or HI; with four limits one word per window, as GO/LO).
  table:  index 1  value 1.5  unit mV  comparator OFF
  json:   one object a line: {"index": 1, "value": 1.5, "unit": "mV", "comparator": "OFF"}
  csv:    the header line index,value,unit,comparator, then one line a reading
)";

namespace {

struct MeasureArguments {
  std::optional<long long> count;  // none: until interrupted
  double interval = 0.5;
};

MeasureArguments parse_measure(const Words& words) {
  MeasureArguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if ((word != "-n" && word != "--interval") || i + 1 == words.size()) {
      throw UsageError("measure: unexpected " + word + "; usage: qm4170 measure [-n COUNT] [--interval S]");
    }
    const std::string& value = words[++i];
    if (word == "-n") {
      arguments.count = parse_int(value, "-n");
      if (*arguments.count < 1) throw UsageError("-n: at least 1");
    } else {
      arguments.interval = parse_real(value, "--interval");
      if (!(arguments.interval >= 0.0 && arguments.interval <= 86400.0)) {
        throw UsageError("--interval: 0 to 86400 seconds");
      }
    }
  }
  return arguments;
}

// Stops the measurement however the command ends; stop() reports the status.
class StopAtEnd {
 public:
  explicit StopAtEnd(int handle) : handle_(handle) {}
  ~StopAtEnd() {
    if (handle_ > 0) qm4170_stop_measure(handle_);
  }
  StopAtEnd(const StopAtEnd&) = delete;
  StopAtEnd& operator=(const StopAtEnd&) = delete;
  int stop() { return qm4170_stop_measure(std::exchange(handle_, 0)); }

 private:
  int handle_;
};

}  // namespace

int run_measure(Session& session, Output& out, const Words& words) {
  const MeasureArguments arguments = parse_measure(words);
  const int handle = session.handle();
  const bool single = read_measurement_settings(session).mode == 0;
  const InterruptFlag interrupt(session.options().port);
  const auto interval =
      std::chrono::duration_cast<InterruptFlag::Clock::duration>(std::chrono::duration<double>(arguments.interval));
  // A call that the signal cancelled ends the readings; any other failure the command.
  const auto carried_out = [&](int status, const std::string& operation) {
    if (interrupt.cancelled(status)) return false;
    session.check(status, operation);
    return true;
  };
  StopAtEnd measuring(handle);
  const bool started = carried_out(qm4170_start_measure(handle), "start measuring");
  auto next = InterruptFlag::Clock::now();
  for (long long index = 1; started && (!arguments.count || index <= *arguments.count); ++index) {
    if (index > 1) {
      next = std::max(next + interval, InterruptFlag::Clock::now());
      if (!interrupt.wait_until(next)) break;
      if (single && !carried_out(qm4170_start_measure(handle), "start measuring")) break;
    }
    double value = 0.0;
    std::array<char, qm4170_MAX_CMD> unit{};
    std::array<char, qm4170_MAX_CMD> comparator{};
    if (!carried_out(qm4170_read_measure(handle, &value, unit.data(), comparator.data()),
                     "read reading " + std::to_string(index))) {
      break;
    }
    out.stream({{"index", int_value(index)},
                {"value", real_value(value)},
                {"unit", text_value(unit.data())},
                {"comparator", text_value(comparator.data())}});
    if (interrupt.raised()) break;
  }
  session.check(measuring.stop(), "stop measuring");
  return interrupt.exit_status();
}

}  // namespace qm4170cli
