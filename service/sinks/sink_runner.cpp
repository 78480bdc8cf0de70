/*
 * Moves readings from a feed to a sink on a thread of its own, batch after batch, until stop().
 * Each round reads what follows the position, writes it, and saves the new position only after the
 * write has returned. A failure is followed by a pause and a fresh look at the position.
 * stopping_, kept under mutex_, cuts a pause short, but a write in progress is waited for.
 */
#include "sinks/sink_runner.h"

#include <cstdio>

namespace qm4170d {

SinkRunner::SinkRunner(std::string name, std::unique_ptr<Sink> sink, std::unique_ptr<SinkFeed> feed,
                       SinkRunnerOptions options)
    : name_(std::move(name)), sink_(std::move(sink)), feed_(std::move(feed)), options_(std::move(options)) {
  if (!options_.on_error) {
    options_.on_error = [](const std::string& sink, const std::string& error) {
      std::fprintf(stderr, "<4>sink %s: %s\n", sink.c_str(), error.c_str());
    };
  }
  if (!options_.on_resumed) {
    options_.on_resumed = [](const std::string& sink, int failures) {
      std::fprintf(stderr, "<6>sink %s: working again after %d failed attempts\n", sink.c_str(), failures);
    };
  }
  // Started last, as run() needs the two callbacks of options_ in place.
  thread_ = std::thread([this] { run(); });
}

SinkRunner::~SinkRunner() { stop(); }

void SinkRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SinkRunner::pause(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  // False means stopping, and run() then returns.
  return !wake_.wait_for(lock, how_long, [this] { return stopping_; });
}

void SinkRunner::run() {
  std::int64_t position = 0;
  bool resume = true;   // the position is asked again after any failure
  std::string failure;  // the words told of the failure that goes on, while attempts fail
  int failures = 0;
  const auto worked = [&] {
    if (failures > 0) options_.on_resumed(name_, failures);
    failures = 0;
    failure.clear();
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    try {
      if (resume) {
        auto own = sink_->own_position();
        // The sink's own account goes before the saved position; with neither, reading starts
        // after 0.
        position = own ? *own : feed_->position(name_).value_or(0);
        resume = false;
      }
      std::vector<Reading> batch = feed_->readings_after(position, options_.batch);
      if (batch.empty()) {
        worked();
        if (!pause(options_.idle_wait)) return;
        continue;
      }
      sink_->write(batch);
      position = batch.back().seq;
      feed_->set_position(name_, position);
      worked();
    } catch (const std::exception& error) {
      // A failure that repeats in the same words is told once, however many attempts it lasts.
      if (failure != error.what()) options_.on_error(name_, error.what());
      failure = error.what();
      ++failures;
      resume = true;
      if (!pause(options_.retry_pause)) return;
    }
  }
}

}  // namespace qm4170d
