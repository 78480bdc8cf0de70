// measure: readings one after another until a count or Ctrl-C, from one or
// more instruments on the port, each line written as it comes.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commands.h"
#include "measuring.h"

namespace qm4170cli {

const char* const kMeasureUsage = R"(usage: qm4170 [options] measure [--count N] [--interval S] [--duration S]
                                 [-o FILE [--force]] [--stop-on-error]

Starts measuring and prints one line per reading as it comes, N readings of
each instrument (-n N as well; default: until Ctrl-C), one round every S
seconds (-i S as well; default 0.5, more than 0; after a round that
took longer the next follows at once), for at most --duration S seconds
(with a count, whichever ends first). With --address G:U,G:U,... every round
reads each of the instruments in turn. Each line is flushed as it is written,
so that
  qm4170 --address 0:3,2:7 --format csv measure --interval 1 > run.csv
logs until Ctrl-C. -o FILE writes the lines to FILE in place of standard
output: appended to what it holds (the header only when it is new or empty),
or written afresh with --force. A failed write ends the command with "qm4170:
FILE: <reason>" and exit status 1.

A reading that fails is a line too, with its status and an empty value, and a
line on standard error says why; the next round reads again (a device that
went is opened again). At the end "qm4170: K of M readings failed" stands on
standard error and the exit status is 1. With --stop-on-error the first
failure ends the command (exit status 1). When the start of a measurement
waits for a clean status (an error event or an input over range keeps it
unclean) so long that the rounds fall behind the interval, a line on standard
error says so, once until the rounds keep time again.

The measurement is stopped at the end, at Ctrl-C too and when the reader of
the output goes away (as "| head" does). Ctrl-C ends even a reading that waits
for a long average at once: the readings printed so far stand, and the exit
status is 130 (143 for SIGTERM); it is 0 when the count or the duration is
reached with every reading good, or when the reader goes away. In
single-measurement mode (measurement mode 0, the default) every reading starts
a measurement of its own; in continuous mode one start serves them all.

Fields: time (when the reading came, ISO 8601 UTC to the millisecond), elapsed
(seconds since the command started), address, index (the round, from 1),
value, unit, comparator (OFF while the comparator is off, else LO, GO or HI;
with four limits one word per window, as GO/LO), status (0, or the code of
the failure) and status_name (its name in the library's header).
  table:  a header line, then a line a reading under it
  json:   one object a line: {"time": "2026-03-01T12:00:00.250Z",
          "elapsed": 0.25, "address": "0:3", "index": 1, "value": 1.5,
          "unit": "mV", "comparator": "OFF", "status": 0,
          "status_name": "qm4170_SUCCESS"}; a failed reading has null for
          value, unit and comparator
  csv:    the header line
          time,elapsed,address,index,value,unit,comparator,status,status_name
          then one line a reading; a failed one has empty value, unit and
          comparator
)";

namespace {

constexpr double kMaxInterval = 86400.0;
constexpr double kMaxDuration = 1e9;  // 31 years, within the clock's range
constexpr const char* kSynopsis = "qm4170 measure [-n N] [-i S] [--duration S] [-o FILE [--force]] [--stop-on-error]";
// A start that waits this long has seen an unclean status: a clean one ends
// the wait at its first evaluation, a tenth of a second after "INIT".
constexpr std::chrono::milliseconds kLongStart{500};

struct MeasureArguments {
  std::optional<long long> count;  // none: until interrupted
  double interval = 0.5;
  std::optional<double> duration;  // seconds; none: no limit
  std::string log_file;            // -o; empty: standard output
  bool force = false;
  bool stop_on_error = false;
};

MeasureArguments parse_measure(const Words& words) {
  MeasureArguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--force" || word == "--stop-on-error") {
      (word == "--force" ? arguments.force : arguments.stop_on_error) = true;
      continue;
    }
    const bool count = word == "-n" || word == "--count";
    const bool interval = word == "-i" || word == "--interval";
    if ((!count && !interval && word != "--duration" && word != "-o") || i + 1 == words.size()) {
      throw UsageError("measure: unexpected " + word + "; usage: " + kSynopsis);
    }
    const std::string& value = words[++i];
    if (count) {
      arguments.count = parse_int(value, word);
      if (*arguments.count < 1) throw UsageError(word + ": at least 1, not " + value);
    } else if (interval) {
      arguments.interval = parse_real(value, word);
      if (!(arguments.interval > 0.0 && arguments.interval <= kMaxInterval)) {
        throw UsageError(word + ": more than 0 and at most 86400 seconds, not " + value);
      }
    } else if (word == "--duration") {
      arguments.duration = parse_real(value, word);
      if (!(*arguments.duration > 0.0 && *arguments.duration <= kMaxDuration)) {
        throw UsageError("--duration: more than 0 and at most 1000000000 seconds, not " + value);
      }
    } else {
      if (value.empty()) throw UsageError("-o: a file name, not an empty word");
      arguments.log_file = value;
    }
  }
  if (arguments.force && arguments.log_file.empty()) throw UsageError("--force: only with -o FILE");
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

// Seconds to the millisecond (fixed, with `decimals`), as a number.
Value seconds_value(double seconds, int decimals = 3) {
  std::array<char, 32> digits{};
  const auto end =
      std::to_chars(digits.data(), digits.data() + digits.size(), seconds, std::chars_format::fixed, decimals).ptr;
  return {std::string(digits.data(), end), true};
}

// The file of -o: appended to, or written afresh under --force.
class LogFile {
 public:
  LogFile(const std::string& path, bool truncate) : path_(path), file_(std::fopen(path.c_str(), truncate ? "w" : "a")) {
    if (file_ == nullptr) throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  ~LogFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::FILE* file() const { return file_; }
  // Whether it holds lines already, which then have their header.
  bool holds_lines() const {
    struct stat status {};
    return fstat(fileno(file_), &status) == 0 && status.st_size > 0;
  }
  // What was written must have reached the file; a WriteFailed else.
  void close() {
    if (std::fclose(std::exchange(file_, nullptr)) != 0) throw WriteFailed(path_, errno);
  }

 private:
  std::string path_;
  std::FILE* file_;
};

// One instrument that measures: its session (the command's own for the
// first address), and whether each reading starts a measurement of its own.
struct Meter {
  Session* session;
  int handle;
  bool single;
  bool running = false;       // a continuous measurement started and serves the next reading
  int start_status = 0;       // the start of this round
  bool start_waited = false;  // the latest episode of long starts has been told
};

// Stops every measurement that started, however the command ends; stop()
// reports the first failure.
class StopAtEnd {
 public:
  StopAtEnd() = default;
  ~StopAtEnd() {
    for (const Meter* m : started_) qm4170_stop_measure(m->handle);
  }
  StopAtEnd(const StopAtEnd&) = delete;
  StopAtEnd& operator=(const StopAtEnd&) = delete;
  void add(const Meter& meter) {
    if (std::find(started_.begin(), started_.end(), &meter) == started_.end()) started_.push_back(&meter);
  }
  void stop() {
    for (const Meter* m : std::exchange(started_, {}))
      m->session->check(qm4170_stop_measure(m->handle), "stop measuring");
  }

