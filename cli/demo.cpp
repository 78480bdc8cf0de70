// demo: a complete session with simulated instruments that it starts and stops itself.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "measuring.h"
#include "qm4170_settings.h"
#include "simulator_process.h"

namespace qm4170cli {

const char* const kDemoUsage = R"(usage: qm4170 [--port N] [--trace] demo

A complete session on a simulated bus, for a first look at the tool and the
library. The demo starts qm4170-sim (found next to this program, in ../sim
from it, or on the PATH) on a pseudo-terminal with four instruments, binds
COM<N> (--port, default 1) to it, and then, printing each step and its results:
scans the bus, identifies the instruments, configures the input and the
measurement of the first one, sets its comparator's limits, tares, measures a
series with comparator results, records a block in the data logger and reads
it back with its evaluation, and closes the instrument. At the end, on a
failure and at Ctrl-C it shuts the simulator down. It takes about 35 s, most
of them for the scan: 256 addresses, 0.1 s for each empty one.

The demo uses its own link, rate (38400 baud) and time-outs: --device, --baud,
--timeout, --block-check, --address, --rs485 and --format do not apply to it.
--trace shows every frame on standard error.
Exit status: 0 when every step succeeded, 1 when one failed, 130 at Ctrl-C (143
at SIGTERM).
)";

namespace {

using Clock = InterruptFlag::Clock;

// Four GROUP:USER addresses spread over the bus, so that the scan meets empty addresses before,
// between and after them.
constexpr const char* kInstruments = "0:3,2:7,5:1,9:12";
constexpr double kLevel = 50.0;  // the input: a sine of 10 .. 90 mV with a period of 3 s
constexpr double kAmplitude = 40.0;
constexpr int kBaud = 38400;
// The limits lie half an amplitude below and above the level (50 - 20 and 50 + 20). A sine spends
// about a third of its period in each of the three zones, so the series can show LO, GO and HI.
constexpr double kLowerLimit = 30.0;
constexpr double kUpperLimit = 70.0;
// 12 readings 0.25 s apart span 3 s, one full period of the input.
constexpr int kSeries = 12;
constexpr double kSeriesInterval = 0.25;
constexpr int kBlock = 2;
// At a result every 0.1 s the block fills in about 3 s. 30 is not a multiple of 20, so read_block
// has to use both its ways of reading: one group of twenty and ten single values.
constexpr int kBlockSize = 30;
// The longest time in seconds that log_block waits for the block to fill.
constexpr double kLoggingLimit = 10.0;

// Thrown by Steps when a signal came and caught in run_demo. It has no base class, so a handler
// for std::exception does not take it for a failure.
struct Interrupted {};

// The name of a range selector read back, as the header gives it.
std::string range_name(int range) {
  const auto& ranges = qm4170_settings::kRangeChoices;
  // The range is tested as an int before the cast, because a negative number would turn into a
  // huge index.
  return range >= 0 && range < static_cast<int>(ranges.size())
             ? std::string(ranges[static_cast<std::size_t>(range)].name)
             : "unknown";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// This program's real path ("" where the system does not say).
std::string own_path() {
  std::array<char, PATH_MAX> self{};
  // readlink writes no terminating zero and returns the length, or -1 on failure, so the string is
  // built from the length.
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  return length > 0 ? std::string(self.data(), static_cast<std::size_t>(length)) : "";
}

// The directories of PATH in order, none when it is unset. An empty entry stands for the working
// directory: ":/usr/bin" gives "." and "/usr/bin".
std::vector<std::string> path_directories() {
  std::vector<std::string> directories;
  const char* path = std::getenv("PATH");
  for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
    // Without the minimum, the last entry would give npos, and npos + 1 wraps to 0: the erase
    // below would remove nothing and the loop would never end.
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    const std::string directory = rest.substr(0, colon);
    directories.push_back(directory.empty() ? "." : directory);
    rest.erase(0, colon + 1);
  }
  return directories;
}

// The real path of the first of `places` that is an executable file.
std::optional<std::string> first_program(const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    std::array<char, PATH_MAX> real{};
    // realpath resolves symbolic links, so that two results can be compared as text to tell
    // whether they are the same program, as command_for does.
    if (access(place.c_str(), X_OK) == 0 && realpath(place.c_str(), real.data()) != nullptr) return real.data();
  }
  return std::nullopt;
}

