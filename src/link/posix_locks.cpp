// The locks on standard mutexes, constant-initialised. A fork() while another
// thread holds one would leave it locked for ever in the child: the forking
// thread takes them all, in their order, before the fork and lets them go
// after it on both sides, so that the child starts with every lock free and
// every shared structure whole. A fork therefore waits for the exchanges in
// progress, and must not come from a trace callback, which runs under a lock.
#include <pthread.h>

#include <array>
#include <mutex>

#include "call_scope.h"

namespace qm4170 {

namespace {

constinit std::array<std::mutex, kMaxPort + 1> locks{};

// Ports first, in rising order, then the state lock, as every call takes them.
void take_all() {
  for (int port = 1; port <= kMaxPort; ++port) lock(port);
  lock(kStateLock);
}

void release_all() {
  for (int which = kMaxPort; which >= 0; --which) unlock(which);
}

void start_child() {
  forget_other_threads_calls();
  release_all();
}

[[maybe_unused]] const int kForkHandlers = pthread_atfork(take_all, release_all, start_child);

}  // namespace

void lock(int which) { locks[static_cast<std::size_t>(which)].lock(); }
void unlock(int which) { locks[static_cast<std::size_t>(which)].unlock(); }

}  // namespace qm4170
