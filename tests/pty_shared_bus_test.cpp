// Two instruments on one bus over a pseudo-terminal against qm4170-sim, each
// driven by its own thread: while one sits in the start wait of
// qm4170_start_measure, the other must be served between its polls, and not
// only once the wait is over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

constexpr int kPort = 1;
constexpr int kQueries = 3;
// Only a guard against a hang: the wait would otherwise last its full 15 s.
constexpr auto kWaitBound = std::chrono::seconds(5);

int open_instrument(int user) {
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  return qm4170_init_device(kPort, 38400, 0.5, 1, 0, user, identification, 0, &handle) == 0 ? handle : 0;
}

TEST(PtySharedBus, AnotherInstrumentIsServedWhileOneIsInItsStartWait) {
  // 0:1 refuses "*ESR?", so its start wait goes on until it is cancelled.
  SimProcess sim({"--instruments", "0:1,0:2", "--at", "0:1", "--refuse", "*ESR"});
  ASSERT_EQ(qm4170_set_port_device(kPort, sim.link().c_str()), 0);
  const int waiting = open_instrument(1);
  const int queried = open_instrument(2);
  ASSERT_NE(waiting, 0);
  ASSERT_NE(queried, 0);

  std::atomic<bool> wait_over{false};
  int wait_status = 0;
  std::thread waiter([&] {
    wait_status = qm4170_start_measure(waiting);
    wait_over = true;
  });
  std::atomic<bool> queries_done{false};
  std::thread guard([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!queries_done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    qm4170_cancel(kPort);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the waiter is in its start wait by then

  for (int i = 0; i < kQueries; ++i) {
    char answer[qm4170_MAX_CMD] = {};
    EXPECT_EQ(qm4170_receive_scpi(queried, "*IDN?", answer), 0);
    EXPECT_EQ(std::string(answer), "QM,QM4170,SIM-G0-U2,1.0");
  }
  const bool served_during_the_wait = !wait_over;
  queries_done = true;
  guard.join();
  waiter.join();
  EXPECT_TRUE(served_during_the_wait) << "the queries to 0:2 waited for the start wait of 0:1 to end";
  EXPECT_EQ(wait_status, qm4170_ERR_CANCELLED);
  EXPECT_EQ(qm4170_close(queried), 0);
  EXPECT_EQ(qm4170_close(waiting), 0);
  qm4170_set_port_device(kPort, nullptr);
}

}  // namespace
}  // namespace qm4170::testing