std::optional<std::string> on_path(const std::string& name) {
  std::vector<std::string> places;
  for (const std::string& directory : path_directories()) places.push_back(directory + "/" + name);
  return first_program(places);
}

// The first of qm4170-sim next to this program, in ../sim from it (the build
// tree), or on the PATH.
std::string find_simulator() {
  std::vector<std::string> places;
  if (std::string directory = own_path(); !directory.empty()) {
    // Cuts from the last slash to the end: "/opt/bin/qm4170" leaves "/opt/bin". When the own path
    // is unknown, this block is skipped and only the PATH is searched.
    directory.erase(directory.rfind('/'));
    places.push_back(directory + "/qm4170-sim");
    places.push_back(directory + "/../sim/qm4170-sim");
  }
  for (const std::string& directory : path_directories()) places.push_back(directory + "/qm4170-sim");
  if (auto program = first_program(places)) return *program;
  throw std::runtime_error("demo: qm4170-sim is neither next to this program, nor in ../sim from it, nor on the PATH");
}

// How the user runs `program` (a real path) from here: by its name where the
// PATH finds this very file (an installed program), else by its path,
// relative to the working directory when it lies below it.
std::string command_for(const std::string& program) {
  const std::string name = program.substr(program.rfind('/') + 1);
  // An empty optional never equals a string, so a name that the PATH does not find falls through,
  // as does one that leads to a different program.
  if (on_path(name) == program) return name;
  std::array<char, PATH_MAX> here{};
  if (getcwd(here.data(), here.size()) != nullptr) {
    // The closing slash keeps "/work/build" from matching "/work/build2/qm4170". With it,
    // "/work/build/cli/qm4170" is shortened to "cli/qm4170".
    const std::string prefix = std::string(here.data()) + "/";
    if (program.rfind(prefix, 0) == 0) return program.substr(prefix.size());
  }
  return program;
}

// The numbered steps, each of which first looks whether Ctrl-C came.
class Steps {
 public:
  // Keeps a reference only, so the flag has to outlive the Steps object.
  explicit Steps(const InterruptFlag& interrupt) : interrupt_(interrupt) {}
  // Looks for the signal before printing, so no title appears for a step that will not run. The
  // flush shows the title during a long step even when the output is a pipe.
  void begin(const std::string& title) {
    check();
    std::printf("\n%d. %s\n", ++number_, title.c_str());
    std::fflush(stdout);
  }
  void check() const {
    if (interrupt_.raised()) throw Interrupted{};
  }
  // A false result of the flag's wait means that a signal ended it, not that the deadline passed.
  void wait_until(Clock::time_point deadline) const {
    if (!interrupt_.wait_until(deadline)) throw Interrupted{};
  }

 private:
  const InterruptFlag& interrupt_;
  int number_ = 0;
};

// Starts from the defaults and takes over just the port and the trace, so the user's other options
// have no influence on the demo.
GlobalOptions demo_options(const GlobalOptions& given, const std::string& link, int group, int user) {
  GlobalOptions options;
  options.port = given.port;
  options.trace = given.trace;
  options.device = link;
  options.baud = kBaud;
  options.timeout = 0.5;
  options.group = group;
  options.user = user;
  return options;
}

// An address that answered and the handle the scan opened for it. The handle is valid until
// identify closes it.
struct Found {
  int group;
  int user;
  int handle;
};

