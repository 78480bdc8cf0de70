// Calls on several buses at once, through the library against qm4170-sim
// --pace on pseudo-terminals, at the rate of a real line. Two figures:
//  - parallel buses: the queries per second of four threads, each querying
//    "*IDN?" on its own instrument on its own port, over those of one thread
//    on one port (4 would be four independent wires);
//  - a waiting neighbour: the time of a query to instrument B while
//    instrument A of the same bus sits in the start wait of
//    qm4170_start_measure, over the time of the same query with A idle (1
//    would be no hold-up at all).
// Run: build/default/bench/qm4170_parallel_buses_bench [--queries N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qm4170.h"
#include "sim_process.h"

namespace {

using qm4170::testing::SimProcess;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 4;
constexpr int kBaud = 38400;
constexpr char kRate[] = "38400";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Binds `port` to the simulator's link and opens its instrument at 0:`user`;
// the handle, or 0 when it does not answer.
int open_instrument(int port, const SimProcess& sim, int user) {
  qm4170_set_port_device(port, sim.link().c_str());
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  if (qm4170_init_device(port, kBaud, 1.0, 1, 0, user, identification, 0, &handle) != 0) return 0;
  return handle;
}

// The user address of the instrument each thread queries on `port`: B (0:2)
// on port 1, 0:3..0:5 on the others.
int user_on(int port) { return port == 1 ? 2 : port + 1; }

// `count` queries of "*IDN?"; false at the first that fails.
bool identify(int handle, int count) {
  char answer[qm4170_MAX_CMD] = {};
  for (int i = 0; i < count; ++i) {
    if (qm4170_receive_scpi(handle, "*IDN?", answer) != 0) return false;
  }
  return true;
}

// Queries per second of one thread on the first handle, then of one thread
// per handle at once; their ratio is printed.
bool parallel_buses(const std::vector<int>& handles, int queries) {
  const double cpu_before = cpu_seconds();
  Clock::time_point start = Clock::now();
  if (!identify(handles[0], queries)) return false;
  const double one_wall = seconds_since(start);
  const double one_cpu = cpu_seconds() - cpu_before;

  std::atomic<bool> all_answered{true};
  start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int handle : handles) {
      threads.emplace_back([&, handle] {
        if (!identify(handle, queries)) all_answered = false;
      });
    }
  }
  const double all_wall = seconds_since(start);
  if (!all_answered) return false;

  const double one_rate = queries / one_wall;
  const double all_rate = static_cast<double>(handles.size()) * queries / all_wall;
  std::printf("one thread, one port: %.1f queries/s (wall %.2f ms, CPU %.1f %% per query)\n", one_rate,
              1e3 * one_wall / queries, 100.0 * one_cpu / one_wall);
  std::printf("%zu threads, %zu ports: %.1f queries/s\n", handles.size(), handles.size(), all_rate);
  std::printf("parallel buses: %.2f x the queries per second of one (target at least 3.8)\n", all_rate / one_rate);
  return true;
}

// Times each query of `count` to `handle`, while `go_on` holds; the mean in
// seconds and how many ran, the worst in `worst`.
double mean_query_time(int handle, int count, const std::atomic<bool>& go_on, int& ran, double& worst) {
  char answer[qm4170_MAX_CMD] = {};
  double total = 0.0;
  worst = 0.0;
  for (ran = 0; ran < count && go_on; ++ran) {
    const Clock::time_point start = Clock::now();
    if (qm4170_receive_scpi(handle, "*IDN?", answer) != 0) return -1.0;
    const double took = seconds_since(start);
    total += took;
    worst = std::max(worst, took);
  }
  return ran == 0 ? -1.0 : total / ran;
}

// A refuses "*ESR?", so its start wait lasts its full 15 s unless cancelled.
bool waiting_neighbour(int port, int waiting, int queried, int queries) {
  const std::atomic<bool> always{true};
  int ran = 0;
  double worst = 0.0;
  const double idle = mean_query_time(queried, queries, always, ran, worst);
  if (idle <= 0.0) return false;

  std::atomic<bool> waits{true};
  std::thread waiter([&] {
    qm4170_start_measure(waiting);
    waits = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // A is in its wait by then
  const double busy = mean_query_time(queried, queries, waits, ran, worst);
  qm4170_cancel(port);  // ends A's wait, if it still runs
  waiter.join();
  if (busy <= 0.0) return false;
  std::printf("query to B, A idle: %.2f ms; A in its start wait: %.2f ms (worst %.2f ms, %d queries)\n", 1e3 * idle,
              1e3 * busy, 1e3 * worst, ran);
  std::printf("waiting neighbour: %.2f x the time of a query with A idle (target at most 2)\n", busy / idle);
  return true;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--queries N]  (queries per thread and phase, default 200)\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int queries = 200;
  if (argc == 3 && std::strcmp(argv[1], "--queries") == 0) {
    queries = std::atoi(argv[2]);
  } else if (argc != 1) {
    return usage(argv[0]);
  }
  if (queries < 1) return usage(argv[0]);
  std::printf("command:");
  for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\nsimulators: qm4170-sim --pace --baud %s, one per port\n", kRate);

  // Port 1 carries A (0:1) and B (0:2); ports 2..4 one instrument each, at
  // 0:3..0:5: an address pair names one instrument of the table, whatever its
  // port, so opening the same pair on another port would move its handle.
  std::vector<std::unique_ptr<SimProcess>> sims;
  sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--instruments", "0:1,0:2", "--pace", "--baud",
                                                                       kRate, "--at", "0:1", "--refuse", "*ESR"}));
  for (int port = 2; port <= kPorts; ++port) {
    sims.push_back(
        std::make_unique<SimProcess>(std::vector<std::string>{"--instruments", "0:" + std::to_string(user_on(port)),
                                                              "--pace", "--baud", kRate}));
  }
  std::vector<int> handles;
  for (int port = 1; port <= kPorts; ++port) {
    handles.push_back(open_instrument(port, *sims[static_cast<std::size_t>(port - 1)], user_on(port)));
    if (handles.back() == 0) {
      std::fprintf(stderr, "the simulator on port %d does not answer\n", port);
      return 1;
    }
  }
  const int waiting = open_instrument(1, *sims[0], 1);
  if (waiting == 0 || !parallel_buses(handles, queries) || !waiting_neighbour(1, waiting, handles[0], queries)) {
    std::fprintf(stderr, "a query failed\n");
    return 1;
  }
  qm4170_close(waiting);
  for (int port = 1; port <= kPorts; ++port) {
    qm4170_close(handles[static_cast<std::size_t>(port - 1)]);
    qm4170_set_port_device(port, nullptr);
  }
  return 0;
}
