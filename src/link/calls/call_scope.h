// How calls from several threads share the library. Every exported function
// begins with a CallScope; inside it, what the call does on a port's line
// holds that port's lock (a PortLock), one exchange at a time, so that calls
// on different ports run in parallel and the frames of two callers never
// interleave on one bus. The shared state (the instrument table, the link
// settings) is read and written under the short state lock, which is taken
// last and never held across a wait. No lock is recursive across threads; a
// call never enters an exported function again, and neither may a trace
// callback (it runs while its port's lock is held).
#pragma once

#include "platform_lock.h"
#include "serial_services.h"

namespace qm4170 {

// The locks, usable from the first call: lock 0 guards the shared state, lock
// n (1..kMaxPort) the line and the state of port n. Whoever takes several
// takes ports in rising order and the state lock last.
inline constexpr int kStateLock = 0;
PlatformLock& lock_word(int which);
void lock(int which);
void unlock(int which);

// The start of an exported call: clears the call's own state, reads the link
// settings for it, and starts the port table's bookkeeping of the call. At its
// end the call leaves every port it began on.
void begin_call_scope();
void end_call_scope();
// In a forked child, where only the forking thread goes on: the calls that
// the parent's other threads were making are on no port any more.
void forget_other_threads_calls();

// Taken as the first statement of every exported function, which it begins:
//   const qm4170::CallScope call_scope;
class CallScope {
 public:
  CallScope() { begin_call_scope(); }
  ~CallScope() { end_call_scope(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Holds port `port`'s lock for its lifetime, unless the call holds it already
// (then it takes nothing, so that a step may hold the port across several
// exchanges); a number that names no port takes nothing. The first time a
// call takes a port it begins on it: a cancel ends the calls that were on
// the port when it came, and none that began there after it. Ports are
// handed over in arrival order, so a call that takes a port again after an
// exchange queues behind the calls already waiting for it.
class PortLock {
 public:
  explicit PortLock(int port);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int port_ = 0;  // 0 while it took nothing
};

// Holds every port's lock, in rising order, for its lifetime: nothing runs on
// any line meanwhile.
class AllPortsLock {
 public:
  AllPortsLock();
  ~AllPortsLock();
  AllPortsLock(const AllPortsLock&) = delete;
  AllPortsLock& operator=(const AllPortsLock&) = delete;
};

// Holds the state lock for its lifetime; short, and never across I/O.
class StateLock {
 public:
  StateLock() { lock(kStateLock); }
  ~StateLock() { unlock(kStateLock); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

}  // namespace qm4170
