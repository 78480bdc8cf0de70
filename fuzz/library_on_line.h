// The library on a FakeLine, as qm4170_init_device leaves it: COM1 open at
// 9600 baud, the instrument at 0:3 in slot 1, RS-232 mode, the retry limit in
// force. The library-wide state is set back when it goes out of scope.
#pragma once

#include "fake_line.h"
#include "library_state.h"

namespace qm4170::fuzzing {

class LibraryOnLine {
 public:
  static constexpr int kHandle = 1;
  static constexpr int kPort = 1;
  static constexpr int kBaud = 9600;

  LibraryOnLine(int block_check, double timeout) {
    library_state() = LibraryState{};
    call_state() = CallState{};
    port_table().use(line);
    library_state().slots[kHandle] = InstrumentSlot{kPort, 0, 3};
    library_state().link = {qm4170_RS232, kEscapeNone, kEscapeNone, character_time_at(kBaud), kRetryLimit, block_check};
    call_state().link = library_state().link;
    line.open_port(kPort, kBaud);
    line.set_timeout(kPort, timeout);
  }
  ~LibraryOnLine() { library_state() = LibraryState{}; }
  LibraryOnLine(const LibraryOnLine&) = delete;
  LibraryOnLine& operator=(const LibraryOnLine&) = delete;

  testing::FakeLine line;
};

}  // namespace qm4170::fuzzing
