// Instruments on one bus, and buses side by side, over pseudo-terminals
// against qm4170-sim, each driven by its own thread. The port is handed over
// in the order the calls asked for it: a call that waits for a port gets it
// after the messages queued ahead of it, however busy the caller before it
// is. The tests count messages, not seconds: what the other thread got done
// while a call waited.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

constexpr int kPort = 1;
// Only a guard against a hang: the waits would otherwise last their full 15 or 30 s.
constexpr auto kWaitBound = std::chrono::seconds(5);

int open_instrument(int port, int user) {
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  return qm4170_init_device(port, 38400, 0.5, 1, 0, user, identification, 0, &handle) == 0 ? handle : 0;
}

bool identify(int handle) {
  char answer[qm4170_MAX_CMD] = {};
  return qm4170_receive_scpi(handle, "*IDN?", answer) == 0;
}

// Cancels the port once `done` holds or the guard's time is up, whichever comes first.
class CancelGuard {
 public:
  CancelGuard(int port, const std::atomic<bool>& done)
      : thread_([port, &done] {
          const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
          while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          qm4170_cancel(port);
        }) {}

 private:
  std::jthread thread_;
};

// Queries `handle` back to back on its own thread, counting the answers,
// until it is stopped.
class BackToBack {
 public:
  explicit BackToBack(int handle)
      : thread_([this, handle](const std::stop_token& stop) {
          while (!stop.stop_requested() && identify(handle)) ++answers;
        }) {}
  std::atomic<int> answers{0};

 private:
  std::jthread thread_;
};

class PtySharedBus : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int port = 1; port <= 2; ++port) qm4170_set_port_device(port, nullptr);
  }
};

// While 0:1 sits in a long wait, 0:2 beside it is served: between the polls
// of the start wait (0.1 s apart) and between those of the fetch loop, which
// follow each other without pause.
TEST_F(PtySharedBus, AnotherInstrumentIsServedWhileOneWaits) {
  struct Case {
    const char* wait;
    const char* refused;  // by 0:1, which makes its wait go on until cancelled
    std::function<int(int)> call;
  };
  const Case cases[] = {
      {"the start wait", "*ESR", [](int h) { return qm4170_start_measure(h); }},
      {"the fetch loop", "fetch",
       [](int h) {
         double value = 0.0;
         char unit[qm4170_MAX_CMD] = {};
         char comparator[qm4170_MAX_CMD] = {};
         return qm4170_read_measure(h, &value, unit, comparator);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    SimProcess sim({"--instruments", "0:1,0:2", "--at", "0:1", "--refuse", c.refused});
    ASSERT_EQ(qm4170_set_port_device(kPort, sim.link().c_str()), 0);
    const int waiting = open_instrument(kPort, 1);
    const int queried = open_instrument(kPort, 2);
    ASSERT_NE(waiting, 0);
    ASSERT_NE(queried, 0);

    std::atomic<bool> wait_over{false};
    int wait_status = 0;
    std::atomic<bool> queries_done{false};
    {
      std::jthread waiter([&] {
        wait_status = c.call(waiting);
        wait_over = true;
      });
      const CancelGuard guard(kPort, queries_done);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the waiter is in its wait by then
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(identify(queried));
      EXPECT_FALSE(wait_over) << "the queries to 0:2 waited for the wait of 0:1 to end";
      queries_done = true;
    }
    EXPECT_EQ(wait_status, qm4170_ERR_CANCELLED);
    EXPECT_EQ(qm4170_close(queried), 0);
    EXPECT_EQ(qm4170_close(waiting), 0);
  }
}

// Two threads querying back to back on one bus take turns: while one makes
// a few queries, the other makes about as many.
TEST_F(PtySharedBus, TwoThreadsQueryingBackToBackTakeTurns) {
  SimProcess sim({"--instruments", "0:1,0:2"});
  ASSERT_EQ(qm4170_set_port_device(kPort, sim.link().c_str()), 0);
  const int busy = open_instrument(kPort, 1);
  const int other = open_instrument(kPort, 2);
  ASSERT_NE(busy, 0);
  ASSERT_NE(other, 0);
  constexpr int kQueries = 10;
  int busy_answers = 0;
  {
    BackToBack loop(busy);
    while (loop.answers == 0) std::this_thread::yield();
    std::atomic<bool> done{false};
    const CancelGuard guard(kPort, done);
    const int before = loop.answers;
    for (int i = 0; i < kQueries; ++i) EXPECT_TRUE(identify(other));
    busy_answers = loop.answers - before;
    done = true;
  }
  EXPECT_LE(busy_answers, kQueries + 2) << "the busy thread kept the port to itself";
  EXPECT_EQ(qm4170_close(other), 0);
  EXPECT_EQ(qm4170_close(busy), 0);
}

// Calls that take every port (the RS-485 steps of an initialisation, a
// fork, installing the trace) wait for at most the message in progress on
// each, however busy another port is.
void no_op_trace(void* /*context*/, int /*port*/, int /*direction*/, const unsigned char* /*bytes*/, int /*count*/) {}

TEST_F(PtySharedBus, CallsThatTakeEveryPortWaitForOneMessageOfABusyPort) {
  SimProcess quiet({"--instruments", "0:1"});
  SimProcess busy({"--instruments", "0:2"});
  ASSERT_EQ(qm4170_set_port_device(1, quiet.link().c_str()), 0);
  ASSERT_EQ(qm4170_set_port_device(2, busy.link().c_str()), 0);
  ASSERT_NE(open_instrument(1, 1), 0);
  const int busy_handle = open_instrument(2, 2);
  ASSERT_NE(busy_handle, 0);
  struct Case {
    const char* call;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"qm4170_init_device on the other port", [] { return open_instrument(1, 1) != 0; }},
      {"fork()",
       [] {
         const pid_t child = fork();
         if (child == 0) _exit(0);
         int status = 1;
         return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
       }},
      {"qm4170_set_trace",
       [] { return qm4170_set_trace(no_op_trace, nullptr) == 0 && qm4170_set_trace(nullptr, nullptr) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    BackToBack loop(busy_handle);
    while (loop.answers == 0) std::this_thread::yield();
    for (int round = 0; round < 5; ++round) {
      const int before = loop.answers;
      EXPECT_TRUE(c.run());
      // One message in progress as the call came, one more for the second
      // lock of set_trace's pair, and one of slack for the counter's timing.
      EXPECT_LE(loop.answers - before, 3) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace qm4170::testing
