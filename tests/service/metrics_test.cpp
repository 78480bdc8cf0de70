// /metrics: its text for a store the test fills, checked line by line and by
// promtool; and the line's counters as a bus worker (and the service) fill
// them against simulators with faults turned on.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_worker.h"
#include "eventually.h"
#include "http_client.h"
#include "line_traffic.h"
#include "metrics.h"
#include "qm4170.h"
#include "service_process.h"
#include "sim_process.h"
#include "store.h"

namespace qm4170d {
namespace {

using qm4170::testing::eventually;
using qm4170::testing::http_get;
using qm4170::testing::ScratchDirectory;
using qm4170::testing::ServiceProcess;
using qm4170::testing::SimProcess;

// Goes into both the parsed configuration and every Store opened here, so the two agree on the
// site.
constexpr const char* kSite = "metrics-site";
// A fixed time in milliseconds since the epoch, handed to render_metrics as the present, so that
// ages come out exact: a reading at kNow - 30'500 is 30.5 s old.
constexpr std::int64_t kNow = 1'800'000'000'000;

// The tests with a live worker render at the real time, because their traffic is stamped while
// they run and the busy ratio looks back one minute from the time given.
std::int64_t utc_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A configuration of site kSite from the text of its buses and sinks.
Config config_of(const std::string& buses_and_sinks) {
  // The site line must come first: in TOML a key after a table header such as [[bus]] would belong
  // to that table.
  return parse_config("site = \"" + std::string(kSite) + "\"\n" + buses_and_sinks, "metrics-test.toml");
}

// Bus line1 on device, with its one instrument a1 at 0:1.
std::string one_bus(const std::string& device, const std::string& interval, const std::string& baud = "38400") {
  // The baud rate goes in without quotes, as a TOML integer. The timeout of 0.2 s keeps a frame
  // left unanswered from using up much of a 1.5 s run.
  return "[[bus]]\nname = \"line1\"\ndevice = \"" + device + "\"\nbaud = " + baud +
         "\ntimeout = \"0.2s\"\n[[bus.instrument]]\nname = \"a1\"\naddress = \"0:1\"\ninterval = \"" + interval +
         "\"\n";
}

// A poll that failed is written as std::nullopt with a status other than 0. No seq is set here;
// the sink lags expected below count the readings in the order they are committed.
Reading reading(const std::string& instrument, std::int64_t time_ms, std::optional<double> value, const char* unit,
                int status) {
  Reading r;
  r.time_ms = time_ms;
  r.bus = "line1";
  r.instrument = instrument;
  r.quantity = "value";
  r.value = value;
  r.unit = unit;
  r.status = status;
  return r;
}

// Repeats, timeouts and bytes keep their defaults; a test that wants them sets them on the result.
LineTraffic traffic(std::int64_t time_ms, std::int64_t exchanges, double busy_s) {
  LineTraffic t;
  t.bus = "line1";
  t.time_ms = time_ms;
  t.exchanges = exchanges;
  t.busy_s = busy_s;
  return t;
}

// The value of one series ("name{labels}" as rendered), NaN when it is absent.
double metric(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  // The space after the series name makes the match whole, so a name that is the start of a longer
  // one does not match. strtod follows the C locale, so the caller must be in one with a decimal
  // point.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(series + " ")) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  // NaN equals nothing and is neither above nor below any number, so EXPECT_EQ or EXPECT_GT on a
  // missing series fails instead of passing as 0.
  return NAN;
}

// Two buses, the second with an instrument that has never been polled, two
// sinks, and rounds of known readings, states, polls and traffic.
class MetricsText : public ::testing::Test {
 protected:
  MetricsText()
      : config_(config_of(R"([[bus]]
name = "line1"
device = "./com1"
[[bus.instrument]]
name = "tank"
address = "0:1"
[[bus.instrument]]
name = "pump"
address = "0:2"
[[bus]]
name = "line2"
device = "./com2"
[[bus.instrument]]
name = "spare"
address = "0:3"
[[sink]]
name = "json"
type = "jsonl"
path = "./readings.jsonl"
[[sink]]
name = "sheet"
type = "csv"
path = "./readings.csv"
)")),
        store_(dir_ / "store.db", kSite) {
    // Counts in the totals but not in the ratio: with the second round, exchanges are 3 + 12 = 15
    // and busy seconds 0.25 + 1.5 = 1.75, while the busy ratio is 1.5 / 60 = 0.025.
    Round older;
    older.traffic = traffic(kNow - 90'000, 3, 0.25);  // outside the share's minute
    store_.commit(older);
    Round round;
    // The unit of tank holds a quote, a backslash and a line break, which a label value must
    // escape. The pump has a good reading and then a failed one: its age counts from the good one,
    // 30.5 s, its value is NaN, and its unit stays mV although the failed reading has none.
    round.readings = {reading("tank", kNow - 100'000, 12.5, "a\"b\\c\nd", 0),
                      reading("pump", kNow - 30'500, 3.0, "mV", 0),
                      reading("pump", kNow - 1'000, std::nullopt, "", qm4170_ERR_SERIAL_IO)};
    // Nothing is stored for spare, which must still show as 0 in qm4170d_instrument_up.
    round.states = {{0, kNow - 100'000, "line1", "tank", InstrumentState::kUp, 0},
                    {0, kNow - 1'000, "line1", "pump", InstrumentState::kDown, qm4170_ERR_SERIAL_IO}};
    // Failed polls are counted by status: the two with qm4170_ERR_SERIAL_IO make the series with
    // status 231, the single qm4170_ERR_NO_ANSWER the one with status 301.
    round.polls = {{"line1", "tank", PollOutcome::kOk, 0},
                   {"line1", "tank", PollOutcome::kSkipped, 0},
                   {"line1", "pump", PollOutcome::kOk, 0},
                   {"line1", "pump", PollOutcome::kFailed, qm4170_ERR_SERIAL_IO},
                   {"line1", "pump", PollOutcome::kFailed, qm4170_ERR_SERIAL_IO},
                   {"line1", "pump", PollOutcome::kFailed, qm4170_ERR_NO_ANSWER}};
    round.traffic = traffic(kNow - 10'000, 12, 1.5);
    round.traffic->repeats_out = 2;
    round.traffic->repeats_in = 1;
    round.traffic->timeouts = 2;
    round.traffic->bytes_out = 300;
    round.traffic->bytes_in = 180;
    store_.commit(round);
    // Position 2 leaves the third reading to deliver, a lag of 1. In seconds the lag runs from the
    // last delivered reading to the newest: 30.5 - 1 = 29.5. The sink sheet has no position, so
    // all 3 readings wait and its lag starts at the oldest: 100 - 1 = 99.
    store_.set_sink_position("json", 2);
    store_.add_to_counter("worker_restarts", 3);
  }

  // Declared before store_, whose file lies in it: members are built in this order and destroyed
  // in reverse, so the store closes before its directory goes.
  ScratchDirectory dir_;
  Config config_;
  Store store_;
};

// Renders the fixture's store twice, in the locale the test starts in and in a German one, then
// looks for each expected line in the first text.
TEST_F(MetricsText, HoldsTheseLinesWhateverTheLocale) {
  struct Case {
    std::string line;
    bool present;
  };
  // An entry marked true is a whole line with its value. One marked false is the beginning of a
  // series, which must not occur anywhere: spare has no reading, so it has neither an age nor a
  // value, though its poll counters stand at 0.
  const std::vector<Case> cases = {
      {R"(qm4170d_bus_exchanges_total{bus="line1"} 15)", true},
      {R"(qm4170d_bus_exchanges_total{bus="line2"} 0)", true},
      {R"(qm4170d_bus_repeats_total{bus="line1",direction="out"} 2)", true},
      {R"(qm4170d_bus_repeats_total{bus="line1",direction="in"} 1)", true},
      {R"(qm4170d_bus_timeouts_total{bus="line1"} 2)", true},
      {R"(qm4170d_bus_bytes_total{bus="line1",direction="out"} 300)", true},
      {R"(qm4170d_bus_bytes_total{bus="line1",direction="in"} 180)", true},
      {R"(qm4170d_bus_busy_seconds_total{bus="line1"} 1.75)", true},
      {R"(qm4170d_bus_busy_ratio{bus="line1"} 0.025)", true},
      {R"(qm4170d_bus_busy_ratio{bus="line2"} 0)", true},
      {R"(qm4170d_instrument_up{bus="line1",instrument="tank"} 1)", true},
      {R"(qm4170d_instrument_up{bus="line1",instrument="pump"} 0)", true},
      {R"(qm4170d_instrument_up{bus="line2",instrument="spare"} 0)", true},
      {R"(qm4170d_instrument_last_good_reading_age_seconds{bus="line1",instrument="tank"} 100)", true},
      {R"(qm4170d_instrument_last_good_reading_age_seconds{bus="line1",instrument="pump"} 30.5)", true},
      {R"(qm4170d_instrument_last_good_reading_age_seconds{bus="line2",instrument="spare"})", false},
      {R"(qm4170d_instrument_polls_total{bus="line1",instrument="tank",outcome="skipped"} 1)", true},
      {R"(qm4170d_instrument_polls_total{bus="line1",instrument="pump",outcome="ok"} 1)", true},
      {R"(qm4170d_instrument_polls_total{bus="line1",instrument="pump",outcome="failed",status="231"} 2)", true},
      {R"(qm4170d_instrument_polls_total{bus="line1",instrument="pump",outcome="failed",status="301"} 1)", true},
      {R"(qm4170d_instrument_polls_total{bus="line1",instrument="pump",outcome="skipped"} 0)", true},
      {R"(qm4170d_instrument_polls_total{bus="line2",instrument="spare",outcome="ok"} 0)", true},
      {R"(qm4170d_instrument_value{bus="line1",instrument="tank",unit="a\"b\\c\nd"} 12.5)", true},
      {R"(qm4170d_instrument_value{bus="line1",instrument="pump",unit="mV"} NaN)", true},
      {R"(qm4170d_instrument_value{bus="line2")", false},
      {R"(qm4170d_worker_restarts_total 3)", true},
      {R"(qm4170d_store_oldest_reading_age_seconds 100)", true},
      {R"(qm4170d_sink_lag_readings{sink="json"} 1)", true},
      {R"(qm4170d_sink_lag_seconds{sink="json"} 29.5)", true},
      {R"(qm4170d_sink_lag_readings{sink="sheet"} 3)", true},
      {R"(qm4170d_sink_lag_seconds{sink="sheet"} 99)", true},
      {"# TYPE qm4170d_bus_repeats_total counter", true},
      {"# TYPE qm4170d_instrument_up gauge", true},
  };
  const std::string text = render_metrics(config_, store_, kNow);
  // With a null locale setlocale just reports the current one. The name is copied because a later
  // call may overwrite the buffer it points to.
  const std::string previous_locale = std::setlocale(LC_ALL, nullptr);
  // Null means the machine lacks this locale; the current one then stays in force, and the
  // comparison below is waived.
  const bool decimal_comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  const std::string in_german = render_metrics(config_, store_, kNow);
  // Put back before anything is parsed: under a decimal comma, strtod in metric() would stop at
  // the point and read 0.025 as 0.
  std::setlocale(LC_ALL, previous_locale.c_str());
  EXPECT_TRUE(!decimal_comma || in_german == text) << in_german;

  // Whole lines are compared, so an expected value of 1 is not met by a line that ends in 15.
  std::set<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.insert(line);
  for (const Case& c : cases) {
    if (c.present) {
      EXPECT_TRUE(lines.contains(c.line)) << c.line << "\nin\n" << text;
    } else {
      EXPECT_EQ(text.find(c.line), std::string::npos) << c.line << "\nin\n" << text;
    }
  }
  // The size depends on the database file, so it is compared with the store's own answer instead
  // of a constant. Nothing is written between the rendering and this call.
  const double used = metric(text, "qm4170d_store_used_bytes");
  EXPECT_GT(used, 0.0);
  EXPECT_EQ(used, static_cast<double>(store_.used_bytes()));
}

// promtool of Debian's prometheus package, as a child process; missing, the
// test is skipped, unless in CI.
TEST_F(MetricsText, PassesPromtoolCheckMetrics) {
  constexpr const char* kPromtool = "/usr/bin/promtool";
  // FAIL and GTEST_SKIP both return from the test, so nothing further down runs without the tool.
  if (access(kPromtool, X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << kPromtool << " is missing (apt install prometheus)";
    GTEST_SKIP() << kPromtool << " is missing (apt install prometheus)";
  }
  const std::string text = render_metrics(config_, store_, kNow);
  // The line break in the pattern finds a line that starts with a metric's name. A text of # HELP
  // and # TYPE lines alone would give promtool no samples to judge.
  ASSERT_NE(text.find("\nqm4170d_"), std::string::npos) << "no samples to check: " << text;
  const std::string path = dir_ / "metrics.txt";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the shell opens it.
  std::ofstream(path) << text;
  // Standard error joins the pipe, because popen reads standard output alone and complaints must
  // end up in `said`.
  const std::string command = std::string(kPromtool) + " check metrics < " + path + " 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) said += buffer;
  // pclose waits for the child and gives its exit status. The empty output is asked for as well,
  // so a remark that leaves the status at 0 still fails the test.
  EXPECT_EQ(pclose(child), 0) << said;
  EXPECT_EQ(said, "");
}

// ---- The line's counters against simulators --------------------------------

// A bus worker on port 1 with the line's trace, committing to a store of the
// test's, for `seconds`.
void run_worker(const Config& config, Store& store, double seconds) {
  // Built before the worker and destroyed after it, so the trace is in place for the whole run.
  const LineTrace trace;
  WorkerProgress progress;
  BusWorker worker(config, config.buses[0], 1, store, progress);
  std::thread thread([&] { worker.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The thread uses worker by reference, so it has to be stopped and joined before this function
  // returns. A std::thread destroyed while still joinable would end the process.
  worker.stop();
  thread.join();
  // Comes after the join, so the port's device does not change under a running worker.
  qm4170_set_port_device(1, nullptr);
}

// Labels must stand in the order in which they are rendered, bus before direction, since metric()
// compares text: "out" gives {bus="line1",direction="out"}, no direction just {bus="line1"}.
std::string bus_series(const char* family, const char* direction = nullptr) {
  std::string series = std::string(family) + "{bus=\"line1\"";
  if (direction) series += std::string(",direction=\"") + direction + "\"";
  return series + "}";
}

// Each kind of fault must move its own counter by the exact number injected and leave the other
// two at 0.
TEST(MetricsOfALine, TheCountersMoveWithTheSimulatorsFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    // With random faults the split over the three counters is not known in advance, so that case
    // leaves all three open and asks for a sum of at least 1.
    std::optional<int> repeats_out, repeats_in, timeouts;  // none: any
    int at_least;                                          // of the three together
  };
  const std::vector<Case> cases = {
      {"a clean line", {}, 0, 0, 0, 0},
      {"three select frames NAKed", {"--nak", "3"}, 3, 0, 0, 3},
      {"two answers with a wrong block check", {"--corrupt-check", "2"}, 0, 2, 0, 2},
      {"two frames unanswered", {"--silent", "2"}, 0, 0, 2, 2},
      {"one frame in five struck", {"--fault-rate", "0.2", "--random-start", "5"}, {}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"--instruments", "0:1"};
    arguments.insert(arguments.end(), c.faults.begin(), c.faults.end());
    SimProcess sim(arguments);
    ScratchDirectory dir;
    Store store(dir / "store.db", kSite);
    // The short backoff lets an instrument that failed be polled again soon. At an interval of
    // 0.05 s, a run of 1.5 s has room for about 30 polls.
    const Config config = config_of("[backoff]\nfirst = \"0.05s\"\ncap = \"0.05s\"\n" + one_bus(sim.link(), "0.05s"));
    run_worker(config, store, 1.5);

    const std::string text = render_metrics(config, store, utc_now_ms());
    double faults = 0;
    // Adds each value to the sum whether or not an exact count is expected. A missing series makes
    // the sum NaN, and the EXPECT_GE after the three calls then fails.
    auto expect = [&](const std::string& series, std::optional<int> expected) {
      const double value = metric(text, series);
      faults += value;
      if (expected) {
        EXPECT_EQ(value, *expected) << series << "\n" << text;
      }
    };
    expect(bus_series("qm4170d_bus_repeats_total", "out"), c.repeats_out);
    expect(bus_series("qm4170d_bus_repeats_total", "in"), c.repeats_in);
    expect(bus_series("qm4170d_bus_timeouts_total"), c.timeouts);
    EXPECT_GE(faults, c.at_least) << text;
    // These two show that the line worked besides the faults; without them the clean case would
    // pass with a worker that never polled.
    EXPECT_GT(metric(text, bus_series("qm4170d_bus_exchanges_total")), 0.0) << text;
    EXPECT_GT(metric(text, R"(qm4170d_instrument_polls_total{bus="line1",instrument="a1",outcome="ok"})"), 0.0) << text;
  }
}

// Polled back to back on a line paced at 9600 baud, the busy seconds are the
// bytes' character times, no more than the time that passed, and no less than
// the shortest frame (seven bytes) for each exchange.
TEST(MetricsOfALine, TheWireShareIsTheBytesCharacterTimes) {
  SimProcess sim({"--instruments", "0:1", "--pace"});
  ScratchDirectory dir;
  Store store(dir / "store.db", kSite);
  // The interval is shorter than the exchange it repeats: at 9600 baud a character takes about
  // 1.04 ms, so even one frame of seven bytes takes 7.3 ms, and a poll needs more than one.
  const Config config = config_of(one_bus(sim.link(), "0.01s", "9600"));
  constexpr double kRunS = 1.5;
  run_worker(config, store, kRunS);

  const std::string text = render_metrics(config, store, utc_now_ms());
  const double busy = metric(text, bus_series("qm4170d_bus_busy_seconds_total"));
  const double bytes = metric(text, bus_series("qm4170d_bus_bytes_total", "out")) +
                       metric(text, bus_series("qm4170d_bus_bytes_total", "in"));
  const double exchanges = metric(text, bus_series("qm4170d_bus_exchanges_total"));
  // Ten bits go on the wire for each character, so 960 bytes make one busy second.
  EXPECT_NEAR(busy, bytes * 10.0 / 9600.0, 1e-9) << text;
  EXPECT_GE(busy, exchanges * 7 * 10.0 / 9600.0) << text;
  // Back to back the line carries characters most of the time (about 0.6
  // of it here, start-up included); a share far below that is a wrong
  // character time, and one above 1 cannot be.
  EXPECT_GT(busy / kRunS, 0.15) << text;
  EXPECT_LE(busy / kRunS, 1.0) << text;
  // All of it within the last minute.
  EXPECT_NEAR(metric(text, bus_series("qm4170d_bus_busy_ratio")), busy / 60.0, 1e-9) << text;
}

// The service's worker counts into the store, and its /metrics gives the
// counts; a worker that is killed and started again goes on from the store's
// totals.
TEST(MetricsOfALine, TheServicesCountersSurviveARestartedWorker) {
  SimProcess sim({"--instruments", "0:1", "--nak", "2"});
  ScratchDirectory dir;
  // Port 0 lets the system choose a free port, so runs side by side do not collide; the test must
  // then learn the number from the log.
  std::ofstream(dir / "qm4170d.toml") << "site = \"" << kSite << "\"\n[store]\npath = \"" << dir / "store.db"
                                      << "\"\n[http]\nlisten = \"127.0.0.1:0\"\n"
                                      << one_bus(sim.link(), "0.05s");
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(service.running()) << service.log();
  int port = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string log = service.log();
    const std::string serving = "http: serving on http://127.0.0.1:";
    // atoi stops at the first character that is no digit. Until the line appears port stays 0,
    // which keeps eventually waiting.
    if (const auto at = log.find(serving); at != std::string::npos) port = std::atoi(log.c_str() + at + serving.size());
    return port != 0;
  })) << service.log();
  // Fetches /metrics anew on each call. While the series is missing the result is NaN, so the
  // conditions below are false and the wait goes on.
  auto scraped = [&](const std::string& series) { return metric(http_get(port, "/metrics").body, series); };
  const std::string exchanges = bus_series("qm4170d_bus_exchanges_total");
  const std::string naks = bus_series("qm4170d_bus_repeats_total", "out");
  ASSERT_TRUE(eventually([&] { return scraped(exchanges) > 0; })) << service.log();
  // Read without a wait of its own: both NAKs must be in the store by the time any exchange is.
  EXPECT_EQ(scraped(naks), 2);

  const std::set<pid_t> workers = service.workers();
  // One bus means one worker process. This must hold before *workers.begin() is used, as an empty
  // set has no first element.
  ASSERT_EQ(workers.size(), 1U) << service.log();
  const double before = scraped(exchanges);
  // SIGKILL cannot be caught, so the worker has no chance to save anything on its way out; what
  // survives was already in the store.
  kill(*workers.begin(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return scraped("qm4170d_worker_restarts_total") == 1; })) << service.log();
  EXPECT_TRUE(eventually([&] { return scraped(exchanges) > before; })) << service.log();
  // The simulator kept running and its two NAKs are spent, so counters begun afresh would show 0
  // here. Exchanges growing past the old figure would not prove this alone, since a count from
  // zero gets there in time.
  EXPECT_EQ(scraped(naks), 2);
}

}  // namespace
}  // namespace qm4170d
