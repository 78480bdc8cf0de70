// A query through the library against qm4170-sim on a pseudo-terminal, at the
// rates of real lines, with the simulator paced (every byte held back for its
// wire time, as on a real line) and unpaced (every reply there at once).
// Reported per query: the wall time, its floor and the ratio of the two, the
// time over the floor per line crossing (a query crosses the line three times:
// select, poll, ACK, each answered), the CPU time of this process and the heap
// allocations made during the query.
//
// Paced, the floor is the wire minimum: every byte of the exchange on the line.
// Unpaced, it is what the library itself takes: its own bytes and the character
// time after each of its writes; the rest is the library's overhead.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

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

// The bytes of one query with the block check on, frame by frame. For "*IDN?"
// to 0:3, answered "QM,QM4170,SIM-G0-U3,1.0": the select frame (EOT, group
// twice, user twice, "sr", STX, the text and its line feed, ETX, check) 16,
// the ACK 1, the poll frame (EOT, group twice, user twice, "po", ENQ) 8, the
// answer (STX, the text and its CR LF, ETX, check) 28, the library's ACK 1 and
// the closing EOT 1: 55 bytes, of which the library writes 25.
struct QueryBytes {
  std::size_t library;     // select frame, poll frame, ACK to the answer
  std::size_t instrument;  // ACK, answer, closing EOT
};

// The bytes of a frame before its STX or ENQ: EOT, group twice, user twice,
// the code "sr" or "po".
constexpr std::size_t kFrameHead = 7;

QueryBytes query_bytes(std::size_t query, std::size_t answer) {
  const std::size_t select = kFrameHead + 1 + (query + 1) + 2;  // STX, text and LF, ETX, check
  const std::size_t poll = kFrameHead + 1;                      // ENQ
  const std::size_t reply = 1 + (answer + 2) + 2;               // STX, text and CR LF, ETX, check
  return {select + poll + 1, 1 + reply + 1};
}

// The library writes three times, and after each its output waits one
// character time more.
constexpr int kCrossings = 3;

// The floor of a query, in character times. Paced, the character time after
// each of the library's writes passes while the reply's first byte is on the
// wire, so the floor is every byte of the exchange. Unpaced, each reply is
// there before the library wakes, so only the library's bytes and its
// character times count.
double floor_in_characters(const QueryBytes& bytes, bool paced) {
  return paced ? static_cast<double>(bytes.library + bytes.instrument)
               : static_cast<double>(bytes.library + kCrossings);
}

// Arguments: the baud rate, and 1 for a paced simulator, 0 for an unpaced one.
void run_query(benchmark::State& state, const char* query, const char* prepare) {
  const int baud = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  std::vector<std::string> arguments{"--instruments", "0:3"};
  if (paced) arguments.insert(arguments.end(), {"--pace", "--baud", std::to_string(baud)});
  SimProcess sim(arguments);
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
  double floor = 0.0;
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
    floor += floor_in_characters(query_bytes(std::strlen(query), std::strlen(answer)), paced) * character_time;
  }
  const double queries = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = 1e3 * wall / queries;
  state.counters["floor_ms"] = 1e3 * floor / queries;
  state.counters["ratio"] = wall / floor;
  state.counters["per_crossing_us"] = 1e6 * (wall - floor) / queries / kCrossings;
  state.counters["cpu_us"] = 1e6 * cpu / queries;
  state.counters["allocs"] = static_cast<double>(allocated) / queries;
  qm4170_close(handle);
  qm4170_set_port_device(1, nullptr);
}

void BM_Identify(benchmark::State& state) { run_query(state, "*IDN?", nullptr); }
void BM_MeasurementRead(benchmark::State& state) { run_query(state, "fetch?", "INIT"); }

// Paced at two rates of real lines; unpaced at 38 400 baud, where the library's
// own overhead per crossing is the figure.
void query_runs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"baud", "paced"})->Args({9600, 1})->Args({38400, 1})->Args({38400, 0});
  b->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Identify)->Apply(query_runs);
BENCHMARK(BM_MeasurementRead)->Apply(query_runs);

}  // namespace

BENCHMARK_MAIN();
