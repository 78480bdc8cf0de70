// A query through the library against qm4170-sim --pace on a pseudo-terminal,
// at the rates of real lines. Reported per query: the wall time, the CPU time
// of this process as a share of it, the wall time over the wire minimum (every
// byte of the exchange on the wire plus the library's character time after
// each of its three writes), and the heap allocations made during the query.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "qm4170.h"
#include "sim_process.h"

// Every allocation of the process passes here, the library's included.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
namespace {
std::atomic<long> allocations{0};
}
extern "C" void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

using qm4170::testing::SimProcess;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes on the wire for one query with the block check on: select frame, ACK,
// poll frame, answer, the library's ACK and the closing EOT.
double wire_bytes(std::size_t query, std::size_t answer) {
  return static_cast<double>((query + 11) + 1 + 8 + (answer + 5) + 1 + 1);
}

void run_query(benchmark::State& state, const char* query, const char* prepare) {
  const int baud = static_cast<int>(state.range(0));
  SimProcess sim({"--instruments", "0:3", "--pace", "--baud", std::to_string(baud)});
  qm4170_set_port_device(1, sim.link().c_str());
  char answer[qm4170_MAX_CMD] = {};
  int handle = 0;
  if (qm4170_init_device(1, baud, 1.0, 1, 0, 3, answer, 0, &handle) != 0) {
    state.SkipWithError("the simulator does not answer");
    return;
  }
  if (prepare != nullptr) {
    qm4170_send_scpi(handle, prepare);
    while (qm4170_receive_scpi(handle, query, answer) == qm4170_ERR_NO_ANSWER) {
    }
  }
  double wall = 0.0;
  double cpu = 0.0;
  double minimum = 0.0;
  long allocated = 0;
  const double character_time = 10.0 / baud;
  for (auto _ : state) {
    const long allocations_before = allocations.load();
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const int status = qm4170_receive_scpi(handle, query, answer);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpu_seconds() - cpu_before;
    allocated += allocations.load() - allocations_before;
    if (status != 0) {
      state.SkipWithError("query failed");
      break;
    }
    minimum += (wire_bytes(std::strlen(query), std::strlen(answer)) + 3) * character_time;
  }
  const double queries = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = 1e3 * wall / queries;
  state.counters["wire_min_ms"] = 1e3 * minimum / queries;
  state.counters["ratio"] = wall / minimum;
  state.counters["cpu_pct"] = 100.0 * cpu / wall;
  state.counters["allocs"] = static_cast<double>(allocated) / queries;
  qm4170_close(handle);
  qm4170_set_port_device(1, nullptr);
}

void BM_Identify(benchmark::State& state) { run_query(state, "*IDN?", nullptr); }
void BM_MeasurementRead(benchmark::State& state) { run_query(state, "fetch?", "INIT"); }

BENCHMARK(BM_Identify)->Arg(9600)->Arg(38400)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasurementRead)->Arg(9600)->Arg(38400)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
