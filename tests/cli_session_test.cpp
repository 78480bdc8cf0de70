// The qm4170 tool against qm4170-sim: measure, logger and demo, their output
// shapes, Ctrl-C, the error lines and the exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_runner.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

// One instrument at 0:3 with the input signal given, and the tool bound to it.
struct Bench {
  // instrument_with is static because it runs while sim is still being built, when no member may
  // be used yet. Without a signal the simulator gets the instrument list alone.
  explicit Bench(std::vector<std::string> signal = {}) : sim(instrument_with(std::move(signal))) {}
  // Runs the tool once with the options that bind it to the bench, followed by the arguments
  // given. Since these come last, a test can pass --address again, as the error table does with
  // 0:5.
  CliResult tool(std::vector<std::string> arguments) const {
    std::vector<std::string> all{"--device", sim.link(), "--baud", "38400", "--timeout", "0.5", "--address", "0:3"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_cli(all);
  }
  // The instrument's operation condition: bit 16 while a measurement runs.
  int operation_condition() const {
    const CliResult answer = tool({"--format", "csv", "query", "STAT:OPER:COND?"});
    // Takes what follows the last comma of the CSV output, which is the answer. From a last line
    // ending in ",16" this leaves "16" and a newline, and atoi stops at the newline. Callers test
    // single bits of the result with & 16, because other conditions may be set at the same time.
    return std::atoi(answer.out.substr(answer.out.rfind(',') + 1).c_str());
  }
  static std::vector<std::string> instrument_with(std::vector<std::string> signal) {
    signal.insert(signal.begin(), {"--instruments", "0:3"});
    return signal;
  }
  // The simulator lives as long as the bench, while each call of tool() is a process of its own.
  // Settings made by one run, such as INIT:CONT 1 or the parameters of a logger block, are
  // therefore still there for the next.
  SimProcess sim;
};

// A rising input: 100 mV a second, so that later readings are larger.
const std::vector<std::string> kRamp{"--signal", "ramp", "--level", "1", "--amplitude", "100"};

// getline drops the newlines and yields nothing after the last one, so "a\nb\n" gives two lines
// and an empty text gives none. Tests can compare the size directly with the number of lines
// printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The values of CSV lines "index,...,value,..." in column `column`, header skipped.
std::vector<double> column_of(const std::string& csv, std::size_t column) {
  std::vector<double> values;
  const std::vector<std::string> lines = lines_of(csv);
  // Starts at 1 to leave out the header. A text with nothing but a header gives an empty vector.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string field;
    // Each getline overwrites `field`, so the field that remains is the one at index `column`,
    // counted from 0: for "7,12.5" and column 1 it reads "7", then "12.5". Quotes are not
    // interpreted, so the columns up to the wanted one must not contain quoted commas.
    for (std::size_t c = 0; c <= column; ++c) std::getline(fields, field, ',');
    values.push_back(std::strtod(field.c_str(), nullptr));
  }
  return values;
}

// Strictly rising: two equal neighbours fail, so a value delivered twice is noticed. With fewer
// than two values there is nothing to compare, which is why the callers check the number of values
// separately.
void expect_rising(const std::vector<double>& values) {
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]) << "at " << i;
}

CliResult interrupt_cli(std::vector<std::string> arguments, const std::string& marker, Ending ending = Ending::kSigint,
                        std::chrono::milliseconds after = {}) {
  // run_cli gets a pointer to this local object. That is sound because run_cli returns its result
  // only after the run, while the object still exists.
  const Interrupt interrupt{marker, ending, after};
  return run_cli(std::move(arguments), &interrupt);
}

// A time stamp "2026-03-01T12:00:00.250Z" and the seconds since the start.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
// Any number of whole seconds, but exactly three decimals.
const std::string kSeconds = R"(\d+\.\d{3})";

// Compares text and patterns line by line. regex_match must cover the whole line, so surplus
// columns or trailing blanks fail. The patterns are regular expressions even where they look like
// plain text.
void expect_lines(const std::string& text, const std::vector<std::string>& patterns) {
  const std::vector<std::string> lines = lines_of(text);
  // The sizes must agree before the loop, which indexes both vectors with one counter. A failed
  // ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(lines.size(), patterns.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\n  is not\n" << patterns[i];
  }
}

