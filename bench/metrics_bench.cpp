// The reads of the HTTP server for 4 buses of 25 instruments, on a store of
// 100 000 and of 1 000 000 readings (each instrument's share, one a second,
// the newest a failure for every tenth instrument), with their poll counts,
// states and line traffic (two minutes of rounds of 0.1 s on every bus): the
// scrape of /metrics (render_metrics), and a page of /api/readings in the
// middle of one instrument's whole history.
// Run: build/default/bench/qm4170_metrics_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "config.h"
#include "metrics.h"
#include "store.h"

namespace {

using namespace qm4170d;

constexpr int kBuses = 4;
constexpr int kInstrumentsPerBus = 25;
constexpr const char* kSite = "bench";
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::size_t kReadingsPerRound = 2000;
constexpr std::int64_t kRecentMs = 120'000;
constexpr std::int64_t kRoundMs = 100;

Config plant() {
  Config config;
  config.site = kSite;
  for (int b = 0; b < kBuses; ++b) {
    BusConfig bus;
    bus.name = "line" + std::to_string(b + 1);
    for (int i = 0; i < kInstrumentsPerBus; ++i) {
      InstrumentConfig instrument;
      instrument.name = bus.name + "-i" + std::to_string(i + 1);
      instrument.user = i % 16;
      instrument.group = i / 16;
      bus.instruments.push_back(instrument);
    }
    config.buses.push_back(bus);
  }
  for (const char* name : {"archive", "sheet", "broker"}) {
    SinkConfig sink;
    sink.name = name;
    config.sinks.push_back(sink);
  }
  return config;
}

// A store in the temporary directory, its files removed when it goes.
struct BenchStore {
  std::filesystem::path path;
  std::unique_ptr<Store> store;
  ~BenchStore() {
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  }
};

// A store of `readings` readings of the plant, made once per size.
Store& filled_store(const Config& config, std::int64_t readings) {
  static std::map<std::int64_t, BenchStore> stores;
  BenchStore& made = stores[readings];
  if (made.store) return *made.store;
  made.path = std::filesystem::temp_directory_path() /
              ("qm4170_metrics_bench_" + std::to_string(getpid()) + "_" + std::to_string(readings) + ".db");
  made.store = std::make_unique<Store>(made.path.string(), kSite);
  Store* store = made.store.get();
  const std::int64_t instruments = kBuses * kInstrumentsPerBus;
  const std::int64_t per_instrument = readings / instruments;
  Round round;
  auto flush = [&] {
    store->commit(round);
    round = {};
  };
  for (std::int64_t t = 0; t < per_instrument; ++t)
    for (const BusConfig& bus : config.buses)
      for (std::size_t i = 0; i < bus.instruments.size(); ++i) {
        const bool failed = t == per_instrument - 1 && i % 10 == 0;
        Reading r;
        r.time_ms = kNow - (per_instrument - t) * 1000;
        r.bus = bus.name;
        r.instrument = bus.instruments[i].name;
        r.quantity = "value";
        if (!failed) r.value = static_cast<double>(t % 100);
        r.unit = failed ? "" : "mV";
        r.status = failed ? 231 : 0;
        round.readings.push_back(r);
        round.polls.push_back({bus.name, r.instrument, failed ? PollOutcome::kFailed : PollOutcome::kOk, r.status});
        if (t == 0 || failed)
          round.states.push_back(
              {0, r.time_ms, bus.name, r.instrument, failed ? InstrumentState::kDown : InstrumentState::kUp, r.status});
        if (round.readings.size() == kReadingsPerRound) flush();
      }
  // Two minutes of rounds of 0.1 s on every bus, as the store keeps them
  // for the share of the wire.
  for (std::int64_t t = kNow - kRecentMs; t < kNow; t += kRoundMs)
    for (const BusConfig& bus : config.buses) {
      LineTraffic traffic;
      traffic.bus = bus.name;
      traffic.time_ms = t;
      traffic.exchanges = 2;
      traffic.bytes_out = 20;
      traffic.bytes_in = 30;
      traffic.busy_s = 50 * 10 / 9600.0;
      round.traffic = traffic;
      flush();
    }
  store->set_sink_position("archive", store->newest_seq() - 10);
  return *store;
}

void BM_RenderMetrics(benchmark::State& state) {
  const Config config = plant();
  Store& store = filled_store(config, state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = render_metrics(config, store, kNow);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["readings"] = static_cast<double>(store.newest_seq());
}
BENCHMARK(BM_RenderMetrics)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A page of 1000 (and one more, as the API asks, to tell whether another
// follows) after the middle reading of one instrument's history, its whole
// history the range.
void BM_ReadingsPage(benchmark::State& state) {
  const Config config = plant();
  Store& store = filled_store(config, state.range(0));
  const std::string& instrument = config.buses[1].instruments[7].name;
  const auto history = store.readings_between(instrument, "value", 0, kNow, 0, 1'000'000);
  const std::int64_t middle = history[history.size() / 2].seq;
  for (auto _ : state) {
    const auto page = store.readings_between(instrument, "value", 0, kNow, middle, 1001);
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["instrument_readings"] = static_cast<double>(history.size());
}
BENCHMARK(BM_ReadingsPage)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
