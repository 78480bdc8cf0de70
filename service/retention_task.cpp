/*
 * Applies the store's age and size limits from one background thread, which the constructor starts
 * and the destructor stops and joins. The mutex guards the limits and the stop flag; set_limits
 * takes effect at the thread's next pass.
 */
#include "retention_task.h"

#include <chrono>

#include "log.h"

namespace qm4170d {
namespace {

constexpr std::chrono::minutes kRetentionPeriod{1};

Retention retention_of(const StoreConfig& store) { return {store.max_age_s, store.max_bytes}; }

}  // namespace

RetentionTask::RetentionTask(const Config& config)
    : store_(std::make_unique<Store>(config.store.path, config.site)), retention_(retention_of(config.store)) {
  thread_ = std::thread([this] { run(); });
}

RetentionTask::~RetentionTask() {
  {
    // Set under the lock, so the stop cannot slip in between run's test of the flag and its wait.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RetentionTask::set_limits(const StoreConfig& store) {
  const std::lock_guard lock(mutex_);
  retention_ = retention_of(store);
}

void RetentionTask::run() {
  std::unique_lock lock(mutex_);
  do {
    const Retention retention = retention_;
    // In a do-while, continue goes to the wait below, so a pass without limits still sleeps.
    if (!retention.max_age_s && !retention.max_bytes) continue;
    // Works on the copy with the lock released, so set_limits does not wait for the store.
    lock.unlock();
    try {
      const std::int64_t removed = store_->apply_retention(retention, utc_now_ms());
      if (removed > 0) log_info("retention removed " + std::to_string(removed) + " readings");
    } catch (const std::exception& error) {
      log_error("retention: " + std::string(error.what()));
    }
    lock.lock();
  } while (!wake_.wait_for(lock, kRetentionPeriod, [this] { return stopping_; }));
}

}  // namespace qm4170d