// Drives the library's scan one address a call until it reports success. The arrays and the count
// live outside the loop because each round looks at what has been filled in so far.
std::vector<Found> scan(Session& bus, const Steps& steps) {
  std::array<int, qm4170_MAX_INSTR> handles{};
  std::array<int, qm4170_MAX_INSTR> groups{};
  std::array<int, qm4170_MAX_INSTR> users{};
  int count = 0;
  std::vector<Found> found;
  const bool progress = stderr_is_terminal();
  const auto start = Clock::now();
  for (int probed = 0;; ++probed) {
    // Looking once a round lets Ctrl-C end the scan between two addresses.
    steps.check();
    // The position is worked out from the loop's own counter, 16 users to a group: probed 39 shows
    // as 2:7 and 40/256. The carriage return makes each line overwrite the one before.
    if (progress) std::fprintf(stderr, "\r   probing %d:%-2d  %3d/256", probed / 16, probed % 16, probed + 1);
    const int status =
        qm4170_init_all_devices(bus.options().port, kBaud, 0.0, 1, handles.data(), groups.data(), users.data(), &count);
    // SCAN_IN_PROGRESS is not zero, so check would throw for it; it is kept away because it just
    // means that addresses are left.
    if (status != qm4170_SUCCESS && status != qm4170_SCAN_IN_PROGRESS) bus.check(status, "scan");
    // A new instrument shows in the arrays as it answers: its handle is never 0.
    if (const auto at = found.size(); at < handles.size() && handles[at] != 0) {
      found.push_back({groups[at], users[at], handles[at]});
      // Blanks the progress line first, or its remains would stand beside the result on a terminal
      // that shows both streams.
      if (progress) std::fprintf(stderr, "\r%-30s\r", "");
      std::printf("   %2d:%-2d  found after %4.1f s, handle %d\n", groups[at], users[at], seconds_since(start),
                  handles[at]);
      std::fflush(stdout);
    }
    if (status == qm4170_SUCCESS) break;
  }
  if (progress) std::fprintf(stderr, "\r%-30s\r", "");
  std::printf("   %d instruments in %.1f s (qm4170_init_all_devices, one address a call)\n", count,
              seconds_since(start));
  return found;
}

void identify(Session& bus, const std::vector<Found>& found) {
  for (const Found& f : found) {
    std::array<char, qm4170_MAX_CMD> id{};
    std::string query = "*IDN?";
    bus.check(qm4170_receive_scpi(f.handle, query.data(), id.data()),
              "identify " + std::to_string(f.group) + ":" + std::to_string(f.user));
    std::printf("   %2d:%-2d  %s\n", f.group, f.user, id.data());
    // Gives the scan's handle back. The first instrument is opened anew by a Session of its own,
    // so after this only the addresses in `found` are of use.
    qm4170_close(f.handle);
  }
}

void configure(Session& instrument) {
  const int h = instrument.handle();
  instrument.check(qm4170_config_input(h, qm4170_REFERENCE_UNBALANCED, qm4170_INPUT_FILTER_ON, qm4170_RANGE_MV100),
                   "configure the input");
  // log_block makes the same call with 1 as the first and third arguments to measure continuously;
  // here each measurement is a single one that has to be started.
  instrument.check(qm4170_config(h, 0, 10, 0, 3, 0, 0), "configure the measurement");
  int reference = 0;
  int filter = 0;
  int range = 0;
  instrument.check(qm4170_read_config_input(h, &reference, &filter, &range), "read the input");
  std::printf("   input: %s, filter %s, %s range (qm4170_config_input, read back)\n",
              reference == 0 ? "unbalanced" : "balanced", filter == 0 ? "off" : "on", range_name(range).c_str());
  // What is printed comes from the instrument, not from the arguments above, so the output shows
  // what really took effect.
  const MeasurementSettings m = read_measurement_settings(instrument);
  std::printf(
      "   measurement: %s average of %d readings (10 ms each), %s,\n"
      "   %d decimals, unit code %d (qm4170_config, read back)\n",
      m.averaging == 0 ? "moving" : "repeating", m.counts, m.mode == 0 ? "single measurements" : "continuous",
      m.decimals, m.unit);
}

void set_comparator(Session& instrument) {
  const int h = instrument.handle();
  instrument.check(qm4170_comp_config(h, 0, 1), "configure the comparator");
  // The limits are set before the comparator is switched on, so that it does not start out
  // comparing with limits left from earlier.
  instrument.check(qm4170_comp_two_limit(h, kLowerLimit, kUpperLimit), "set the limits");
  instrument.check(qm4170_comp_state(h, 1), "switch the comparator on");
  double lower = 0.0;
  double upper = 0.0;
  instrument.check(qm4170_read_comp_two_limit(h, &lower, &upper), "read the limits");
  std::printf("   limits %g and %g mV, read back; the average of each measurement is compared\n", lower, upper);
  std::printf("   LO below %g, GO from %g to %g, HI above %g\n", lower, lower, upper, upper);
  std::printf("   (qm4170_comp_config, qm4170_comp_two_limit, qm4170_comp_state)\n");
}

struct Reading {
  double value = 0.0;
  std::array<char, qm4170_MAX_CMD> unit{};
  std::array<char, qm4170_MAX_CMD> comparator{};
};

