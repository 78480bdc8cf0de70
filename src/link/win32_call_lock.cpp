// The library-wide lock on a slim reader/writer lock, held exclusively. The
// win32 thread flavour of MinGW-w64 has no std::mutex; SRWLOCK needs no thread
// runtime and is initialised statically.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "call_lock.h"

namespace qm4170 {

namespace {

constinit SRWLOCK library_lock = SRWLOCK_INIT;

}  // namespace

void lock_library() { AcquireSRWLockExclusive(&library_lock); }
void unlock_library() { ReleaseSRWLockExclusive(&library_lock); }

}  // namespace qm4170
