// The locks on slim reader/writer locks, held exclusively. The win32 thread
// flavour of MinGW-w64 has no std::mutex; SRWLOCK needs no thread runtime and
// is initialised statically.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>

#include "call_scope.h"

namespace qm4170 {

namespace {

// Zeroed, as SRWLOCK_INIT is.
constinit std::array<SRWLOCK, kMaxPort + 1> locks{};

}  // namespace

void lock(int which) { AcquireSRWLockExclusive(&locks[static_cast<std::size_t>(which)]); }
void unlock(int which) { ReleaseSRWLockExclusive(&locks[static_cast<std::size_t>(which)]); }

}  // namespace qm4170
