// qm4170d: reads a plant's instruments on schedules into a durable store and
// hands the readings on.
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kDefaultConfig = "/etc/qm4170/qm4170d.toml";

const char* const kUsage = R"(usage: qm4170d [--config FILE]
       qm4170d --check-config [FILE]

Reads the instruments that FILE (default /etc/qm4170/qm4170d.toml) names on
their schedules, keeps every reading in its store and hands them on to its
sinks.

Options:
  --config FILE        the configuration
  --check-config FILE  checks the configuration and exits: 0 when it holds, 2
                       with the file, line and column of the first mistake
  --help, --version

Exit status: 0 after SIGTERM, 1 when the store or a bus fails at start, 2 for
a mistake in the command line or the configuration.
)";

}  // namespace

int main(int argc, char** argv) {
  std::string config_path = kDefaultConfig;
  bool check_only = false;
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
      check_only = check_only || word == "--check-config";
      config_path = argv[++i];
      continue;
    }
    if (word == "--check-config") {
      check_only = true;
      continue;
    }
    std::fprintf(stderr, "qm4170d: unknown option %s\n%s", word.c_str(), kUsage);
    return kExitUsage;
  }
  try {
    const qm4170d::Config config = qm4170d::load_config(config_path);
    if (check_only) {
      std::printf("%s: the configuration holds: %zu buses\n", config_path.c_str(), config.buses.size());
      return kExitOk;
    }
  } catch (const qm4170d::ConfigError& error) {
    std::fprintf(stderr, "qm4170d: %s\n", error.what());
    return kExitUsage;
  }
  std::fprintf(stderr, "qm4170d: the service itself is not built yet\n");
  return kExitFailure;
}
