// The main process's threads on the store, each with a connection of its own:
// a sink fed from its position, and retention applied now and then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "sinks/sink.h"
#include "store.h"

namespace qm4170d {

// A wait that stop() ends at once.
class StopSignal {
 public:
  // False once stopped.
  bool wait_for(std::chrono::milliseconds duration);
  void stop();
  bool stopped();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// One sink in a thread: from its position on, every committed reading handed
// to it in batches, its position saved after each. Stopping hands it what the
// store holds by then (the last batch) before the thread ends.
class SinkTask {
 public:
  SinkTask(const Config& config, const SinkConfig& sink);
  ~SinkTask();
  SinkTask(const SinkTask&) = delete;
  SinkTask& operator=(const SinkTask&) = delete;

  [[nodiscard]] const SinkConfig& config() const { return config_; }

 private:
  void run();
  // Hands on what the store holds after position_; false when the sink failed.
  bool hand_on_all();

  SinkConfig config_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Store> store_;
  std::int64_t position_ = 0;
  StopSignal stop_;
  std::thread thread_;
};

// Retention every minute, with the limits of the latest configuration.
class RetentionTask {
 public:
  explicit RetentionTask(const Config& config);
  ~RetentionTask();
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;

  void set_limits(const StoreConfig& store);

 private:
  void run();

  std::unique_ptr<Store> store_;
  std::mutex mutex_;
  Retention retention_;
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace qm4170d