TEST(CliMeasure, WritesEachShapeAndStopsTheMeasurement) {
  const Bench bench;
  const CliResult table = bench.tool({"measure", "-n", "3", "--interval", "0.01"});
  EXPECT_EQ(table.exit_status, 0) << table.err;
  const std::string row =
      kStamp + "  " + kSeconds + " +0:3      \\d      1          mV    OFF         0       qm4170_SUCCESS";
  // The pattern "time {22}" stands for 22 blanks: with the four letters of "time" that makes 26
  // columns, the 24 characters of a time stamp and the gap of two.
  expect_lines(table.out,
               {"time {22}elapsed  address  index  value      unit  comparator  status  status_name", row, row, row});
  const CliResult csv = bench.tool({"--format", "csv", "measure", "--count", "3", "--interval", "0.01"});
  expect_lines(csv.out, {"time,elapsed,address,index,value,unit,comparator,status,status_name",
                         kStamp + "," + kSeconds + ",0:3,1,1,mV,OFF,0,qm4170_SUCCESS",
                         kStamp + "," + kSeconds + ",0:3,2,1,mV,OFF,0,qm4170_SUCCESS",
                         kStamp + "," + kSeconds + ",0:3,3,1,mV,OFF,0,qm4170_SUCCESS"});
  // With the limits on, the comparator column changes from OFF to GO, since the reading of 1 mV
  // lies between 0 and 100.
  ASSERT_EQ(bench.tool({"send", "CALC:LIM:STAT 1"}).exit_status, 0);  // limits 0 .. 100 by default
  // Puts the instrument into continuous mode before the run, so that the check of the operation
  // condition at the end has a running measurement to find stopped.
  ASSERT_EQ(bench.tool({"send", "INIT:CONT 1"}).exit_status, 0);
  const CliResult json = bench.tool({"--format", "json", "measure", "-n", "2", "--interval", "0.01"});
  const std::string object = R"(\{"time": ")" + kStamp + R"(", "elapsed": )" + kSeconds +
                             R"(, "address": "0:3", "index": \d, "value": 1, "unit": "mV", "comparator": "GO", )"
                             R"("status": 0, "status_name": "qm4170_SUCCESS"\})";
  // Two readings give two lines, each an object of its own, with no enclosing array. A log that is
  // cut short thus still consists of complete objects.
  expect_lines(json.out, {object, object});
  EXPECT_EQ(bench.operation_condition() & 16, 0);  // continuous measuring was stopped
}

