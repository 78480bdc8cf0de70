// All library-wide state, in one place and reached one way: library_state().
#pragma once

#include <array>
#include <cstddef>

#include "qm4170.h"
#include "serial_services.h"

namespace qm4170 {

inline constexpr std::size_t kBufferSize = 260;
using TextBuffer = std::array<char, kBufferSize>;

inline constexpr int kFreeAddress = -1;

struct InstrumentSlot {
  int port = 0;
  int group = kFreeAddress;
  int user = kFreeAddress;

  [[nodiscard]] bool in_use() const { return group >= 0 || user >= 0; }
};

inline constexpr int kRetryLimit = 5;

// Ten bit times: start bit, eight data bits, stop bit.
inline double character_time_at(int baud) { return 10.0 * (1.0 / baud); }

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

// What belongs to one port number (index 1..4; 0 names no port).
struct PortState {
  // At the rate the port was last opened with: how long written bytes take
  // to leave it.
  double character_time = 0.0;
  // The driver's RS-485 mode last asked of the port, and whether the driver
  // took it: then the driver, not the bus write, switches RTS.
  Rs485Settings rs485_asked{};
  bool driver_switches_rts = false;
};

// The bus scan probes one address per call, group by group.
struct ScanState {
  enum Stage { kStart, kProbing, kFinishing };
  Stage stage = kStart;
  int port = 0;  // of the latest call
  int group = 0;
  int user = 0;
  int found = 0;
};

struct LibraryState {
  int last_status = qm4170_SUCCESS;
  // Slots 1..99 are handed out; slot 0 never is. The table starts free.
  std::array<InstrumentSlot, qm4170_MAX_INSTR> slots{};
  LinkSettings link{};
  std::array<PortState, kMaxPort + 1> ports{};
  int retry_counter = 0;
  ScanState scan{};
  TextBuffer command{};  // formatted command, then the message with its line feed
  TextBuffer reply{};    // the answer that the function set parses
  TextBuffer frame{};    // the frame being written
  TextBuffer check{};    // text and ETX: what the block check covers
  TextBuffer receive{};  // the answer text as read, then ETX and NUL
  SerialServices* services = &platform_services();
};

LibraryState& library_state();

inline SerialServices& services() { return *library_state().services; }

}  // namespace qm4170
