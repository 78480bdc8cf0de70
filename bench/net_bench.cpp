// "*IDN?" through the library on the simulator's pseudo-terminal directly and
// through ser2net on the loopback (raw TCP and RFC 2217), in one run: the
// wall time and this process's CPU time per query. Run with the line paced at
// 38400 baud (every byte held for its wire time, as on a real line) and
// unpaced (the cost of the path alone), and through ser2net with its sockets
// on nodelay and on Nagle's algorithm. Reported beside them: on the unpaced
// pty, the library's own time per line crossing over its floor (its own bytes
// on the wire and the character time after each of its writes); through
// ser2net paced, the query time over the paced pty's.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qm4170.h"
#include "ser2net_process.h"
#include "sim_process.h"

namespace {

using qm4170::testing::Ser2netProcess;
using qm4170::testing::SimProcess;

constexpr int kBaud = 38400;
// The library's part of "*IDN?" with the block check on: the select frame,
// the poll frame and the ACK, each followed by one character time, in three
// line crossings.
constexpr double kOwnCharacterTimes = (5 + 11) + 8 + 1 + 3;
constexpr double kCrossings = 3;

double paced_pty_wall = 0.0;  // per query, from the run before the ser2net ones

enum Path { kPty, kRaw, kRfc2217 };

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string device(Path path, const SimProcess& sim, const Ser2netProcess* server) {
  if (path == kPty) return sim.link();
  if (path == kRaw) return "tcp://127.0.0.1:" + std::to_string(server->raw_port());
  return "rfc2217://127.0.0.1:" + std::to_string(server->rfc2217_port());
}

void BM_IdentifyQuery(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const bool paced = state.range(1) != 0;
  const bool nodelay = state.range(2) != 0;
  std::vector<std::string> options{"--instruments", "0:3"};
  if (paced) options.insert(options.end(), {"--pace", "--baud", std::to_string(kBaud)});
  const SimProcess sim(options);
  std::unique_ptr<Ser2netProcess> server;
  if (path != kPty) {
    if (qm4170::testing::ser2net_program().empty()) {
      state.SkipWithError("ser2net is not installed");
      return;
    }
    server = std::make_unique<Ser2netProcess>(sim.link(), nodelay);
  }
  qm4170_set_port_device(1, device(path, sim, server.get()).c_str());
  std::array<char, qm4170_MAX_CMD> answer{};
  int handle = 0;
  if (qm4170_init_device(1, kBaud, 1.0, 1, 0, 3, answer.data(), 0, &handle) != 0) {
    state.SkipWithError("the instrument does not answer");
    return;
  }
  double wall = 0.0;
  double cpu = 0.0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const int status = qm4170_receive_scpi(handle, "*IDN?", answer.data());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpu_seconds() - cpu_before;
    if (status != 0) {
      state.SkipWithError("query failed");
      break;
    }
  }
  const double queries = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = 1e3 * wall / queries;
  state.counters["cpu_us"] = 1e6 * cpu / queries;
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  if (path == kPty && paced) paced_pty_wall = wall / queries;
  if (path == kPty && !paced) {
    state.counters["own_us_per_crossing"] = 1e6 * (wall / queries - kOwnCharacterTimes * 10.0 / kBaud) / kCrossings;
  }
  if (path != kPty && paced && paced_pty_wall > 0.0) state.counters["over_pty"] = wall / queries / paced_pty_wall;
  qm4170_close(handle);
  qm4170_set_port_device(1, nullptr);
}

// Arguments: the path (0 pty, 1 raw TCP, 2 RFC 2217), whether the line is
// paced, and whether ser2net's sockets are on nodelay; the paced pty first.
BENCHMARK(BM_IdentifyQuery)
    ->ArgNames({"path", "paced", "nodelay"})
    ->Args({kPty, 1, 1})
    ->Args({kPty, 0, 1})
    ->ArgsProduct({{kRaw, kRfc2217}, {1, 0}, {1, 0}})
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
