// The library-wide lock on a standard mutex, constant-initialised.
#include <mutex>

#include "call_lock.h"

namespace qm4170 {

namespace {

constinit std::mutex library_mutex;

}  // namespace

void lock_library() { library_mutex.lock(); }
void unlock_library() { library_mutex.unlock(); }

}  // namespace qm4170
