// The platform lock's mutex and condition on a slim reader/writer lock and a
// condition variable, which need no thread runtime and start zeroed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform_lock.h"

namespace qm4170 {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK srw(void*& word) { return reinterpret_cast<PSRWLOCK>(&word); }
PCONDITION_VARIABLE condition_of(void*& word) { return reinterpret_cast<PCONDITION_VARIABLE>(&word); }

}  // namespace

void SlimCondition::lock() { AcquireSRWLockExclusive(srw(lock_word)); }
void SlimCondition::unlock() { ReleaseSRWLockExclusive(srw(lock_word)); }
void SlimCondition::wait() { SleepConditionVariableSRW(condition_of(condition), srw(lock_word), INFINITE, 0); }
void SlimCondition::wake_all() { WakeAllConditionVariable(condition_of(condition)); }

}  // namespace qm4170
