// The library-wide lock: every exported function holds it for its whole
// duration, so calls from several threads run one after another and each
// finds the shared buffers and the last status as its own. The lock is not
// recursive: code inside a call never enters an exported function again (it
// uses the internal helpers behind them), and neither may a trace callback.
#pragma once

namespace qm4170 {

// The platform's mutex, usable from the first call: no initialisation call.
void lock_library();
void unlock_library();

// Every port's pending cancel is dropped as a call begins, so that a cancel
// ends only the call that was running when it came. One call runs at a time,
// so none that is running loses its cancel.
void clear_cancels();

// The start of an exported call for the ports: each lost port may be opened
// again once in it.
void begin_port_call();

// Taken as the first statement of every exported function, which it begins:
//   const qm4170::CallLock call_lock;
class CallLock {
 public:
  CallLock() {
    lock_library();
    clear_cancels();
    begin_port_call();
  }
  ~CallLock() { unlock_library(); }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;
};

}  // namespace qm4170
