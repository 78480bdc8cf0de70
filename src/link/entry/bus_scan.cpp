// The bus scan: one address per call, group by group, until every address
// has been probed; the call after the last probe reports how many answered.
#include "argument_checks.h"
#include "call_scope.h"
#include "instrument_table.h"
#include "library_state.h"
#include "messages.h"
#include "rs485.h"

namespace qm4170 {

namespace {

constexpr int kLastAddress = 15;

// A probe waits a tenth of the caller's time-out, and a tenth of a second more.
double probe_timeout(double timeout) { return timeout / 10.0 + 0.1; }

struct ScanOutputs {
  int* handles;
  int* groups;
  int* users;
};

void record(ScanState& scan, const ScanOutputs& out, int handle) {
  const auto at = static_cast<std::size_t>(scan.found);
  if (out.handles != nullptr) out.handles[at] = handle;
  if (out.groups != nullptr) out.groups[at] = scan.group;
  if (out.users != nullptr) out.users[at] = scan.user;
  ++scan.found;
}

// The probes shorten the port's time-out; a scan that is abandoned (a
// cancelled probe, a reset) gives the port back the one it had before.
void restore_timeout(int port, const ScanState& scan) { port_table().set_timeout(port, scan.timeout_before); }

// A cancelled probe learnt nothing of its address: the next call probes it
// again, as the scan's first call when it was the first address.
void step_back(ScanState& scan) {
  if (scan.stage == ScanState::kFinishing) scan.stage = ScanState::kProbing;
  if (--scan.user < 0) {
    scan.user = kLastAddress;
    --scan.group;
  }
  if (scan.group < 0) scan.stage = ScanState::kStart;
}

// How a probe that ended with `status` leaves the scan. No address answers
// on a device that has gone: the scan ends, and the call after reports the
// count so far.
int probe_ended(int port, ScanState& scan, int status) {
  if (status == qm4170_ERR_CANCELLED) {
    restore_timeout(port, scan);
    step_back(scan);
  } else if (port_table().device_lost(port)) {
    scan.stage = ScanState::kFinishing;
    status = kSerialDeviceLost;
  }
  return status;
}

// Probes the scan position with "*CLS": an instrument that acknowledges keeps
// its slot, any failure gives back the slot the probe took. The address
// counts as probed even when the port cannot be opened or the table is full;
// those calls return the serial error or qm4170_ERR_NO_FREE_SLOT instead of
// qm4170_SCAN_IN_PROGRESS.
int probe(int port, int baud, double timeout, const ScanOutputs& out) {
  ScanState& scan = port_table()[port].scan;
  int handle = 0;
  if (const int status = open_slot(port, baud, probe_timeout(timeout), scan.group, scan.user, handle); status != 0) {
    return probe_ended(port, scan, status);
  }
  apply_direction_control(port);
  port_table().set_timeout(port, probe_timeout(timeout));
  const int status = send_message(handle, "*CLS");
  if (status == 0) {
    record(scan, out, handle);
    return probe_ended(port, scan, qm4170_SCAN_IN_PROGRESS);
  }
  abandon_slot(handle);
  return probe_ended(port, scan, status == qm4170_ERR_CANCELLED ? status : qm4170_SCAN_IN_PROGRESS);
}

// A step holds the port throughout, so that its position and its probe stay
// together; the scans of other ports run meanwhile.
int init_all_devices(int port, int baud, double timeout, int block_check, const ScanOutputs& out, int* count) {
  if (const int status = check_line_arguments(port, baud, timeout, block_check); status != 0) return status;
  const PortLock port_lock(port);
  ScanState& scan = port_table()[port].scan;
  change_link([&](LinkSettings& link) { link.character_time = character_time_at(baud); });
  switch (scan.stage) {
    case ScanState::kStart:
      change_link([&](LinkSettings& link) {
        link.retry_limit = kRetryLimit;
        link.block_check = block_check;
      });
      scan = ScanState{ScanState::kProbing, 0, 0, 0, port_table().timeout(port)};
      break;
    case ScanState::kProbing:
      if (++scan.user > kLastAddress) {
        scan.user = 0;
        ++scan.group;
      }
      if (scan.group == kLastAddress && scan.user == kLastAddress) scan.stage = ScanState::kFinishing;
      break;
    // The scan is over whatever restoring the time-out gives: a port that has
    // gone reports that at its next call, and a caller that goes on through
    // port errors is never sent round the bus again.
    case ScanState::kFinishing:
      scan.stage = ScanState::kStart;
      port_table().set_timeout(port, timeout);
      if (count != nullptr) *count = scan.found;
      return qm4170_SUCCESS;
  }
  return probe(port, baud, timeout, out);
}

int reset_scan(int port) {
  if (const int status = check_int_range(port, 1, kMaxPort, -1); status != 0) return status;
  const PortLock port_lock(port);
  ScanState& scan = port_table()[port].scan;
  if (scan.stage != ScanState::kStart) restore_timeout(port, scan);
  scan = ScanState{};
  return qm4170_SUCCESS;
}

}  // namespace

}  // namespace qm4170

extern "C" QM4170_API int QM4170_CALL qm4170_init_all_devices(int COMPort, int baudRate, double timeout_seconds,
                                                              int blockCheck, int instrumentID[], int groupAddresses[],
                                                              int userAddresses[], int* instrNumbers) {
  const qm4170::CallScope call_scope;
  return qm4170::init_all_devices(COMPort, baudRate, timeout_seconds, blockCheck,
                                  {instrumentID, groupAddresses, userAddresses}, instrNumbers);
}

extern "C" QM4170_API int QM4170_CALL qm4170_reset_scan(int COMPort) {
  const qm4170::CallScope call_scope;
  return qm4170::reset_scan(COMPort);
}
