#include "supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bus_groups.h"
#include "config.h"
#include "http/web_service.h"
#include "log.h"
#include "notify.h"
#include "retention_task.h"
#include "sinks/sink_runner.h"
#include "store.h"
#include "worker_process.h"

namespace qm4170d {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A worker that dies is started again after a pause that doubles while it
// keeps dying, and starts from the first again once it has run a while.
constexpr milliseconds kFirstPause{500};
constexpr milliseconds kPauseCap{30000};
constexpr milliseconds kSteadyRun{60000};
// SIGTERM ends a worker's call at once (the library's cancel); one that has
// not ended by then is killed, within the 2 s that a stop may take.
constexpr milliseconds kStopGrace{1500};
// After the workers, the sinks take what the store holds, within the 2 s of
// a stop.
constexpr milliseconds kStopBound{1900};
// The instruments' states for STATUS= are read from the store at this period.
constexpr milliseconds kStatusPeriod{1000};
// The fd on which a worker writes its heartbeat.
constexpr int kHeartbeatFd = 3;
// A worker whose heartbeat has been silent this long is hung (a call past
// its bound, or the process itself): it is killed and started again. Under
// a watchdog that pings more often, its period (half the manager's
// time-out), so that the one worker restarts before the manager gives up on
// the whole service.
constexpr milliseconds kHungAfter{10000};
constexpr milliseconds kHungAfterLeast{5000};

std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by SIG") + sigabbrev_np(WTERMSIG(status));
  return "ended";
}

// Whether a worker running `a_buses` of `a` would do the same on `b_buses` of b.
bool same_work(const Config& a, const std::vector<std::size_t>& a_buses, const Config& b,
               const std::vector<std::size_t>& b_buses) {
  if (a.backoff != b.backoff || a_buses.size() != b_buses.size()) return false;
  for (std::size_t i = 0; i < a_buses.size(); ++i) {
    if (a.buses[a_buses[i]] != b.buses[b_buses[i]]) return false;
  }
  return true;
}

std::string bus_names(const Config& config, const std::vector<std::size_t>& buses) {
  std::string names;
  for (const std::size_t bus : buses) names += (names.empty() ? "" : ", ") + config.buses[bus].name;
  return names;
}

struct Worker {
  explicit Worker(std::vector<std::size_t> group) : buses(std::move(group)) {}

  std::vector<std::size_t> buses;
  pid_t pid = -1;
  int heartbeat = -1;  // the pipe's read end
  Clock::time_point started{};
  Clock::time_point last_beat{};
  bool beaten = false;
  bool killed_hung = false;
  std::optional<Clock::time_point> restart_at;
  milliseconds pause = kFirstPause;
  // A reload that changed its buses stopped it: started again on these.
  std::optional<std::vector<std::size_t>> replacement;
  // A reload dropped its buses: it ends for good.
  bool retired = false;
};

struct RunningSink {
  SinkConfig config;
  std::unique_ptr<SinkRunner> runner;
};

class Supervisor {
 public:
  Supervisor(std::string file, std::string text, Config config, int signals)
      : file_(std::move(file)), text_(std::move(text)), config_(std::move(config)), signals_(signals) {}

  int run();

 private:
  void spawn(Worker& worker);
  void read_heartbeat(Worker& worker);
  void reap();
  void ended(Worker& worker, int status);
  void restart_due();
  void kill_hung();
  void reload();
  void update_sinks();
  // Starts the HTTP server of config_.http; false when it cannot.
  bool start_web();
  // Waits until every sink holds what the store holds, or until deadline;
  // then stops them.
  void drain_sinks(Clock::time_point deadline);
  std::string instrument_states();
  void tell_manager();
  int stop();
  bool all_fresh() const;
  std::vector<pollfd> poll_set() const;
  Worker* find(pid_t pid);

  std::string file_;
  std::string text_;
  Config config_;
  int signals_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RetentionTask> retention_;
  std::vector<RunningSink> sinks_;
  std::unique_ptr<WebService> web_;
  std::vector<Worker> workers_;   // worker i runs bus group i
  std::vector<Worker> retiring_;  // stopped by a reload that dropped their buses
  Notifier notifier_;
  std::string instruments_;  // their states, as STATUS= gives them
  Clock::time_point next_status_{};
  bool ready_ = false;
  bool failed_at_start_ = false;
  bool stop_asked_ = false;
  Clock::time_point next_watchdog_{};
};

