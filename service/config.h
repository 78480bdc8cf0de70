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

// What a broker is sent of an instrument's readings: every one, or one whose
// value, unit, comparator word or status differs from the last sent of its
// topic, and then at least one every heartbeat.
struct PublishPolicy {
  bool on_change = false;
  double heartbeat_s = 300.0;
  friend bool operator==(const PublishPolicy&, const PublishPolicy&) = default;
};

struct InstrumentConfig {
  std::string name;  // unique on the site; the store, topics and metrics key it
  int group = 0;
  int user = 0;
  double interval_s = 1.0;
  std::vector<Quantity> reads{Quantity::kMeasurement};
  std::optional<LoggerDownload> logger;
  PublishPolicy publish;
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

enum class SinkKind { kJsonLines, kCsv, kInflux, kMqtt };

// A broker that every reading is published to, at QoS 1, from the store.
struct MqttConfig {
  std::string host = "127.0.0.1";
  int port = 1883;        // 8883 is usual with TLS
  std::string client_id;  // default "qm4170d-SITE"
  std::string prefix = "qm4170";
  double keepalive_s = 30.0;  // the broker declares the gateway offline after 1.5 of it
  int window = 100;           // messages in flight, unacknowledged
  std::optional<std::string> username;
  std::optional<std::string> password_file;  // refused when others can read it
  std::optional<std::string> ca_file;        // TLS with the broker certified by it
  std::optional<std::string> cert_file;      // and a client certificate, with its key
  std::optional<std::string> key_file;
  bool discovery = false;  // Home Assistant's discovery messages, retained
  std::string discovery_prefix = "homeassistant";
  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

struct SinkConfig {
  std::string name;  // unique; keys the sink's position in the store
  SinkKind kind = SinkKind::kJsonLines;
  std::string path;                          // files: the file's path (rotated files beside it); influx: unused
  std::optional<std::int64_t> rotate_bytes;  // files: start a new file beyond this size
  bool rotate_daily = false;                 // files: start a new file each UTC day
  std::optional<MqttConfig> mqtt;            // mqtt: the broker
  friend bool operator==(const SinkConfig&, const SinkConfig&) = default;
};

// The HTTP server of the panel, the JSON API and /metrics: on with an [http]
// section. Bound anywhere but the loopback interface, every request needs the
// bearer token of token_file.
struct HttpConfig {
  std::string listen = "127.0.0.1:4170";  // HOST:PORT; port 0 takes a free one
  std::optional<std::string> token_file;  // refused when others can read it
  int max_streams = 8;                    // open event streams; one more gets 503
  std::optional<std::string> web_root;    // the panel's files; default beside the program
  friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

struct Config {
  std::string file;  // where it was read from
  std::string site;
  std::vector<BusConfig> buses;
  BackoffConfig backoff;
  StoreConfig store;
  std::vector<SinkConfig> sinks;
  std::optional<HttpConfig> http;
};

// A mistake in the file; what() is "FILE:LINE:COLUMN: WHAT".
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether `host` (a name, an IPv4 address, an IPv6 address bare or in
// brackets) is this machine's loopback interface: localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(const std::string& host);

// HOST of an [http] listen's HOST:PORT.
std::string listen_host(const std::string& listen);

// Reads and checks the whole file (throws ConfigError).
Config load_config(const std::string& path);
// The same from a text, named `file` in the messages.
Config parse_config(const std::string& text, const std::string& file);

}  // namespace qm4170d
