// measure as a data logger: it carries on past failed readings, logs to a
// file, ends after a duration, and says why rounds fall behind or time out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cli_runner.h"
#include "sim_command.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long matching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex expression(pattern);
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return std::regex_match(l, expression); });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

CliResult tool(const std::string& device, std::vector<std::string> arguments, const Interrupt* interrupt = nullptr) {
  arguments.insert(arguments.begin(), {"--device", device, "--timeout", "0.2"});
  return run_cli(arguments, interrupt);
}

// Kills the instrument's simulator once the tool has logged its first good
// reading, however long the machine took to get there; `gone` is kept then.
Interrupt instrument_goes_after_a_reading(std::unique_ptr<SimProcess>& sim, std::promise<void>& gone) {
  return Interrupt{"qm4170_SUCCESS", Ending::kAction, std::chrono::milliseconds(0), [&] {
                     sim->stop(SIGKILL);
                     gone.set_value();
                   }};
}

const std::string kHeader = "time,elapsed,address,index,value,unit,comparator,status,status_name";
const std::string kGoodRow = R"(\S+,\d+\.\d{3},0:0,\d+,1,mV,OFF,0,qm4170_SUCCESS)";
const std::string kFailedCsvRow = R"(\S+,\d+\.\d{3},0:0,\d+,,,,\d+,qm4170_ERR_\w+)";
const std::string kFailedJsonRow =
    R"(\{"time": "\S+", "elapsed": [\d.]+, "address": "0:0", "index": \d+, "value": null, "unit": null, )"
    R"("comparator": null, "status": \d+, "status_name": "qm4170_ERR_\w+"\})";

// The count of failed readings that the last line of standard error gives.
long failures_told(const std::string& err) {
  std::smatch told;
  const std::string last = lines_of(err).empty() ? "" : lines_of(err).back();
  if (!std::regex_match(last, told, std::regex(R"(qm4170: (\d+) of (\d+) readings failed)"))) return -1;
  return std::stol(told[1]);
}

// The instrument goes (its simulator killed) and comes back behind the same
// link while the tool logs: the readings in between fail, each a line with
// its status, and the logging goes on.
TEST(CliMeasureLogger, CarriesOnWhileTheInstrumentGoesAndComesBack) {
  struct Case {
    std::string format;
    std::string failed_row;
  };
  for (const Case& c : {Case{"csv", kFailedCsvRow}, Case{"json", kFailedJsonRow}}) {
    char directory[] = "/tmp/qm4170-measure-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string link = std::string(directory) + "/by-id";
    auto sim = std::make_unique<SimProcess>();
    ASSERT_EQ(symlink(sim->link().c_str(), link.c_str()), 0);
    std::promise<void> gone;
    const Interrupt kill_sim = instrument_goes_after_a_reading(sim, gone);
    auto logged = std::async(std::launch::async, [&] {
      return tool(link, {"--format", c.format, "measure", "-n", "30", "-i", "0.1"}, &kill_sim);
    });
    gone.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    sim = std::make_unique<SimProcess>();
    unlink(link.c_str());
    ASSERT_EQ(symlink(sim->link().c_str(), link.c_str()), 0);
    const CliResult r = logged.get();
    unlink(link.c_str());
    rmdir(directory);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    std::vector<std::string> rows = lines_of(r.out);
    if (c.format == "csv") {
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.front(), kHeader);
      rows.erase(rows.begin());
    }
    ASSERT_EQ(rows.size(), 30U) << r.out << r.err;
    const long failed = matching(rows, c.failed_row);
    EXPECT_GT(failed, 0) << r.out;
    EXPECT_EQ(failures_told(r.err), failed) << r.err;
    EXPECT_EQ(matching(lines_of(r.err), "qm4170: 0:0 on .*: (start measuring|read reading \\d+): .*"), failed) << r.err;
    if (c.format == "json") {
      EXPECT_TRUE(std::regex_search(rows.back(), std::regex(R"("value": 1, "unit": "mV", "comparator": "OFF", )"
                                                            R"("status": 0, "status_name": "qm4170_SUCCESS"\}$)")))
          << rows.back();
    } else {
      EXPECT_TRUE(std::regex_match(rows.back(), std::regex(kGoodRow))) << rows.back();
    }
  }
}

