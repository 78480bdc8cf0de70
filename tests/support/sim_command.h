// qm4170-sim of this build (QM4170_SIM_PATH) run with a command line of the
// test's own, what it prints collected: for the tests of the program itself,
// its options, its link and what it says when it ends.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace qm4170::testing {

// A fresh directory for the paths a test gives the simulator, removed with
// whatever is left in it (links themselves, not what they lead to).
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm4170-sim-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  [[nodiscard]] std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class SimCommand {
 public:
  explicit SimCommand(std::vector<std::string> arguments) {
    if (pipe(out_.data()) != 0 || pipe(err_.data()) != 0) throw std::runtime_error("no pipe");
    arguments.insert(arguments.begin(), QM4170_SIM_PATH);
    pid_ = spawn(std::move(arguments), out_[1], err_[1], {out_[0], out_[1], err_[0], err_[1]});
    close(std::exchange(out_[1], -1));
    close(std::exchange(err_[1], -1));
  }
  ~SimCommand() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_[0], err_[0]}) close(fd);
  }
  SimCommand(const SimCommand&) = delete;
  SimCommand& operator=(const SimCommand&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The first line of its standard output, which is its link once it serves;
  // empty when it ends or prints no line within five seconds.
  std::string first_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.find('\n') == std::string::npos && read_some(out_[0], out, deadline)) {
    }
    return out.substr(0, out.find('\n') == std::string::npos ? 0 : out.find('\n'));
  }

  // Sends `signal` (0: none, it ends by itself), collects what it prints until
  // it ends (killed after ten seconds) and returns its exit status, -1 when a
  // signal ended it.
  int end(int signal = SIGTERM) {
    if (signal != 0) kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_some(out_[0], out, deadline)) {
    }
    while (read_some(err_[0], err, deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out;
  std::string err;

 private:
  std::array<int, 2> out_{-1, -1};
  std::array<int, 2> err_{-1, -1};
  pid_t pid_ = -1;
};

}  // namespace qm4170::testing