// Starts and then reads, because configure chose single measurements. It would not suit the
// continuous measuring in log_block, which is started once.
Reading measure_once(Session& instrument) {
  start_measuring(instrument);
  Reading reading;
  instrument.check(
      qm4170_read_measure(instrument.handle(), &reading.value, reading.unit.data(), reading.comparator.data()),
      "read a measurement");
  return reading;
}

void tare(Session& instrument) {
  const int h = instrument.handle();
  // Taken before the call, so the time printed below includes the wait for the tare to settle, and
  // the reading of its value.
  const auto start = Clock::now();
  instrument.check(qm4170_tare_state(h, 1), "switch tare on");
  double value = 0.0;
  instrument.check(qm4170_read_tare_value(h, &value), "read the tare value");
  std::printf(
      "   tare on: settled after %.1f s, tare value %.3f mV\n"
      "   (qm4170_tare_state, qm4170_read_tare_value)\n",
      seconds_since(start), value);
  const Reading reading = measure_once(instrument);
  std::printf("   a reading with tare: %.3f %s, %s (the input less the tare value)\n", reading.value,
              reading.unit.data(), reading.comparator.data());
  // Needed before the series: with a tare value of 60 mV the input of 10 to 90 mV would read -50
  // to 30, which fits neither the limits nor the 0 to 100 mV scale of the bars.
  instrument.check(qm4170_tare_state(h, 0), "switch tare off");
  std::printf("   tare off: readings show the input itself again\n");
}

void measure_series(Session& instrument, const Steps& steps) {
  std::printf("   qm4170_start_measure and qm4170_read_measure for each, %g s apart:\n", kSeriesInterval);
  // The scale's head fills the same 30 columns as the bars: 4 for "0 mV", 20 blanks and 6 for "100
  // mV".
  std::printf("   %2s  %8s %-2s  %-6s |%-4s%20s%6s|\n", "#", "value", "", "result", "0 mV", "", "100 mV");
  int lo = 0;
  int go = 0;
  int hi = 0;
  auto next = Clock::now();
  for (int i = 1; i <= kSeries; ++i) {
    steps.wait_until(next);
    // Counted from the previous deadline, not from the present time, so the time a measurement
    // takes does not add up: the deadlines lie at 0, 0.25, 0.5 up to 2.75 s. The cast is needed
    // because a duration in double does not convert to the clock's by itself.
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeriesInterval));
    const Reading r = measure_once(instrument);
    const std::string comparator = r.comparator.data();
    // A text other than these three is counted nowhere, so the sum can be less than the number of
    // readings.
    lo += comparator == "LO" ? 1 : 0;
    go += comparator == "GO" ? 1 : 0;
    hi += comparator == "HI" ? 1 : 0;
    // 30 columns for 100 mV make 0.3 a millivolt: 52.4 mV gives 15.72, rounded to 16. The clamp
    // matters for readings off the scale, as a negative length would become a huge size below.
    const int bar = std::clamp(static_cast<int>(std::lround(r.value * 0.3)), 0, 30);
    std::printf("   %2d  %8.3f %-2s  %-6s |%s%*s|\n", i, r.value, r.unit.data(), comparator.c_str(),
                std::string(static_cast<std::size_t>(bar), '#').c_str(), 30 - bar, "");
    std::fflush(stdout);
  }
  std::printf("   %d LO, %d GO, %d HI\n", lo, go, hi);
}

void log_block(Session& instrument, const Steps& steps) {
  const int h = instrument.handle();
  std::string name = "DEMO";
  instrument.check(qm4170_set_block_parameter(h, kBlock, kBlockSize, name.data(), 0, 1, 0.0, 0.0),
                   "set the parameters of block 2");
  instrument.check(qm4170_select_block(h, kBlock), "select block 2");
  // Removes earlier values, so that the count polled below starts from nothing and the evaluation
  // covers this recording alone.
  instrument.check(qm4170_clear_block(h, kBlock), "clear block 2");
  std::printf(
      "   block %d \"%s\": room for %d values, filter all; selected and cleared\n"
      "   (qm4170_set_block_parameter, qm4170_select_block, qm4170_clear_block)\n",
      kBlock, name.c_str(), kBlockSize);
  instrument.check(qm4170_config(h, 1, 10, 1, 3, 0, 0), "configure continuous measuring");
  // Logging goes on before the measuring starts, so the first results are recorded too.
  instrument.check(qm4170_logg_state(h, 1), "switch logging on");
  const auto start = Clock::now();
  start_measuring(instrument);
  std::printf("   logging on, measuring continuously: a result every 10 readings (0.1 s)\n");
  int count = 0;
  // Polls every 250 ms until the block is full or the time limit is reached. Running into the
  // limit is no failure: the demo goes on with the values there are. At ten results a second 30
  // values take about 12 rounds.
  for (auto next = Clock::now(); count < kBlockSize && seconds_since(start) < kLoggingLimit;) {
    next += std::chrono::milliseconds(250);
    steps.wait_until(next);
    instrument.check(qm4170_read_count(h, &count, kBlock), "count the values of block 2");
  }
  // Reached only without an interruption: wait_until throws past these two calls, and the
  // simulator is then shut down as a whole.
  instrument.check(qm4170_logg_state(h, 0), "switch logging off");
  instrument.check(qm4170_stop_measure(h), "stop measuring");
  std::printf(
      "   %d values recorded in %.1f s; logging off, measurement stopped\n"
      "   (qm4170_logg_state, qm4170_start_measure, qm4170_read_count, qm4170_stop_measure)\n",
      count, seconds_since(start));
}

