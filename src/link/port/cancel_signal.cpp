#include "cancel_signal.h"

#include <array>
#include <cstddef>

namespace qm4170 {

namespace {

// The requests each port had seen when the calling thread's call began on
// it, by signal. A call is on four ports at most; the entry begun longest ago
// makes room for a new signal.
struct Seen {
  std::uint64_t signal = 0;  // no signal is 0
  std::uint32_t requests = 0;
};
constexpr std::size_t kSeenSignals = 8;
thread_local std::array<Seen, kSeenSignals> seen_by_this_thread{};
thread_local std::size_t oldest_seen = 0;

std::atomic<std::uint64_t> signals_made{0};

Seen* seen_of(std::uint64_t signal) {
  for (Seen& s : seen_by_this_thread) {
    if (s.signal == signal) return &s;
  }
  return nullptr;
}

void note_seen(std::uint64_t signal, std::uint32_t requests) {
  Seen* s = seen_of(signal);
  if (s == nullptr) {
    s = &seen_by_this_thread[oldest_seen];
    oldest_seen = (oldest_seen + 1) % kSeenSignals;
  }
  *s = {signal, requests};
}

}  // namespace

CancelSignal::CancelSignal() : id_(++signals_made) {}

void CancelSignal::raise() {
  std::uint64_t word = word_.load();
  std::uint64_t raised_word = 0;
  do {
    const std::uint64_t stale = stale_in(word) + current_in(word);
    raised_word = static_cast<std::uint64_t>(requests_in(word) + 1U) << 32 | (stale & kCallMask) << 16;
  } while (!word_.compare_exchange_weak(word, raised_word));
  if (stale_in(raised_word) > 0) wake();
}

void CancelSignal::begin_call() {
  const std::uint64_t word = word_.fetch_add(1);
  note_seen(id_, requests_in(word));
}

void CancelSignal::end_call() {
  const Seen* seen = seen_of(id_);
  const std::uint32_t began_at = seen != nullptr ? seen->requests : requests_in(word_.load());
  std::uint64_t word = word_.load();
  bool was_stale = false;
  std::uint64_t left = 0;
  do {
    was_stale = requests_in(word) != began_at && stale_in(word) > 0;
    left = word - (was_stale ? std::uint64_t{1} << 16 : (current_in(word) > 0 ? 1 : 0));
  } while (!word_.compare_exchange_weak(word, left));
  if (was_stale && stale_in(left) == 0) take_back_wake_up();
}

void CancelSignal::forget_other_calls(bool this_thread_on_port) {
  const std::uint32_t requests = requests_in(word_.load());
  word_.store(static_cast<std::uint64_t>(requests) << 32 | (this_thread_on_port ? 1 : 0));
  if (this_thread_on_port) note_seen(id_, requests);
  unwake();
}

bool CancelSignal::raised() const {
  const Seen* seen = seen_of(id_);
  return seen != nullptr && seen->requests != requests_in(word_.load());
}

bool CancelSignal::confirm() const {
  if (raised()) return true;
  if (stale_calls() == 0) take_back_wake_up();
  return raised();
}

void CancelSignal::take_back_wake_up() const {
  unwake();
  if (stale_calls() > 0) wake();
}

}  // namespace qm4170
