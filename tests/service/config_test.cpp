// qm4170d's configuration: every mistake refused with its place and what is
// allowed, the sample accepted with its values, the defaults of a short file,
// and --check-config as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"

namespace {

using qm4170d::Config;
using qm4170d::ConfigError;
using qm4170d::parse_config;
using qm4170d::Quantity;
using qm4170d::SinkKind;

// Lines 1..7 of most bad files: a bus with one instrument, whose table a
// case's text (from line 8 on) goes on.
constexpr const char* kHead = R"(site = "plant"
[[bus]]
name = "line1"
device = "./com1"
[[bus.instrument]]
name = "tank"
address = "0:1"
)";

// A second bus with an instrument of its own, lines 8..13 after kHead.
std::string second_bus(const std::string& bus_keys,
                       const std::string& instrument = "name = \"pump\"\naddress = \"0:1\"\n") {
  return "[[bus]]\nname = \"line2\"\n" + bus_keys + "[[bus.instrument]]\n" + instrument;
}

// An mqtt sink from line 8 on, its own keys from line 11.
std::string mqtt_sink(const std::string& keys) { return "[[sink]]\nname = \"broker\"\ntype = \"mqtt\"\n" + keys; }

struct BadFile {
  const char* what;
  std::string text;
  std::string message;
};

