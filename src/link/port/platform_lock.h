// The lock of the platform the library is built for: a ticket lock on a short
// mutex with a condition, usable from its constant initial state.
#pragma once

#include "ticket_lock.h"

#ifdef _WIN32

namespace qm4170 {

// A slim reader/writer lock and a condition variable, each one pointer wide
// and zeroed as SRWLOCK_INIT and CONDITION_VARIABLE_INIT are; the win32
// thread flavour of MinGW-w64 has no std::mutex. The system's headers stay
// out of this one, which the whole library includes.
struct SlimCondition {
  void* lock_word = nullptr;
  void* condition = nullptr;

  void lock();
  void unlock();
  void wait();
  void wake_all();
};

using PlatformLock = TicketLock<SlimCondition>;

}  // namespace qm4170

#else

#include <pthread.h>

namespace qm4170 {

struct PthreadCondition {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;

  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }
  void wait() { pthread_cond_wait(&condition, &mutex); }
  void wake_all() { pthread_cond_broadcast(&condition); }
};

using PlatformLock = TicketLock<PthreadCondition>;

}  // namespace qm4170

#endif
