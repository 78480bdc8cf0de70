// shell: an interactive session on one instrument, a command text a line.
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "line_editor.h"
#include "measuring.h"

namespace qm4170cli {

const char* const kShellUsage = R"(usage: qm4170 [options] shell

An interactive session on the instrument at --address, opened at the first
line: each line is a command text. A line whose first word ends in "?" is a
query, and its answer is printed; any other line is sent, and then the
instrument's error state is read: an execution error is shown with the
instrument's texts ("SYST:ERR?"). A failed call is shown with its reason and
the session goes on. Words of the shell itself:
  help         this text
  quit, exit   leave, as Ctrl-D does
Ctrl-C cancels the call that runs and the session goes on; at the prompt it
clears the line. Lines are edited as in a shell, and the history is kept in
$XDG_STATE_HOME/qm4170/history (~/.local/state/qm4170/history without it),
where the tool was built with libedit.
When standard input is not a terminal the lines are read without prompt,
editing or history, and Ctrl-C ends the session (exit status 130):
  printf '*IDN?\nSENS:AVER:COUN 50\n' | qm4170 --device ./com1 shell
--format does not apply: answers are printed as the instrument sends them.
Exit status: 0 at the end of the input, at quit or Ctrl-D; when standard input
is not a terminal, 1 when a line failed.
)";

namespace {

volatile std::sig_atomic_t cancelled_port = 0;

// Ctrl-C at a terminal: it cancels the library's call on the port (none
// runs at the prompt), and every Ctrl-C is caught, not only the first.
class CtrlC {
 public:
  explicit CtrlC(int port) {
    cancelled_port = port;
    struct sigaction action {};
    action.sa_handler = [](int) {
      ctrl_c = 1;
      qm4170_cancel(cancelled_port);
    };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &before_);
  }
  ~CtrlC() { sigaction(SIGINT, &before_, nullptr); }
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

 private:
  struct sigaction before_ {};
};

// A queue holds a few entries; the bound keeps an instrument that never
// answers "0,..." from holding the session.
constexpr int kMostErrorEntries = 32;

// What the instrument says went wrong with the last command: the entries of
// its error queue when the event status has an execution error, else none.
std::vector<std::string> execution_errors(Session& session) {
  const int h = session.handle();
  const int status = qm4170_get_status(h);
  // A voltage or current error is the input's state, not the command's.
  if (status == qm4170_SUCCESS || status == qm4170_ERR_VOLTAGE || status == qm4170_ERR_CURRENT) return {};
  if (status != qm4170_ERR_EXECUTION) session.check(status, "read the error state");
  std::vector<std::string> entries;
  for (int i = 0; i < kMostErrorEntries; ++i) {
    std::array<char, qm4170_MAX_CMD> entry{};
    session.check(qm4170_system_error(h, entry.data()), "read the error queue");
    if (std::string_view(entry.data()).starts_with("0,")) break;
    entries.emplace_back(entry.data());
  }
  return entries;
}

bool is_query(const std::string& line) {
  const std::string header = line.substr(0, line.find_first_of(" \t"));
  return header.ends_with('?');
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

// Runs one command text; false when it failed (the reason is on standard error).
bool run_line(Session& session, Output& out, const std::string& line) {
  const std::string quoted = "\"" + line + "\"";
  int status = qm4170_SUCCESS;
  try {
    if (is_query(line)) {
      std::array<char, qm4170_MAX_CMD> answer{};
      status = qm4170_receive_scpi(session.handle(), line.c_str(), answer.data());
      // An instrument answers EOT to a query it refuses; its queue says why.
      if (status != qm4170_ERR_NO_ANSWER) session.check(status, "query " + quoted);
      if (status == qm4170_SUCCESS) out.text(std::string(answer.data()) + "\n");
    } else {
      session.check(qm4170_send_scpi(session.handle(), line.c_str()), "send " + quoted);
    }
    const std::vector<std::string> errors = execution_errors(session);
    if (status == qm4170_ERR_NO_ANSWER && errors.empty()) session.check(status, "query " + quoted);
    for (const std::string& e : errors) std::fprintf(stderr, "%s: execution error %s\n", line.c_str(), e.c_str());
    return errors.empty() && status == qm4170_SUCCESS;
  } catch (const CallFailed& e) {
    if (e.status == qm4170_ERR_CANCELLED) {
      std::fprintf(stderr, "%s: cancelled\n", line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", e.what());
    }
    return false;
  }
}

}  // namespace

int run_shell(Session& session, Output& out, const Words& words) {
  if (!words.empty()) throw UsageError("shell takes no arguments; usage: qm4170 [options] shell");
  session.prepare_port();
  const bool at_terminal = isatty(STDIN_FILENO) == 1;
  std::optional<CtrlC> ctrl_c_caught;
  std::optional<LineEditor> terminal;
  if (at_terminal) {
    ctrl_c_caught.emplace(session.options().port);
    terminal.emplace(session.address() + "> ");
    out.text("qm4170 shell: " + session.address() + " on " + session.device() +
             "; a command text a line, help for help, Ctrl-D leaves\n");
  }
  bool failed = false;
  for (;;) {
    std::optional<std::string> read;
    if (terminal) {
      read = terminal->read();
    } else if (std::string line; std::getline(std::cin, line)) {
      read = line;
    }
    if (!read || session_ended()) break;
    const std::string line = trimmed(*read);
    if (line.empty()) continue;
    if (line == "quit" || line == "exit") break;
    if (line == "help") {
      out.text(kShellUsage);
      continue;
    }
    failed = !run_line(session, out, line) || failed;
    take_ctrl_c();  // the Ctrl-C that cancelled the call is spent
    // Outside a terminal Ctrl-C ends the session, as it ends other commands.
    if (session_ended()) break;
  }
  return failed && !at_terminal && !session_ended() ? kExitFailure : kExitOk;
}

}  // namespace qm4170cli
