// Runs one sink in a thread of its own: reads the store from the sink's
// position in batches, writes them, saves the position, and waits a little
// when nothing is new. A failed write is logged and tried again after a
// pause; it never stops the service nor slows a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "readings.h"
#include "sinks/sink.h"
#include "store.h"

namespace qm4170d {

// What a runner reads and where it keeps its position: the store, or a test's own.
class SinkFeed {
 public:
  virtual ~SinkFeed() = default;
  virtual std::vector<Reading> readings_after(std::int64_t after, std::size_t limit) = 0;
  virtual std::optional<std::int64_t> position(const std::string& sink) = 0;
  virtual void set_position(const std::string& sink, std::int64_t seq) = 0;
};

// The store through a connection of the runner's own.
class StoreFeed : public SinkFeed {
 public:
  StoreFeed(const std::string& path, const std::string& site) : store_(path, site) {}
  std::vector<Reading> readings_after(std::int64_t after, std::size_t limit) override {
    return store_.readings_after(after, limit);
  }
  std::optional<std::int64_t> position(const std::string& sink) override { return store_.sink_position(sink); }
  void set_position(const std::string& sink, std::int64_t seq) override { store_.set_sink_position(sink, seq); }

 private:
  Store store_;
};

struct SinkRunnerOptions {
  std::size_t batch = 500;
  // Between two looks at the store while nothing is new: a reading reaches
  // its consumer at most this long after its round's commit. A look is one
  // indexed query, about 20 us; 100 a second cost a sink 0.2 % of a core.
  std::chrono::milliseconds idle_wait{10};
  std::chrono::milliseconds retry_pause{2000};
  // Told of a failure (the log) when writes start failing and when the
  // words of the failure change; the same failure again is only counted, so
  // that a broker away for hours is one line, not one each retry. Called on
  // the runner's thread, as is:
  std::function<void(const std::string& sink, const std::string& error)> on_error;
  // Told that the sink works again, after `failures` failed attempts.
  std::function<void(const std::string& sink, int failures)> on_resumed;
};

class SinkRunner {
 public:
  SinkRunner(std::string name, std::unique_ptr<Sink> sink, std::unique_ptr<SinkFeed> feed,
             SinkRunnerOptions options = {});
  ~SinkRunner();  // stops
  SinkRunner(const SinkRunner&) = delete;
  SinkRunner& operator=(const SinkRunner&) = delete;

  // Ends the thread after its current write, without waiting out a pause.
  void stop();

 private:
  void run();
  // Waits for `how_long` or stop(); false once stopped.
  bool pause(std::chrono::milliseconds how_long);

  std::string name_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<SinkFeed> feed_;
  SinkRunnerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qm4170d