// Random faults on the line: some readings fail after the library's retries,
// and every round is still logged. A fault that strikes the opening ends the
// tool at once, as it should; that run is tried again.
TEST(CliMeasureLogger, LogsEveryRoundUnderRandomFaults) {
  const SimProcess sim{{"--fault-rate", "0.1"}};
  CliResult r;
  for (int attempt = 0; attempt < 10; ++attempt) {
    r = tool(sim.link(), {"--format", "csv", "measure", "-n", "40", "-i", "0.01"});
    if (r.out.starts_with(kHeader)) break;
  }
  const std::vector<std::string> rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 41U) << r.out << r.err;
  const long failed = matching(rows, kFailedCsvRow);
  EXPECT_EQ(matching(rows, kGoodRow) + failed, 40) << r.out;
  EXPECT_EQ(r.exit_status, failed > 0 ? 1 : 0) << r.err;
  if (failed > 0) {
    EXPECT_EQ(failures_told(r.err), failed) << r.err;
  }
}

// --stop-on-error ends the command at the first failure, as without it the
// failure to open does.
TEST(CliMeasureLogger, StopsAtTheFirstFailureWhenAsked) {
  const CliResult r =
      tool("/tmp/qm4170-no-such-device", {"--format", "csv", "measure", "-n", "3", "-i", "0.01", "--stop-on-error"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(failures_told(r.err), -1) << r.err;
  // The instrument goes during the run: the first reading after it ends the run.
  char directory[] = "/tmp/qm4170-measure-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string link = std::string(directory) + "/by-id";
  auto going = std::make_unique<SimProcess>();
  ASSERT_EQ(symlink(going->link().c_str(), link.c_str()), 0);
  std::promise<void> gone;
  const Interrupt kill_sim = instrument_goes_after_a_reading(going, gone);
  const CliResult stopped =
      tool(link, {"--format", "csv", "measure", "-n", "30", "-i", "0.1", "--stop-on-error"}, &kill_sim);
  unlink(link.c_str());
  rmdir(directory);
  EXPECT_EQ(stopped.exit_status, 1);
  const std::vector<std::string> rows = lines_of(stopped.out);
  EXPECT_LT(rows.size(), 31U);
  EXPECT_EQ(matching(rows, kFailedCsvRow), 0) << stopped.out;
  // One failure told (its reason may have a line of words under it), and no count of failed readings.
  EXPECT_EQ(matching(lines_of(stopped.err), "qm4170: .*"), 1) << stopped.err;
  EXPECT_EQ(failures_told(stopped.err), -1) << stopped.err;
}

// -o FILE appends, with the header only in a file that is new or empty;
// --force writes it afresh; a file that cannot be written ends the command.
TEST(CliMeasureFile, AppendsOrTruncatesAndFailsOnAWriteError) {
  const SimProcess sim;
  ScratchDirectory scratch;
  const std::string log = scratch / "run.csv";
  const auto measure = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments{"--format", "csv", "measure", "-n", "2", "-i", "0.01", "-o"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return tool(sim.link(), arguments);
  };
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> file;  // patterns of its lines afterwards
  };
  const std::vector<std::string> one_run{kHeader, kGoodRow, kGoodRow};
  const std::vector<std::string> two_runs{kHeader, kGoodRow, kGoodRow, kGoodRow, kGoodRow};
  for (const Case& c : {Case{{log}, one_run}, Case{{log}, two_runs}, Case{{log, "--force"}, one_run}}) {
    const CliResult r = measure(c.arguments);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), c.file.size()) << read_file(log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.file[i]))) << lines[i];
    }
  }
  struct Failing {
    std::string path;
    std::string err;
  };
  for (const Failing& f :
       {Failing{"/dev/full", "qm4170: /dev/full: No space left on device\n"},
        Failing{scratch / "no/such.csv", "qm4170: " + scratch / "no/such.csv" + ": No such file or directory\n"}}) {
    const CliResult r = measure({f.path});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, f.err);
  }
}

