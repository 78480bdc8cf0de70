// One bus worker against simulators over pseudo-terminals, and its schedule
// on a clock of the test's own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus_worker.h"
#include "instrument_poll.h"
#include "qm4170.h"
#include "schedule.h"
#include "sim_process.h"

namespace qm4170d {
namespace {

using qm4170::testing::SimProcess;
using Clock = std::chrono::steady_clock;

// ---- The schedule, on a virtual clock ----------------------------------

TEST(BusWorkerSchedule, BackoffDoublesUpToItsCapAndCountsTheMissedPolls) {
  PollSchedule schedule(1.0, BackoffConfig{2.0, 10.0}, 0);
  EXPECT_EQ(schedule.due_ms(), 0);
  EXPECT_EQ(schedule.begin(0), 0);
  EXPECT_EQ(schedule.due_ms(), 1000);

  // Each failed probe: the wait it leads to, and the polls of the 1 s grid
  // that the probe after it finds skipped.
  struct Probe {
    std::int64_t wait_ms;
    int skipped_before_next;
  };
  const std::array<Probe, 5> probes{{{2000, 1}, {4000, 3}, {8000, 7}, {10000, 9}, {10000, 9}}};
  std::int64_t now = 0;
  for (const Probe& probe : probes) {
    schedule.failed(now);
    EXPECT_TRUE(schedule.in_backoff());
    EXPECT_EQ(schedule.backoff_ms(), probe.wait_ms);
    EXPECT_EQ(schedule.due_ms(), now + probe.wait_ms);
    now = schedule.due_ms();
    EXPECT_EQ(schedule.begin(now), probe.skipped_before_next) << "probe at " << now;
  }
  schedule.succeeded();
  EXPECT_FALSE(schedule.in_backoff());
  EXPECT_EQ(schedule.due_ms(), now + 1000);  // back on its grid
  schedule.failed(now);
  EXPECT_EQ(schedule.backoff_ms(), 2000);  // a new failure starts from the first wait again
}

// What the store, the sinks and the API write is UTF-8, whatever bytes the
// instrument answers with.
TEST(InstrumentTexts, LatinOneBecomesUtf8) {
  const struct {
    std::string instrument, stored;
  } cases[] = {{"mV", "mV"},
               {"\xB0"
                "C",
                "\xC2\xB0"
                "C"},
               {"\xFF\x80", "\xC3\xBF\xC2\x80"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(qm4170d::utf8_of_instrument_text(c.instrument), c.stored) << c.instrument;
}

TEST(BusWorkerSchedule, ARoundThatRanLongSkipsTheDueTimesItMissed) {
  PollSchedule schedule(0.5, BackoffConfig{}, 1000);
  struct Case {
    std::int64_t now_ms;
    int skipped;
    std::int64_t next_due_ms;
  };
  const std::array<Case, 4> cases{{{1000, 0, 1500}, {1600, 0, 2000}, {3700, 3, 4000}, {4000, 0, 4500}}};
  for (const Case& c : cases) {
    EXPECT_EQ(schedule.begin(c.now_ms), c.skipped) << "at " << c.now_ms;
    EXPECT_EQ(schedule.due_ms(), c.next_due_ms) << "at " << c.now_ms;
  }
}

// ---- The worker against simulators ---------------------------------------

// Keeps every round the worker commits.
class RecordingCommitter : public RoundCommitter {
 public:
  void commit(Round& round) override {
    std::lock_guard lock(mutex_);
    rounds_.push_back(round);
  }
  [[nodiscard]] std::vector<Round> rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
  }
  [[nodiscard]] std::vector<Reading> readings(const std::string& instrument) const {
    std::vector<Reading> found;
    for (const Round& round : rounds())
      for (const Reading& reading : round.readings)
        if (reading.instrument == instrument) found.push_back(reading);
    return found;
  }
  [[nodiscard]] int polls(const std::string& instrument, PollOutcome outcome) const {
    int count = 0;
    for (const Round& round : rounds())
      count += static_cast<int>(std::count_if(round.polls.begin(), round.polls.end(), [&](const PollCount& poll) {
        return poll.instrument == instrument && poll.outcome == outcome;
      }));
    return count;
  }
  [[nodiscard]] std::vector<InstrumentState> states(const std::string& instrument) const {
    std::vector<InstrumentState> found;
    for (const Round& round : rounds())
      for (const StateChange& change : round.states)
        if (change.instrument == instrument) found.push_back(change.state);
    return found;
  }
  [[nodiscard]] std::vector<LoggerBlock> blocks() const {
    std::vector<LoggerBlock> found;
    for (const Round& round : rounds()) found.insert(found.end(), round.blocks.begin(), round.blocks.end());
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Round> rounds_;
};

InstrumentConfig instrument(const std::string& name, int user, double interval_s,
                            std::vector<Quantity> reads = {Quantity::kMeasurement}) {
  InstrumentConfig config;
  config.name = name;
  config.user = user;
  config.interval_s = interval_s;
  config.reads = std::move(reads);
  return config;
}

BusConfig bus(const std::string& name, const std::string& device, std::vector<InstrumentConfig> instruments) {
  BusConfig config;
  config.name = name;
  config.device = device;
  config.baud = 38400;
  config.timeout_s = 0.3;
  config.instruments = std::move(instruments);
  return config;
}

// A worker on its own thread, stopped and joined when it goes.
class RunningWorker {
 public:
  RunningWorker(const Config& config, const BusConfig& bus, int port, RoundCommitter& store)
      : worker_(config, bus, port, store, progress_), thread_([this] { worker_.run(); }) {}
  ~RunningWorker() { stop(); }
  // Returns how long stop() and run()'s end took.
  double stop() {
    const auto start = Clock::now();
    if (thread_.joinable()) {
      worker_.stop();
      thread_.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  WorkerProgress& progress() { return progress_; }

 private:
  WorkerProgress progress_;
  BusWorker worker_;
  std::thread thread_;
};

void sleep_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Sends setting commands to an instrument before a worker runs, on the port
// the worker is to use (a device is held by one port at a time).
void prepare(const std::string& device, int port, const std::vector<int>& users,
             const std::vector<std::string>& commands) {
  ASSERT_EQ(qm4170_set_port_device(port, device.c_str()), 0);
  for (int user : users) {
    char identity[qm4170_MAX_CMD] = {};
    int handle = 0;
    ASSERT_EQ(qm4170_init_device(port, 38400, 0.5, 1, 0, user, identity, 0, &handle), 0);
    for (const std::string& command : commands) ASSERT_EQ(qm4170_send_scpi(handle, command.c_str()), 0) << command;
    qm4170_close(handle);
  }
}

class BusWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int port = 1; port <= 4; ++port) qm4170_set_port_device(port, nullptr);
  }
  Config config_;
  RecordingCommitter store_;
};

// Readings of each instrument at its interval, on two buses polled at once (a
// measurement's poll takes about 0.13 s: the start and the fetch), with the
// pause of its bus between two polls.
TEST_F(BusWorkerTest, InstrumentsOfTwoBusesAreReadAtTheirIntervals) {
  SimProcess sim_a({"--instruments", "0:1,0:2,0:3", "--pace"});
  SimProcess sim_b({"--instruments", "0:4,0:5", "--pace"});
  config_.buses = {
      bus("a", sim_a.link(), {instrument("a1", 1, 0.4), instrument("a2", 2, 0.8), instrument("a3", 3, 1.2)}),
      bus("b", sim_b.link(), {instrument("b4", 4, 0.8), instrument("b5", 5, 0.8)})};
  config_.buses[1].pause_s = 0.2;
  constexpr double kRun = 2.4;
  {
    RunningWorker a(config_, config_.buses[0], 1, store_);
    RunningWorker b(config_, config_.buses[1], 2, store_);
    sleep_s(kRun);
  }
  for (const auto& configured : {config_.buses[0].instruments, config_.buses[1].instruments}) {
    for (const InstrumentConfig& each : configured) {
      const auto readings = store_.readings(each.name);
      const int expected = static_cast<int>(kRun / each.interval_s) + 1;
      EXPECT_GE(static_cast<int>(readings.size()), expected * 2 / 3) << each.name;
      EXPECT_LE(static_cast<int>(readings.size()), expected + 1) << each.name;
      for (const Reading& reading : readings) {
        EXPECT_EQ(reading.status, 0) << each.name;
        EXPECT_TRUE(reading.value.has_value()) << each.name;
      }
      EXPECT_EQ(store_.polls(each.name, PollOutcome::kOk), static_cast<int>(readings.size())) << each.name;
      EXPECT_EQ(store_.polls(each.name, PollOutcome::kFailed), 0) << each.name;
      EXPECT_EQ(store_.states(each.name), std::vector<InstrumentState>{InstrumentState::kUp}) << each.name;
    }
  }
  std::vector<std::int64_t> times_b;
  for (const char* name : {"b4", "b5"})
    for (const Reading& reading : store_.readings(name)) times_b.push_back(reading.time_ms);
  std::sort(times_b.begin(), times_b.end());
  for (std::size_t i = 1; i < times_b.size(); ++i) EXPECT_GE(times_b[i] - times_b[i - 1], 200) << "poll " << i;
}

// A dead address on the bus: it backs off, its polls count as failed or
// skipped and never as ok, and the healthy ones keep their intervals.
TEST_F(BusWorkerTest, ADeadInstrumentBacksOffAndTheHealthyOnesKeepTheirIntervals) {
  SimProcess sim({"--instruments", "0:1,0:2", "--pace"});
  config_.backoff = {0.2, 0.8};
  config_.buses = {bus("a", sim.link(),
                       {instrument("h1", 1, 0.2, {Quantity::kPeak}), instrument("dead", 9, 0.2),
                        instrument("h2", 2, 0.2, {Quantity::kPeak})})};
  // A silent address fails after one time-out: with a peak query (one short
  // exchange) on the healthy ones, they lose none of their due times to it.
  config_.buses[0].timeout_s = 0.1;
  constexpr double kRun = 3.0;
  {
    RunningWorker worker(config_, config_.buses[0], 1, store_);
    sleep_s(kRun);
  }
  for (const char* healthy : {"h1", "h2"}) {
    const int expected = static_cast<int>(kRun / 0.2) + 1;
    EXPECT_GE(store_.polls(healthy, PollOutcome::kOk), expected * 2 / 3) << healthy;
    EXPECT_EQ(store_.polls(healthy, PollOutcome::kFailed), 0) << healthy;
  }
  EXPECT_EQ(store_.polls("dead", PollOutcome::kOk), 0);
  const int failed = store_.polls("dead", PollOutcome::kFailed);
  EXPECT_GE(failed, 2);
  // With waits of 0.2, 0.4, 0.8, 0.8 ... s at most one failed poll per wait.
  EXPECT_LE(failed, 6);
  EXPECT_GT(store_.polls("dead", PollOutcome::kSkipped), 0);
  EXPECT_EQ(store_.states("dead"), (std::vector<InstrumentState>{InstrumentState::kDown, InstrumentState::kBackoff}));
  const auto readings = store_.readings("dead");
  EXPECT_EQ(static_cast<int>(readings.size()), failed);
  for (const Reading& reading : readings) {
    EXPECT_FALSE(reading.value.has_value());
    EXPECT_NE(reading.status, 0);
  }
}

// The simulator stopped and started again behind the same link: the
// instrument goes down and comes up again without anyone's help.
TEST_F(BusWorkerTest, ADeviceLostAndBackGoesDownAndUpAgain) {
  std::array<char, 32> directory{"/tmp/qm4170d-lost-XXXXXX"};
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::string link = std::string(directory.data()) + "/by-id";
  auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--instruments", "0:1"});
  ASSERT_EQ(symlink(sim->link().c_str(), link.c_str()), 0);
  config_.backoff = {0.1, 0.4};
  config_.buses = {bus("a", link, {instrument("i1", 1, 0.1)})};
  {
    RunningWorker worker(config_, config_.buses[0], 1, store_);
    sleep_s(0.5);
    sim.reset();
    sleep_s(0.8);
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--instruments", "0:1"});
    unlink(link.c_str());
    ASSERT_EQ(symlink(sim->link().c_str(), link.c_str()), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    const auto up_again = [&] {
      return store_.states("i1").size() >= 3 && store_.states("i1").back() == InstrumentState::kUp;
    };
    while (!up_again() && Clock::now() < deadline) sleep_s(0.05);
    sleep_s(0.3);  // a good reading or two after it
  }
  unlink(link.c_str());
  rmdir(directory.data());
  const auto states = store_.states("i1");
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), InstrumentState::kUp);
  EXPECT_EQ(states[1], InstrumentState::kDown);
  EXPECT_EQ(states.back(), InstrumentState::kUp);
  EXPECT_GT(store_.polls("i1", PollOutcome::kFailed), 0);
  const auto readings = store_.readings("i1");
  ASSERT_FALSE(readings.empty());
  EXPECT_TRUE(readings.back().value.has_value());
}

// stop() ends a measurement that would run for 100 s, and the round so far
// is committed.
TEST_F(BusWorkerTest, StopEndsALongCallAtOnce) {
  SimProcess sim({"--instruments", "0:1"});
  prepare(sim.link(), 1, {1}, {"SENS:AVER:COUN 9999"});
  config_.buses = {bus("a", sim.link(), {instrument("slow", 1, 1.0)})};
  RunningWorker worker(config_, config_.buses[0], 1, store_);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Inside the fetch loop: a call that has run for half a second.
  const auto in_long_call = [&] {
    const std::int64_t started = worker.progress().call_started_ms.load();
    return started != 0 && LibraryCalls::steady_now_ms() - started > 500;
  };
  while (!in_long_call() && Clock::now() < deadline) sleep_s(0.05);
  ASSERT_TRUE(in_long_call());
  EXPECT_LT(worker.stop(), 2.0);
  EXPECT_EQ(worker.progress().call_started_ms.load(), 0);
  EXPECT_EQ(store_.polls("slow", PollOutcome::kOk), 0);
  EXPECT_EQ(store_.polls("slow", PollOutcome::kFailed), 0);
  EXPECT_EQ(store_.polls("slow", PollOutcome::kSkipped), 1);
  EXPECT_EQ(worker.progress().rounds.load(), static_cast<std::int64_t>(store_.rounds().size()));
}

// What each kind of reading gives, with peak detection, tare and the logger on.
TEST_F(BusWorkerTest, EachQuantityGivesItsRows) {
  const std::vector<std::string> all_on{"SENS:EXTR:STAT 1", "SENS:CORR:OFFS 1", "DAT:STAT 1"};
  struct Case {
    const char* name;
    std::vector<Quantity> reads;
    bool logger;
    std::vector<std::string> setup;
    std::set<std::string> quantities;
    bool comparator;
  };
  const std::vector<Case> cases{
      {"measurement", {Quantity::kMeasurement}, false, all_on, {"value"}, false},
      {"comparator", {Quantity::kComparator}, false, all_on, {"value"}, true},
      {"peak", {Quantity::kPeak}, false, all_on, {"peak_min", "peak_max", "peak_diff"}, false},
      {"tare", {Quantity::kTare}, false, all_on, {"tare"}, false},
      // Tare off: no row, and no 30 s wait for a tare that does not come.
      {"tare off", {Quantity::kTare}, false, {}, {}, false},
      {"logger", {Quantity::kMeasurement}, true, all_on, {"value"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCommitter store;
    SimProcess sim({"--instruments", "0:1"});
    if (!c.setup.empty()) prepare(sim.link(), 1, {1}, c.setup);
    InstrumentConfig polled = instrument("i1", 1, 0.3, c.reads);
    if (c.logger) polled.logger = LoggerDownload{1, 0.5};
    config_.buses = {bus("a", sim.link(), {polled})};
    {
      RunningWorker worker(config_, config_.buses[0], 1, store);
      sleep_s(1.5);
    }
    const int ok = store.polls("i1", PollOutcome::kOk);
    EXPECT_GE(ok, 3);
    const auto readings = store.readings("i1");
    std::set<std::string> quantities;
    for (const Reading& reading : readings) {
      quantities.insert(reading.quantity);
      EXPECT_EQ(reading.status, 0);
      EXPECT_TRUE(reading.value.has_value()) << reading.quantity;
      if (reading.quantity == "value") {
        EXPECT_FALSE(reading.unit.empty());
      }
      EXPECT_EQ(reading.comparator, c.comparator ? "OFF" : "");
    }
    EXPECT_EQ(quantities, c.quantities);
    const auto blocks = store.blocks();
    if (!c.logger) {
      EXPECT_TRUE(blocks.empty());
      continue;
    }
    // On its own schedule: on the first poll and then every 0.5 s, not at every poll.
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_LT(static_cast<int>(blocks.size()), ok);
    for (const LoggerBlock& block : blocks) EXPECT_EQ(block.status, 0);
    const LoggerBlock& last = blocks.back();
    EXPECT_FALSE(last.values.empty());
    ASSERT_TRUE(last.mean.has_value());
    EXPECT_GE(last.values.size(), blocks.front().values.size());
  }
}

// "INIT" frames written: the starts of measurements.
void QM4170_CALL count_starts(void* context, int /*port*/, int direction, const unsigned char* bytes, int n) {
  const std::string frame(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  if (direction == QM4170_TRACE_WRITE && frame.find("INIT\n") != std::string::npos) ++*static_cast<int*>(context);
}

// In single-measurement mode every reading starts a measurement (and waits
// for its clean status); in continuous mode one start serves them all.
TEST_F(BusWorkerTest, AContinuousMeasurementIsStartedOnce) {
  for (const bool continuous : {false, true}) {
    SimProcess sim({"--instruments", "0:1"});
    prepare(sim.link(), 1, {1}, {continuous ? "INIT:CONT 1" : "INIT:CONT 0"});
    config_.buses = {bus("a", sim.link(), {instrument("a1", 1, 0.05)})};
    RecordingCommitter store;
    int starts = 0;
    qm4170_set_trace(count_starts, &starts);
    {
      RunningWorker worker(config_, config_.buses[0], 1, store);
      sleep_s(1.0);
    }
    qm4170_set_trace(nullptr, nullptr);
    const auto readings = static_cast<int>(store.readings("a1").size());
    ASSERT_GE(readings, 3) << continuous;
    if (continuous) {
      EXPECT_EQ(starts, 1);
    } else {  // the stop may end the last poll between its start and its reading
      EXPECT_GE(starts, readings);
      EXPECT_LE(starts, readings + 1);
    }
  }
}

}  // namespace
}  // namespace qm4170d
