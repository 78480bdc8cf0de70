#include "win32_waits.h"

#include <algorithm>
#include <cmath>

namespace qm4170::win32 {

namespace {

// The longest wait that the system's waits can express: INFINITE is reserved.
constexpr double kLongestWaitMs = 4294967294.0;
// The wait between two looks at the flag where the signal has no event.
constexpr DWORD kSliceMs = 20;

}  // namespace

double performance_now() {
  static const double period = [] {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return 1.0 / static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  return static_cast<double>(count.QuadPart) * period;
}

DWORD milliseconds(double seconds) {
  if (!(seconds > 0.0)) return 0;
  return static_cast<DWORD>(std::fmin(std::ceil(seconds * 1000.0), kLongestWaitMs));
}

EventSignal::EventSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

EventSignal::~EventSignal() {
  if (event_ != nullptr) CloseHandle(event_);
}

int EventSignal::wait_until(double deadline) {
  for (double left = deadline - performance_now(); left > 0.0; left = deadline - performance_now()) {
    if (raised()) return kSerialCancelled;
    const HANDLE watched = event();
    if (watched == nullptr) {
      Sleep(std::min(milliseconds(left), kSliceMs));
    } else if (WaitForSingleObject(watched, milliseconds(left)) == WAIT_OBJECT_0 && confirm()) {
      return kSerialCancelled;
    }
  }
  return raised() ? kSerialCancelled : kSerialOk;
}

void EventSignal::wake() const {
  if (event_ != nullptr) SetEvent(event_);
}

void EventSignal::unwake() const {
  if (event_ != nullptr) ResetEvent(event_);
}

}  // namespace qm4170::win32
