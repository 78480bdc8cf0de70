// One handle shared between threads over a pseudo-terminal against
// qm4170-sim: a call keeps the instrument it began with, whatever another
// thread does to its handle meanwhile, and two closes of one handle give one
// success and one "not open".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

constexpr int kPort = 1;

int open_instrument(int user) {
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  return qm4170_init_device(kPort, 38400, 0.5, 1, 0, user, identification, 0, &handle) == 0 ? handle : 0;
}

class PtyHandles : public ::testing::Test {
 protected:
  void TearDown() override { qm4170_set_port_device(kPort, nullptr); }
};

// 0:1 answers EOT to "fetch?", so its fetch loop goes on for 30 s. Another
// thread opens 0:1 (the same handle), closes it and opens 0:2, which takes
// the handle: the loop ends with 233 and never fetches from 0:2.
TEST_F(PtyHandles, AFetchLoopEndsWhenItsHandleGoesToAnotherInstrument) {
  SimProcess sim({"--instruments", "0:1,0:2", "--at", "0:1", "--refuse", "fetch"});
  ASSERT_EQ(qm4170_set_port_device(kPort, sim.link().c_str()), 0);
  const int handle = open_instrument(1);
  ASSERT_NE(handle, 0);
  const int measuring = open_instrument(2);
  ASSERT_EQ(qm4170_send_scpi(measuring, "INIT"), 0);  // 0:2 has results to fetch
  ASSERT_EQ(qm4170_close(measuring), 0);

  std::atomic<bool> loop_over{false};
  int loop_status = 0;
  std::jthread loop([&] {
    double value = 0.0;
    char unit[qm4170_MAX_CMD] = {};
    char comparator[qm4170_MAX_CMD] = {};
    loop_status = qm4170_read_measure(handle, &value, unit, comparator);
    loop_over = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop polls by then
  EXPECT_EQ(open_instrument(1), handle);
  EXPECT_EQ(qm4170_close(handle), 0);
  EXPECT_EQ(open_instrument(2), handle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!loop_over && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!loop_over) qm4170_cancel(kPort);  // a guard against the whole 30 s
  loop.join();
  EXPECT_EQ(loop_status, qm4170_ERR_CLOSED_DURING_CALL);
  EXPECT_EQ(qm4170_close(handle), 0);
}

TEST_F(PtyHandles, TwoClosesOfOneHandleGiveOneSuccess) {
  SimProcess sim({"--instruments", "0:1"});
  ASSERT_EQ(qm4170_set_port_device(kPort, sim.link().c_str()), 0);
  for (int round = 0; round < 200; ++round) {
    const int handle = open_instrument(1);
    ASSERT_NE(handle, 0);
    std::array<int, 2> statuses{};
    std::latch start(2);
    {
      std::jthread first([&] {
        start.arrive_and_wait();
        statuses[0] = qm4170_close(handle);
      });
      start.arrive_and_wait();
      statuses[1] = qm4170_close(handle);
    }
    std::ranges::sort(statuses);
    ASSERT_EQ(statuses, (std::array{0, qm4170_ERR_NOT_OPEN})) << "round " << round;
  }
}

}  // namespace
}  // namespace qm4170::testing