const std::vector<BadFile>& bad_files() {
  static const std::vector<BadFile> cases = {
      {"not TOML", kHead + std::string("interval = = 2\n"),
       "bad.toml:8:12: not TOML: Error while parsing value: could not determine value type"},
      {"a misspelt key", kHead + std::string("intervall = 3\n"),
       "bad.toml:8:1: unknown key 'intervall' in [[bus.instrument]]: allowed are name, address, interval, read, "
       "logger, publish, heartbeat"},
      {"an unknown key at the top", "site = \"plant\"\nsites = 1\n",
       "bad.toml:2:1: unknown key 'sites' at the top level: allowed are site, backoff, store, bus, sink, http"},
      {"an unknown key in an inline table", kHead + std::string("logger = { block = 1, intervall = 60 }\n"),
       "bad.toml:8:23: unknown key 'intervall' in the logger of [[bus.instrument]]: allowed are block, interval"},
      {"a file's key on an influx sink",
       kHead + std::string("[[sink]]\nname = \"t\"\ntype = \"influx\"\npath = \"x\"\n"),
       "bad.toml:11:1: unknown key 'path' in [[sink]] of type influx: allowed are name, type"},
      {"a missing key, at its table", "site = \"plant\"\n[[bus]]\nname = \"line1\"\n",
       "bad.toml:2:1: missing key 'device' in [[bus]]: required are name, device"},
      {"no bus at all", "site = \"plant\"\n",
       "bad.toml:1:1: missing key 'bus' at the top level: required are site, bus"},
      {"a bus without instruments", kHead + std::string("[[bus]]\nname = \"line2\"\ndevice = \"./com2\"\n"),
       "bad.toml:8:1: bus 'line2' has no instrument: allowed are one or more [[bus.instrument]] sections"},
      {"a file sink without its path", kHead + std::string("[[sink]]\nname = \"a\"\ntype = \"csv\"\n"),
       "bad.toml:8:1: missing key 'path' in [[sink]] of type csv: required are name, type, path"},
      {"a number as a text", kHead + second_bus("device = \"./com2\"\nbaud = \"9600\"\n"),
       "bad.toml:11:8: 'baud' in [[bus]] must be an integer, not a string"},
      {"a bus written as one table", "site = \"plant\"\n[bus]\nname = \"line1\"\n",
       "bad.toml:2:1: 'bus' at the top level must be an array of tables, written as [[bus]] sections"},
      {"a baud rate above the range", kHead + second_bus("device = \"./com2\"\nbaud = 57600\n"),
       "bad.toml:11:8: 'baud' in [[bus]] is 57600: allowed are 1200..38400"},
      {"a time-out beyond the range", kHead + second_bus("device = \"./com2\"\ntimeout = \"21h\"\n"),
       "bad.toml:11:11: 'timeout' in [[bus]] is 75600 s: allowed are 0..72000 s"},
      {"a negative pause", kHead + second_bus("device = \"./com2\"\npause = -0.5\n"),
       "bad.toml:11:9: 'pause' in [[bus]] is -0.5 s: allowed are 0 s or more"},
      {"an interval of nothing", kHead + std::string("interval = 0\n"),
       "bad.toml:8:12: 'interval' in [[bus.instrument]] is 0 s: allowed are more than 0 s"},
      {"a duration in words", kHead + std::string("interval = \"5 minutes\"\n"),
       "bad.toml:8:12: 'interval' in [[bus.instrument]] is \"5 minutes\": allowed are seconds as a number, or a "
       "number with one of the units ms, s, m, h, d (\"90m\")"},
      {"a size in an unknown unit", kHead + std::string("[store]\nmax_size = \"512XB\"\n"),
       "bad.toml:9:12: 'max_size' in [store] is \"512XB\": allowed are bytes as an integer, or a number with one of "
       "the units B, kB, MB, GB, KiB, MiB, GiB (\"512MB\")"},
      {"a user address beyond 15", kHead + second_bus("device = \"./com2\"\n", "name = \"pump\"\naddress = \"0:16\"\n"),
       "bad.toml:13:11: 'address' in [[bus.instrument]] is \"0:16\": allowed are \"GROUP:USER\", each 0..15"},
      {"an unknown quantity, at its element", kHead + std::string("read = [\"measurement\", \"peaks\"]\n"),
       "bad.toml:8:24: 'read' in [[bus.instrument]] names \"peaks\": allowed are measurement, comparator, peak, tare"},
      {"a quantity twice", kHead + std::string("read = [\"peak\", \"tare\", \"peak\"]\n"),
       "bad.toml:8:25: 'read' in [[bus.instrument]] names \"peak\" twice: allowed is each once"},
      {"an RS-485 mode without its state", kHead + second_bus("device = \"./com2\"\nrs485 = \"rts\"\n"),
       "bad.toml:11:9: 'rs485' in [[bus]] is \"rts\": allowed are off, rts:high, rts:low, dtr:high, dtr:low"},
      {"an unknown sink type", kHead + std::string("[[sink]]\nname = \"a\"\ntype = \"json\"\n"),
       "bad.toml:10:8: 'type' in [[sink]] is \"json\": allowed are jsonl, csv, influx, mqtt"},
      {"a cap below the first wait", kHead + std::string("[backoff]\nfirst = \"10m\"\ncap = 60\n"),
       "bad.toml:10:7: 'cap' in [backoff] makes the cap (60 s) shorter than the first wait (600 s): allowed is a cap "
       "of at least the first wait"},
      {"a site id that is no word", "site = \"plant 1\"" + std::string(kHead).substr(std::string(kHead).find('\n')),
       "bad.toml:1:8: 'site' at the top level is \"plant 1\": allowed are letters, digits, '-' and '_'"},
      {"an address twice on a bus", kHead + std::string("[[bus.instrument]]\nname = \"pump\"\naddress = \"0:1\"\n"),
       "bad.toml:10:11: 'address' in [[bus.instrument]] is \"0:1\", already the address of an instrument on this bus "
       "at line 7: addresses are unique on a bus"},
      {"an instrument name twice on the site",
       kHead + second_bus("device = \"./com2\"\n", "name = \"tank\"\naddress = \"0:2\"\n"),
       "bad.toml:12:8: 'name' in [[bus.instrument]] is \"tank\", already the name of an instrument at line 6: "
       "instrument names are unique on the site"},
      {"a device on two buses", kHead + second_bus("device = \"./com1\"\n"),
       "bad.toml:10:10: 'device' in [[bus]] is \"./com1\", already the device of bus 'line1' at line 4: a device "
       "serves one bus"},
      {"a bus name twice", kHead + std::string("[[bus]]\nname = \"line1\"\ndevice = \"./com2\"\n"),
       "bad.toml:9:8: 'name' in [[bus]] is \"line1\", already the name of a bus at line 3: bus names are unique"},
      {"a sink name twice",
       kHead + std::string("[[sink]]\nname = \"a\"\ntype = \"influx\"\n[[sink]]\nname = \"a\"\ntype = \"influx\"\n"),
       "bad.toml:12:8: 'name' in [[sink]] of type influx is \"a\", already the name of a sink at line 9: sink names "
       "are unique"},
      {"an unknown key on an mqtt sink", kHead + std::string("[[sink]]\nname = \"m\"\ntype = \"mqtt\"\nhots = \"b\"\n"),
       "bad.toml:11:1: unknown key 'hots' in [[sink]] of type mqtt: allowed are name, type, host, port, client_id, "
       "prefix, keepalive, window, username, password_file, ca_file, cert_file, key_file, discovery, "
       "discovery_prefix"},
      {"a broker's port of 0", kHead + mqtt_sink("port = 0\n"),
       "bad.toml:11:8: 'port' in [[sink]] of type mqtt is 0: allowed are 1..65535"},
      {"a keep-alive below 5 s", kHead + mqtt_sink("keepalive = \"2s\"\n"),
       "bad.toml:11:13: 'keepalive' in [[sink]] of type mqtt is 2 s: allowed are 5..65535 s"},
      {"a window of nothing", kHead + mqtt_sink("window = 0\n"),
       "bad.toml:11:10: 'window' in [[sink]] of type mqtt is 0: allowed are 1..65535"},
      {"a wildcard in the prefix", kHead + mqtt_sink("prefix = \"plant/+/qm\"\n"),
       "bad.toml:11:10: 'prefix' in [[sink]] of type mqtt is \"plant/+/qm\": allowed are words of letters, digits, "
       "'-' and '_' joined by '/'"},
      {"a certificate without its key", kHead + mqtt_sink("ca_file = \"ca.pem\"\ncert_file = \"c.pem\"\n"),
       "bad.toml:12:13: 'cert_file' in [[sink]] of type mqtt needs both 'cert_file' and 'key_file': a certificate "
       "goes with its key"},
      {"a client certificate without a CA", kHead + mqtt_sink("cert_file = \"c.pem\"\nkey_file = \"k.pem\"\n"),
       "bad.toml:11:13: 'cert_file' in [[sink]] of type mqtt needs a 'ca_file' beside it: a client certificate is "
       "for TLS"},
      {"a password without a user name", kHead + mqtt_sink("password_file = \"pw\"\n"),
       "bad.toml:11:17: 'password_file' in [[sink]] of type mqtt needs a 'username' beside it"},
      {"an unknown publishing", kHead + std::string("publish = \"sometimes\"\n"),
       "bad.toml:8:11: 'publish' in [[bus.instrument]] is \"sometimes\": allowed are every, change"},
      {"a heartbeat while every reading is published", kHead + std::string("heartbeat = \"1m\"\n"),
       "bad.toml:8:13: 'heartbeat' in [[bus.instrument]] applies only with publish = \"change\""},
      {"a heartbeat of nothing", kHead + std::string("publish = \"change\"\nheartbeat = 0\n"),
       "bad.toml:9:13: 'heartbeat' in [[bus.instrument]] is 0 s: allowed are more than 0 s"},
  };
  return cases;
}

