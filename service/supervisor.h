// qm4170d's main process: the store, the sinks, retention, and a worker
// process for each group of up to four buses, restarted when it dies; it
// answers SIGTERM, SIGINT and SIGHUP and keeps the service manager informed.
#pragma once

#include <string>

#include "config.h"

namespace qm4170d {

// The configuration file's text, as the service runs it (throws ConfigError
// when it cannot be read).
std::string read_config_file(const std::string& path);

// Runs the service on `config`, checked from the text `config_text` of
// `config_file` (which SIGHUP reads again); returns the exit status: 0 after
// SIGTERM or SIGINT, 1 when the store or a bus fails at start.
int run_service(const std::string& config_file, const std::string& config_text, Config config);

}  // namespace qm4170d
