// What both line editors share: Ctrl-C, the wait for input, the history's place.
#include "line_editor.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "measuring.h"

namespace qm4170cli {

// Two flags end a wait for typed input: ctrl_c, which take_ctrl_c reads and clears, and
// interrupt_signal, which is only read here. wait_for_input returns true after Ctrl-C too, so a
// caller asks take_ctrl_c before it reads.
volatile std::sig_atomic_t ctrl_c = 0;

bool take_ctrl_c() { return std::exchange(ctrl_c, 0) != 0; }

bool session_ended() { return interrupt_signal != 0; }

bool wait_for_input() {
  const HeldSignals held;
  for (bool ready = false; !ready && ctrl_c == 0 && !session_ended();) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // ppoll swaps in the given signal mask and waits in one atomic step; a signal then interrupts
    // it with EINTR, and the loop tests both flags again.
    const int n = ppoll(&input, 1, nullptr, &held.open());
    if (n < 0 && errno != EINTR) break;
    ready = n > 0;
  }
  return !session_ended();
}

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

}  // namespace qm4170cli
