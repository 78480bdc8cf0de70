// qm4170-sim as a child process, for the tests, the benchmarks and the tool's
// demo: started in a fresh temporary directory with a link to serve there,
// waited for until it prints that link (which it does once it serves), and
// stopped when the object goes. It knows the simulator only by its command
// line and includes nothing of the library or of the simulator's engine.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qm4170sim {

inline constexpr std::chrono::milliseconds kSimulatorTimeout{5000};

class SimulatorProcess {
 public:
  // Runs `program` --link LINK `arguments`... and waits up to `timeout` for
  // LINK as the first line of its standard output. When the program cannot
  // run, ends, prints another line, or prints none in time, it is killed, its
  // directory removed, and std::runtime_error says which.
  //
  // The simulator runs in a process group of its own, so that Ctrl-C at the
  // terminal reaches only the program that started it, and it is sent SIGTERM
  // should the starting thread end first: start it from a thread that
  // outlives it.
  SimulatorProcess(const std::string& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout = kSimulatorTimeout);
  // Stops it with SIGTERM and removes its directory.
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // Sends `signal` and waits for the exit, up to the time-out; then SIGKILL
  // ends the process group. SIGKILL removes the link first. Returns the wait
  // status, -1 when none runs.
  int stop(int signal = SIGTERM);

  [[nodiscard]] const std::string& link() const { return link_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void start(const std::vector<char*>& argv, std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::string not_started(const std::string& why) const;
  // SIGKILL for the process group and the wait for the simulator; its wait status.
  int kill_now();
  void remove_directory();

  std::string program_;
  std::chrono::milliseconds timeout_;
  std::string directory_;
  std::string link_;
  pid_t pid_ = -1;
};

}  // namespace qm4170sim
