// Starting a program of the build as a child process, for the tests.
#pragma once

#include <unistd.h>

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

}  // namespace qm4170::testing
