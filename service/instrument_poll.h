// One instrument's poll through the library: opening it, and reading what its
// configuration asks for into rows of the store.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus_worker.h"
#include "config.h"
#include "readings.h"

namespace qm4170d {

// Runs a worker's library calls: marks each in its progress (so that the
// heartbeat sees a call that hangs) and, once the worker is stopping, begins
// none (so that a cancel cannot miss a call that was about to begin).
class LibraryCalls {
 public:
  LibraryCalls(WorkerProgress& progress, const std::atomic<bool>& stopping)
      : progress_(progress), stopping_(stopping) {}

  // Returns the call's status, or qm4170_ERR_CANCELLED without calling once
  // the worker is stopping.
  template <class Call>
  int operator()(Call&& call) {
    in_call_.store(true);
    if (stopping_.load()) {
      in_call_.store(false);
      return kCancelled;
    }
    progress_.call_started_ms.store(steady_now_ms());
    const int status = call();
    progress_.call_started_ms.store(0);
    in_call_.store(false);
    return status;
  }
  [[nodiscard]] bool in_call() const { return in_call_.load(); }

  static std::int64_t steady_now_ms();

 private:
  static const int kCancelled;
  WorkerProgress& progress_;
  const std::atomic<bool>& stopping_;
  std::atomic<bool> in_call_{false};
};

// The instrument opened on the bus's port with the bus's link settings (and
// RS-485 mode after it, which every opening resets); its handle in *handle.
int open_instrument(LibraryCalls& calls, const BusConfig& bus, int port, const InstrumentConfig& instrument,
                    int* handle);

struct PollResult {
  int status = 0;                     // the first call that failed; 0 ok
  std::vector<Reading> readings;      // on failure, one per quantity with no value and the status
  std::optional<LoggerBlock> logger;  // when the download was asked for
};

// Whether a reading needs a start of its own: in single-measurement mode
// each does (and waits for its clean status); in continuous mode one start
// serves every reading until a poll fails or the instrument is opened again.
struct Measuring {
  std::optional<bool> continuous;  // the instrument's mode, read at the first poll
  bool running = false;            // a continuous measurement is started
};

// Reads the instrument's quantities, and its logger block when with_logger.
// Stops at the first call that fails: one failed poll costs one failed call
// (and forgets what `measuring` knew).
PollResult poll_instrument(LibraryCalls& calls, int handle, const BusConfig& bus, const InstrumentConfig& instrument,
                           Measuring& measuring, bool with_logger);

// The quantities a poll of the instrument gives ("value", "peak_min", ...),
// in the order it reads them.
std::vector<const char*> quantity_names(const InstrumentConfig& instrument);

// What a poll that failed with status gives: a row per quantity, no value.
PollResult failed_poll(const BusConfig& bus, const InstrumentConfig& instrument, int status);

// An instrument's text (its unit, its comparator word) as the service's
// texts are, UTF-8: the instrument speaks Latin-1 (a degree sign is 0xB0).
std::string utf8_of_instrument_text(std::string_view text);

}  // namespace qm4170d