void Supervisor::spawn(Worker& worker) {
  std::string buses;
  for (const std::size_t bus : worker.buses) buses += (buses.empty() ? "" : ",") + std::to_string(bus);
  const std::string fd = std::to_string(kHeartbeatFd);
  std::vector<const char*> argv = {"qm4170d",     "--worker",       "--config", file_.c_str(), "--buses",
                                   buses.c_str(), "--heartbeat-fd", fd.c_str(), nullptr};

  // The configuration as read here, so that a file changed meanwhile never
  // reaches a worker; a memory file never blocks the writer.
  const int text = memfd_create("qm4170d.toml", MFD_CLOEXEC);
  int beat[2] = {-1, -1};
  if (text < 0 || pipe2(beat, O_CLOEXEC) != 0 ||
      write(text, text_.data(), text_.size()) != static_cast<ssize_t>(text_.size()) || lseek(text, 0, SEEK_SET) != 0) {
    log_error(std::string("a worker cannot be started: ") + std::strerror(errno));
    for (const int open : {text, beat[0], beat[1]}) {
      if (open >= 0) close(open);
    }
    worker.restart_at = Clock::now() + worker.pause;
    return;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a main process killed takes its workers along
    setpgid(0, 0);                     // Ctrl-C reaches the main process, which stops them in turn
    if (getppid() != parent) _exit(1);
    dup2(text, STDIN_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the main process's standard output may be a sink's
    if (beat[1] == kHeartbeatFd) {
      fcntl(kHeartbeatFd, F_SETFD, 0);
    } else {
      dup2(beat[1], kHeartbeatFd);
    }
    close_range(kHeartbeatFd + 1, ~0U, 0);
    execv("/proc/self/exe", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(text);
  close(beat[1]);
  if (pid < 0) {
    log_error(std::string("a worker cannot be started: ") + std::strerror(errno));
    close(beat[0]);
    worker.restart_at = Clock::now() + worker.pause;
    return;
  }
  fcntl(beat[0], F_SETFL, O_NONBLOCK);
  worker.pid = pid;
  worker.heartbeat = beat[0];
  worker.started = Clock::now();
  worker.beaten = false;
  worker.killed_hung = false;
  worker.restart_at.reset();
  log_info("worker " + std::to_string(pid) + " runs buses " + bus_names(config_, worker.buses));
}

void Supervisor::read_heartbeat(Worker& worker) {
  char buffer[256];
  for (;;) {
    const ssize_t n = read(worker.heartbeat, buffer, sizeof buffer);
    if (n > 0) {
      worker.last_beat = Clock::now();
      worker.beaten = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close(worker.heartbeat);  // the worker is ending; its SIGCHLD follows
    worker.heartbeat = -1;
    return;
  }
}

Worker* Supervisor::find(pid_t pid) {
  for (auto* list : {&workers_, &retiring_}) {
    for (Worker& worker : *list) {
      if (worker.pid == pid) return &worker;
    }
  }
  return nullptr;
}

void Supervisor::reap() {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (Worker* worker = find(pid)) ended(*worker, status);
  }
  std::erase_if(retiring_, [](const Worker& worker) { return worker.pid < 0; });
}

void Supervisor::ended(Worker& worker, int status) {
  if (worker.heartbeat >= 0) close(worker.heartbeat);
  worker.heartbeat = -1;
  const pid_t pid = worker.pid;
  worker.pid = -1;
  if (stop_asked_ || worker.retired) return;
  if (worker.replacement) {
    worker.buses = std::move(*worker.replacement);
    worker.replacement.reset();
    worker.pause = kFirstPause;
    spawn(worker);
    return;
  }
  if (!ready_) {
    log_error("worker " + std::to_string(pid) + " (buses " + bus_names(config_, worker.buses) + ") " +
              describe_end(status) + " at start");
    failed_at_start_ = true;
    return;
  }
  if (Clock::now() - worker.started >= kSteadyRun) worker.pause = kFirstPause;
  log_warning("worker " + std::to_string(pid) + " (buses " + bus_names(config_, worker.buses) + ") " +
              describe_end(status) + ": restarted in " + std::to_string(worker.pause.count()) + " ms");
  worker.restart_at = Clock::now() + worker.pause;
  worker.pause = std::min(worker.pause * 2, kPauseCap);
}

void Supervisor::restart_due() {
  const auto now = Clock::now();
  for (Worker& worker : workers_) {
    if (!worker.restart_at || *worker.restart_at > now) continue;
    try {
      store_->add_to_counter("worker_restarts", 1);
    } catch (const std::exception& error) {
      log_error(std::string("the restart cannot be counted: ") + error.what());
    }
    spawn(worker);
  }
}

void Supervisor::kill_hung() {
  const auto period = notifier_.watchdog_period();
  const milliseconds hung_after =
      period ? std::clamp(std::chrono::duration_cast<milliseconds>(*period), kHungAfterLeast, kHungAfter) : kHungAfter;
  const auto now = Clock::now();
  for (Worker& worker : workers_) {
    const auto silent_since = worker.beaten ? worker.last_beat : worker.started;
    if (worker.pid <= 0 || worker.killed_hung || now - silent_since < hung_after) continue;
    log_warning("worker " + std::to_string(worker.pid) + " (buses " + bus_names(config_, worker.buses) +
                ") has sent no heartbeat for " + std::to_string(hung_after.count()) +
                " ms: killed, to be started again");
    kill(worker.pid, SIGKILL);
    worker.killed_hung = true;
  }
}

void Supervisor::reload() {
  Config config;
  std::string text;
  try {
    text = read_config_file(file_);
    config = parse_config(text, file_);
  } catch (const ConfigError& error) {
    log_error(std::string(error.what()) + " (the service keeps the configuration it runs)");
    return;
  }
  if (config.site != config_.site || config.store.path != config_.store.path) {
    log_error(file_ + ": a new site or store path takes a restart (the service keeps the configuration it runs)");
    return;
  }
  const auto groups = group_buses(config);
  const Config old = std::move(config_);
  config_ = std::move(config);
  text_ = std::move(text);
  int restarted = 0;
  while (workers_.size() > groups.size()) {
    Worker& dropped = workers_.back();
    dropped.restart_at.reset();
    if (dropped.pid > 0) {
      kill(dropped.pid, SIGTERM);
      dropped.retired = true;
      retiring_.push_back(std::move(dropped));
    }
    workers_.pop_back();
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == workers_.size()) {
      workers_.push_back(Worker(groups[i]));
      spawn(workers_.back());
      ++restarted;
      continue;
    }
    Worker& worker = workers_[i];
    if (same_work(old, worker.buses, config_, groups[i])) {
      worker.buses = groups[i];
      continue;
    }
    ++restarted;
    if (worker.pid > 0) {
      worker.replacement = groups[i];
      kill(worker.pid, SIGTERM);
    } else {
      worker.buses = groups[i];
      worker.pause = kFirstPause;
      spawn(worker);
    }
  }
  update_sinks();
  if (web_) {
    web_->update(config_);
  } else if (config_.http) {
    start_web();
  }
  retention_->set_limits(config_.store);
  log_info(file_ + " read again: " + std::to_string(restarted) + " of " + std::to_string(workers_.size()) +
           " workers started anew");
}

void Supervisor::update_sinks() {
  std::erase_if(sinks_, [this](const RunningSink& sink) {
    return std::ranges::find(config_.sinks, sink.config) == config_.sinks.end();
  });
  for (const SinkConfig& sink : config_.sinks) {
    if (std::ranges::any_of(sinks_, [&](const RunningSink& running) { return running.config == sink; })) continue;
    try {
      SinkRunnerOptions options;
      options.on_error = [](const std::string& name, const std::string& error) {
        log_error("sink " + name + ": " + error);
      };
      options.on_resumed = [](const std::string& name, int failures) {
        log_info("sink " + name + ": working again after " + std::to_string(failures) + " failed attempts");
      };
      sinks_.push_back({sink, std::make_unique<SinkRunner>(
                                  sink.name, make_sink(sink, config_),
                                  std::make_unique<StoreFeed>(config_.store.path, config_.site), std::move(options))});
    } catch (const std::exception& error) {
      log_error("sink " + sink.name + " cannot start: " + error.what());
    }
  }
}

bool Supervisor::start_web() {
  try {
    web_ = std::make_unique<WebService>(config_);
    return true;
  } catch (const std::exception& error) {
    log_error(error.what());
    return false;
  }
}

void Supervisor::drain_sinks(Clock::time_point deadline) {
  const std::int64_t newest = store_->newest_seq();
  const auto behind = [&] {
    return std::ranges::any_of(
        sinks_, [&](const RunningSink& sink) { return store_->sink_position(sink.config.name).value_or(0) < newest; });
  };
  while (behind() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  sinks_.clear();
}

std::string Supervisor::instrument_states() {
  std::map<InstrumentState, int> counts;
  try {
    for (const StateChange& change : store_->latest_states()) ++counts[change.state];
  } catch (const std::exception& error) {
    return "instruments unknown (" + std::string(error.what()) + ")";
  }
  return "instruments " + std::to_string(counts[InstrumentState::kUp]) + " up, " +
         std::to_string(counts[InstrumentState::kDown]) + " down, " +
         std::to_string(counts[InstrumentState::kBackoff]) + " backing off";
}

bool Supervisor::all_fresh() const {
  const auto now = Clock::now();
  return std::ranges::all_of(workers_, [now](const Worker& worker) {
    return worker.pid > 0 && worker.beaten && now - worker.last_beat <= kHeartbeatStale;
  });
}

void Supervisor::tell_manager() {
  const auto now = Clock::now();
  const bool fresh = all_fresh();
  if (!ready_ && fresh) {
    ready_ = true;
    notifier_.ready();
    log_info("running " + counted(config_.buses.size(), "bus", "buses") + " in " +
             counted(workers_.size(), "worker", "workers"));
  }
  const auto alive = std::ranges::count_if(workers_, [now](const Worker& worker) {
    return worker.pid > 0 && worker.beaten && now - worker.last_beat <= kHeartbeatStale;
  });
  if (now >= next_status_) {
    instruments_ = instrument_states();
    next_status_ = now + kStatusPeriod;
  }
  notifier_.status(counted(config_.buses.size(), "bus", "buses") + ", " + std::to_string(alive) + " of " +
                   counted(workers_.size(), "worker", "workers") + " alive; " + instruments_);
  const auto period = notifier_.watchdog_period();
  if (period && fresh && now >= next_watchdog_) {
    notifier_.watchdog();
    next_watchdog_ = now + *period;
  }
}

std::vector<pollfd> Supervisor::poll_set() const {
  std::vector<pollfd> fds{{signals_, POLLIN, 0}};
  for (const auto* list : {&workers_, &retiring_}) {
    for (const Worker& worker : *list) {
      if (worker.heartbeat >= 0) fds.push_back({worker.heartbeat, POLLIN, 0});
    }
  }
  return fds;
}

int Supervisor::run() {
  try {
    store_ = std::make_unique<Store>(config_.store.path, config_.site);
    retention_ = std::make_unique<RetentionTask>(config_);
  } catch (const std::exception& error) {
    log_error("the store " + config_.store.path + " cannot be opened: " + error.what());
    return 1;
  }
  // Its threads take the signal mask that run_service set.
  if (config_.http && !start_web()) return 1;
  update_sinks();
  for (const auto& group : group_buses(config_)) {
    workers_.push_back(Worker(group));
    spawn(workers_.back());
  }
  while (!stop_asked_ && !failed_at_start_) {
    // Woken by a heartbeat, a signal, or at the latest when the watchdog or a
    // restart is due and the heartbeats' freshness is to be seen again.
    auto wake = Clock::now() + kHeartbeatPeriod;
    if (notifier_.watchdog_period() && all_fresh()) wake = std::min(wake, next_watchdog_);
    for (const Worker& worker : workers_) {
      if (worker.restart_at) wake = std::min(wake, *worker.restart_at);
    }
    std::vector<pollfd> fds = poll_set();
    const auto wait = std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count();
    poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0) + 1));
    signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop_asked_ = true;
      if (info.ssi_signo == SIGHUP && !stop_asked_) reload();
    }
    for (auto* list : {&workers_, &retiring_}) {
      for (Worker& worker : *list) {
        if (worker.heartbeat >= 0) read_heartbeat(worker);
      }
    }
    reap();
    if (stop_asked_ || failed_at_start_) break;
    kill_hung();
    restart_due();
    tell_manager();
  }
  return stop();
}

