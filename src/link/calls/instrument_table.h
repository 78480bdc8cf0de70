// The instrument table: a handle is the number of a slot that holds the port
// and the bus address of one open instrument. A slot is found again by its
// address pair alone; several slots may share a port. The table is shared by
// every thread, under the state lock. A call keeps the instrument it began
// with: once the slot of its handle is freed, taken by another instrument or
// moved to another port, the call's next look-up finds nothing.
#pragma once

#include <optional>

#include "library_state.h"

namespace qm4170 {

// Takes the slot of (group, user), or else the lowest free one, and opens the
// port for it, with `timeout` for a port that is opened anew (a connection
// to a terminal server is made within it); the call begins with that
// instrument. Returns 0 with the handle (1..99) in `handle`, or else
// qm4170_ERR_NO_FREE_SLOT or the serial error (the slot is then as it was).
[[nodiscard]] int open_slot(int port, int baud, double timeout, int group, int user, int& handle);

// After an opening of this call failed: frees the slot if the call took it
// (a pair that was open already on the same port stays open) and nobody has
// taken it since.
void abandon_slot(int handle);

// qm4170_close: frees the slot; the port stays open. Returns 0, or
// qm4170_ERR_NOT_OPEN when the slot held no instrument.
[[nodiscard]] int close_slot(int handle);

// A copy of the slot of a handle that passed the handle check, read under
// the state lock, as the call sees it: the first look-up of a call binds it
// to the instrument in the slot then (a free slot, whose port 0 fails every
// exchange, included); later ones give nothing once that instrument is no
// longer there. Handle 100 names no slot of the table and reads as a free one.
std::optional<InstrumentSlot> call_slot(int handle);

// The port of call_slot(handle), or 0 when the call's instrument has gone.
int call_port(int handle);

}  // namespace qm4170