// Time stamps and elapsed seconds follow the clock; each line is flushed as it
// is written, so a line stands in the output before the next reading is due.
TEST(CliMeasure, LogsSeveralInstrumentsRoundByRoundWithTheirTimes) {
  const SimProcess sim{{"--instruments", "0:3,2:7"}};
  const auto before = std::chrono::system_clock::now();
  const CliResult csv = run_cli({"--device", sim.link(), "--baud", "38400", "--address", "0:3,2:7", "--format", "csv",
                                 "measure", "--count", "3", "--interval", "0.3"});
  ASSERT_EQ(csv.exit_status, 0) << csv.err;
  const std::vector<std::string> lines = lines_of(csv.out);
  // The header and three rounds of two instruments: 1 + 3 * 2 = 7.
  ASSERT_EQ(lines.size(), 7U) << csv.out;
  std::vector<double> elapsed;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Within a round the instruments answer in the order of --address, so odd lines belong to 0:3
    // and even ones to 2:7.
    const std::string address = i % 2 == 1 ? "0:3" : "2:7";
    const std::string index = std::to_string((i + 1) / 2);
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex(kStamp + "," + kSeconds + "," + address + "," + index + ",1,mV,OFF,0,qm4170_SUCCESS")))
        << lines[i];
    // The time stamp fills positions 0 to 23 and its comma position 24, so the elapsed seconds
    // begin at 25. stod stops at the comma after them.
    elapsed.push_back(std::stod(lines[i].substr(25)));
  }
  // Entries 0, 2 and 4 are the readings of 0:3 in rounds one to three. The bound lies 10 ms under
  // the interval of 0.3 s, which leaves room for the rounding of the printed times. There is no
  // upper bound, so a slow machine does not fail the test.
  EXPECT_GE(elapsed[2] - elapsed[0], 0.29);  // one round an interval after the other
  EXPECT_GE(elapsed[4] - elapsed[2], 0.29);
  // The first stamp lies within the run, to the millisecond.
  std::tm utc{};
  // get_time reads as far as the whole seconds and stops at the decimal point. The milliseconds
  // are taken from the text separately: the point is at position 19, the three digits at 20 to 22.
  std::istringstream(lines[1]) >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
  // timegm reads the fields as UTC, which is what the Z of the stamp says. mktime would shift them
  // by the local time zone.
  const auto stamped = std::chrono::system_clock::from_time_t(timegm(&utc)) +
                       std::chrono::milliseconds(std::stoi(lines[1].substr(20, 3)));
  // `before` is cut to milliseconds like the stamp. Otherwise a start at .2507 s and a stamp of
  // .250 in the same millisecond would look like a reading taken before the run.
  EXPECT_GE(stamped, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
  EXPECT_LE(stamped, std::chrono::system_clock::now());

  // Ctrl-C while logging both: what was logged stands, exit status 130.
  const CliResult interrupted = interrupt_cli({"--device", sim.link(), "--baud", "38400", "--address", "0:3,2:7",
                                               "--format", "json", "measure", "--interval", "300"},
                                              "\"2:7\"");
  // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus the signal number 2.
  EXPECT_EQ(interrupted.exit_status, 130) << interrupted.err;
  // One JSON line for each instrument. The marker is the address of the second one, so the first
  // round is complete when the signal comes, and the next is 300 s away.
  EXPECT_EQ(lines_of(interrupted.out).size(), 2U) << interrupted.out;
}

TEST(CliMeasure, EveryReadingIsFreshInSingleAndInContinuousMode) {
  const Bench bench(kRamp);
  for (const char* mode : {"INIT:CONT 0", "INIT:CONT 1"}) {
    // The mode is set in a run of its own before the series starts, so measure finds the
    // instrument already in it. The loop takes the single mode first and leaves the instrument in
    // the continuous one.
    ASSERT_EQ(bench.tool({"send", mode}).exit_status, 0);
    const CliResult csv = bench.tool({"--format", "csv", "measure", "-n", "4", "--interval", "0.05"});
    EXPECT_EQ(csv.exit_status, 0) << csv.err;
    const std::vector<double> values = column_of(csv.out, 1);
    EXPECT_EQ(values.size(), 4U) << mode;
    expect_rising(values);
  }
}

TEST(CliMeasure, CtrlCOrAVanishedReaderEndsItAndStopsTheMeasurement) {
  const Bench bench;
  ASSERT_EQ(bench.tool({"send", "INIT:CONT 1"}).exit_status, 0);
  // The arguments are spelled out because Bench::tool has no way to pass an interruption. Both
  // halves of the test copy them and add their own interval.
  const std::vector<std::string> arguments{"--device", bench.sim.link(), "--baud", "38400", "--address",
                                           "0:3",      "measure"};
  std::vector<std::string> waiting = arguments;
  waiting.insert(waiting.end(), {"--interval", "300"});
  // The marker ends a table row and does not occur in the header, whose last word is status_name.
  // The signal therefore comes after the first reading has been written.
  const CliResult interrupted = interrupt_cli(waiting, "qm4170_SUCCESS\n");
  EXPECT_EQ(interrupted.exit_status, 130) << interrupted.err;  // ended within 20 s of the signal, not after 300 s
  EXPECT_EQ(lines_of(interrupted.out).size(), 2U) << interrupted.out;  // the header and the first reading
  EXPECT_EQ(bench.operation_condition() & 16, 0);

  std::vector<std::string> quick = arguments;
  // A vanished reader shows when the tool writes again. With 10 ms between readings that happens
  // at once; with the 300 s used above the test would have to wait for the next row.
  quick.insert(quick.end(), {"--interval", "0.01"});
  const CliResult cut_off = interrupt_cli(quick, "qm4170_SUCCESS\n", Ending::kReaderGone);  // as "| head -1" does
  // A reader that has had enough is a normal end, unlike Ctrl-C: the status is 0, not 130. The
  // measurement has to be stopped all the same.
  EXPECT_EQ(cut_off.exit_status, 0) << cut_off.err;
  EXPECT_EQ(bench.operation_condition() & 16, 0);
}

