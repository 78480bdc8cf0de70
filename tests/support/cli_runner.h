// Runs the qm4170 tool (QM4170_CLI_PATH) as a child process and collects its
// exit status, standard output and standard error; optionally interrupts it
// once a marker stands in its output.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace qm4170::testing {

struct CliResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// How to end the tool once `marker` stands in its output (an empty one at
// once) and `after` has passed since it started: Ctrl-C, or a reader of its
// output that goes away (as "| head -1" does); or what `action` does to its
// world (its instrument goes), the tool left to run on.
enum class Ending { kSigint, kReaderGone, kAction };
struct Interrupt {
  std::string marker;
  Ending ending = Ending::kSigint;
  std::chrono::milliseconds after{0};
  std::function<void()> action = nullptr;
};

// `command` (program path first) run as the tool is below.
inline CliResult run_command(const std::vector<std::string>& command, const Interrupt* interrupt = nullptr) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe(out.data()) != 0 || pipe(err.data()) != 0) throw std::runtime_error("no pipe");
  const pid_t pid = spawn(command, out[1], err[1], {out[0], out[1], err[0], err[1]});
  close(out[1]);
  close(err[1]);
  CliResult result;
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + std::chrono::seconds(60);
  bool interrupted = false;
  std::array<pollfd, 2> watch{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::array<std::string*, 2> into{&result.out, &result.err};
  for (int open_pipes = 2; open_pipes > 0;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const bool waiting = interrupt != nullptr && !interrupted;
    const auto until_interrupt =
        waiting ? std::chrono::duration_cast<std::chrono::milliseconds>(started + interrupt->after - now) : left;
    const int wait_ms = static_cast<int>(std::clamp(until_interrupt, std::chrono::milliseconds(1), left).count());
    for (auto& w : watch) w.revents = 0;
    poll(watch.data(), watch.size(), wait_ms);
    for (std::size_t i = 0; i < watch.size(); ++i) {
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      std::array<char, 4096> chunk{};
      const ssize_t n = read(watch[i].fd, chunk.data(), chunk.size());
      if (n > 0) {
        into[i]->append(chunk.data(), static_cast<std::size_t>(n));
      } else {
        close(std::exchange(watch[i].fd, -1));
        --open_pipes;
      }
    }
    if (interrupt != nullptr && !interrupted && std::chrono::steady_clock::now() >= started + interrupt->after &&
        result.out.find(interrupt->marker) != std::string::npos) {
      if (interrupt->ending == Ending::kSigint) {
        kill(pid, SIGINT);
      } else if (interrupt->ending == Ending::kAction) {
        interrupt->action();
      } else if (watch[0].fd >= 0) {
        close(std::exchange(watch[0].fd, -1));
        --open_pipes;
      }
      interrupted = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    }
  }
  for (const pollfd& w : watch) {
    if (w.fd >= 0) close(w.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A tool that has not ended within a minute (20 s after an interrupt) is killed.
inline CliResult run_cli(std::vector<std::string> arguments, const Interrupt* interrupt = nullptr) {
  arguments.insert(arguments.begin(), QM4170_CLI_PATH);
  return run_command(arguments, interrupt);
}

// The tool with its standard output redirected by the shell's `redirection`
// ("> /dev/full", ">&-" to close it); its standard error is collected.
inline CliResult run_cli_redirected(const std::string& redirection, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, QM4170_CLI_PATH});
  return run_command(arguments);
}

}  // namespace qm4170::testing
