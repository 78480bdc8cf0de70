// All state, in one place and reached two ways: library_state() for what the
// whole library shares, call_state() for what belongs to the call running on
// this thread.
#pragma once

#include <array>
#include <cstddef>

#include "call_scope.h"
#include "platform_lock.h"
#include "qm4170.h"
#include "serial_ports.h"

namespace qm4170 {

inline constexpr std::size_t kBufferSize = 260;
using TextBuffer = std::array<char, kBufferSize>;

inline constexpr int kFreeAddress = -1;

struct InstrumentSlot {
  int port = 0;
  int group = kFreeAddress;
  int user = kFreeAddress;
  // Counts the instruments the slot has held: it changes whenever the slot is
  // freed, taken, or given to its address pair on another port, so that a
  // call keeps the instrument it began with.
  unsigned generation = 0;

  [[nodiscard]] bool in_use() const { return group >= 0 || user >= 0; }
};

inline constexpr int kRetryLimit = 5;

struct LinkSettings {
  // Until an initialisation runs, the mode is 0 and both escape codes are 0:
  // the bus write then issues escape code 0, which switches nothing.
  int interface_mode = 0;
  int escape_before_write = kEscapeNone;
  int escape_after_write = kEscapeNone;
  double character_time = 0.0;  // seconds per character, ten bit times: the pause after every write
  int retry_limit = 0;
  int block_check = 0;
};

// What the whole library shares: the instrument table and the link settings
// under the state lock, and the ports, each under its own lock.
struct LibraryState {
  PlatformLock state_lock;
  // Slots 1..99 are handed out; slot 0 never is. The table starts free.
  std::array<InstrumentSlot, qm4170_MAX_INSTR> slots{};
  LinkSettings link{};
  SerialPorts ports{platform_backend()};
};

// What belongs to one exported call, on the thread that makes it: its
// buffers, and the link settings as they were when it began (or as it set
// them). Nothing else sees them, so they need no lock.
struct CallState {
  int retry_counter = 0;
  LinkSettings link{};
  TextBuffer command{};                      // formatted command, then the message with its line feed
  TextBuffer reply{};                        // the answer that the function set parses
  TextBuffer frame{};                        // the frame being written
  TextBuffer check{};                        // text and ETX: what the block check covers
  TextBuffer receive{};                      // the answer text as read, then ETX and NUL
  std::array<bool, kMaxPort + 1> on_port{};  // by port number: the ports the call began on
  // The instrument the call began with: its handle (0 until the call first
  // looks a slot up) and the slot's generation then; and whether the call
  // took that slot itself, so that its failure frees only what it took.
  int instrument = 0;
  unsigned generation = 0;
  bool took_slot = false;
  std::array<bool, kMaxPort + 1> holds_port{};    // the port locks it holds now
  std::array<bool, kMaxPort + 1> reopen_tried{};  // the lost ports it has tried to open again
};

LibraryState& library_state();
CallState& call_state();

inline SerialPorts& port_table() { return library_state().ports; }

// The shared link settings as they are now, which may be later than the call's.
inline LinkSettings latest_link() {
  const StateLock state_lock;
  return library_state().link;
}

// Changes the shared link settings for every later call, and this call's
// with them: `change` edits the latest settings.
template <typename Change>
void change_link(Change change) {
  const StateLock state_lock;
  change(library_state().link);
  call_state().link = library_state().link;
}

}  // namespace qm4170
