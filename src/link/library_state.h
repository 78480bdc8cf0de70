// All state, in one place and reached two ways: library_state() for what the
// whole library shares, call_state() for what belongs to the call running on
// this thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "call_scope.h"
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
  // Counts the instruments the slot has held: it changes whenever the slot is
  // freed, taken, or given to its address pair on another port, so that a
  // call keeps the instrument it began with.
  unsigned generation = 0;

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

// What belongs to one port number (index 1..4; 0 names no port), under the
// port's lock.
struct PortState {
  // At the rate the port was last opened with: how long written bytes take
  // to leave it.
  double character_time = 0.0;
  // The driver's RS-485 mode last asked of the port, and whether the driver
  // took it: then the driver, not the bus write, switches RTS.
  Rs485Settings rs485_asked{};
  bool driver_switches_rts = false;
};

// The bus scan of a port probes one address per call, group by group; each
// port keeps its own position, under the port's lock.
struct ScanState {
  enum Stage { kStart, kProbing, kFinishing };
  Stage stage = kStart;
  int group = 0;
  int user = 0;
  int found = 0;
  double timeout_before = 0.0;  // the port's time-out when the scan's first call ran
};

// The serial services in use; the trace layer swaps them while calls may be
// reading them, and a cancel reads them from a signal handler.
class ServicesPointer {
 public:
  ServicesPointer(SerialServices* services) : pointer_(services) {}  // NOLINT(google-explicit-constructor)
  ServicesPointer(const ServicesPointer& other) : pointer_(other.get()) {}
  ServicesPointer& operator=(const ServicesPointer& other) { return *this = other.get(); }
  ServicesPointer& operator=(SerialServices* services) {
    pointer_.store(services);
    return *this;
  }
  ~ServicesPointer() = default;
  [[nodiscard]] SerialServices* get() const { return pointer_.load(std::memory_order_acquire); }
  operator SerialServices*() const { return get(); }  // NOLINT(google-explicit-constructor)

 private:
  static_assert(std::atomic<SerialServices*>::is_always_lock_free);
  std::atomic<SerialServices*> pointer_;
};

// What the whole library shares: the instrument table and the link settings
// under the state lock, and each port's state and scan under the port's lock.
struct LibraryState {
  // Slots 1..99 are handed out; slot 0 never is. The table starts free.
  std::array<InstrumentSlot, qm4170_MAX_INSTR> slots{};
  LinkSettings link{};
  std::array<PortState, kMaxPort + 1> ports{};
  std::array<ScanState, kMaxPort + 1> scans{};
  ServicesPointer services = &platform_services();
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
  std::array<bool, kMaxPort + 1> on_port{};  // the ports the call began on
  // The instrument the call began with: its handle (0 until the call first
  // looks a slot up) and the slot's generation then; and whether the call
  // took that slot itself, so that its failure frees only what it took.
  int instrument = 0;
  unsigned generation = 0;
  bool took_slot = false;
  std::array<bool, kMaxPort + 1> holds_port{};  // the port locks it holds now
};

LibraryState& library_state();
CallState& call_state();

inline SerialServices& services() { return *library_state().services.get(); }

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