TEST(ServiceConfig, EveryMistakeIsRefusedWithItsPlaceAndWhatIsAllowed) {
  for (const BadFile& bad : bad_files()) {
    SCOPED_TRACE(bad.what);
    try {
      parse_config(bad.text, "bad.toml");
      ADD_FAILURE() << "accepted:\n" << bad.text;
    } catch (const ConfigError& error) {
      EXPECT_EQ(error.what(), bad.message);
    }
  }
}

TEST(ServiceConfig, TheSampleIsAcceptedWithItsValues) {
  const Config config = qm4170d::load_config(QM4170D_SAMPLE_CONFIG);
  EXPECT_EQ(config.site, "sim-plant");
  EXPECT_EQ(config.backoff.first_s, 1.0);
  EXPECT_EQ(config.backoff.cap_s, 300.0);
  EXPECT_EQ(config.store.path, "./qm4170d.db");
  EXPECT_EQ(config.store.max_age_s, 30 * 86400.0);
  EXPECT_EQ(config.store.max_bytes, 512'000'000);
  ASSERT_EQ(config.buses.size(), 1u);
  const qm4170d::BusConfig& bus = config.buses[0];
  EXPECT_EQ(bus.name, "line1");
  EXPECT_EQ(bus.device, "./com1");  // what the simulator links, relative to where the service runs
  EXPECT_EQ(bus.baud, 9600);
  EXPECT_TRUE(bus.block_check);
  EXPECT_EQ(bus.timeout_s, 1.0);
  EXPECT_FALSE(bus.rs485.has_value());
  ASSERT_EQ(bus.instruments.size(), 3u);
  const std::vector<std::vector<Quantity>> reads = {{Quantity::kMeasurement, Quantity::kComparator},
                                                    {Quantity::kMeasurement, Quantity::kPeak, Quantity::kTare},
                                                    {Quantity::kMeasurement}};
  const double intervals[] = {2.0, 1.0, 5.0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bus.instruments[i].group, 0);
    EXPECT_EQ(bus.instruments[i].user, static_cast<int>(i) + 1);  // the simulator's 0:1,0:2,0:3
    EXPECT_EQ(bus.instruments[i].interval_s, intervals[i]);
    EXPECT_EQ(bus.instruments[i].reads, reads[i]);
  }
  EXPECT_EQ(bus.instruments[0].publish, (qm4170d::PublishPolicy{true, 60}));
  EXPECT_EQ(bus.instruments[1].publish, qm4170d::PublishPolicy{});
  ASSERT_TRUE(bus.instruments[2].logger.has_value());
  EXPECT_EQ(bus.instruments[2].logger->block, 1);
  EXPECT_EQ(bus.instruments[2].logger->interval_s, 3600.0);
  ASSERT_EQ(config.sinks.size(), 2u);
  EXPECT_EQ(config.sinks[0].kind, SinkKind::kJsonLines);
  EXPECT_EQ(config.sinks[0].path, "./readings.jsonl");
  EXPECT_EQ(config.sinks[0].rotate_bytes, 64 * 1024 * 1024);
  EXPECT_TRUE(config.sinks[0].rotate_daily);
  EXPECT_EQ(config.sinks[1].kind, SinkKind::kCsv);
  EXPECT_FALSE(config.sinks[1].rotate_bytes.has_value());
}