void read_block(Session& instrument) {
  const int h = instrument.handle();
  int size = 0;
  int filter = 0;
  int every = 0;
  double time = 0.0;
  double delta = 0.0;
  std::array<char, qm4170_MAX_CMD> name{};
  instrument.check(qm4170_read_block_parameter(h, &size, kBlock, name.data(), &filter, &every, &time, &delta),
                   "read the parameters of block 2");
  int count = 0;
  instrument.check(qm4170_read_count(h, &count, kBlock), "count the values of block 2");
  std::printf("   block %d \"%s\": %d of %d values (qm4170_read_block_parameter, qm4170_read_count)\n", kBlock,
              name.data(), count, size);
  std::vector<float> values;
  std::array<float, 20> group{};
  // Reads only groups that are complete, since the call fills all 20 places. Values are numbered
  // from 1, hence the + 1: with 30 values one group starts at 1, and the next would need 40.
  while (static_cast<int>(values.size()) + 20 <= count) {
    instrument.check(qm4170_read_data_block(h, kBlock, static_cast<int>(values.size()) + 1, group.data()),
                     "read values of block 2");
    values.insert(values.end(), group.begin(), group.end());
  }
  const std::size_t in_groups = values.size();
  // The rest that fills no group, values 21 to 30 of 30. With fewer than 20 values everything is
  // read here.
  for (int number = static_cast<int>(values.size()) + 1; number <= count; ++number) {
    float value = 0.0F;
    instrument.check(qm4170_read_data(h, kBlock, number, &value), "read a value of block 2");
    values.push_back(value);
  }
  std::printf("   %zu values twenty at a time (qm4170_read_data_block), %zu one by one (qm4170_read_data):\n",
              in_groups, values.size() - in_groups);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Ten values a line: a new line starts at every index divisible by 10 and ends after the tenth
    // value or the last one.
    std::printf("%s%7.2f%s", i % 10 == 0 ? "   " : " ", static_cast<double>(values[i]),
                i % 10 == 9 || i + 1 == values.size() ? "\n" : "");
  }
  double minimum = 0.0;
  double deviation = 0.0;
  double maximum = 0.0;
  double mean = 0.0;
  // The deviation comes before the maximum in this call but last in the printed line, so the
  // variables need care when either is changed.
  instrument.check(qm4170_read_eval(h, kBlock, &minimum, &deviation, &maximum, &mean), "evaluate block 2");
  std::printf(
      "   evaluation: minimum %.3f, maximum %.3f, mean %.3f, standard deviation %.3f\n"
      "   (qm4170_read_eval)\n",
      minimum, maximum, mean, deviation);
}

