#include "bus_worker.h"

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "instrument_poll.h"
#include "line_traffic.h"
#include "log.h"
#include "qm4170.h"
#include "schedule.h"

namespace qm4170d {
namespace {

// A dead instrument costs its bus one failed poll per back-off period, never
// more: a poll stops at its first failed call, and while the instrument waits
// for its probe it is not called at all. A silent address fails its message
// after one port time-out (timeout_s); a line that answers with noise may
// take the library's worst case of one message, 47 time-outs. So over a
// back-off period P the healthy instruments of the bus lose at most
// timeout_s (47 × timeout_s on a noisy line) of every P, with P from
// backoff.first_s doubling up to backoff.cap_s.

struct Instrument {
  Instrument(const InstrumentConfig& config, const BackoffConfig& backoff, std::int64_t start_ms)
      : config(&config), schedule(config.interval_s, backoff, start_ms) {
    if (config.logger) logger.emplace(config.logger->interval_s, backoff, start_ms);
  }
  const InstrumentConfig* config;
  PollSchedule schedule;
  std::optional<PollSchedule> logger;  // its download's own due times
  int handle = 0;                      // 0: to be opened at its next poll
  Measuring measuring;                 // what its measurement mode asks of a reading
  std::optional<InstrumentState> state;
};

}  // namespace

struct BusWorker::State {
  State(const Config& config, const BusConfig& bus, int port, RoundCommitter& store, WorkerProgress& progress)
      : config(config), bus(bus), port(port), store(store), progress(progress), calls(progress, stopping) {}

  void run();
  void open_port();
  // Polls every instrument that is due at now_ms into the round.
  void poll_due(std::int64_t now_ms, Round& round);
  void poll(Instrument& instrument, Round& round);
  void change_state(Instrument& instrument, InstrumentState state, int status, Round& round);
  void log_state(const Instrument& instrument, InstrumentState state, int status) const;
  void commit(Round& round);
  // Sleeps until the steady clock's until_ms or stop(); false once stopping.
  bool wait_until(std::int64_t until_ms);

