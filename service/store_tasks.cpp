/*
 * Runs two background loops over the store, one handing readings to a sink and one deleting old
 * readings. Each task opens its own Store and starts its thread at the end of its constructor; its
 * destructor signals stop, then joins. Exceptions thrown inside a pass are logged and the loop
 * goes on, so a failed pass is tried again after the next wait.
 */
#include "store_tasks.h"

#include "log.h"

namespace qm4170d {
namespace {

constexpr std::size_t kBatch = 1000;
constexpr std::chrono::milliseconds kSinkPoll{200};
// A sink that failed is tried again after this.
constexpr std::chrono::milliseconds kSinkRetry{2000};
constexpr std::chrono::minutes kRetentionPeriod{1};

Retention retention_of(const StoreConfig& store) { return {store.max_age_s, store.max_bytes}; }

}  // namespace

bool StopSignal::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once when stop() came before the wait.
  changed_.wait_for(lock, duration, [this] { return stopped_; });
  return !stopped_;
}

void StopSignal::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::stopped() {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

SinkTask::SinkTask(const Config& config, const SinkConfig& sink)
    : config_(sink),
      sink_(make_sink(sink, config.site)),
      store_(std::make_unique<Store>(config.store.path, config.site)) {
  // The consumer's own account (a file's last line) outranks the saved
  // position: it holds what was written before a crash between the two.
  position_ = sink_->own_position().value_or(store_->sink_position(config_.name).value_or(0));
  // Started last: run() uses position_ without a lock.
  thread_ = std::thread([this] { run(); });
}

SinkTask::~SinkTask() {
  stop_.stop();
  thread_.join();
}

bool SinkTask::hand_on_all() {
  try {
    for (;;) {
      const std::vector<Reading> batch = store_->readings_after(position_, kBatch);
      if (batch.empty()) return true;
      sink_->write(batch);
      // Moves only after write() returns, so a batch that threw is read again from the old
      // position. With 2500 readings waiting, the passes take 1000, 1000 and 500, and an empty
      // read ends the loop.
      position_ = batch.back().seq;
      store_->set_sink_position(config_.name, position_);
    }
  } catch (const std::exception& error) {
    log_error("sink " + config_.name + ": " + error.what());
    return false;
  }
}

void SinkTask::run() {
  while (!stop_.stopped()) stop_.wait_for(hand_on_all() ? kSinkPoll : kSinkRetry);
  // Takes what was committed during the last wait; a failure here is not retried.
  hand_on_all();
}

RetentionTask::RetentionTask(const Config& config)
    : store_(std::make_unique<Store>(config.store.path, config.site)), retention_(retention_of(config.store)) {
  thread_ = std::thread([this] { run(); });
}

RetentionTask::~RetentionTask() {
  stop_.stop();
  thread_.join();
}

void RetentionTask::set_limits(const StoreConfig& store) {
  const std::lock_guard lock(mutex_);
  retention_ = retention_of(store);
}

void RetentionTask::run() {
  do {
    Retention retention;
    {
      // Copied so that set_limits() never waits for a deletion; new limits count from the next
      // pass.
      const std::lock_guard lock(mutex_);
      retention = retention_;
    }
    // In a do-while, continue still evaluates the condition, so the minute's wait is kept.
    if (!retention.max_age_s && !retention.max_bytes) continue;
    try {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const std::int64_t removed =
          store_->apply_retention(retention, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
      if (removed > 0) log_info("retention removed " + std::to_string(removed) + " readings");
    } catch (const std::exception& error) {
      log_error("retention: " + std::string(error.what()));
    }
  } while (stop_.wait_for(kRetentionPeriod));
}

}  // namespace qm4170d
