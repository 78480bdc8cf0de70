// The paced line's input queue: bounded, first in first out across its
// wrap-around, and each loss carried by the byte that follows it.
#include <gtest/gtest.h>

#include <cstdint>

#include "input_queue.h"

namespace qm4170::testing {
namespace {

using qm4170sim::InputQueue;

constexpr std::size_t kFull = InputQueue::kCapacity;

std::uint8_t value_at(std::size_t i) { return static_cast<std::uint8_t>(i * 7); }

TEST(SimInputQueue, HoldsItsCapacityAndCountsWhatItLoses) {
  InputQueue queue;
  for (std::size_t i = 0; i < kFull; ++i) ASSERT_TRUE(queue.push(static_cast<double>(i), value_at(i))) << i;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(queue.push(1e9, 0xEE));
  EXPECT_EQ(queue.size(), kFull);
  EXPECT_EQ(queue.lost(), 1000U);

  // Room for three: the first byte after the loss carries it, the next do not.
  for (int i = 0; i < 3; ++i) queue.pop();
  for (std::size_t i = kFull; i < kFull + 3; ++i) ASSERT_TRUE(queue.push(static_cast<double>(i), value_at(i)));
  EXPECT_FALSE(queue.push(1e9, 0xEE));
  EXPECT_EQ(queue.lost(), 1001U);
  for (std::size_t i = 3; i < kFull + 3; ++i) {
    ASSERT_FALSE(queue.empty()) << i;
    EXPECT_EQ(queue.front().due, static_cast<double>(i)) << i;
    EXPECT_EQ(queue.front().value, value_at(i)) << i;
    EXPECT_EQ(queue.front().lost_before, i == kFull ? 1000U : 0U) << i;
    queue.pop();
  }
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace qm4170::testing
