// A device that goes away under the library and comes back: the simulator
// stopped and started again behind a link of the test's own, as a USB adapter
// unplugged and plugged in again reappears behind its /dev/serial/by-id link.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTimeout = 0.5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class PtyLostDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(directory_.data()), nullptr);
    link_ = std::string(directory_.data()) + "/by-id";
    ASSERT_EQ(qm4170_set_port_device(1, link_.c_str()), 0);
  }
  void TearDown() override {
    qm4170_set_port_device(1, nullptr);
    unlink(link_.c_str());
    rmdir(directory_.data());
  }

  // Starts a simulator and points the port's link at it.
  static std::unique_ptr<SimProcess> serve(const std::string& instruments, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--instruments", instruments});
    return std::make_unique<SimProcess>(std::move(more));
  }
  void point_at(const SimProcess& sim) {
    unlink(link_.c_str());
    ASSERT_EQ(symlink(sim.link().c_str(), link_.c_str()), 0);
  }
  int open_instrument(int user) {
    char id[qm4170_MAX_CMD] = {};
    int handle = 0;
    EXPECT_EQ(qm4170_init_device(1, 38400, kTimeout, 1, 0, user, id, 0, &handle), 0);
    return handle;
  }
  static int identify(int handle) {
    char answer[qm4170_MAX_CMD] = {};
    return qm4170_receive_scpi(handle, const_cast<char*>("*IDN?"), answer);
  }
  // Stops `sim` from another thread after `seconds`, while the test's thread
  // is inside a call.
  static std::thread stop_later(SimProcess& sim, double seconds) {
    return std::thread([&sim, seconds] {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      sim.stop();
    });
  }

 private:
  std::array<char, 32> directory_{"/tmp/qm4170-lost-XXXXXX"};
  std::string link_;
};

// The application's polling loop goes on without a new initialisation: a
// call while the device is away fails within one time-out, and the first
// call after it is back works.
TEST_F(PtyLostDevice, ASimulatorStartedAgainServesTheNextCall) {
  auto sim = serve("0:3");
  point_at(*sim);
  const int handle = open_instrument(3);
  ASSERT_EQ(identify(handle), 0);
  sim.reset();

  const auto away = Clock::now();
  EXPECT_EQ(identify(handle), qm4170_ERR_SERIAL_IO);
  EXPECT_LT(seconds_since(away), kTimeout);
  EXPECT_EQ(identify(handle), qm4170_ERR_SERIAL_IO);  // one opening that fails, no wait

  sim = serve("0:3");
  point_at(*sim);
  EXPECT_EQ(identify(handle), 0);
  EXPECT_EQ(qm4170_close(handle), 0);
}

// Initialisation opens the device that the link names now, though the one it
// named before still serves.
TEST_F(PtyLostDevice, InitialisationTalksToTheSimulatorTheLinkNamesNow) {
  auto first = serve("0:3");
  point_at(*first);
  const int old_handle = open_instrument(3);
  auto second = serve("0:5");
  point_at(*second);
  const int handle = open_instrument(5);
  EXPECT_EQ(identify(handle), 0);
  EXPECT_EQ(identify(old_handle), qm4170_ERR_SERIAL_IO);  // no 0:3 on the second bus
  EXPECT_EQ(qm4170_close(handle), 0);
  EXPECT_EQ(qm4170_close(old_handle), 0);
}

// The instrument refuses "fetch?" (EOT) for the whole 30 s loop, until the
// simulator goes.
TEST_F(PtyLostDevice, StoppedDuringTheFetchLoopEndsItWithinOneTimeOut) {
  auto sim = serve("0:3", {"--refuse", "fetch"});
  point_at(*sim);
  const int handle = open_instrument(3);
  std::array<unsigned char, qm4170_MAX_CMD> value{};
  std::thread stopper = stop_later(*sim, 0.3);
  const auto start = Clock::now();
  EXPECT_EQ(qm4170_read_string_measure(handle, value.data(), nullptr), qm4170_ERR_SERIAL_IO);
  const double ended = seconds_since(start);
  stopper.join();
  EXPECT_LT(ended, 0.3 + kTimeout);
  EXPECT_EQ(qm4170_close(handle), 0);
}

// A probe of an empty address waits a tenth of the time-out and 0.1 s more;
// the simulator goes a few addresses into the bus.
TEST_F(PtyLostDevice, StoppedDuringAScanEndsItWithinOneTimeOut) {
  auto sim = serve("0:1");
  point_at(*sim);
  std::array<int, qm4170_MAX_INSTR> handles{};
  int count = -1;
  const auto scan = [&] {
    return qm4170_init_all_devices(1, 38400, kTimeout, 1, handles.data(), nullptr, nullptr, &count);
  };
  ASSERT_EQ(scan(), qm4170_SCAN_IN_PROGRESS);  // 0:0
  ASSERT_EQ(scan(), qm4170_SCAN_IN_PROGRESS);  // 0:1, found
  std::thread stopper = stop_later(*sim, 0.2);
  const auto start = Clock::now();
  int status = qm4170_SCAN_IN_PROGRESS;
  while (status == qm4170_SCAN_IN_PROGRESS) status = scan();
  const double ended = seconds_since(start);
  stopper.join();
  EXPECT_EQ(status, qm4170_ERR_PORT_LOST);
  EXPECT_LT(ended, 0.2 + kTimeout);
  // The next call reports what was found before.
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(qm4170_close(handles[0]), 0);
}

}  // namespace
}  // namespace qm4170::testing