TEST(ServiceConfig, AnAlmostEmptyFileTakesTheDefaults) {
  const Config config = parse_config(kHead, "short.toml");
  EXPECT_EQ(config.file, "short.toml");
  EXPECT_EQ(config.backoff.first_s, 1.0);
  EXPECT_EQ(config.backoff.cap_s, 300.0);
  EXPECT_EQ(config.store.path, "/var/lib/qm4170/qm4170d.db");
  EXPECT_FALSE(config.store.max_age_s.has_value());
  EXPECT_FALSE(config.store.max_bytes.has_value());
  EXPECT_TRUE(config.sinks.empty());
  const qm4170d::BusConfig& bus = config.buses.at(0);
  EXPECT_EQ(bus.baud, 9600);
  EXPECT_TRUE(bus.block_check);
  EXPECT_EQ(bus.timeout_s, 1.0);
  EXPECT_FALSE(bus.rs485.has_value());
  EXPECT_EQ(bus.pause_s, 0.0);
  const qm4170d::InstrumentConfig& tank = bus.instruments.at(0);
  EXPECT_EQ(tank.interval_s, 1.0);
  EXPECT_EQ(tank.reads, std::vector<Quantity>{Quantity::kMeasurement});
  EXPECT_FALSE(tank.logger.has_value());
}

// Durations, sizes and the RS-485 words as the file writes them.
TEST(ServiceConfig, ABrokersKeysAndThePublishingReadAsWritten) {
  const Config config = parse_config(
      kHead + std::string("publish = \"change\"\nheartbeat = \"10m\"\n") +
          second_bus("device = \"./com2\"\n", "name = \"pump\"\naddress = \"0:1\"\npublish = \"every\"\n") +
          mqtt_sink("host = \"broker.plant\"\nport = 8883\nclient_id = \"gw-7\"\nprefix = \"works/qm\"\n"
                    "keepalive = \"1m\"\nwindow = 20\nusername = \"gw\"\npassword_file = \"/etc/pw\"\n"
                    "ca_file = \"ca.pem\"\ncert_file = \"c.pem\"\nkey_file = \"k.pem\"\ndiscovery = true\n"
                    "discovery_prefix = \"ha\"\n") +
          "[[sink]]\nname = \"plain\"\ntype = \"mqtt\"\n",
      "mqtt.toml");
  EXPECT_EQ(config.buses[0].instruments[0].publish, (qm4170d::PublishPolicy{true, 600}));
  EXPECT_EQ(config.buses[1].instruments[0].publish, (qm4170d::PublishPolicy{false, 300}));
  ASSERT_EQ(config.sinks.size(), 2u);
  EXPECT_EQ(config.sinks[0].kind, SinkKind::kMqtt);
  ASSERT_TRUE(config.sinks[0].mqtt.has_value());
  EXPECT_EQ(*config.sinks[0].mqtt, (qm4170d::MqttConfig{"broker.plant", 8883, "gw-7", "works/qm", 60, 20, "gw",
                                                        "/etc/pw", "ca.pem", "c.pem", "k.pem", true, "ha"}));
  qm4170d::MqttConfig defaults;
  defaults.client_id = "qm4170d-plant";  // the site's
  EXPECT_EQ(config.sinks[1].mqtt, defaults);
}

