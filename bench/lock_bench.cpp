// What the call scope and a port's lock cost, next to what they guard.
// Reported as CPU time per operation: both taken and released uncontended; the
// cheapest exported call (a handle check that fails, lock included); and one
// whole query, qm4170_receive_scpi("*IDN?"), in process on the fake line
// against the simulated bus, where waits cost no time, so that only the CPU
// work of an exchange remains. A query on a real line adds its wire time,
// milliseconds (query_bench), on top of that.
#include <benchmark/benchmark.h>

#include "bus.h"
#include "call_scope.h"
#include "fake_line.h"
#include "library_state.h"
#include "qm4170.h"
#include "sim_peer.h"

namespace {

using qm4170::testing::FakeLine;
using qm4170::testing::SimPeer;

void BM_LockUncontended(benchmark::State& state) {
  for (auto _ : state) {
    const qm4170::CallScope call_scope;
    const qm4170::PortLock port_lock(1);
    benchmark::ClobberMemory();
  }
}

void BM_RefusedCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm4170_close(0));
}

void BM_QueryOnFakeLine(benchmark::State& state) {
  FakeLine line;
  qm4170sim::Bus bus{true};
  bus.add({0, 3});
  SimPeer peer{line, bus};
  peer.attach();
  qm4170::library_state() = qm4170::LibraryState{};
  qm4170::call_state() = qm4170::CallState{};
  qm4170::port_table().use(line);
  char answer[qm4170_MAX_CMD] = {};
  int handle = 0;
  if (qm4170_init_device(1, 38400, 1.0, 1, 0, 3, answer, 0, &handle) != 0) {
    state.SkipWithError("the simulated bus does not answer");
    return;
  }
  for (auto _ : state) {
    if (qm4170_receive_scpi(handle, "*IDN?", answer) != 0) {
      state.SkipWithError("query failed");
      break;
    }
    // The line logs every operation; the log is not part of an exchange.
    line.clear_events();
  }
  qm4170::library_state() = qm4170::LibraryState{};
  qm4170::call_state() = qm4170::CallState{};
}

BENCHMARK(BM_LockUncontended);
BENCHMARK(BM_RefusedCall);
BENCHMARK(BM_QueryOnFakeLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
