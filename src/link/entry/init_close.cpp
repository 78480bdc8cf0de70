// Opening an instrument and closing it again.
#include "argument_checks.h"
#include "call_scope.h"
#include "instrument_table.h"
#include "library_state.h"
#include "messages.h"
#include "rs485.h"

namespace qm4170 {

namespace {

// A valid line with group 16 gives -5, user 16 gives -6, and a reset flag other than 0 or 1 gives
// -7.
int check_init_arguments(int port, int baud, double timeout, int block_check, int group, int user, int reset) {
  return first_failure({check_line_arguments(port, baud, timeout, block_check), check_int_range(group, 0, 15, -5),
                        check_int_range(user, 0, 15, -6), check_int_range(reset, 0, 1, -7)});
}

int set_port_timeout(int port, double seconds) {
  // Held only until this function returns, so the port's lock is free again before init_device
  // goes on to change the link settings.
  const PortLock port_lock(port);
  return port_table().set_timeout(port, seconds);
}

// Gives back the slot that a failed initialisation took and returns the
// status it failed with.
int give_up(int handle, int status) {
  // The status comes in by value, so freeing the slot cannot replace the failure that the caller
  // reports.
  abandon_slot(handle);
  return status;
}

// The identification, then the reset when it is asked for.
int identify(int handle, char* identification, int reset) {
  // A failed identification returns here, so no reset is sent after it.
  if (const int status = query_message(handle, "*IDN?", identification); status != 0) return status;
  return reset == 1 ? send_message(handle, "*RST") : qm4170_SUCCESS;
}

int init_device(int port, int baud, double timeout, int block_check, int group, int user, char* identification,
                int reset, int* instrument_id) {
  if (const int status = check_init_arguments(port, baud, timeout, block_check, group, user, reset); status != 0) {
    return status;
  }
  int handle = 0;
  if (const int status = open_slot(port, baud, timeout, group, user, handle); status != 0) return status;
  // The result is kept, not returned yet: the character time, RS-232 mode and direction control
  // below are set even when the time-out is refused.
  const int timeout_error = set_port_timeout(port, timeout);
  change_link([&](LinkSettings& link) {
    // Ten bit times, so 9600 baud gives 10 / 9600, about 1.04 ms per character.
    link.character_time = character_time_at(baud);
    link.interface_mode = qm4170_RS232;
  });
  apply_direction_control_to_every_port();
  if (timeout_error != 0) return give_up(handle, timeout_error);
  // Must come before identify(): change_link also updates this call's own copy of the settings.
  // They are shared by the whole library, and a later failure frees the slot but does not restore
  // them.
  change_link([&](LinkSettings& link) {
    link.retry_limit = kRetryLimit;
    link.block_check = block_check;
  });
  if (const int status = identify(handle, identification, reset); status != 0) return give_up(handle, status);
  // Written only on success; a failed call leaves the caller's variable as it was.
  if (instrument_id != nullptr) *instrument_id = handle;
  return qm4170_SUCCESS;
}

int close_instrument(int instrument_id) {
  // A handle that fails the check returns its status before any slot is touched.
  if (const int status = check_handle(instrument_id); status != 0) return status;
  return close_slot(instrument_id);
}

}  // namespace

}  // namespace qm4170

extern "C" QM4170_API int QM4170_CALL qm4170_init_device(int COMPort, int baudRate, double timeout_seconds,
                                                         int blockCheck, int groupAddress, int userAddress,
                                                         char* instrumentIDString, int resetDevice, int* instrumentID) {
  const qm4170::CallScope call_scope;
  return qm4170::init_device(COMPort, baudRate, timeout_seconds, blockCheck, groupAddress, userAddress,
                             instrumentIDString, resetDevice, instrumentID);
}

extern "C" QM4170_API int QM4170_CALL qm4170_close(int instrumentID) {
  const qm4170::CallScope call_scope;
  return qm4170::close_instrument(instrumentID);
}
