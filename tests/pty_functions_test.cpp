// The function set end to end: the shared library over a pseudo-terminal
// against qm4170-sim, with short real time-outs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

// Opens one instrument on a simulated bus for each test and checks settings, a single reading and
// block logging through the calls that read them back. GoogleTest builds a new fixture for each
// test, so every test starts with its own simulator process, and nothing set in one is seen by the
// next. The port is bound to the simulator's link before the instrument is opened, and the handle
// is closed before the port is unbound.
class PtyFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qm4170_set_port_device(2, sim.link().c_str()), 0);
    char id[qm4170_MAX_CMD] = {};
    ASSERT_EQ(qm4170_init_device(2, 38400, 0.5, 1, 0, 3, id, 1, &handle), 0);
  }
  // Runs even when an ASSERT has left the test body early, so the handle and the port binding are
  // not carried into the next test.
  void TearDown() override {
    EXPECT_EQ(qm4170_close(handle), 0);
    qm4170_set_port_device(2, nullptr);
  }

  SimProcess sim{{"--instruments", "0:3", "--signal", "ramp", "--level", "2.0", "--amplitude", "1.0"}};
  int handle = 0;
};

TEST_F(PtyFunctions, ConfigureAndReadBack) {
  ASSERT_EQ(qm4170_config(handle, 1, 250, 0, 2, 4, 1), 0);
  ASSERT_EQ(qm4170_config_input(handle, 1, 0, 13), 0);
  ASSERT_EQ(qm4170_config_output(handle, 4, 5), 0);
  std::array<int, 6> config{};
  ASSERT_EQ(qm4170_read_config(handle, &config[0], &config[1], &config[2], &config[3], &config[4], &config[5]), 0);
  EXPECT_EQ(config, (std::array<int, 6>{1, 250, 0, 2, 4, 1}));
  std::array<int, 3> input{};
  ASSERT_EQ(qm4170_read_config_input(handle, &input[0], &input[1], &input[2]), 0);
  EXPECT_EQ(input, (std::array<int, 3>{1, 0, 13}));
  int shape = -1;
  int supply = -1;
  ASSERT_EQ(qm4170_read_config_output(handle, &shape, &supply), 0);
  EXPECT_EQ(shape, 4);
  EXPECT_EQ(supply, 5);
  // A lower limit above the upper one, 5.0 over 1.0, is refused; the ordered pair after it is
  // taken.
  EXPECT_EQ(qm4170_comp_two_limit(handle, 5.0, 1.0), qm4170_ERR_NOT_ACCEPTED);
  ASSERT_EQ(qm4170_comp_two_limit(handle, -1.5, 1000.25), 0);
  double low = 0.0;
  double high = 0.0;
  ASSERT_EQ(qm4170_read_comp_two_limit(handle, &low, &high), 0);
  EXPECT_DOUBLE_EQ(low, -1.5);
  EXPECT_DOUBLE_EQ(high, 1000.25);
}

TEST_F(PtyFunctions, MeasureOnce) {
  ASSERT_EQ(qm4170_config(handle, 0, 2, 0, 3, 0, 0), 0);
  ASSERT_EQ(qm4170_start_measure(handle), 0);
  // Any comparison with NAN is false, so a value the call never wrote fails the check below.
  double value = NAN;
  char unit[qm4170_MAX_CMD] = {};
  char comparator[qm4170_MAX_CMD] = {};
  ASSERT_EQ(qm4170_read_measure(handle, &value, unit, comparator), 0);
  EXPECT_GT(value, 1.9);
  EXPECT_STREQ(unit, "mV");
  EXPECT_STREQ(comparator, "OFF");
  EXPECT_EQ(qm4170_stop_measure(handle), 0);
  EXPECT_EQ(qm4170_get_status(handle), 0);
}

TEST_F(PtyFunctions, LogABlockAndReadItBack) {
  char name[] = "LINE1";
  ASSERT_EQ(qm4170_set_block_parameter(handle, 2, 500, name, 0, 1, 0.0, 0.0), 0);
  ASSERT_EQ(qm4170_select_block(handle, 2), 0);
  ASSERT_EQ(qm4170_clear_block(handle, 2), 0);
  ASSERT_EQ(qm4170_config(handle, 0, 1, 1, 3, 0, 0), 0);  // continuous, one reading a result
  ASSERT_EQ(qm4170_logg_state(handle, 1), 0);
  ASSERT_EQ(qm4170_send_scpi(handle, "INIT"), 0);
  int count = 0;
  // Ends at 25 readings or after 200 polls, so a block that does not fill fails the count check
  // instead of hanging.
  for (int tries = 0; tries < 200 && count < 25; ++tries) ASSERT_EQ(qm4170_read_count(handle, &count, 2), 0);
  ASSERT_EQ(qm4170_logg_state(handle, 0), 0);
  ASSERT_EQ(qm4170_stop_measure(handle), 0);
  // Counted again now that logging is off, as readings may have arrived after the last poll.
  ASSERT_EQ(qm4170_read_count(handle, &count, 2), 0);
  ASSERT_GE(count, 25);
  // The call is given no length, so the array must hold all it writes. A slot left at zero would
  // fail the 1.9 check.
  std::array<float, 20> values{};
  ASSERT_EQ(qm4170_read_data_block(handle, 2, 1, values.data()), 0);
  for (float v : values) EXPECT_GT(v, 1.9F);
  double minimum = 0.0;
  double deviation = -1.0;
  double maximum = 0.0;
  double mean = 0.0;
  ASSERT_EQ(qm4170_read_eval(handle, 2, &minimum, &deviation, &maximum, &mean), 0);
  EXPECT_LE(minimum, values[0] + 1e-3);
  EXPECT_LE(minimum, mean);
  EXPECT_LE(mean, maximum);
  EXPECT_GT(deviation, 0.0);  // the input ramps
  int size = 0;
  int filter = -1;
  int every = 0;
  double time = -1.0;
  double delta = -1.0;
  char read_name[qm4170_MAX_CMD] = {};
  // The size comes before the block number here, the reverse of the setting call.
  ASSERT_EQ(qm4170_read_block_parameter(handle, &size, 2, read_name, &filter, &every, &time, &delta), 0);
  EXPECT_EQ(size, 500);
  EXPECT_STREQ(read_name, "LINE1");
  EXPECT_EQ(filter, 0);
}

}  // namespace
}  // namespace qm4170::testing
