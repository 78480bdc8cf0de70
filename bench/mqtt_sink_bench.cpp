// The MQTT sink's own ceiling: readings written in batches of 500 to a broker
// on loopback (Debian's mosquitto), each batch returning once the broker has
// acknowledged every message; readings per second and CPU per reading, for
// windows of messages in flight.
//
//   build/default/bench/qm4170_mqtt_sink_bench [--readings N]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mosquitto_broker.h"
#include "sinks/mqtt_sink.h"
#include "store.h"

namespace {

using namespace qm4170d;

// User plus system time of this process alone; the broker's CPU is not in it if it runs as a
// process of its own.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Numbers the readings consecutively from `first`, so batch(2, 500) covers seq 2 to 501. Time and
// value derive from seq, which makes every reading differ from the one before.
std::vector<Reading> batch(std::int64_t first, std::size_t size) {
  std::vector<Reading> readings(size);
  for (std::size_t i = 0; i < size; ++i) {
    Reading& r = readings[i];
    r.seq = first + static_cast<std::int64_t>(i);
    r.time_ms = 1798963200000 + r.seq;
    r.bus = "bus1";
    r.instrument = "i" + std::to_string(i % 8);
    r.quantity = "value";
    r.value = 0.5 * static_cast<double>(r.seq);
    r.unit = "mV";
  }
  return readings;
}

}  // namespace

int main(int argc, char** argv) {
  long readings = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--readings") == 0) readings = std::atol(argv[i + 1]);
  }
  // The process id in the name keeps runs at the same time out of each other's directory.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("qm4170d-mqtt-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  {
    qm4170::testing::MosquittoBroker broker(scratch.string());
    Config config;
    config.site = "bench";
    config.store.path = (scratch / "store.db").string();
    BusConfig bus;
    bus.name = "bus1";
    // The same names, i0 to i7, that batch() hands out in turn through i % 8.
    for (int i = 0; i < 8; ++i) {
      bus.instruments.emplace_back();
      bus.instruments.back().name = "i" + std::to_string(i);
    }
    config.buses.push_back(bus);
    const Store store(config.store.path, config.site);  // the sink reads its states from it
    for (const int window : {10, 100, 1000}) {
      SinkConfig sink;
      sink.name = "broker";
      sink.kind = SinkKind::kMqtt;
      // The MQTT settings are optional and start out empty; they must exist before the fields
      // below are set.
      sink.mqtt.emplace();
      sink.mqtt->port = broker.port();
      sink.mqtt->client_id = "bench-" + std::to_string(window);
      sink.mqtt->window = window;
      // Built anew for each window and destroyed at the end of the pass, so only one sink is
      // connected to the broker at a time.
      MqttSink mqtt(sink, config);
      // Sends seq 1 outside the measurement, so the cost of connecting stays out of the figures;
      // the timed batches therefore start at seq 2.
      mqtt.write(batch(1, 1));  // connected
      const double cpu_before = cpu_seconds();
      const auto started = std::chrono::steady_clock::now();
      // The default of 200000 readings makes 400 batches, seq 2 to 200001. The next batch starts
      // only when write() returns, so batches never overlap and the window limits messages within
      // one batch.
      for (long seq = 2; seq < readings + 2; seq += 500) mqtt.write(batch(seq, 500));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // CPU is scaled to microseconds: 2 s spent on 200000 readings prints as 10.0 us a reading.
      std::printf("window %4d: %ld readings in %.2f s, %.0f readings/s acknowledged; CPU %.1f us a reading\n", window,
                  readings, seconds, readings / seconds, 1e6 * (cpu_seconds() - cpu_before) / readings);
    }
  }
  // Runs after the block has ended the broker and closed the store, both of which were given paths
  // in this directory.
  std::filesystem::remove_all(scratch);
  return 0;
}
