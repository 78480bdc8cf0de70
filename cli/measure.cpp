// measure: readings one after another until a count or Ctrl-C, from one or
// more instruments on the port, each line written as it comes.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "commands.h"
#include "measuring.h"

namespace qm4170cli {

// The field list here mirrors the record built in run_measure, and the defaults and limits mirror
// MeasureArguments and parse_measure, so a change there needs one here.
const char* const kMeasureUsage = R"(usage: qm4170 [options] measure [--count N] [--interval S]

Starts measuring and prints one line per reading as it comes, N readings of
each instrument (-n N as well; default: until Ctrl-C), one round every S
seconds (default 0.5, more than 0; after a round that took longer the next
follows at once). With --address G:U,G:U,... every round reads each of the
instruments in turn. Each line is flushed as it is written, so that
  qm4170 --address 0:3,2:7 --format csv measure --interval 1 > run.csv
logs until Ctrl-C. The measurement is stopped at the end, at Ctrl-C too and
when the reader of the output goes away (as "| head" does). Ctrl-C ends even a
reading that waits for a long average at once: the readings printed so far
stand, and the exit status is 130 (143 for SIGTERM); it is 0 when the count is
reached or the reader goes away. In single-measurement mode (measurement mode
0, the default) every reading starts a measurement of its own; in continuous
mode one start serves them all.

Fields: time (when the reading came, ISO 8601 UTC to the millisecond), elapsed
(seconds since the command started), address, index (the round, from 1),
value, unit, comparator (OFF while the comparator is off, else LO, GO or HI;
with four limits one word per window, as GO/LO).
  table:  a header line, then a line a reading under it
  json:   one object a line: {"time": "2026-03-01T12:00:00.250Z",
          "elapsed": 0.25, "address": "0:3", "index": 1, "value": 1.5,
          "unit": "mV", "comparator": "OFF"}
  csv:    the header line time,elapsed,address,index,value,unit,comparator,
          then one line a reading
)";

namespace {

// One day in seconds. The bound keeps the interval's conversion to clock ticks in run_measure far
// from overflow: at a nanosecond tick it is 8.64e13, against about 9.2e18 for 64 bits.
constexpr double kMaxInterval = 86400.0;

struct MeasureArguments {
  std::optional<long long> count;  // none: until interrupted
  double interval = 0.5;
};

// Takes the words in pairs of option and value; when an option comes twice the later value stands.
// Bad input leaves as a UsageError.
MeasureArguments parse_measure(const Words& words) {
  MeasureArguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool count = word == "-n" || word == "--count";
    // An unknown word and an option at the end without its value are refused together, so the step
    // to the next word below stays inside the list.
    if ((!count && word != "--interval") || i + 1 == words.size()) {
      throw UsageError("measure: unexpected " + word + "; usage: qm4170 measure [--count N] [--interval S]");
    }
    const std::string& value = words[++i];
    if (count) {
      arguments.count = parse_int(value, word);
      if (*arguments.count < 1) throw UsageError(word + ": at least 1, not " + value);
    } else {
      arguments.interval = parse_real(value, "--interval");
      // Written as a negated range rather than two tests for "too small" and "too large", so that
      // a NaN, for which each comparison is false, would be refused too.
      if (!(arguments.interval > 0.0 && arguments.interval <= kMaxInterval)) {
        throw UsageError("--interval: more than 0 and at most 86400 seconds, not " + value);
      }
    }
  }
  return arguments;
}

// "2026-03-01T12:00:00.250Z".
std::string utc_time_stamp(std::chrono::system_clock::time_point when) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Splits the count into whole seconds for the calendar and a remainder for the fraction:
  // 1772366400250 ms gives 1772366400 s, which is 2026-03-01T12:00:00, and 250, written as
  // ".250Z".
  const auto seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  // The length, 19 for a four-digit year, is where the fraction is appended; with its 5 characters
  // the stamp has 24, the first width in kTableWidths.
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text.data() + length, text.size() - length, ".%03dZ", static_cast<int>(milliseconds % 1000));
  return text.data();
}

// Seconds to the millisecond, as a number.
Value seconds_value(double seconds) {
  std::array<char, 32> digits{};
  // to_chars does not depend on the locale, so the decimal sign is a point as JSON needs, and it
  // writes no terminating zero, hence the string built from the end pointer. 0.25 becomes "0.250".
  const auto end =
      std::to_chars(digits.data(), digits.data() + digits.size(), seconds, std::chars_format::fixed, 3).ptr;
  return {std::string(digits.data(), end), true};
}

// One instrument that measures: its session (the command's own for the
// first address), and whether each reading starts a measurement of its own.
struct Meter {
  // Not owned: it points to the command's session or to one held by `others` in run_measure.
  Session* session;
  int handle;
  bool single;
};

