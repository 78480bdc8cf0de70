/*
 * Hands out instrument handles, which are indexes into the shared slot table, and takes them back.
 * Opening claims a slot under the state lock, lets that go, then opens the port under its own
 * lock, and frees the slot again if the port fails. Lookups return a copy of the slot, and errors
 * go into the call's last status.
 */
#include "instrument_table.h"

#include <algorithm>
#include <span>

namespace qm4170 {

namespace {

// Slot 0 is never handed out.
auto handed_out_slots() {
  auto& slots = library_state().slots;
  return std::span(slots).subspan(1);
}

// Counted from the start of the whole table, so the first slot handed out gives 1 and open_slot
// can use 0 for none found.
int handle_of(const InstrumentSlot& slot) { return static_cast<int>(&slot - library_state().slots.data()); }

// The caller holds the state lock. An address pair already in the table wins over a free slot,
// whatever its port, so it keeps one handle.
InstrumentSlot* find_slot(int group, int user) {
  auto slots = handed_out_slots();
  auto same_pair =
      std::ranges::find_if(slots, [&](const InstrumentSlot& s) { return s.group == group && s.user == user; });
  if (same_pair != slots.end()) return &*same_pair;
  auto free = std::ranges::find_if(slots, [](const InstrumentSlot& s) { return s.group < 0 && s.user < 0; });
  return free != slots.end() ? &*free : nullptr;
}

bool names_a_slot(int handle) { return handle >= 0 && handle < qm4170_MAX_INSTR; }

void free_slot(int handle) {
  const StateLock state_lock;
  library_state().slots[static_cast<std::size_t>(handle)] = InstrumentSlot{};
}

}  // namespace

// The slot is taken at once, so that no other call takes it meanwhile; the
// port is opened under its own lock, with the state lock let go.
int open_slot(int port, int baud, int group, int user) {
  int handle = 0;
  {
    const StateLock state_lock;
    InstrumentSlot* slot = find_slot(group, user);
    if (slot != nullptr) {
      *slot = InstrumentSlot{port, group, user};
      handle = handle_of(*slot);
    }
  }
  if (handle == 0) {
    call_state().last_status = qm4170_ERR_NO_FREE_SLOT;
    return -1;
  }
  const PortLock port_lock(port);
  if (int error = services().open_port(port, baud); error != 0) {
    free_slot(handle);
    call_state().last_status = error == kSerialCancelled ? qm4170_ERR_CANCELLED : error;
    return -1;
  }
  library_state().ports[static_cast<std::size_t>(port)].character_time = character_time_at(baud);
  return handle;
}

int release_slot(int handle) {
  if (const InstrumentSlot slot = slot_of(handle); slot.group < 0 || slot.user < 0) {
    call_state().last_status = qm4170_ERR_SLOT_NOT_IN_USE;
  } else {
    free_slot(handle);
  }
  return call_state().last_status;
}

int check_slot_open(int handle) {
  if (slot_of(handle).in_use()) return 0;
  call_state().last_status = qm4170_ERR_NOT_OPEN;
  return -1;
}

// A handle out of range gets a default slot, so the table is not indexed with it.
InstrumentSlot slot_of(int handle) {
  if (!names_a_slot(handle)) return InstrumentSlot{};
  const StateLock state_lock;
  return library_state().slots[static_cast<std::size_t>(handle)];
}

}  // namespace qm4170
