// A lock that hands itself over in arrival order: each caller draws a ticket
// and waits until its number is served. A thread that lets the lock go and
// takes it straight back queues behind those already waiting, so a caller
// that polls back to back (the fetch loop) lets a waiting neighbour in
// between two of its exchanges, and a caller that needs several locks waits
// for at most the exchanges queued ahead of it on each.
#pragma once

namespace qm4170 {

// `Platform` is a short mutex with a condition on it, both usable from their
// constant initial state: lock(), unlock(), wait() (lets the mutex go while it
// waits, as a condition variable does) and wake_all().
template <typename Platform>
class TicketLock {
 public:
  constexpr TicketLock() = default;
  // A lock is no part of the state it guards: a copy starts new and free, and
  // assigning what the lock guards leaves the lock as it is.
  TicketLock(const TicketLock& /*other*/) {}
  TicketLock& operator=(const TicketLock& /*other*/) { return *this; }
  ~TicketLock() = default;

  void lock() {
    platform_.lock();
    const unsigned ticket = next_++;
    while (serving_ != ticket) platform_.wait();
    platform_.unlock();
  }
  void unlock() {
    platform_.lock();
    ++serving_;
    platform_.unlock();
    platform_.wake_all();
  }

 private:
  Platform platform_{};
  unsigned next_ = 0;     // the ticket the next caller draws
  unsigned serving_ = 0;  // the ticket that holds the lock, or is next to
};

}  // namespace qm4170