// --duration ends the rounds (with a count, whichever ends first); -i is --interval.
TEST(CliMeasureOptions, DurationCountAndIntervalEndTheRounds) {
  const SimProcess sim;
  struct Case {
    std::vector<std::string> arguments;
    std::size_t least_rows;
    std::size_t most_rows;
  };
  for (const Case& c : {Case{{"--duration", "0.6", "-i", "0.2"}, 1, 4}, Case{{"--duration", "60", "-n", "2"}, 2, 2},
                        Case{{"--duration", "0.01", "-n", "5"}, 1, 1}}) {
    std::vector<std::string> arguments{"--format", "csv", "measure"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CliResult r = tool(sim.link(), arguments);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::size_t rows = lines_of(r.out).size() - 1;
    EXPECT_GE(rows, c.least_rows) << c.arguments[1];
    EXPECT_LE(rows, c.most_rows) << c.arguments[1];
  }
  struct Wrong {
    std::vector<std::string> arguments;
    std::string err;
  };
  for (const Wrong& w : {Wrong{{"--duration", "0"}, "--duration: more than 0 and at most 1000000000 seconds, not 0"},
                         Wrong{{"-i", "-1"}, "-i: more than 0 and at most 86400 seconds, not -1"},
                         Wrong{{"--force"}, "--force: only with -o FILE"}}) {
    std::vector<std::string> arguments{"measure"};
    arguments.insert(arguments.end(), w.arguments.begin(), w.arguments.end());
    const CliResult r = tool(sim.link(), arguments);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "qm4170: " + w.err + "\nTry 'qm4170 help measure'.\n");
  }
}

// An input over range keeps the status unclean, and the start waits until
// the falling input comes back in range: one line says why that round fell
// behind, and the rounds after it keep time without another.
TEST(CliMeasureNotes, SaysOnceWhyTheStartMadeARoundFallBehind) {
  const SimProcess sim{{"--signal", "ramp", "--level", "2.5", "--amplitude", "-0.5"}};  // in range from 2.5 s
  ASSERT_EQ(tool(sim.link(), {"set", "range=1.25 mV"}).exit_status, 0);
  const CliResult r = tool(sim.link(), {"--format", "csv", "measure", "-n", "4", "-i", "0.05"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 5U) << r.out;
  const std::vector<std::string> notes = lines_of(r.err);
  ASSERT_EQ(notes.size(), 1U) << r.err;
  EXPECT_TRUE(std::regex_match(notes[0], std::regex(R"(qm4170: 0:0: starting the measurement waited \d+\.\d\d s )"
                                                    R"(for a clean status .*: the rounds fall behind --interval )"
                                                    R"(0\.050)")))
      << notes[0];
}

// A reading that times out because the average takes too long says so, with
// the count, read from the instrument; a short average gives no such hint.
TEST(CliMeasureHints, ATimeOutNamesALongAverageCount) {
  const SimProcess sim;
  struct Case {
    std::string count;
    std::string hint;  // the line under the error; empty: none
  };
  for (const Case& c : {Case{"9999",
                             "average-count is 9999: a result of 9999 conversions takes about 100 s (10 ms "
                             "each), and a reading takes one only within 10 s; a count below 1000 keeps "
                             "within it (qm4170 set average-count=100)"},
                        Case{"1200",
                             "average-count is 1200: a result of 1200 conversions takes about 12 s (10 ms "
                             "each), and a reading takes one only within 10 s; a count below 1000 keeps "
                             "within it (qm4170 set average-count=100)"},
                        Case{"10", ""}}) {
    qm4170cli::GlobalOptions options;
    options.device = sim.link();
    qm4170cli::Session session(options);
    ASSERT_EQ(qm4170_send_scpi(session.handle(), ("SENS:AVER:COUN " + c.count).c_str()), 0);
    try {
      session.check(qm4170_ERR_TIMEOUT, "read reading 1");
      FAIL() << "no failure";
    } catch (const qm4170cli::CallFailed& e) {
      const std::string what = e.what();
      const std::size_t under = what.find("\n  ");
      EXPECT_EQ(under == std::string::npos ? "" : what.substr(under + 3), c.hint) << what;
    }
  }
}

}  // namespace
}  // namespace qm4170::testing