void session_on(const std::string& link, const GlobalOptions& given, Steps& steps) {
  // Serves for the port and for reporting errors of the scan. Its handle is never asked for here,
  // so 0:0 need not be an instrument.
  Session bus(demo_options(given, link, 0, 0));
  // The scan calls the library directly without going through handle(), so the port has to be
  // bound beforehand.
  bus.prepare_port();
  steps.begin("Scan the bus: 256 addresses at 38400 baud, 0.1 s for each empty one");
  const std::vector<Found> found = scan(bus, steps);
  if (found.empty()) throw std::runtime_error("demo: the scan found no instrument");

  steps.begin("Identify the instruments (*IDN?)");
  identify(bus, found);
  const Found& first = found.front();
  // An optional, so that the session can be ended as a step of its own before the function
  // returns. It is built in place because a Session cannot be copied.
  std::optional<Session> instrument(std::in_place, demo_options(given, link, first.group, first.user));
  std::printf("   opened %d:%d for the rest of the session: handle %d (qm4170_init_device)\n", first.group, first.user,
              instrument->handle());

  steps.begin("Configure the input and the measurement");
  configure(*instrument);
  steps.begin("Set the comparator's limits");
  set_comparator(*instrument);
  steps.begin("Tare");
  tare(*instrument);
  steps.begin("Measure a series with comparator results");
  measure_series(*instrument, steps);
  steps.begin("Log a block in the data logger");
  log_block(*instrument, steps);
  steps.begin("Read the block back with its evaluation");
  read_block(*instrument);

  steps.begin("Close the instrument");
  // Fetched before the reset, after which there is no session left to ask.
  const int handle = instrument->handle();
  // Destroying the Session closes the instrument.
  instrument.reset();
  std::printf("   handle %d is free again (qm4170_close); the port stays open until the tool ends\n", handle);
}

}  // namespace

// Prints its steps as running text straight to standard output and leaves the Output object
// unused, which is why --format has no effect here.
int run_demo(Session& session, Output& /*out*/, const Words& words) {
  if (!words.empty()) throw UsageError("demo takes no arguments; usage: qm4170 [--port N] [--trace] demo");
  const auto start = Clock::now();
  // Created before the simulator, so that a signal during its start is noticed as well.
  const InterruptFlag interrupt;
  Steps steps(interrupt);
  std::printf("qm4170 demo: a complete session with simulated instruments, step by step\n");
  // Declared outside the try block because the closing hints name the program again.
  std::string program;
  try {
    steps.begin("Start the simulator");
    program = find_simulator();
    const std::vector<std::string> bus{"--instruments", kInstruments};
    // Kept apart from the bus arguments so that the command can be printed on two lines. The casts
    // give "50" where to_string of a double would give "50.000000".
    const std::vector<std::string> signal{"--signal",    "sine",
                                          "--level",     std::to_string(static_cast<int>(kLevel)),
                                          "--amplitude", std::to_string(static_cast<int>(kAmplitude)),
                                          "--period",    "3"};
    std::vector<std::string> arguments = bus;
    arguments.insert(arguments.end(), signal.begin(), signal.end());
    // Local to the try block: when a step throws, unwinding destroys it before the handler runs,
    // so the message there can speak of the shutdown as done.
    qm4170sim::SimulatorProcess simulator(program, arguments);
    std::printf("   qm4170-sim --link %s %s %s \\\n       ", simulator.link().c_str(), bus[0].c_str(), bus[1].c_str());
    for (const std::string& a : signal) std::printf(" %s", a.c_str());
    std::printf("\n   process %d, %s\n", static_cast<int>(simulator.pid()), program.c_str());
    std::printf("   COM%d is bound to the link (qm4170_set_port_device)\n", session.options().port);
    std::printf("   the input of every instrument: a sine of 10 to 90 mV, period 3 s\n");
    session_on(simulator.link(), session.options(), steps);

    steps.begin("Stop the simulator");
    // Stopped explicitly on the normal path to obtain the wait status, from which the exit status
    // is taken only if the process exited by itself and was not killed by a signal; -1 stands for
    // that case.
    const int status = simulator.stop();
    std::printf("   SIGTERM; qm4170-sim exited with status %d and removed its link\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } catch (const Interrupted&) {
    // The tool says it was interrupted and exits with 128 + the signal.
    std::printf("\n   interrupted: the simulator is shut down\n");
    std::fflush(stdout);
    // Only an interruption ends here. Other exceptions, such as a CallFailed, leave the function
    // for the caller to report.
    return interrupt.exit_status();
  }
  // Worked out at run time so that the commands printed below can be typed from the present
  // directory.
  const std::string tool = command_for(own_path());
  std::printf(
      "\nDone in %.1f s. On your own: %s --link ./com1 &\n"
      "then: %s --device ./com1 measure -n 5  (%s --help for the rest)\n"
      "Readings around the clock, into a store that nothing loses: the service qm4170d (docs/service.md).\n",
      seconds_since(start), command_for(program).c_str(), tool.c_str(), tool.c_str());
  return kExitOk;
}

}  // namespace qm4170cli