// A reading of 3000 averages takes 30 s; Ctrl-C cancels its wait at once.
TEST(CliMeasure, CtrlCEndsAReadingThatWaitsForALongAverage) {
  const Bench bench;
  // A reading takes 10 ms, so 3000 of them averaged give the 30 s of a single result.
  ASSERT_EQ(bench.tool({"send", "SENS:AVER:COUN 3000"}).exit_status, 0);
  const auto start = std::chrono::steady_clock::now();
  // Nothing is printed before the first result, so there is no row to wait for as in the test
  // before. The delay of 1.5 s puts the signal well inside the 30 s wait.
  const CliResult interrupted = interrupt_cli(
      {"--device", bench.sim.link(), "--baud", "38400", "--address", "0:3", "--format", "csv", "measure", "-n", "1"},
      "", Ending::kSigint, std::chrono::milliseconds(1500));
  // The time includes the start of the tool and the 1.5 s before the signal, which leaves about
  // 1.5 s for the cancelling. Waiting for the reading to finish would take ten times the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(interrupted.exit_status, 130) << interrupted.err;
  EXPECT_EQ(interrupted.out, "");  // no reading came, so no line, not even the header
  EXPECT_EQ(interrupted.err, "qm4170: interrupted\n");
  EXPECT_EQ(bench.operation_condition() & 16, 0);
}

