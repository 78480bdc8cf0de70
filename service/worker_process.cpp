#include "worker_process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bus_worker.h"
#include "config.h"
#include "line_traffic.h"
#include "log.h"
#include "store.h"

namespace qm4170d {
namespace {

// The signal a bus thread raises when its bus ends without being asked to.
constexpr int kBusEnded = SIGUSR1;

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The longest one library call on the bus may take: the longest run of
// messages outside the waits is an opening's, the identification query (a
// select frame and the poll that fetches the answer) and the reset, three
// messages, each sent up to six times (the library's retry limit of 5) and
// each waiting up to the bus's time-out; a call may add the 15 s start wait
// and the 30 s fetch loop. A call running longer hangs.
std::int64_t call_bound_ms(const BusConfig& bus) {
  constexpr int kMessagesPerCall = 3;
  constexpr int kSendsPerMessage = 1 + 5;
  constexpr double kStartWaitS = 15.0;
  constexpr double kFetchLimitS = 30.0;
  const double bound_s = kMessagesPerCall * kSendsPerMessage * bus.timeout_s + kStartWaitS + kFetchLimitS;
  return static_cast<std::int64_t>(bound_s * 1000.0);
}

struct BusThread {
  const BusConfig* bus = nullptr;
  WorkerProgress progress;
  std::unique_ptr<BusWorker> worker;
  std::atomic<bool> running{true};
  std::thread thread;
};

bool all_progress(const std::vector<std::unique_ptr<BusThread>>& buses) {
  const std::int64_t now = steady_ms();
  for (const auto& bus : buses) {
    if (!bus->running) return false;
    const std::int64_t started = bus->progress.call_started_ms;
    if (started != 0 && now - started > call_bound_ms(*bus->bus)) return false;
  }
  return true;
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // the main process is gone: its SIGTERM follows
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int run_worker_process(const std::string& config_text, const std::string& config_file,
                       const std::vector<std::size_t>& bus_indices, int heartbeat_fd) {
  // Every thread started here inherits the mask; the signals are taken below.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, kBusEnded}) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const Config config = parse_config(config_text, config_file);
  std::unique_ptr<Store> store;
  try {
    store = std::make_unique<Store>(config.store.path, config.site);
  } catch (const std::exception& error) {
    log_error("the store " + config.store.path + " cannot be opened: " + error.what());
    return 1;
  }

  // Each bus's worker takes its port's traffic into its rounds.
  const LineTrace line_trace;
  std::vector<std::unique_ptr<BusThread>> buses;
  for (const std::size_t index : bus_indices) {
    auto bus = std::make_unique<BusThread>();
    bus->bus = &config.buses.at(index);
    const int port = static_cast<int>(buses.size()) + 1;
    bus->worker = std::make_unique<BusWorker>(config, *bus->bus, port, *store, bus->progress);
    buses.push_back(std::move(bus));
  }
  std::atomic<bool> stopping{false};
  for (auto& bus : buses) {
    bus->thread = std::thread([&bus = *bus, &stopping] {
      try {
        bus.worker->run();
      } catch (const std::exception& error) {
        log_error("bus " + bus.bus->name + " failed: " + error.what());
      }
      bus.running = false;
      if (!stopping) kill(getpid(), kBusEnded);
    });
  }
  std::thread heartbeat([&] {
    while (!stopping) {
      if (all_progress(buses)) {
        std::int64_t rounds = 0;
        for (const auto& bus : buses) rounds += bus->progress.rounds;
        write_all(heartbeat_fd, "rounds " + std::to_string(rounds) + "\n");
      }
      std::this_thread::sleep_for(kHeartbeatPeriod);
    }
  });

  int taken = 0;
  do {
    sigwait(&signals, &taken);
  } while (taken == SIGHUP);  // the main process reloads; a worker is restarted for it
  stopping = true;
  for (auto& bus : buses) bus->worker->stop();
  for (auto& bus : buses) bus->thread.join();
  heartbeat.join();
  if (taken == kBusEnded) {
    log_error("a bus ended on its own: the worker restarts");
    return 1;
  }
  return 0;
}

}  // namespace qm4170d
