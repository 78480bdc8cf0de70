// qm4170d's bus worker on one paced bus at 38 400 baud, its readings
// committed to a store: readings per second against the most the wire allows
// for the same exchanges (every byte's 10 bit times, one character time after
// each write, and the start's 0.1 s before each status evaluation), CPU per
// reading; then the same bus with one instrument dead against the healthy
// ones alone; then the memory of a long run.
//
//   build/default/bench/qm4170_service_bench [--seconds S] [--readings N]
//
// --readings N (default 0: left out) polls an unpaced bus (every instrument
// averaging over one conversion) until N readings are committed and prints
// the resident memory after 1000 and after N.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus_worker.h"
#include "qm4170.h"
#include "sim_process.h"
#include "store.h"

namespace {

using qm4170::testing::SimProcess;
using namespace qm4170d;

constexpr int kBaud = 38400;
constexpr double kCharacterTime = 10.0 / kBaud;
constexpr double kStartEvaluationDelay = 0.1;

// What crossed the wire, from the library's trace.
struct Wire {
  std::atomic<long> bytes{0};
  std::atomic<long> writes{0};
  std::atomic<long> status_evaluations{0};  // "*ESR?" frames: each after the start's 0.1 s

  double least_seconds() const {
    return static_cast<double>(bytes) * kCharacterTime + static_cast<double>(writes) * kCharacterTime +
           static_cast<double>(status_evaluations) * kStartEvaluationDelay;
  }
};

void QM4170_CALL count(void* context, int /*port*/, int direction, const unsigned char* bytes, int n) {
  auto& wire = *static_cast<Wire*>(context);
  if (direction == QM4170_TRACE_NOTE) return;
  wire.bytes += n;
  if (direction == QM4170_TRACE_WRITE) {
    ++wire.writes;
    if (std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n)).find("*ESR?") !=
        std::string_view::npos) {
      ++wire.status_evaluations;
    }
  }
}

// The store, counting the good readings it is given.
class CountingStore : public RoundCommitter {
 public:
  explicit CountingStore(const std::string& path) : store_(path, "bench") {}
  void commit(Round& round) override {
    store_.commit(round);
    for (const Reading& r : round.readings) good_ += r.status == 0 ? 1 : 0;
  }
  long good() const { return good_; }

 private:
  Store store_;
  std::atomic<long> good_{0};
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

Config bus_config(const std::string& device, int instruments, int dead) {
  Config config;
  config.site = "bench";
  BusConfig bus;
  bus.name = "bus";
  bus.device = device;
  bus.baud = kBaud;
  bus.timeout_s = 0.3;
  for (int i = 0; i < instruments + dead; ++i) {
    InstrumentConfig instrument;
    instrument.name = "i" + std::to_string(i);
    instrument.user = i < instruments ? i : 15 - (i - instruments);  // the dead ones where nobody answers
    instrument.interval_s = 0.001;                                   // back to back
    bus.instruments.push_back(instrument);
  }
  config.buses.push_back(bus);
  return config;
}

struct Run {
  long readings = 0;
  double seconds = 0;
  double cpu = 0;
  double wire_least = 0;
};

// Polls the bus until `enough` says so; the simulator serves `served` of it.
template <class Enough>
Run poll(const Config& config, const std::filesystem::path& store_path, Enough enough) {
  Wire wire;
  qm4170_set_trace(count, &wire);
  CountingStore store(store_path);
  WorkerProgress progress;
  BusWorker worker(config, config.buses.front(), 1, store, progress);
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::thread polling([&] { worker.run(); });
  while (!enough(store.good())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  worker.stop();
  polling.join();
  qm4170_set_trace(nullptr, nullptr);
  Run run;
  run.readings = store.good();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cpu = cpu_seconds() - cpu_before;
  run.wire_least = wire.least_seconds();
  return run;
}

// Every instrument of the simulator in continuous mode or single-measurement mode.
void set_mode(const std::string& device, int instruments, bool continuous, int average_count = 0) {
  qm4170_set_port_device(1, device.c_str());
  for (int user = 0; user < instruments; ++user) {
    char identity[qm4170_MAX_CMD] = {};
    int handle = 0;
    if (qm4170_init_device(1, kBaud, 1.0, 1, 0, user, identity, 0, &handle) == 0) {
      qm4170_send_scpi(handle, continuous ? "INIT:CONT 1" : "INIT:CONT 0");
      if (average_count > 0) qm4170_send_scpi(handle, ("SENS:AVER:COUN " + std::to_string(average_count)).c_str());
      qm4170_close(handle);
    }
  }
}

std::string instruments_list(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i ? ",0:" : "0:") + std::to_string(i);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20.0;
  long long_run = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--readings") == 0) long_run = std::atol(argv[i + 1]);
  }
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("qm4170d-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  const auto for_seconds = [&](double s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    return [end](long) { return std::chrono::steady_clock::now() >= end; };
  };
  for (const bool continuous : {false, true}) {
    const SimProcess sim({"--pace", "--baud", std::to_string(kBaud), "--instruments", instruments_list(8)});
    set_mode(sim.link(), 8, continuous);
    const Run eight = poll(bus_config(sim.link(), 8, 0), scratch / "eight.db", for_seconds(seconds));
    std::printf(
        "eight instruments (%s) back to back at %d baud, %.0f s: %.2f readings/s; the wire allows %.2f for "
        "the same exchanges: %.3f of it; CPU %.0f us a reading\n",
        continuous ? "continuous" : "single measurements", kBaud, eight.seconds, eight.readings / eight.seconds,
        eight.readings / eight.wire_least, eight.wire_least / eight.seconds, 1e6 * eight.cpu / eight.readings);
  }
  {
    const SimProcess sim({"--pace", "--baud", std::to_string(kBaud), "--instruments", instruments_list(7)});
    set_mode(sim.link(), 7, true);
    const Run alone = poll(bus_config(sim.link(), 7, 0), scratch / "seven.db", for_seconds(seconds));
    const Run beside = poll(bus_config(sim.link(), 7, 1), scratch / "dead.db", for_seconds(seconds));
    const double rate_alone = alone.readings / alone.seconds;
    const double rate_beside = beside.readings / beside.seconds;
    std::printf("seven healthy: %.2f readings/s alone, %.2f beside a dead one: %.3f\n", rate_alone, rate_beside,
                rate_beside / rate_alone);
  }
  if (long_run > 0) {
    const SimProcess sim({"--instruments", instruments_list(8)});
    set_mode(sim.link(), 8, true, 1);  // a result every conversion: as many readings as the line gives
    long after_thousand = 0;
    const Run run = poll(bus_config(sim.link(), 8, 0), scratch / "long.db", [&](long good) {
      if (after_thousand == 0 && good >= 1000) after_thousand = resident_kib();
      return good >= long_run;
    });
    std::printf("resident memory: %ld KiB after 1000 readings, %ld KiB after %ld (%.0f s)\n", after_thousand,
                resident_kib(), run.readings, run.seconds);
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
