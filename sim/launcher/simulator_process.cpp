#include "simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qm4170sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string fresh_directory() {
  const char* temporary = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the pattern becomes
  // the directory's path.
  std::string pattern =
      std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/qm4170-sim-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("no temporary directory for qm4170-sim: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

// Close-on-exec, so that the simulator keeps only the end it is given; both
// ends close with the object.
class Pipe {
 public:
  Pipe() {
    if (pipe2(ends_.data(), O_CLOEXEC) != 0) throw std::runtime_error("no pipe: " + std::string(std::strerror(errno)));
  }
  ~Pipe() {
    for (int fd : ends_) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int reading() const { return ends_[0]; }
  [[nodiscard]] int writing() const { return ends_[1]; }
  // The -1 keeps the destructor from closing the number again after another open may have reused
  // it.
  void close_writing() { close(std::exchange(ends_[1], -1)); }

 private:
  std::array<int, 2> ends_{-1, -1};
};

// Only calls that are safe between fork and exec in a program with threads.
// An exec that fails reports its errno on `exec_error`.
[[noreturn]] void run_child(const std::vector<char*>& argv, pid_t parent, int out, int exec_error) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);  // the parent ended before the line above took hold
  // The copy does not inherit close-on-exec, so standard output survives the exec while the pipe's
  // own ends close.
  dup2(out, STDOUT_FILENO);
  execv(argv[0], argv.data());
  // Saved first, because write may change errno.
  const int error = errno;
  (void)!write(exec_error, &error, sizeof error);
  // Unlike exit, this neither runs the parent's exit handlers nor flushes its copied stdio buffers
  // a second time.
  _exit(127);
}

// True once a read of `fd` will not block (data, its end, or an error), false
// at the deadline.
bool readable_before(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on zero time-outs. An
    // interrupted poll comes back here with the time that remains.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

// 5000 ms reads "5 s", 250 ms "0.25 s".
std::string seconds(std::chrono::milliseconds span) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g s", std::chrono::duration<double>(span).count());
  return text.data();
}

std::string ending(int status) {
  if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
  return "it ended";
}

}  // namespace

SimulatorProcess::SimulatorProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout)
    : program_(program), timeout_(timeout), directory_(fresh_directory()), link_(directory_ + "/com1") {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> command{program, "--link", link_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // argv points into the strings of command, which must stay unchanged until the exec.
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  try {
    start(argv, deadline);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // directory are cleared away here. pid_ is not positive if the fork failed or start has
    // already reaped the child.
    if (pid_ > 0) kill_now();
    remove_directory();
    throw;
  }
}

SimulatorProcess::~SimulatorProcess() {
  stop();
  remove_directory();
}

void SimulatorProcess::start(const std::vector<char*>& argv, Clock::time_point deadline) {
  Pipe output;
  Pipe exec_error;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start " + program_ + ": " + std::string(std::strerror(errno)));
  if (pid == 0) run_child(argv, parent, output.writing(), exec_error.writing());
  pid_ = pid;
  setpgid(pid_, pid_);  // here too, so that the group is there whichever runs first
  // While the parent held a writing end, its reads would never see the end of the pipe when the
  // child goes.
  output.close_writing();
  exec_error.close_writing();

  if (!readable_before(exec_error.reading(), deadline)) throw std::runtime_error(not_started("it did not run in time"));
  int error = 0;
  // A successful exec closes the pipe and the read returns 0; a full int is the errno of a failed
  // one.
  if (read(exec_error.reading(), &error, sizeof error) == sizeof error) {
    throw std::runtime_error("cannot run " + program_ + ": " + std::strerror(error));
  }
  std::string line;
  for (char c = 0; c != '\n';) {
    if (!readable_before(output.reading(), deadline)) {
      throw std::runtime_error(not_started("it printed no link within " + seconds(timeout_)));
    }
    const ssize_t n = read(output.reading(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the output the child may have exited already; the kill then changes nothing,
    // and the status is that of its own ending.
    if (n <= 0) throw std::runtime_error(not_started(ending(kill_now()) + " before it printed its link"));
    if (c != '\n') line += c;
  }
  if (line != link_) throw std::runtime_error(not_started("it printed \"" + line + "\" instead of its link " + link_));
}

std::string SimulatorProcess::not_started(const std::string& why) const { return program_ + " did not start: " + why; }

int SimulatorProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  if (signal == SIGKILL) return kill_now();
  kill(pid_, signal);
  const auto deadline = Clock::now() + timeout_;
  int status = -1;
  while (Clock::now() < deadline) {
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      pid_ = -1;
      return ended < 0 ? -1 : status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return kill_now();
}

// The link goes first: a simulator killed cannot remove it, and a program that
// opened it once the pseudo-terminal is freed would reach the one that the
// next simulator started on this machine is given under the same name.
int SimulatorProcess::kill_now() {
  unlink(link_.c_str());
  if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
  int status = -1;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

void SimulatorProcess::remove_directory() {
  unlink(link_.c_str());  // in case the simulator could not remove it
  // Removes the directory only when it is empty.
  rmdir(directory_.c_str());
}

}  // namespace qm4170sim
