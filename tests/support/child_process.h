// Starting a program of the build as a child process, for the tests.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace qm4170::testing {

// Runs `command` (program path first) with its standard output and error on
// the given descriptors (-1 keeps the test's own) and returns its pid. Every
// descriptor in `close_in_child` is closed in the child.
inline pid_t spawn(std::vector<std::string> command, int out, int err, std::vector<int> close_in_child) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (out >= 0) dup2(out, STDOUT_FILENO);
  if (err >= 0) dup2(err, STDERR_FILENO);
  for (int fd : close_in_child) close(fd);
  std::vector<char*> argv;
  for (std::string& s : command) argv.push_back(s.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Appends what `fd` has; false at its end or at the deadline.
inline bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd watch{fd, POLLIN, 0};
  if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
  std::array<char, 4096> chunk{};
  const ssize_t n = read(fd, chunk.data(), chunk.size());
  if (n <= 0) return false;
  into.append(chunk.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace qm4170::testing
