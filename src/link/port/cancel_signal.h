// The cancel requests of one port. A request ends the calls that are on the
// port when it comes, and no call that begins on the port after it, even
// while a call it ended is still there. Each call notes, as it begins on the
// port, how many requests had come: a later request is its cancel. The port
// also counts its calls, those a request has ended (stale) and the others
// (current), so that the backend's wake-up is taken back once the last call
// it was for has left.
#pragma once

#include <atomic>
#include <cstdint>

namespace qm4170 {

// How often a wait that may not watch the wake-up looks at the flag.
inline constexpr double kCancelSlice = 0.02;

class CancelSignal {
 public:
  CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  virtual ~CancelSignal() = default;

  // Ends the calls on the port now. Async-signal-safe: lock-free atomics and
  // the backend's wake-up.
  void raise();
  // The calling thread's call begins on the port, or ends there. A thread
  // makes one call at a time.
  void begin_call();
  void end_call();
  // In a forked child, where the calls of the parent's other threads are
  // gone: the port holds the calling thread's call alone, if it is on it.
  void forget_other_calls(bool this_thread_on_port);

  // Whether a request came since the calling thread's call began on the port.
  [[nodiscard]] bool raised() const;
  // Whether a wait of the calling thread may watch the wake-up: not while it
  // is pending for calls that a request ended and that are still on the
  // port, which would wake this call's every wait at once. Such a wait looks
  // at the flag in slices instead.
  [[nodiscard]] bool may_watch_wake_up() const { return raised() || stale_calls() == 0; }
  // After the wake-up was seen: whether it ends the calling thread's call.
  // If no call it was for is left, it is taken back.
  bool confirm() const;

  // Waits `seconds` on the backend's clock unless a request ends the calling
  // thread's call, before the wait or during it: 0 or kSerialCancelled.
  virtual int pause(double seconds) = 0;

 protected:
  // Wakes the waits on the port; async-signal-safe.
  virtual void wake() const {}
  // Takes back the wake-ups given so far.
  virtual void unwake() const {}

 private:
  // requests << 32 | stale calls << 16 | current calls.
  static constexpr std::uint64_t kCallMask = 0xFFFF;
  static std::uint32_t requests_in(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
  static std::uint64_t stale_in(std::uint64_t word) { return word >> 16 & kCallMask; }
  static std::uint64_t current_in(std::uint64_t word) { return word & kCallMask; }
  [[nodiscard]] std::uint64_t stale_calls() const { return stale_in(word_.load()); }
  // Takes the wake-up back once no stale call is left, and gives it again if
  // a request came meanwhile, whose wake-up the taking back may have eaten.
  void take_back_wake_up() const;

  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  std::atomic<std::uint64_t> word_{0};
  // Names the signal in what each thread has seen: unlike its address, never
  // the name of another signal.
  const std::uint64_t id_;
};

}  // namespace qm4170
