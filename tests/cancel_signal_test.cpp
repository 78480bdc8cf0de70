// A port's cancel requests on the POSIX self-pipe, with the calls of several
// threads on the port: a request ends the calls on the port when it comes,
// never one that begins after it, and its wake-up is taken back once the
// last call it ended has left, so that the waits of the calls after it
// neither end early nor spin on a readable pipe.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "posix_waits.h"

namespace qm4170::testing {
namespace {

using posix::monotonic_now;
using posix::PipeSignal;

// A thread that is one call from its first step to its last: the steps run
// on it in order.
class Call {
 public:
  Call() : worker_([this] { serve(); }) {}
  ~Call() {
    post([this] { stopping_ = true; });
    worker_.join();
  }
  template <typename Result>
  Result on_it(std::function<Result()> step) {
    std::promise<Result> done;
    post([&] { done.set_value(step()); });
    return done.get_future().get();
  }
  void on_it(std::function<void()> step) {
    std::promise<void> done;
    post([&] {
      step();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  void post(std::function<void()> step) {
    std::lock_guard<std::mutex> hold(mutex_);
    steps_.push_back(std::move(step));
    arrived_.notify_one();
  }
  void serve() {
    while (!stopping_) {
      std::unique_lock<std::mutex> hold(mutex_);
      arrived_.wait(hold, [this] { return !steps_.empty(); });
      auto step = std::move(steps_.front());
      steps_.pop_front();
      hold.unlock();
      step();
    }
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> steps_;
  bool stopping_ = false;
  std::thread worker_;
};

bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1;
}

TEST(CancelSignal, ARequestEndsTheCallsOnThePortWhenItComesOnly) {
  PipeSignal signal;
  ASSERT_TRUE(signal.has_pipe());
  Call ended;
  Call later;
  ended.on_it([&] { signal.begin_call(); });
  signal.raise();
  EXPECT_TRUE(ended.on_it<bool>([&] { return signal.raised(); }));
  const int pipe = ended.on_it<int>([&] { return signal.wake_fd(); });
  ASSERT_GE(pipe, 0);
  EXPECT_EQ(ended.on_it<int>([&] { return signal.wait_until(monotonic_now() + 5.0); }), kSerialCancelled);

  // A call that begins while the ended one is still on the port waits its
  // time whole, without watching the wake-up that is not its own.
  later.on_it([&] { signal.begin_call(); });
  EXPECT_FALSE(later.on_it<bool>([&] { return signal.raised(); }));
  EXPECT_EQ(later.on_it<int>([&] { return signal.wake_fd(); }), -1);
  const double start = monotonic_now();
  EXPECT_EQ(later.on_it<int>([&] { return signal.wait_until(monotonic_now() + 0.1); }), kSerialOk);
  EXPECT_GE(monotonic_now() - start, 0.1);

  // A request of its own, while it waits, ends it within a slice.
  std::future<int> waiting = std::async(
      std::launch::async, [&] { return later.on_it<int>([&] { return signal.wait_until(monotonic_now() + 5.0); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  signal.raise();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), kSerialCancelled);
  ended.on_it([&] { signal.end_call(); });
  EXPECT_TRUE(readable(pipe));  // for the call still on the port, which the second request ended
  later.on_it([&] { signal.end_call(); });
  EXPECT_FALSE(readable(pipe));

  // The last call the requests ended has left: the wake-up is taken back,
  // and the next call waits its time on the pipe.
  Call next;
  next.on_it([&] { signal.begin_call(); });
  EXPECT_EQ(next.on_it<int>([&] { return signal.wake_fd(); }), pipe);
  EXPECT_EQ(next.on_it<int>([&] { return signal.wait_until(monotonic_now() + 0.05); }), kSerialOk);
  next.on_it([&] { signal.end_call(); });
}

}  // namespace
}  // namespace qm4170::testing
