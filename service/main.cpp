// qm4170d: reads a plant's instruments on schedules into a durable store and
// hands the readings on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "readings.h"
#include "log.h"
#include "supervisor.h"
#include "worker_process.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// kUsage spells this path out as well, so the two change together.
constexpr const char* kDefaultConfig = "/etc/qm4170/qm4170d.toml";

const char* const kUsage = R"(usage: qm4170d [--config FILE]
       qm4170d --check-config [FILE]

Reads the instruments that FILE (default /etc/qm4170/qm4170d.toml) names on
their schedules, keeps every reading in its store and hands them on to its
sinks. With an [http] section it serves, read-only, a web panel of the
instruments at /, a JSON API under /api/ and Prometheus's metrics at
/metrics, on http://127.0.0.1:4170/ unless the section's listen moves it.

Options:
  --config FILE        the configuration
  --check-config FILE  checks the configuration and exits: 0 when it holds, 2
                       with the file, line and column of the first mistake
  --help, --version

Signals: SIGTERM or SIGINT stop it (every call ended, its round committed,
the sinks handed their last readings); SIGHUP reads FILE again.

Exit status: 0 after SIGTERM, 1 when the store or a bus fails at start, 2 for
a mistake in the command line or the configuration.
)";

// A worker process, as the main process starts it:
//   qm4170d --worker --config FILE --buses I,J,.. --heartbeat-fd FD
// with the configuration's text (read by the main process) on standard input.
int run_worker(int argc, char** argv) {
  std::string file;
  std::vector<std::size_t> buses;
  int heartbeat_fd = -1;
  // Words and values come in pairs after --worker, hence the start at 2 and the step of 2; a last
  // word without a value is passed over.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string word = argv[i];
    const std::string value = argv[i + 1];
    if (word == "--config") file = value;
    if (word == "--heartbeat-fd") heartbeat_fd = std::atoi(value.c_str());
    if (word == "--buses") {
      // The list "0,2" gives 0 and 2, in the order written.
      std::istringstream list(value);
      for (std::string bus; std::getline(list, bus, ',');) buses.push_back(std::stoul(bus));
    }
  }
  // Reads up to end of file, so the worker goes on only once the writing end of its standard input
  // is closed.
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  try {
    return qm4170d::run_worker_process(text, file, buses, heartbeat_fd);
  } catch (const std::exception& error) {
    // An exception from the worker's run ends as one log line and status 1, not in std::terminate.
    qm4170d::log_error(std::string("worker: ") + error.what());
    return kExitFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the options, since a worker's command line has a form of its own that the loop
  // below would refuse.
  if (argc > 1 && std::strcmp(argv[1], "--worker") == 0) return run_worker(argc, argv);
  std::string config_path = kDefaultConfig;
  bool check_only = false;
  // Words are handled from left to right: --help and --version end the program where they stand,
  // an unknown word before them ends it first, and the last FILE given wins.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (word == "--version") {
      std::printf("qm4170d %s\n", QM4170_VERSION);
      return kExitOk;
    }
    if ((word == "--config" || word == "--check-config") && i + 1 < argc) {
      // Once set, check_only stays set: --check-config a --config b checks b.
      check_only = check_only || word == "--check-config";
      config_path = argv[++i];
      continue;
    }
    // Reached only when --check-config is the last word, so it checks the FILE named before it, or
    // the default: --config a --check-config checks a.
    if (word == "--check-config") {
      check_only = true;
      continue;
    }
    // A --config with no FILE after it ends here as well.
    std::fprintf(stderr, "qm4170d: unknown option %s\n%s", word.c_str(), kUsage);
    return kExitUsage;
  }
  std::string config_text;
  qm4170d::Config config;
  try {
    if (check_only) {
      config = qm4170d::load_config(config_path);
      std::printf("%s: the configuration holds: %s\n", config_path.c_str(),
                  qm4170d::counted(config.buses.size(), "bus", "buses").c_str());
      return kExitOk;
    }
    // The text checked here is the one that the workers run.
    config_text = qm4170d::read_config_file(config_path);
    config = qm4170d::parse_config(config_text, config_path);
  } catch (const qm4170d::ConfigError& error) {
    std::fprintf(stderr, "qm4170d: %s\n", error.what());
    return kExitUsage;
  }
  // The text goes along with the configuration parsed from it, because a worker is given the text
  // itself on its standard input.
  return qm4170d::run_service(config_path, config_text, std::move(config));
}
