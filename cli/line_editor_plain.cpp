// Lines as the terminal gives them, for a tool built without libedit: the
// terminal's own editing (erase, kill) and no history.
#include <unistd.h>

#include <cstdio>

#include "line_editor.h"

namespace qm4170cli {

struct LineEditor::State {
  std::string prompt;
};

LineEditor::LineEditor(std::string prompt) : state_(new State{std::move(prompt)}) {}

LineEditor::~LineEditor() = default;

std::optional<std::string> LineEditor::read() {
  std::string line;
  std::fputs(state_->prompt.c_str(), stdout);
  std::fflush(stdout);
  while (wait_for_input()) {
    if (take_ctrl_c()) {
      // The terminal has dropped what was typed and echoed ^C.
      line.clear();
      std::fputs(("\n" + state_->prompt).c_str(), stdout);
      std::fflush(stdout);
      continue;
    }
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1 && c == '\n') return line;
    if (n == 1) {
      line += c;
    } else if (n == 0 && line.empty()) {
      std::fputc('\n', stdout);  // Ctrl-D leaves the prompt's line open
      return std::nullopt;
    } else if (n < 0) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace qm4170cli
