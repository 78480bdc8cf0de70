// The store's retention, applied in a thread of the main process with a
// connection of its own, every minute, with the latest configuration's limits.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "store.h"

namespace qm4170d {

class RetentionTask {
 public:
  explicit RetentionTask(const Config& config);
  ~RetentionTask();  // stops
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;

  void set_limits(const StoreConfig& store);

 private:
  void run();

  std::unique_ptr<Store> store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Retention retention_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qm4170d