TEST(ServiceConfig, UnitsAndWordsReadAsTheyMean) {
  struct Spelling {
    const char* timeout;
    const char* interval;
    const char* max_size;
    const char* rs485;
    double timeout_s;
    double interval_s;
    std::int64_t max_bytes;
    int control_line;
    int active_state;
  };
  const Spelling cases[] = {
      {"\"250ms\"", "\"45s\"", "\"512MB\"", "dtr:low", 0.25, 45, 512'000'000, 1, 0},
      {"2.5", "\"90m\"", "\"2kB\"", "rts:high", 2.5, 5400, 2000, 0, 1},
      {"0", "\"12h\"", "\"3GiB\"", "rts:low", 0, 43200, 3LL << 30, 0, 0},
      {"\"20h\"", "\"1.5d\"", "\"64KiB\"", "dtr:high", 72000, 129600, 65536, 1, 1},
      {"72000", "0.1", "4096", "rts:high", 72000, 0.1, 4096, 0, 1},
  };
  for (const Spelling& spelling : cases) {
    const std::string text =
        std::string("site = \"p\"\n[store]\nmax_size = ") + spelling.max_size +
        "\n[[bus]]\nname = \"b\"\ndevice = \"d\"\ntimeout = " + spelling.timeout + "\nrs485 = \"" + spelling.rs485 +
        "\"\n[[bus.instrument]]\nname = \"i\"\naddress = \"15:7\"\ninterval = " + spelling.interval + "\n";
    SCOPED_TRACE(text);
    const Config config = parse_config(text, "units.toml");
    const qm4170d::BusConfig& bus = config.buses.at(0);
    EXPECT_DOUBLE_EQ(bus.timeout_s, spelling.timeout_s);
    ASSERT_TRUE(bus.rs485.has_value());
    EXPECT_EQ(bus.rs485->control_line, spelling.control_line);
    EXPECT_EQ(bus.rs485->active_state, spelling.active_state);
    EXPECT_DOUBLE_EQ(bus.instruments.at(0).interval_s, spelling.interval_s);
    EXPECT_EQ(bus.instruments.at(0).group, 15);
    EXPECT_EQ(bus.instruments.at(0).user, 7);
    EXPECT_EQ(config.store.max_bytes, spelling.max_bytes);
  }
}

struct ProgramRun {
  int exit_status;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `qm4170d --check-config FILE` as a shell runs it, its outputs apart.
ProgramRun check_config(const std::string& file) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(getpid());
  const std::filesystem::path out = dir / ("qm4170d-check-" + tag + ".out");
  const std::filesystem::path err = dir / ("qm4170d-check-" + tag + ".err");
  const std::string command = std::string("'") + QM4170D_PATH + "' --check-config '" + file + "' >'" + out.string() +
                              "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  ProgramRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

TEST(ServiceConfig, TheSamplesBrokerSinkTakenOutOfItsCommentIsAcceptedWithItsValues) {
  std::istringstream sample(slurp(QM4170D_SAMPLE_CONFIG));
  std::string text, line;
  bool in_block = false;
  while (std::getline(sample, line)) {
    text += (in_block ? line.substr(line.rfind("# ", 0) == 0 ? 2 : 0) : line) + "\n";
    in_block = in_block || line.find("take out the first '#'") != std::string::npos;
  }
  const Config config = parse_config(text, "sample.toml");
  ASSERT_EQ(config.sinks.size(), 3u);
  EXPECT_EQ(config.sinks[2].name, "broker");
  qm4170d::MqttConfig defaults;
  defaults.client_id = "qm4170d-sim-plant";
  EXPECT_EQ(config.sinks[2].mqtt, defaults);
}

TEST(ServiceConfig, CheckConfigRefusesWithExitTwoAndHoldsWithZero) {
  const ProgramRun good = check_config(QM4170D_SAMPLE_CONFIG);
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(good.out, std::string(QM4170D_SAMPLE_CONFIG) + ": the configuration holds: 1 bus\n");
  EXPECT_EQ(good.err, "");

  const std::filesystem::path bad =
      std::filesystem::temp_directory_path() / ("qm4170d-bad-" + std::to_string(getpid()) + ".toml");
  for (const std::size_t index : {std::size_t{0}, std::size_t{1}, bad_files().size() - 1}) {
    const BadFile& mistake = bad_files()[index];
    SCOPED_TRACE(mistake.what);
    std::ofstream(bad) << mistake.text;
    const ProgramRun run = check_config(bad.string());
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "qm4170d: " + bad.string() + mistake.message.substr(std::string("bad.toml").size()) + "\n");
  }
  std::filesystem::remove(bad);

  const ProgramRun missing = check_config(bad.string());
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_EQ(missing.err, "qm4170d: " + bad.string() + ": cannot be read: No such file or directory\n");
}

}  // namespace
