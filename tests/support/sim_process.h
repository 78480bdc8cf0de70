// qm4170-sim as a child process serving a pseudo-terminal, for end-to-end
// tests and benchmarks. QM4170_SIM_PATH names the program.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"

namespace qm4170::testing {

class SimProcess {
 public:
  // Starts the simulator with `arguments` and waits until it serves the link.
  explicit SimProcess(std::vector<std::string> arguments) {
    char directory[] = "/tmp/qm4170-sim-XXXXXX";
    if (mkdtemp(directory) == nullptr) throw std::runtime_error("no temporary directory");
    directory_ = directory;
    link_ = directory_ + "/com";
    std::vector<std::string> command{QM4170_SIM_PATH, "--link", link_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("no pipe");
    pid_ = spawn(command, out[1], -1, {out[0], out[1]});
    close(out[1]);
    // The first line is the link, printed once the simulator serves it.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line != link_) throw std::runtime_error("qm4170-sim did not start: " + line);
  }
  ~SimProcess() {
    if (pid_ > 0) stop(SIGTERM);
    rmdir(directory_.c_str());
  }

  // Sends `signal` and returns the wait status of the simulator's exit.
  int stop(int signal) {
    kill(pid_, signal);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  [[nodiscard]] const std::string& link() const { return link_; }

 private:
  std::string directory_;
  std::string link_;
  pid_t pid_ = -1;
};

}  // namespace qm4170::testing