 private:
  std::vector<const Meter*> started_;
};

// Column widths for the table: a time stamp, elapsed seconds, then the rest.
const std::vector<std::size_t> kTableWidths{24, 7, 7, 5, 9, 4, 10, 6};

// The failure as the session words it, with its hint, on standard error;
// under --stop-on-error it ends the command.
void report_failure(Session& session, int status, const std::string& operation, bool stop) {
  try {
    session.check(status, operation);
  } catch (const CallFailed& e) {
    if (stop) throw;
    std::fprintf(stderr, "qm4170: %s\n", e.what());
  }
}

}  // namespace

int run_measure(Session& session, Output& standard_output, const Words& words) {
  const MeasureArguments arguments = parse_measure(words);
  std::optional<LogFile> log_file;
  std::optional<Output> file_output;
  if (!arguments.log_file.empty()) {
    log_file.emplace(arguments.log_file, arguments.force);
    file_output.emplace(standard_output.format(), log_file->file(), arguments.log_file);
    if (log_file->holds_lines()) file_output->continue_stream();
  }
  Output& out = file_output ? *file_output : standard_output;
  // The first address is the command's session; each further one gets a session of its own.
  std::vector<std::unique_ptr<Session>> others;
  std::vector<Meter> meters{{&session, 0, false}};
  const std::vector<std::pair<int, int>>& addresses = session.options().addresses;
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    GlobalOptions options = session.options();
    std::tie(options.group, options.user) = addresses[i];
    options.addresses = {addresses[i]};
    meters.push_back({others.emplace_back(std::make_unique<Session>(options)).get(), 0, false});
  }
  for (Meter& m : meters) {
    m.handle = m.session->handle();
    m.single = read_measurement_settings(*m.session).mode == 0;
  }
  using Clock = InterruptFlag::Clock;
  const InterruptFlag interrupt(session.options().port);
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const auto interval = seconds(arguments.interval);
  StopAtEnd measuring;
  const auto began = Clock::now();
  const Clock::time_point end = arguments.duration ? began + seconds(*arguments.duration) : Clock::time_point::max();
  long long readings = 0;
  long long failures = 0;
  bool going = true;
  auto next = began;
  for (long long index = 1; going && (!arguments.count || index <= *arguments.count); ++index) {
    if (index > 1) {
      next = std::max(next + interval, Clock::now());
      if (next >= end || !interrupt.wait_until(next)) break;
    }
    // Every start first, so that the instruments measure at once; then each result.
    for (Meter& m : meters) {
      m.start_status = qm4170_SUCCESS;
      if (m.running) continue;
      const auto asked = Clock::now();
      m.start_status = qm4170_start_measure(m.handle);
      if (interrupt.cancelled(m.start_status)) {
        going = false;
        break;
      }
      measuring.add(m);
      m.running = !m.single && m.start_status == qm4170_SUCCESS;
      const auto waited = Clock::now() - asked;
      // A start that waited long and made the round fall behind: told once until rounds keep time again.
      if (waited > kLongStart && waited > interval && !std::exchange(m.start_waited, true)) {
        std::fprintf(stderr,
                     "qm4170: %s: starting the measurement waited %s s for a clean status (an error event or an "
                     "input over range, see qm4170 status): the rounds fall behind --interval %s\n",
                     m.session->address().c_str(),
                     seconds_value(std::chrono::duration<double>(waited).count(), 2).text.c_str(),
                     seconds_value(arguments.interval).text.c_str());
      }
    }
    for (Meter& m : meters) {
      if (!going) break;
      double value = 0.0;
      std::array<char, qm4170_MAX_CMD> unit{};
      std::array<char, qm4170_MAX_CMD> comparator{};
      const bool started = m.start_status == qm4170_SUCCESS;
      const int status =
          started ? qm4170_read_measure(m.handle, &value, unit.data(), comparator.data()) : m.start_status;
      if (interrupt.cancelled(status)) break;
      ++readings;
      if (status != qm4170_SUCCESS) {
        ++failures;
        m.running = false;  // a continuous measurement is started again, on an instrument that may be new
        report_failure(*m.session, status, started ? "read reading " + std::to_string(index) : "start measuring",
                       arguments.stop_on_error);
      }
      const bool good = status == qm4170_SUCCESS;
      const std::chrono::duration<double> elapsed = Clock::now() - began;
      out.stream({{"time", text_value(utc_time_stamp(std::chrono::system_clock::now()))},
                  {"elapsed", seconds_value(elapsed.count())},
                  {"address", text_value(m.session->address())},
                  {"index", int_value(index)},
                  {"value", good ? real_value(value) : null_value()},
                  {"unit", good ? text_value(unit.data()) : null_value()},
                  {"comparator", good ? text_value(comparator.data()) : null_value()},
                  {"status", int_value(status)},
                  {"status_name", text_value(status_name(status))}},
                 kTableWidths);
      going = !interrupt.raised();
    }
    // A round that ended before the next is due kept time: a later long start is a new episode.
    if (Clock::now() < next + interval) {
      for (Meter& m : meters) m.start_waited = false;
    }
  }
  measuring.stop();
  if (log_file) {
    out.finish();
    log_file->close();
  }
  if (interrupt.raised()) return interrupt.exit_status();
  if (failures == 0) return kExitOk;
  std::fprintf(stderr, "qm4170: %lld of %lld readings failed\n", failures, readings);
  return kExitFailure;
}

}  // namespace qm4170cli
