// Lines typed at a terminal, edited by libedit, with the history. The editor
// is driven one character at a time, so that the wait for the next one also
// sees Ctrl-C and can clear the line.
#include <editline/readline.h>

#include <cstdio>
#include <cstdlib>

#include "line_editor.h"

namespace qm4170cli {

namespace {

// libedit's callback interface hands the line to a plain function.
std::optional<std::string> typed;
bool done = false;

void install(const std::string& prompt) {
  rl_callback_handler_install(prompt.c_str(), [](char* line) {
    done = true;
    if (line != nullptr) typed = line;
    std::free(line);
  });
}

}  // namespace

struct LineEditor::State {
  std::string prompt;
  std::string history;
};

LineEditor::LineEditor(std::string prompt) : state_(new State{std::move(prompt), history_file()}) {
  rl_catch_signals = 0;
  using_history();
  stifle_history(1000);
  if (!state_->history.empty()) read_history(state_->history.c_str());
}

LineEditor::~LineEditor() = default;

std::optional<std::string> LineEditor::read() {
  typed = std::nullopt;
  done = false;
  install(state_->prompt);
  while (!done) {
    if (!wait_for_input()) break;
    if (take_ctrl_c()) {
      // A fresh prompt on a new line, its line empty.
      rl_callback_handler_remove();
      std::fputs("^C\n", stdout);
      install(state_->prompt);
    } else {
      rl_callback_read_char();
    }
  }
  rl_callback_handler_remove();
  if (!typed) std::fputc('\n', stdout);  // Ctrl-D leaves the prompt's line open
  std::fflush(stdout);
  if (typed && !typed->empty()) {
    add_history(typed->c_str());
    if (!state_->history.empty()) write_history(state_->history.c_str());
  }
  return typed;
}

}  // namespace qm4170cli
