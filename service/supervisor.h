// qm4170d's main process: the store, the sinks, retention, and a worker
// process for each group of up to four buses, restarted when it dies; it answers SIGTERM, SIGINT
// and SIGHUP and keeps the service manager informed.
#pragma once

#include <string>

namespace qm4170d {

// The configuration file's text, as the service runs it (throws ConfigError
// when it cannot be read).
std::string read_config_file(const std::string& path);

// Runs the service on the configuration `config_text`, read from
// `config_file` (checked by the caller, and read again on SIGHUP); returns the
// exit status: 0 after SIGTERM or SIGINT, 1 when the store or a bus fails at
// start.
int run_service(const std::string& config_file, const std::string& config_text);

}  // namespace qm4170d
