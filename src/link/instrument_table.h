// The instrument table: a handle is the number of a slot that holds the port
// and the bus address of one open instrument. A slot is found again by its
// address pair alone; several slots may share a port. The table is shared by
// every thread, under the state lock.
#pragma once

#include "library_state.h"

namespace qm4170 {

// Takes the slot of (group, user), or else the lowest free one, and opens the
// port for it. Returns the handle (1..99), or -1 with the last status set to
// qm4170_ERR_NO_FREE_SLOT or to the serial error (the slot is then free).
int open_slot(int port, int baud, int group, int user);

// Frees the slot; the port stays open. Returns the last status, which becomes
// qm4170_ERR_SLOT_NOT_IN_USE when the slot held no instrument.
int release_slot(int handle);

// 0 when the slot holds an instrument; otherwise -1 with qm4170_ERR_NOT_OPEN
// in the last status.
int check_slot_open(int handle);

// A copy of the slot of a handle that passed the handle check, read under the
// state lock. Handle 100 names no slot of the table and reads as a free one.
InstrumentSlot slot_of(int handle);

}  // namespace qm4170