// Stops every measurement that started, however the command ends; stop()
// reports the first failure.
class StopAtEnd {
 public:
  StopAtEnd() = default;
  // Results are ignored here because this may run while an exception is under way. After stop()
  // the list is empty and nothing is left to do.
  ~StopAtEnd() {
    for (const Meter* m : started_) qm4170_stop_measure(m->handle);
  }
  StopAtEnd(const StopAtEnd&) = delete;
  StopAtEnd& operator=(const StopAtEnd&) = delete;
  // Keeps the address of the meter, not a copy, so the vector that holds it must not grow or go
  // away while this object lives.
  void add(const Meter& meter) { started_.push_back(&meter); }
  void stop() {
    for (const Meter* m : std::exchange(started_, {}))
      m->session->check(qm4170_stop_measure(m->handle), "stop measuring");
  }

 private:
  std::vector<const Meter*> started_;
};

// Column widths for the table: a time stamp, elapsed seconds, then the rest.
const std::vector<std::size_t> kTableWidths{24, 7, 7, 5, 9, 4, 10};

}  // namespace

// Works in phases: open each instrument and read its mode, start them all, then read round by
// round. `going` turns false once a signal is noticed and ends the nested loops without an
// exception, so that the way out still passes measuring.stop().
int run_measure(Session& session, Output& out, const Words& words) {
  const MeasureArguments arguments = parse_measure(words);
  // The first address is the command's session; each further one gets a session of its own.
  std::vector<std::unique_ptr<Session>> others;
  std::vector<Meter> meters{{&session, 0, false}};
  const std::vector<std::pair<int, int>>& addresses = session.options().addresses;
  // Begins at 1 because the command's session covers the first address; with no list or a single
  // address nothing is added.
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    GlobalOptions options = session.options();
    std::tie(options.group, options.user) = addresses[i];
    options.addresses = {addresses[i]};
    // The sessions sit behind unique_ptr, so the raw pointer taken here stays valid when `others`
    // grows and moves its elements.
    meters.push_back({others.emplace_back(std::make_unique<Session>(options)).get(), 0, false});
  }
  // `meters` has its final size from here on, which the pointers kept by StopAtEnd rely on.
  for (Meter& m : meters) {
    m.handle = m.session->handle();
    m.single = read_measurement_settings(*m.session).mode == 0;
  }
  // Made only after the loop above has used the port, as cancelling a call on it requires.
  const InterruptFlag interrupt(session.options().port);
  const auto interval =
      std::chrono::duration_cast<InterruptFlag::Clock::duration>(std::chrono::duration<double>(arguments.interval));
  // A call that the signal cancelled ends the readings; any other failure the command.
  const auto carried_out = [&](const Meter& m, int status, const std::string& operation) {
    // Asked before check(), which would otherwise report the cancelled call as a failure.
    if (interrupt.cancelled(status)) return false;
    m.session->check(status, operation);
    return true;
  };
  const auto start = [&](const Meter& m) { return carried_out(m, qm4170_start_measure(m.handle), "start measuring"); };
  // Declared after `others` and `meters`, so it is destroyed before them and can still reach the
  // handles it stops.
  StopAtEnd measuring;
  const auto began = InterruptFlag::Clock::now();
  bool going = true;
  for (const Meter& m : meters) {
    // Only a start that succeeded is registered for stopping.
    if (!(going = start(m))) break;
    measuring.add(m);
  }
  auto next = began;
  for (long long index = 1; going && (!arguments.count || index <= *arguments.count); ++index) {
    if (index > 1) {
      // Rounds keep to a fixed grid instead of adding the reading time to the interval. With 0.5
      // s, round 2 is due at 0.5; if round 1 took 0.7 s, round 2 follows at 0.7 and round 3 is due
      // at 1.2, so lost time is not made up by a burst.
      next = std::max(next + interval, InterruptFlag::Clock::now());
      if (!interrupt.wait_until(next)) break;
      // Instruments in single mode are all started before the first is read, so their measurements
      // can overlap. Round 1 needs no start here, having been served by the one before the loop.
      for (const Meter& m : meters) {
        if (m.single && !(going = start(m))) break;
      }
    }
    for (const Meter& m : meters) {
      if (!going) break;
      double value = 0.0;
      std::array<char, qm4170_MAX_CMD> unit{};
      std::array<char, qm4170_MAX_CMD> comparator{};
      going = carried_out(m, qm4170_read_measure(m.handle, &value, unit.data(), comparator.data()),
                          "read reading " + std::to_string(index));
      if (!going) break;
      // Elapsed time comes from the steady clock, so setting the system clock during a long log
      // shifts only the time column.
      const std::chrono::duration<double> elapsed = InterruptFlag::Clock::now() - began;
      out.stream({{"time", text_value(utc_time_stamp(std::chrono::system_clock::now()))},
                  {"elapsed", seconds_value(elapsed.count())},
                  {"address", text_value(m.session->address())},
                  {"index", int_value(index)},
                  {"value", real_value(value)},
                  {"unit", text_value(unit.data())},
                  {"comparator", text_value(comparator.data())}},
                 kTableWidths);
      // Looked at after the line is out, so a finished reading is still printed. This also notices
      // a SIGPIPE raised by that very write.
      going = !interrupt.raised();
    }
  }
  // The explicit stop reports a failure, which the destructor could not do.
  measuring.stop();
  return interrupt.exit_status();
}

}  // namespace qm4170cli
