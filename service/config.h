// qm4170d's configuration: one TOML file, checked whole before anything opens.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm4170d {

// What an instrument's round reads. Each reading is a row of its own in the
// store, named by its quantity: "value" (the measurement, with its unit and,
// with kComparator, the comparator word that comes with it), "peak_min",
// "peak_max", "peak_diff", "tare".
enum class Quantity { kMeasurement, kComparator, kPeak, kTare };

// A data-logger block downloaded on a schedule of its own.
struct LoggerDownload {
  int block = 1;
  double interval_s = 3600.0;
  friend bool operator==(const LoggerDownload&, const LoggerDownload&) = default;
};

struct InstrumentConfig {
  std::string name;  // unique on the site; the store, topics and metrics key it
  int group = 0;
  int user = 0;
  double interval_s = 1.0;
  std::vector<Quantity> reads{Quantity::kMeasurement};
  std::optional<LoggerDownload> logger;
  friend bool operator==(const InstrumentConfig&, const InstrumentConfig&) = default;
};

struct Rs485 {
  int control_line = 0;  // 0 RTS, 1 DTR, as qm4170_init_rs485 takes them
  int active_state = 1;  // 0 low, 1 high
  friend bool operator==(const Rs485&, const Rs485&) = default;
};

struct BusConfig {
  std::string name;    // unique on the site
  std::string device;  // a path, tcp://HOST:PORT or rfc2217://HOST:PORT
  int baud = 9600;
  bool block_check = true;
  double timeout_s = 1.0;
  std::optional<Rs485> rs485;
  double pause_s = 0.0;  // between two polls on the bus
  std::vector<InstrumentConfig> instruments;
  friend bool operator==(const BusConfig&, const BusConfig&) = default;
};

// The wait after failed polls before an instrument is probed again: first,
// doubling after every failed probe, up to cap.
struct BackoffConfig {
  double first_s = 1.0;
  double cap_s = 300.0;
  friend bool operator==(const BackoffConfig&, const BackoffConfig&) = default;
};

struct StoreConfig {
  std::string path = "/var/lib/qm4170/qm4170d.db";
  std::optional<double> max_age_s;        // retention by age
  std::optional<std::int64_t> max_bytes;  // retention by size
};

enum class SinkKind { kJsonLines, kCsv, kInflux };

struct SinkConfig {
  std::string name;  // unique; keys the sink's position in the store
  SinkKind kind = SinkKind::kJsonLines;
  std::string path;                          // files: the file's path (rotated files beside it); influx: unused
  std::optional<std::int64_t> rotate_bytes;  // files: start a new file beyond this size
  bool rotate_daily = false;                 // files: start a new file each UTC day
  friend bool operator==(const SinkConfig&, const SinkConfig&) = default;
};

struct Config {
  std::string file;  // where it was read from
  std::string site;
  std::vector<BusConfig> buses;
  BackoffConfig backoff;
  StoreConfig store;
  std::vector<SinkConfig> sinks;
};

// A mistake in the file; what() is "FILE:LINE:COLUMN: WHAT".
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads and checks the whole file (throws ConfigError).
Config load_config(const std::string& path);
// The same from a text, named `file` in the messages.
Config parse_config(const std::string& text, const std::string& file);

}  // namespace qm4170d
