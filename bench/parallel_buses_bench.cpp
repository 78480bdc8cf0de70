// Calls on several buses at once, through the library against qm4170-sim
// --pace on pseudo-terminals, at the rate of a real line. The figures:
//  - parallel buses: the queries per second of four threads, each querying
//    "*IDN?" on its own instrument on its own port, over those of one thread
//    on one port (4 would be four independent wires);
//  - a waiting neighbour: the time of a query to instrument B while
//    instrument A of the same bus sits in the start wait of
//    qm4170_start_measure (polls 0.1 s apart), and while instrument C sits
//    in the fetch loop of qm4170_read_measure (polls back to back), each over
//    the time of the same query with the bus idle (1 would be no hold-up at
//    all);
//  - fairness: the queries each of two threads made querying back to back on
//    one bus (B and A) for the same time, the fewer over the more (1 would be
//    equal turns).
// Run: build/default/bench/qm4170_parallel_buses_bench [--queries N]
#include <algorithm>
#include <array>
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

// A refuses "*ESR?", so its start wait lasts its full 15 s unless
// cancelled; C refuses "fetch?", so its fetch loop lasts its full 30 s.
struct LongWait {
  const char* name;
  int (*call)(int handle);
};

int start_wait(int handle) { return qm4170_start_measure(handle); }

int fetch_loop(int handle) {
  double value = 0.0;
  char unit[qm4170_MAX_CMD] = {};
  char comparator[qm4170_MAX_CMD] = {};
  return qm4170_read_measure(handle, &value, unit, comparator);
}

// The mean query time of `queried` while `waiting` sits in `wait`, over `idle`.
bool waiting_neighbour(int port, const LongWait& wait, int waiting, int queried, int queries, double idle) {
  int ran = 0;
  double worst = 0.0;
  std::atomic<bool> waits{true};
  std::thread waiter([&] {
    wait.call(waiting);
    waits = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the waiter is in its wait by then
  const double busy = mean_query_time(queried, queries, waits, ran, worst);
  qm4170_cancel(port);  // ends the wait, if it still runs
  waiter.join();
  if (busy <= 0.0) return false;
  std::printf("query to B during the %s of its neighbour: %.2f ms (worst %.2f ms, %d queries)\n", wait.name, 1e3 * busy,
              1e3 * worst, ran);
  std::printf("waiting neighbour, %s: %.2f x the time of a query on an idle bus (target at most 2)\n", wait.name,
              busy / idle);
  return true;
}

bool waiting_neighbours(int port, int starting, int fetching, int queried, int queries) {
  const std::atomic<bool> always{true};
  int ran = 0;
  double worst = 0.0;
  const double idle = mean_query_time(queried, queries, always, ran, worst);
  if (idle <= 0.0) return false;
  std::printf("query to B on an idle bus: %.2f ms\n", 1e3 * idle);
  return waiting_neighbour(port, {"start wait", start_wait}, starting, queried, queries, idle) &&
         waiting_neighbour(port, {"fetch loop", fetch_loop}, fetching, queried, queries, idle);
}

// Two threads query back to back on one bus for the time `queries` queries
// of one take alone; the counts of both, and the fewer over the more.
bool fair_turns(int first, int second, int queries) {
  std::atomic<bool> go_on{true};
  std::array<int, 2> counts{};
  std::array<bool, 2> answered{true, true};
  const std::array<int, 2> handles{first, second};
  const Clock::time_point start = Clock::now();
  if (!identify(first, queries)) return false;
  const double alone = seconds_since(start);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        char answer[qm4170_MAX_CMD] = {};
        while (go_on && (answered[t] = qm4170_receive_scpi(handles[t], "*IDN?", answer) == 0)) ++counts[t];
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(alone));
    go_on = false;
  }
  if (!answered[0] || !answered[1]) return false;
  const auto [fewer, more] = std::minmax(counts[0], counts[1]);
  std::printf("two threads back to back on one bus for %.2f s: %d and %d queries\n", alone, counts[0], counts[1]);
  std::printf("fairness: %.2f (the fewer queries over the more; target at least 0.9)\n",
              more == 0 ? 0.0 : static_cast<double>(fewer) / more);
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

  // Port 1 carries A (0:1), B (0:2) and C (0:6); ports 2..4 one instrument
  // each, at 0:3..0:5: an address pair names one instrument of the table,
  // whatever its port, so opening the same pair on another port would move
  // its handle.
  std::vector<std::unique_ptr<SimProcess>> sims;
  sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{"--instruments", "0:1,0:2,0:6", "--pace",
                                                                       "--baud", kRate, "--at", "0:1", "--refuse",
                                                                       "*ESR", "--at", "0:6", "--refuse", "fetch"}));
  for (int port = 2; port <= kPorts; ++port) {
    sims.push_back(std::make_unique<SimProcess>(
        std::vector<std::string>{"--instruments", "0:" + std::to_string(user_on(port)), "--pace", "--baud", kRate}));
  }
  std::vector<int> handles;
  for (int port = 1; port <= kPorts; ++port) {
    handles.push_back(open_instrument(port, *sims[static_cast<std::size_t>(port - 1)], user_on(port)));
    if (handles.back() == 0) {
      std::fprintf(stderr, "the simulator on port %d does not answer\n", port);
      return 1;
    }
  }
  const int starting = open_instrument(1, *sims[0], 1);
  const int fetching = open_instrument(1, *sims[0], 6);
  if (starting == 0 || fetching == 0 || !parallel_buses(handles, queries) ||
      !waiting_neighbours(1, starting, fetching, handles[0], queries) || !fair_turns(handles[0], starting, queries)) {
    std::fprintf(stderr, "a query failed\n");
    return 1;
  }
  qm4170_close(fetching);
  qm4170_close(starting);
  for (int port = 1; port <= kPorts; ++port) {
    qm4170_close(handles[static_cast<std::size_t>(port - 1)]);
    qm4170_set_port_device(port, nullptr);
  }
  return 0;
}
