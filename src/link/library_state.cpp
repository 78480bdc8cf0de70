#include "library_state.h"

#include <atomic>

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

// How many calls are on each port now: the first to begin on a port drops
// its pending cancel.
constinit std::array<std::atomic<int>, kMaxPort + 1> calls_on_port{};

}  // namespace

void begin_call_scope() {
  CallState& call = call_state();
  call.on_port = {};
  call.holds_port = {};
  {
    const StateLock state_lock;
    call.link = library_state().link;
  }
  services().begin_call();
}

void end_call_scope() {
  CallState& call = call_state();
  for (int port = 1; port <= kMaxPort; ++port) {
    if (call.on_port[static_cast<std::size_t>(port)]) --calls_on_port[static_cast<std::size_t>(port)];
  }
}

void forget_other_threads_calls() {
  const CallState& call = call_state();
  for (int port = 1; port <= kMaxPort; ++port) {
    const auto at = static_cast<std::size_t>(port);
    calls_on_port[at] = call.on_port[at] ? 1 : 0;
  }
}

PortLock::PortLock(int port) {
  CallState& call = call_state();
  if (port < 1 || port > kMaxPort || call.holds_port[static_cast<std::size_t>(port)]) return;
  const auto at = static_cast<std::size_t>(port);
  lock(port);
  call.holds_port[at] = true;
  port_ = port;
  if (call.on_port[at]) return;
  call.on_port[at] = true;
  if (calls_on_port[at]++ == 0) services().clear_cancel(port);
}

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