TEST(CliLogger, RecordsABlockAndDumpsItInEachShape) {
  const Bench bench(kRamp);
  // The answer lists the whole parameter set, including xval, time and delta, which the command
  // did not mention, and the count of 0 for a block without values.
  EXPECT_EQ(bench.tool({"--format", "csv", "logger", "set", "2", "size=25", "name=RAMP", "filter=all"}).out,
            "block,name,size,count,filter,xval,time,delta\n2,RAMP,25,0,all,1,1,0\n");
  // Selecting names the block that will record but does not start it: the state is still off. The
  // block is set up, selected and cleared before recording is turned on, so the 25 values come
  // from this test's measurement.
  EXPECT_EQ(bench.tool({"--format", "csv", "logger", "select", "2"}).out, "state,selected\noff,2\n");
  EXPECT_EQ(bench.tool({"--format", "csv", "logger", "clear", "2"}).out, "block,count\n2,0\n");
  // Continuous measuring, a result every reading (10 ms), until the block is full.
  for (const char* command : {"SENS:AVER:COUN 1", "INIT:CONT 1"})
    ASSERT_EQ(bench.tool({"send", command}).exit_status, 0);
  EXPECT_EQ(bench.tool({"--format", "csv", "logger", "state", "on"}).out, "state,selected\non,2\n");
  ASSERT_EQ(bench.tool({"send", "INIT"}).exit_status, 0);
  std::string count;
  // Polls until the block is full. Each try is a complete run of the tool, so the loop needs no
  // sleep. After 100 tries it gives up, and the checks for 25 values below report the failure.
  for (int tries = 0; tries < 100 && count != "25"; ++tries) {
    count = lines_of(bench.tool({"--format", "csv", "query", "DAT:COUNT? 2"}).out).back();
    // Removes everything up to and including the first comma, the command column, and leaves the
    // bare answer to compare with "25".
    count.erase(0, count.find(',') + 1);
  }
  // Recording is turned off and the measurement aborted before the dumps, so that the CSV, JSON
  // and table runs below read the same unchanged block. The selection of block 2 outlasts the
  // switch.
  EXPECT_EQ(bench.tool({"--format", "csv", "logger", "state", "off"}).out, "state,selected\noff,2\n");
  ASSERT_EQ(bench.tool({"send", "ABOR"}).exit_status, 0);

  // CSV: index,value; 25 values, twenty read at once and five one by one.
  const CliResult csv = bench.tool({"--format", "csv", "logger", "dump", "2"});
  ASSERT_EQ(csv.exit_status, 0) << csv.err;
  const std::vector<std::string> rows = lines_of(csv.out);
  // 25 values and the header. The size is asserted because the following lines index `rows` and
  // use the first and last value.
  ASSERT_EQ(rows.size(), 26U) << csv.out;
  EXPECT_EQ(rows[0], "index,value");
  // The text before the comma must be the row's number, 1 to 25, so no value is missing or
  // repeated where the two ways of reading meet.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].substr(0, rows[i].find(',')), std::to_string(i));
  const std::vector<double> values = column_of(csv.out, 1);
  expect_rising(values);

  // JSON: one object with the parameters, the same values and the evaluation.
  const CliResult json = bench.tool({"--format", "json", "logger", "dump", "2"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const std::string head =
      "{\"block\": 2,\n \"parameters\": {\"name\": \"RAMP\", \"size\": 25, \"count\": 25, \"filter\": \"all\", "
      "\"xval\": 1, \"time\": 1, \"delta\": 0},\n \"values\": [";
  // Asserted, because the value list is cut out below by the length of this head.
  ASSERT_EQ(json.out.substr(0, head.size()), head) << json.out;
  std::string listed;
  // Rebuilds the JSON list from the CSV rows: the part after each comma, joined with ", ". Rows
  // "1,5" and "2,6" would give "5, 6". Comparing text instead of numbers also requires both
  // formats to print the same digits.
  for (std::size_t i = 1; i < rows.size(); ++i) listed += (i > 1 ? ", " : "") + rows[i].substr(rows[i].find(',') + 1);
  // The list ends where the evaluation begins. The search includes the bracket and the next key,
  // so it finds the end of the values and not some other bracket.
  const std::size_t list_end = json.out.find("],\n \"evaluation\": {\"minimum\": ");
  ASSERT_NE(list_end, std::string::npos) << json.out;
  EXPECT_EQ(json.out.substr(head.size(), list_end - head.size()), listed);
  std::smatch evaluation;
  ASSERT_TRUE(std::regex_search(json.out, evaluation,
                                std::regex(R"("minimum": ([-0-9.e]+), "maximum": ([-0-9.e]+), "mean": ([-0-9.e]+), )"
                                           R"("deviation": ([-0-9.e]+)\}\}\n$)")))
      << json.out;
  // On a rising input the first value is the minimum and the last the maximum. At 100 mV a second
  // and a reading every 10 ms, neighbours are about 1 mV apart, so a tolerance of 0.05 mV still
  // tells the right value from the one next to it.
  EXPECT_NEAR(std::stod(evaluation[1]), values.front(), 0.05);
  EXPECT_NEAR(std::stod(evaluation[2]), values.back(), 0.05);
  // The mean of strictly rising values lies between the first and the last and equals neither, and
  // their deviation cannot be 0. The exact figures depend on when the block was started, so bounds
  // are all that is checked.
  EXPECT_GT(std::stod(evaluation[3]), values.front());
  EXPECT_LT(std::stod(evaluation[3]), values.back());
  EXPECT_GT(std::stod(evaluation[4]), 0.0);

  // The table: the parameters, the values and the evaluation, each with its header.
  const std::string table = bench.tool({"logger", "dump", "2"}).out;
  // Checks the start of the text up to the filter, then looks for landmarks of the other parts.
  // The blank lines in the patterns below are what separates parameters, values and evaluation.
  EXPECT_EQ(table.rfind("block  name  size  count  filter  xval  time  delta\n2      RAMP  25    25     all", 0), 0U)
      << table;
  EXPECT_NE(table.find("\n\nindex  value\n1      "), std::string::npos) << table;
  EXPECT_NE(table.find("\n25     "), std::string::npos) << table;
  EXPECT_NE(table.find("\n\nminimum  maximum  mean"), std::string::npos) << table;
}

TEST(CliLogger, AnEmptyBlockHasNoEvaluation) {
  const Bench bench;
  const CliResult table = bench.tool({"logger", "dump", "3"});
  EXPECT_EQ(table.exit_status, 0) << table.err;
  // The three parts of the dump are still there, with a dash under each name of the evaluation.
  const std::string none = "\n\nminimum  maximum  mean  deviation\n-        -        -     -\n";
  // Cuts as many characters off the end as `none` has. The min is for output shorter than that:
  // the unsigned subtraction would otherwise wrap round and substr would throw instead of letting
  // the comparison fail.
  EXPECT_EQ(table.out.substr(table.out.size() - std::min(none.size(), table.out.size())), none) << table.out;
  // CSV has room for one table, so it carries the values and no evaluation; for an empty block
  // that leaves the header.
  EXPECT_EQ(bench.tool({"--format", "csv", "logger", "dump", "3"}).out, "index,value\n");
  const CliResult json = bench.tool({"--format", "json", "logger", "dump", "3"});
  EXPECT_NE(json.out.find("\"values\": [],\n \"evaluation\": {\"minimum\": null, \"maximum\": null, \"mean\": null, "
                          "\"deviation\": null}}\n"),
            std::string::npos)
      << json.out;
}

TEST(CliSession, FailuresGiveOneLineAndTheirExitStatus) {
  const Bench bench;
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string error;
  };
  // Mistakes in global options point to the tool's help, mistakes in a command's own arguments to
  // the help of that command, which help_of builds.
  const std::string try_help = "\nTry 'qm4170 --help'.\n";
  const auto help_of = [](const std::string& command) { return "\nTry 'qm4170 help " + command + "'.\n"; };
  // Ends in ": " to lead over to the message of the error line. The hint of the first case needs
  // the same words without it and cuts off the last two characters.
  const std::string on_link = " on " + bench.sim.link() + ": ";
  // The first case gets as far as the bus, where nobody answers at 0:5, and ends with status 1.
  // The others are usage errors with status 2. The bench has a working instrument at 0:3, so a
  // value let through by mistake would reach it and change the outcome.
  for (const Case& c : {
           Case{{"--address", "0:5", "logger", "dump", "1"},
                1,
                "qm4170: 0:5" + on_link +
                    "open: writing a frame or reading the reply failed, time-out included (231 qm4170_ERR_SERIAL_IO)\n"
                    "  no instrument answered at 0:5" +
                    on_link.substr(0, on_link.size() - 2) + "; `qm4170 scan` lists the addresses that answer\n"},
           Case{{"measure", "-n", "0"}, 2, "qm4170: -n: at least 1, not 0" + help_of("measure")},
           Case{{"measure", "--count", "-3"}, 2, "qm4170: --count: at least 1, not -3" + help_of("measure")},
           Case{{"measure", "--interval", "soon"}, 2, "qm4170: --interval: not a number: soon" + help_of("measure")},
           Case{{"measure", "--interval", "0"},
                2,
                "qm4170: --interval: more than 0 and at most 86400 seconds, not 0" + help_of("measure")},
           Case{{"measure", "--interval", "nan"},
                2,
                "qm4170: --interval: more than 0 and at most 86400 seconds, not nan" + help_of("measure")},
           Case{{"measure", "--interval", "inf"},
                2,
                "qm4170: --interval: more than 0 and at most 86400 seconds, not inf" + help_of("measure")},
           Case{{"measure", "-n"},
                2,
                "qm4170: measure: unexpected -n; usage: qm4170 measure [-n N] [-i S] [--duration S] [-o FILE "
                "[--force]] [--stop-on-error]" +
                    help_of("measure")},
           Case{{"--address", "0:3,2:7", "idn"},
                2,
                "qm4170: --address: several addresses are for measure; idn takes one" + try_help},
           Case{{"--address", "0:3,", "measure"},
                2,
                "qm4170: --address: G:U (measure takes G:U,G:U,...), the group and the user address 0..15 each, not "
                "0:3," +
                    try_help},
           Case{{"--address", "0:3,1:1,0:3", "measure"}, 2, "qm4170: --address: 0:3 given twice" + try_help},
           Case{{"logger"}, 2, "qm4170: logger: state, select, clear, set or dump?" + help_of("logger")},
           Case{{"logger", "dump"}, 2, "qm4170: logger dump: which BLOCK?" + help_of("logger")},
           // Blocks and parameters the instrument does not have are refused before anything is sent.
           Case{{"logger", "dump", "17"}, 2, "qm4170: BLOCK: 1..16, not 17" + help_of("logger")},
           Case{{"logger", "select", "17"}, 2, "qm4170: BLOCK: 1..16, not 17" + help_of("logger")},
           Case{{"logger", "clear", "0"}, 2, "qm4170: BLOCK: 1..16, not 0" + help_of("logger")},
           Case{{"logger", "set", "17", "size=5"}, 2, "qm4170: BLOCK: 1..16, not 17" + help_of("logger")},
           Case{{"logger", "set", "2", "size=0"}, 2, "qm4170: size: 1..10000, not 0" + help_of("logger")},
           Case{{"logger", "set", "2", "xval=10001"}, 2, "qm4170: xval: 1..10000, not 10001" + help_of("logger")},
           Case{{"logger", "set", "2", "time=-1"}, 2, "qm4170: time: 0..86400, not -1" + help_of("logger")},
           Case{{"logger", "set", "2", "delta=-0.5"}, 2, "qm4170: delta: at least 0, not -0.5" + help_of("logger")},
           Case{{"logger", "set", "2", "name=ABCDEFGHIJKLMNOPQ"},
                2,
                "qm4170: name: 1 to 16 printable ASCII characters without ';', not \"ABCDEFGHIJKLMNOPQ\"" +
                    help_of("logger")},
           Case{{"logger", "set", "2", "name=A;B"},
                2,
                "qm4170: name: 1 to 16 printable ASCII characters without ';', not \"A;B\"" + help_of("logger")},
           Case{{"logger", "state", "maybe"},
                2,
                "qm4170: logger state: unknown value maybe (one of off, on)" + help_of("logger")},
           Case{{"logger", "set", "2", "colour=red"},
                2,
                "qm4170: logger set: unknown value colour (one of size, name, filter, xval, time, delta)" +
                    help_of("logger")},
           Case{
               {"logger", "set", "2", "filter=often"},
               2,
               "qm4170: filter: unknown value often (one of all, nofail, fail, xval, time, delta)" + help_of("logger")},
           Case{{"demo", "now"},
                2,
                "qm4170: demo takes no arguments; usage: qm4170 [--port N] [--trace] demo" + help_of("demo")},
       }) {
    const CliResult result = bench.tool(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.error;
    EXPECT_EQ(result.err, c.error);
    // Standard output stays empty on failure, so a script that reads it never takes an error for
    // data.
    EXPECT_EQ(result.out, "") << c.error;
  }
}

// What the demo printed about its simulator: its process and its directory.
struct DemoSimulator {
  // 0 means that no process was found in the output; expect_shut_down refuses it.
  pid_t pid = 0;
  std::string directory;
};

// Reads the demo's own printout. The directory is the --link argument without its last part:
// "--link /tmp/x/com1 " gives "/tmp/x". A pattern that does not match leaves its member at the
// default.
DemoSimulator simulator_of(const std::string& out) {
  DemoSimulator s;
  std::smatch match;
  if (std::regex_search(out, match, std::regex(R"(--link (\S+)/com1 )"))) s.directory = match[1];
  if (std::regex_search(out, match, std::regex(R"(\n   process (\d+), )"))) s.pid = std::stoi(match[1]);
  return s;
}

// "" for a path that names no file from here.
std::string real_path(const std::string& path) {
  std::array<char, PATH_MAX> real{};
  // With a buffer of the caller's, realpath allocates nothing that would have to be freed. The
  // result is copied into the returned string before the array goes out of scope.
  return realpath(path.c_str(), real.data()) != nullptr ? real.data() : "";
}

void expect_shut_down(const DemoSimulator& simulator) {
  // Must come before the kill below: process 0 means the caller's own group there, so a pid that
  // was not found would be reported as a simulator still running.
  ASSERT_GT(simulator.pid, 0);
  // Signal 0 delivers nothing and just asks whether the process exists. One that has exited but
  // has not been waited for still counts as existing, so this also requires the simulator to have
  // been reaped.
  EXPECT_NE(kill(simulator.pid, 0), 0) << "qm4170-sim " << simulator.pid << " still runs";
  struct stat info {};
  EXPECT_NE(stat(simulator.directory.c_str(), &info), 0) << simulator.directory << " is left behind";
}

// The simulator's directory on the PATH, the tool's not: the closing hint
// names the one by its name and the other by its path.
class SimulatorOnPath {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. getenv gives null for an unset variable, from which no string may be built.
  SimulatorOnPath() : path_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
    const std::string simulator = real_path(QM4170_SIM_PATH);
    // The directory goes in front, so this simulator is found before any other of the same name.
    // Programs started while the object lives inherit the changed PATH.
    setenv("PATH", (simulator.substr(0, simulator.rfind('/')) + ":" + path_).c_str(), 1);
  }
  ~SimulatorOnPath() { setenv("PATH", path_.c_str(), 1); }
  // A copy would restore PATH in its own destructor, possibly while the original is still needed.
  SimulatorOnPath(const SimulatorOnPath&) = delete;
  SimulatorOnPath& operator=(const SimulatorOnPath&) = delete;

 private:
  std::string path_;
};

TEST(CliDemo, RunsEveryStepAndShutsTheSimulatorDown) {
  // Has to stay alive until the demo has run, since its destructor takes the simulator's directory
  // off the PATH again.
  const SimulatorOnPath path;
  // The demo works on the simulator it starts itself. A device path that does not exist would make
  // any attempt to use it fail.
  const CliResult demo = run_cli({"--device", "/nonexistent/is/ignored", "demo"});
  EXPECT_EQ(demo.exit_status, 0) << demo.err;
  std::size_t at = 0;
  for (const char* step : {"1. Start the simulator",
                           "2. Scan the bus",
                           "4 instruments in",
                           "3. Identify the instruments",
                           "QM,QM4170,SIM-G9-U12,1.0",
                           "4. Configure the input",
                           "100 mV range",
                           "5. Set the comparator's limits",
                           "limits 30 and 70 mV",
                           "6. Tare",
                           "tare off",
                           "7. Measure a series with comparator results",
                           "8. Log a block",
                           "30 values recorded",
                           "9. Read the block back with its evaluation",
                           "30 of 30 values",
                           "20 values twenty at a time",
                           "10 one by one",
                           "evaluation: minimum",
                           "10. Close the instrument",
                           "11. Stop the simulator",
                           "exited with status 0",
                           "Done in"}) {
    // Each search starts where the last step was found, so the steps must appear in this order.
    // After a miss `at` stays where it was, and the remaining steps are still looked for.
    const std::size_t found = demo.out.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " missing or out of order in\n" << demo.out;
    if (found != std::string::npos) at = found;
  }
  // Twelve readings whose comparator results add up, and a sine that swings through all three.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(demo.out, counts, std::regex(R"(\n   (\d+) LO, (\d+) GO, (\d+) HI\n)"))) << demo.out;
  // Each of the twelve readings falls into exactly one of the three classes. A reading without a
  // comparator result would make the sum smaller than 12.
  EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[2]) + std::stoi(counts[3]), 12);
  for (int i = 1; i <= 3; ++i) EXPECT_GT(std::stoi(counts[i]), 0) << demo.out;
  expect_shut_down(simulator_of(demo.out));
  // The closing hint's commands run as printed: the simulator by its name, the tool by its path.
  std::smatch hint;
  // In these regular expressions a dot does not match a newline, so ".*" stays on the simulator's
  // line and "then:" must open the next one.
  ASSERT_TRUE(std::regex_search(demo.out, hint, std::regex(R"(On your own: (\S+) --link .*\nthen: (\S+) --device )")))
      << demo.out;
  EXPECT_EQ(hint[1], "qm4170-sim");
  // Both paths are resolved first, so that a relative path or a symbolic link to the same program
  // counts as equal.
  EXPECT_EQ(real_path(hint[2]), real_path(QM4170_CLI_PATH));
}

TEST(CliDemo, CtrlCShutsTheSimulatorDown) {
  // The heading of step 2 comes after the simulator has been started, so the signal hits the demo
  // with a child process and a directory to clean up. Their names are already in the output, where
  // simulator_of finds them.
  const CliResult demo = interrupt_cli({"demo"}, "2. Scan the bus");
  EXPECT_EQ(demo.exit_status, 130);
  EXPECT_EQ(demo.err, "qm4170: interrupted\n");
  EXPECT_NE(demo.out.find("\n   interrupted: the simulator is shut down\n"), std::string::npos) << demo.out;
  expect_shut_down(simulator_of(demo.out));
}

}  // namespace
}  // namespace qm4170::testing
