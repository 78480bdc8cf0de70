// The shell's lines typed at a terminal: edited, with a history, where the
// tool was built with libedit; read as the terminal gives them otherwise.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>

namespace qm4170cli {

// Ctrl-C at the shell's terminal: set by its handler, spent by whoever
// answers it (the reader clears its line; a cancelled call is over).
extern volatile std::sig_atomic_t ctrl_c;
bool take_ctrl_c();

// SIGTERM ends the session, and so does Ctrl-C outside a terminal: the tool's
// own handler notes them and cancels the call.
bool session_ended();

// Until standard input can be read or Ctrl-C came; false at SIGTERM.
bool wait_for_input();

// $XDG_STATE_HOME/qm4170/history, made as needed; "" where there is no home.
std::string history_file();

class LineEditor {
 public:
  explicit LineEditor(std::string prompt);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // The next line; none at Ctrl-D or SIGTERM. Ctrl-C clears the line and
  // prompts again.
  std::optional<std::string> read();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm4170cli
