// A fork() while another thread holds a lock would leave it locked for ever in
// the child: the forking thread takes them all, in their order, before the
// fork (waiting for the exchanges queued ahead of it on each port) and lets
// them go after it in the parent; the child, where only the forking thread
// goes on, starts with every lock new and free and every shared structure
// whole. A fork must not come from a trace callback, which runs under a lock.
#include <pthread.h>

#include <new>

#include "call_scope.h"

namespace qm4170 {

namespace {

// Ports first, in rising order, then the state lock, as every call takes them.
void take_all() {
  for (int port = 1; port <= kMaxPort; ++port) lock(port);
  lock(kStateLock);
}

void release_all() {
  for (int which = kMaxPort; which >= 0; --which) unlock(which);
}

// The tickets that the parent's other threads drew are nobody's here, and
// one of them may have been inside a lock's own mutex as the fork came.
void start_child() {
  forget_other_threads_calls();
  for (int which = 0; which <= kMaxPort; ++which) new (&lock_word(which)) PlatformLock();
}

[[maybe_unused]] const int kForkHandlers = pthread_atfork(take_all, release_all, start_child);

}  // namespace

}  // namespace qm4170
