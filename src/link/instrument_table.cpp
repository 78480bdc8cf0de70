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

}  // namespace

int open_slot(int port, int baud, int group, int user) {
  auto& state = library_state();
  InstrumentSlot* slot = find_slot(group, user);
  if (slot == nullptr) {
    state.last_status = qm4170_ERR_NO_FREE_SLOT;
    return -1;
  }
  slot->port = port;
  if (int error = services().open_port(port, baud); error != 0) {
    *slot = InstrumentSlot{};
    state.last_status = error;
    return -1;
  }
  state.ports[static_cast<std::size_t>(port)].character_time = character_time_at(baud);
  slot->group = group;
  slot->user = user;
  return handle_of(*slot);
}

int release_slot(int handle) {
  auto& state = library_state();
  if (!names_a_slot(handle) || slot_of(handle).group < 0 || slot_of(handle).user < 0) {
    state.last_status = qm4170_ERR_SLOT_NOT_IN_USE;
  } else {
    state.slots[static_cast<std::size_t>(handle)] = InstrumentSlot{};
  }
  return state.last_status;
}

int check_slot_open(int handle) {
  if (slot_of(handle).in_use()) return 0;
  library_state().last_status = qm4170_ERR_NOT_OPEN;
  return -1;
}

const InstrumentSlot& slot_of(int handle) {
  static constexpr InstrumentSlot kNoSlot{};
  return names_a_slot(handle) ? library_state().slots[static_cast<std::size_t>(handle)] : kNoSlot;
}

}  // namespace qm4170