  const Config& config;
  const BusConfig& bus;
  const int port;
  RoundCommitter& store;
  WorkerProgress& progress;
  std::atomic<bool> stopping{false};
  LibraryCalls calls;
  std::vector<Instrument> instruments;
  std::int64_t last_poll_end_ms = 0;
  std::int64_t timeouts = 0;  // polls ended on a time-out since the last round
  std::mutex mutex;
  std::condition_variable wake;
};

BusWorker::BusWorker(const Config& config, const BusConfig& bus, int port, RoundCommitter& store,
                     WorkerProgress& progress)
    : state_(new State(config, bus, port, store, progress)) {}

BusWorker::~BusWorker() { delete state_; }

void BusWorker::run() { state_->run(); }

// A cancel ends only a call that has begun on the port: it is repeated while
// the worker is inside a call, and the worker begins none once stopping.
void BusWorker::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping.store(true);
  }
  state_->wake.notify_all();
  while (state_->calls.in_call()) {
    qm4170_cancel(state_->port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BusWorker::State::run() {
  qm4170_set_port_device(port, bus.device.c_str());
  const std::int64_t start_ms = LibraryCalls::steady_now_ms();
  instruments.clear();
  for (const InstrumentConfig& instrument : bus.instruments)
    instruments.emplace_back(instrument, config.backoff, start_ms);
  while (!stopping.load()) {
    Round round;
    poll_due(LibraryCalls::steady_now_ms(), round);
    commit(round);
    std::int64_t next_ms = INT64_MAX;
    for (const Instrument& instrument : instruments) next_ms = std::min(next_ms, instrument.schedule.due_ms());
    if (!wait_until(next_ms)) break;
  }
  for (Instrument& instrument : instruments)
    if (instrument.handle != 0) qm4170_close(instrument.handle);
}

void BusWorker::State::poll_due(std::int64_t now_ms, Round& round) {
  for (Instrument& instrument : instruments) {
    if (instrument.schedule.due_ms() > now_ms) continue;
    if (!wait_until(last_poll_end_ms + std::llround(bus.pause_s * 1000.0))) return;
    poll(instrument, round);
    last_poll_end_ms = LibraryCalls::steady_now_ms();
    if (stopping.load()) return;
  }
}

void BusWorker::State::poll(Instrument& instrument, Round& round) {
  const InstrumentConfig& config = *instrument.config;
  const std::int64_t now_ms = LibraryCalls::steady_now_ms();
  const int skipped = instrument.schedule.begin(now_ms);
  for (int i = 0; i < skipped; ++i) round.polls.push_back({bus.name, config.name, PollOutcome::kSkipped, 0});
  // A probe opens the instrument afresh: a device that came back may need it.
  if (instrument.schedule.in_backoff()) instrument.handle = 0;
  if (instrument.handle == 0) instrument.measuring = {};
  int status = instrument.handle == 0 ? open_instrument(calls, bus, port, config, &instrument.handle) : 0;
  const bool logger_due = status == 0 && instrument.logger && instrument.logger->due_ms() <= now_ms;
  PollResult result = status == 0
                          ? poll_instrument(calls, instrument.handle, bus, config, instrument.measuring, logger_due)
                          : failed_poll(bus, config, status);
  status = result.status;
  if (is_timeout(status)) ++timeouts;    // a poll ends at its first failed call: one call timed out
  if (status == qm4170_ERR_CANCELLED) {  // stopped: the instrument's fault it is not
    round.polls.push_back({bus.name, config.name, PollOutcome::kSkipped, 0});
    return;
  }
  for (Reading& reading : result.readings) round.readings.push_back(std::move(reading));
  if (result.logger) round.blocks.push_back(std::move(*result.logger));
  if (status == 0) {
    if (logger_due) instrument.logger->begin(now_ms);
    instrument.schedule.succeeded();
    change_state(instrument, InstrumentState::kUp, 0, round);
    round.polls.push_back({bus.name, config.name, PollOutcome::kOk, 0});
    return;
  }
  // Down at the first failure; back-off once a probe has failed too.
  const bool first_failure = !instrument.schedule.in_backoff();
  instrument.schedule.failed(LibraryCalls::steady_now_ms());
  change_state(instrument, first_failure ? InstrumentState::kDown : InstrumentState::kBackoff, status, round);
  round.polls.push_back({bus.name, config.name, PollOutcome::kFailed, status});
}

void BusWorker::State::change_state(Instrument& instrument, InstrumentState state, int status, Round& round) {
  if (instrument.state == state) return;
  instrument.state = state;
  round.states.push_back({0, utc_now_ms(), bus.name, instrument.config->name, state, status});
  log_state(instrument, state, status);
}

// A change of state in the log, with the library's words for its cause (and
// the port's, for a failure of the port itself: "./com1: No such file or directory").
void BusWorker::State::log_state(const Instrument& instrument, InstrumentState state, int status) const {
  const InstrumentConfig& config = *instrument.config;
  std::string line = bus.name + "/" + config.name + " (" + std::to_string(config.group) + ":" +
                     std::to_string(config.user) + ") " + state_name(state);
  if (state == InstrumentState::kUp) return log_info(line);
  line += ": " + std::string(qm4170_status_text(status)) + " (" + std::to_string(status) + ")";
  if (std::array<char, qm4170_MAX_CMD> words{};
      status <= -100 && status >= -109 && qm4170_port_error_text(port, words.data()) == 0 && words[0] != '\0') {
    line += ": " + std::string(words.data());
  }
  if (state == InstrumentState::kDown) return log_warning(line);
  log_info(line);
}

void BusWorker::State::commit(Round& round) {
  LineTraffic traffic = take_line_traffic(port, bus.name, bus.baud);
  traffic.timeouts = std::exchange(timeouts, 0);
  if (!traffic.empty()) round.traffic = std::move(traffic);
  if (round.readings.empty() && round.states.empty() && round.polls.empty() && round.blocks.empty() && !round.traffic)
    return;
  store.commit(round);
  progress.rounds.fetch_add(1);
}

bool BusWorker::State::wait_until(std::int64_t until_ms) {
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(until_ms));
  if (until_ms == INT64_MAX) {
    wake.wait(lock, [&] { return stopping.load(); });
  } else {
    wake.wait_until(lock, deadline, [&] { return stopping.load(); });
  }
  return !stopping.load();
}

}  // namespace qm4170d
