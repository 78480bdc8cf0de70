/*
 * Holds the one state that all threads share and a separate CallState for each thread, and carries
 * a call through them. The start of a call wipes what the thread's previous call left and copies
 * the link settings. Each PortLock then marks its port in the call's state, and the end of the
 * call goes by those marks to leave the ports.
 */
#include "library_state.h"

namespace qm4170 {

LibraryState& library_state() {
  static LibraryState state;
  return state;
}

CallState& call_state() {
  thread_local CallState state;
  return state;
}

namespace {

// Built as the library loads, so that no call builds it later, a cancel from
// a signal handler before any other call included.
[[maybe_unused]] const LibraryState* const kBuiltAtLoad = &library_state();

}  // namespace

PlatformLock& lock_word(int which) {
  LibraryState& state = library_state();
  return which == kStateLock ? state.state_lock : state.ports[which].lock;
}

void lock(int which) { lock_word(which).lock(); }
void unlock(int which) { lock_word(which).unlock(); }

void begin_call_scope() {
  CallState& call = call_state();
  call.on_port = {};
  call.holds_port = {};
  call.instrument = 0;
  call.took_slot = false;
  call.link = latest_link();
  port_table().begin_call();
}

void end_call_scope() {
  const CallState& call = call_state();
  for (int port = 1; port <= kMaxPort; ++port) {
    if (call.on_port[static_cast<std::size_t>(port)]) port_table().end_on_port(port);
  }
}

void forget_other_threads_calls() {
  const CallState& call = call_state();
  for (int port = 1; port <= kMaxPort; ++port) {
    port_table().forget_other_calls(port, call.on_port[static_cast<std::size_t>(port)]);
  }
}

PortLock::PortLock(int port) {
  CallState& call = call_state();
  // For a nested lock port_ stays 0, so the inner destructor releases nothing and the port stays
  // held until the outer one ends.
  if (port < 1 || port > kMaxPort || call.holds_port[static_cast<std::size_t>(port)]) return;
  const auto at = static_cast<std::size_t>(port);
  lock(port);
  call.holds_port[at] = true;
  port_ = port;
  // This mark outlasts the lock: a call that takes port 2 three times begins on it once.
  if (call.on_port[at]) return;
  call.on_port[at] = true;
  port_table().begin_on_port(port);
}

// One fixed order keeps two threads from each holding a port the other waits for.
AllPortsLock::AllPortsLock() {
  for (int port = 1; port <= kMaxPort; ++port) lock(port);
}

AllPortsLock::~AllPortsLock() {
  for (int port = kMaxPort; port >= 1; --port) unlock(port);
}

PortLock::~PortLock() {
  if (port_ == 0) return;
  call_state().holds_port[static_cast<std::size_t>(port_)] = false;
  unlock(port_);
}

}  // namespace qm4170
