// One bus of qm4170d: its instruments polled on their schedules through the
// library, every round committed as one transaction.
#pragma once

#include <atomic>
#include <cstdint>

#include "config.h"
#include "readings.h"

namespace qm4170d {

// Where a bus worker stands, read by its process's heartbeat: a call that has
// run longer than its bound means that the worker hangs.
struct WorkerProgress {
  std::atomic<std::int64_t> call_started_ms{0};  // steady clock; 0 between calls
  std::atomic<std::int64_t> rounds{0};
};

// Every instrument is polled on its interval and its poll counted as ok,
// failed or skipped; one that fails is probed again after the back-off, and
// its state changes (up; down at the first failure; back-off once a probe has
// failed too; up at the next good poll) go into the round. The library's
// block check, character time and RS-485 mode are shared by its ports, and
// an address pair is open on one port at a time: the buses of one process
// agree on the first and do not share addresses.
class BusWorker {
 public:
  // port: the library's port number (1..4) that this process gives the bus.
  BusWorker(const Config& config, const BusConfig& bus, int port, RoundCommitter& store, WorkerProgress& progress);
  ~BusWorker();
  BusWorker(const BusWorker&) = delete;
  BusWorker& operator=(const BusWorker&) = delete;

  // Polls until stop(); returns once the last round is committed. What the
  // committer throws ends it.
  void run();
  // From any thread: ends the call running on the port (qm4170_cancel) and run().
  void stop();

 private:
  struct State;
  State* state_;
};

}  // namespace qm4170d
