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

int handle_of(const InstrumentSlot& slot) { return static_cast<int>(&slot - library_state().slots.data()); }

InstrumentSlot* find_slot(int group, int user) {
  auto slots = handed_out_slots();
  auto same_pair =
      std::ranges::find_if(slots, [&](const InstrumentSlot& s) { return s.group == group && s.user == user; });
  if (same_pair != slots.end()) return &*same_pair;
  auto free = std::ranges::find_if(slots, [](const InstrumentSlot& s) { return s.group < 0 && s.user < 0; });
  return free != slots.end() ? &*free : nullptr;
}

bool names_a_slot(int handle) { return handle >= 0 && handle < qm4170_MAX_INSTR; }

InstrumentSlot& slot_at(int handle) { return library_state().slots[static_cast<std::size_t>(handle)]; }

// Under the state lock.
void free_slot(InstrumentSlot& slot) { slot = InstrumentSlot{.generation = slot.generation + 1}; }

// Binds the call to the slot as it is now; under the state lock.
void begin_with(int handle, const InstrumentSlot& slot) {
  CallState& call = call_state();
  call.instrument = handle;
  call.generation = slot.generation;
}

}  // namespace

// The slot is taken at once, so that no other call takes it meanwhile; the
// port is opened under its own lock, with the state lock let go. The same
// pair open on the same port is the same instrument: the calls running on it
// go on.
int open_slot(int port, int baud, double timeout, int group, int user, int& handle) {
  CallState& call = call_state();
  handle = 0;
  {
    const StateLock state_lock;
    InstrumentSlot* slot = find_slot(group, user);
    if (slot != nullptr) {
      call.took_slot = !slot->in_use() || slot->port != port;
      if (call.took_slot) *slot = InstrumentSlot{port, group, user, slot->generation + 1};
      handle = handle_of(*slot);
      begin_with(handle, *slot);
    }
  }
  if (handle == 0) return qm4170_ERR_NO_FREE_SLOT;
  const PortLock port_lock(port);
  port_table().set_opening_timeout(port, timeout);
  if (const int error = port_table().open_port(port, baud); error != 0) {
    abandon_slot(handle);
    return error == kSerialCancelled ? qm4170_ERR_CANCELLED : error;
  }
  port_table()[port].has_instrument = true;
  return qm4170_SUCCESS;
}

void abandon_slot(int handle) {
  const CallState& call = call_state();
  if (!names_a_slot(handle)) return;
  const StateLock state_lock;
  InstrumentSlot& slot = slot_at(handle);
  if (call.took_slot && call.instrument == handle && slot.generation == call.generation) free_slot(slot);
}

int close_slot(int handle) {
  if (!names_a_slot(handle)) return qm4170_ERR_NOT_OPEN;
  const StateLock state_lock;
  InstrumentSlot& slot = slot_at(handle);
  if (!slot.in_use()) return qm4170_ERR_NOT_OPEN;
  free_slot(slot);
  return qm4170_SUCCESS;
}

std::optional<InstrumentSlot> call_slot(int handle) {
  if (!names_a_slot(handle)) return InstrumentSlot{};
  CallState& call = call_state();
  const StateLock state_lock;
  const InstrumentSlot& slot = slot_at(handle);
  if (call.instrument == 0) begin_with(handle, slot);
  if (call.instrument != handle || slot.generation != call.generation) return std::nullopt;
  return slot;
}

int call_port(int handle) {
  const std::optional<InstrumentSlot> slot = call_slot(handle);
  return slot ? slot->port : 0;
}

}  // namespace qm4170
