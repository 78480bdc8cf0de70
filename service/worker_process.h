// A worker process of qm4170d: up to four buses (as group_buses puts them
// together), one BusWorker thread each on the library's ports 1..4, committing to the store through a connection of
// its own, and a heartbeat to the main process while every bus is alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qm4170d {

// A worker writes one line to its heartbeat pipe at this period while all its
// buses progress; the main process counts it as hung after kHeartbeatStale.
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{250};
inline constexpr std::chrono::milliseconds kHeartbeatStale{1000};

// Runs the buses `buses` (indices in the configuration) of the configuration
// `config_text` (read from `config_file` by the main process) until SIGTERM or
// SIGINT; returns the process's exit status: 0 after a signal, 1 when the
// store cannot be opened or a bus ends on its own.
int run_worker_process(const std::string& config_text, const std::string& config_file,
                       const std::vector<std::size_t>& buses, int heartbeat_fd);

}  // namespace qm4170d
