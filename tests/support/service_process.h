// qm4170d of this build as a child process of a test, its standard error in a
// log file of the test's scratch directory, stopped by its pid.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "sim_command.h"

extern char** environ;

namespace qm4170::testing {

// The processes whose parent is `parent`, from /proc.
inline std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') children.insert(pid);
  }
  closedir(proc);
  return children;
}

// qm4170d --config CONFIG with `environment` added to the test's, its
// standard error in DIR/service.log, its standard output discarded. Killed
// (SIGKILL) when the object goes.
class ServiceProcess {
 public:
  ServiceProcess(const ScratchDirectory& dir, const std::string& config, std::vector<std::string> environment = {})
      : log_(dir / "service.log") {
    std::vector<std::string> strings = {QM4170D_PATH, "--config", config};
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    const int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char*> argv, envp;
      for (std::string& s : strings) argv.push_back(s.data());
      for (std::string& s : environment) envp.push_back(s.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(err);
    close(out);
  }
  ~ServiceProcess() {
    if (pid_ > 0) kill_hard();
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Sends `signal` (0: none) and waits up to `guard` for the end; the wait
  // status, or -1 when it had not ended by then (it is killed).
  int stop(int signal = SIGTERM, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    if (signal != 0) kill(pid_, signal);
    int status = -1;
    const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, guard);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status = -1;
    }
    pid_ = -1;
    return status;
  }

  // SIGKILL, and its workers waited for where they become this test's (a
  // test that is their subreaper once their parent is gone).
  void kill_hard() {
    const std::set<pid_t> workers = children_of(pid_);
    kill(pid_, SIGKILL);
    waitpid(std::exchange(pid_, -1), nullptr, 0);
    for (const pid_t worker : workers) waitpid(worker, nullptr, 0);
  }

  // Whether it runs its workers (its store made) within the guard: a test
  // opens the store only then, never while the service creates it.
  [[nodiscard]] bool running() const {
    return eventually(
        [&] { return log().find(">qm4170d[" + std::to_string(pid_) + "]: running ") != std::string::npos; });
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const { return read_file(log_); }
  [[nodiscard]] std::set<pid_t> workers() const { return children_of(pid_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace qm4170::testing