int Supervisor::stop() {
  notifier_.stopping();
  log_info(failed_at_start_ ? "stopping: a worker failed at start" : "stopping");
  stop_asked_ = true;
  const auto asked = Clock::now();
  // Its open event streams end at once; nothing is served while the sinks drain.
  web_.reset();
  const auto deadline = asked + kStopGrace;
  auto running = [this] {
    return std::ranges::any_of(workers_, [](const Worker& w) { return w.pid > 0; }) || !retiring_.empty();
  };
  for (const auto* list : {&workers_, &retiring_}) {
    for (const Worker& worker : *list) {
      if (worker.pid > 0) kill(worker.pid, SIGTERM);
    }
  }
  while (running() && Clock::now() < deadline) {
    pollfd fd{signals_, POLLIN, 0};
    poll(&fd, 1, 50);
    signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == sizeof info) {
    }
    reap();
  }
  for (auto* list : {&workers_, &retiring_}) {
    for (Worker& worker : *list) {
      if (worker.pid <= 0) continue;
      log_warning("worker " + std::to_string(worker.pid) + " did not end in time: killed");
      kill(worker.pid, SIGKILL);
      int status = 0;
      waitpid(worker.pid, &status, 0);
      ended(worker, status);
    }
  }
  // Every worker has committed its last round: the sinks hand it on.
  drain_sinks(asked + kStopBound);
  retention_.reset();
  return failed_at_start_ ? 1 : 0;
}

}  // namespace

std::string read_config_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) throw ConfigError(path + ": cannot be read: " + std::strerror(errno));
  return text.str();
}

int run_service(const std::string& config_file, const std::string& config_text, Config config) {
  // Taken from a signalfd in the main loop; every thread inherits the mask,
  // and a worker clears it before it runs.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  Supervisor supervisor(config_file, config_text, std::move(config), fd);
  const int status = supervisor.run();
  close(fd);
  return status;
}

}  // namespace qm4170d
