// shell: an interactive session on one instrument, a command text a line.
#include <editline/readline.h>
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
$XDG_STATE_HOME/qm4170/history (~/.local/state/qm4170/history without it).
When standard input is not a terminal the lines are read without prompt,
editing or history, and Ctrl-C ends the session (exit status 130):
  printf '*IDN?\nSENS:AVER:COUN 50\n' | qm4170 --device ./com1 shell
--format does not apply: answers are printed as the instrument sends them.
Exit status: 0 at the end of the input, at quit or Ctrl-D; when standard input
is not a terminal, 1 when a line failed.
)";

namespace {

volatile std::sig_atomic_t ctrl_c = 0;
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

  static bool take() { return std::exchange(ctrl_c, 0) != 0; }

 private:
  struct sigaction before_ {};
};

// SIGTERM ends the session, and so does Ctrl-C outside a terminal: the tool's
// own handler notes them and cancels the call.
bool session_ended() { return interrupt_signal != 0; }

// $XDG_STATE_HOME/qm4170/history, made as needed; "" where there is no home.
std::string history_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string directory;
  if (state != nullptr && state[0] == '/') {
    directory = state;
  } else if (home != nullptr && home[0] != '\0') {
    directory = std::string(home) + "/.local";
    mkdir(directory.c_str(), 0700);
    directory += "/state";
  } else {
    return "";
  }
  mkdir(directory.c_str(), 0700);
  directory += "/qm4170";
  mkdir(directory.c_str(), 0700);
  return directory + "/history";
}

// Lines typed at a terminal, edited, with the history. The line editor is
// driven one character at a time, so that the wait for the next one also
// sees Ctrl-C and can clear the line.
class Terminal {
 public:
  explicit Terminal(std::string prompt) : prompt_(std::move(prompt)), history_(history_file()) {
    rl_catch_signals = 0;
    using_history();
    stifle_history(1000);
    if (!history_.empty()) read_history(history_.c_str());
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The next line; none at Ctrl-D or SIGTERM.
  std::optional<std::string> read() {
    typed() = std::nullopt;
    done() = false;
    install();
    while (!done()) {
      if (!wait_for_input()) break;
      if (CtrlC::take()) {
        // A fresh prompt on a new line, its line empty.
        rl_callback_handler_remove();
        std::fputs("^C\n", stdout);
        install();
      } else {
        rl_callback_read_char();
      }
    }
    rl_callback_handler_remove();
    if (!typed()) std::fputc('\n', stdout);  // Ctrl-D leaves the prompt's line open
    std::fflush(stdout);
    if (typed() && !typed()->empty()) {
      add_history(typed()->c_str());
      if (!history_.empty()) write_history(history_.c_str());
    }
    return typed();
  }

 private:
  void install() const {
    rl_callback_handler_install(prompt_.c_str(), [](char* line) {
      done() = true;
      if (line != nullptr) typed() = line;
      std::free(line);
    });
  }
  static std::optional<std::string>& typed() {
    static std::optional<std::string> line;
    return line;
  }
  static bool& done() {
    static bool finished = false;
    return finished;
  }

  // Until a character can be read or Ctrl-C came; false at SIGTERM.
  static bool wait_for_input() {
    const HeldSignals held;
    for (bool ready = false; !ready && ctrl_c == 0 && !session_ended();) {
      fd_set input;
      FD_ZERO(&input);
      FD_SET(STDIN_FILENO, &input);
      const int n = pselect(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr, &held.open());
      if (n < 0 && errno != EINTR) break;
      ready = n > 0;
    }
    return !session_ended();
  }

  std::string prompt_;
  std::string history_;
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
  std::optional<Terminal> terminal;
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
    CtrlC::take();  // the Ctrl-C that cancelled the call is spent
    // Outside a terminal Ctrl-C ends the session, as it ends other commands.
    if (session_ended()) break;
  }
  return failed && !at_terminal && !session_ended() ? kExitFailure : kExitOk;
}

}  // namespace qm4170cli
