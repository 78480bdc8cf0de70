// The locks on slim reader/writer locks and condition variables, handed over
// in arrival order. The win32 thread flavour of MinGW-w64 has no std::mutex;
// SRWLOCK and CONDITION_VARIABLE need no thread runtime and are initialised
// statically.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>

#include "call_scope.h"
#include "ticket_lock.h"

namespace qm4170 {

namespace {

// Zeroed, as SRWLOCK_INIT and CONDITION_VARIABLE_INIT are.
struct SlimCondition {
  SRWLOCK lock_word;
  CONDITION_VARIABLE condition;

  void lock() { AcquireSRWLockExclusive(&lock_word); }
  void unlock() { ReleaseSRWLockExclusive(&lock_word); }
  void wait() { SleepConditionVariableSRW(&condition, &lock_word, INFINITE, 0); }
  void wake_all() { WakeAllConditionVariable(&condition); }
};

constinit std::array<TicketLock<SlimCondition>, kMaxPort + 1> locks{};

}  // namespace

void lock(int which) { locks[static_cast<std::size_t>(which)].lock(); }
void unlock(int which) { locks[static_cast<std::size_t>(which)].unlock(); }

}  // namespace qm4170
