// Cancelling a long call over a pseudo-terminal against qm4170-sim: another
// thread, or a signal handler, calls qm4170_cancel while the call waits, and
// the call must end well within a second instead of at the end of its wait.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

constexpr int kPort = 2;
constexpr auto kCancelAfter = std::chrono::milliseconds(300);

using Clock = std::chrono::steady_clock;
using Call = std::function<int(int handle)>;

struct LongWait {
  const char* name;
  std::vector<std::string> faults;  // what keeps the simulated instrument from ending the wait
  Call call;
};

int scan_probe(int) {
  int handles[qm4170_MAX_INSTR] = {};
  int count = 0;
  // Nobody answers at 0:0, and a probe of a scan with a 100 s time-out waits 10.1 s for a reply.
  return qm4170_init_all_devices(kPort, 38400, 100.0, 1, handles, nullptr, nullptr, &count);
}

const LongWait kLongWaits[] = {
    {"30 s fetch loop", {"--refuse", "fetch"}, [](int h) { return qm4170_read_measure(h, nullptr, nullptr, nullptr); }},
    {"15 s start wait", {"--refuse", "*ESR"}, [](int h) { return qm4170_start_measure(h); }},
    {"scan probe", {}, scan_probe},
};

void cancel_port(int) { qm4170_cancel(kPort); }

// Calls qm4170_cancel from another thread, or from a SIGALRM handler.
void cancel_soon(bool from_signal_handler, std::thread& canceller) {
  if (!from_signal_handler) {
    canceller = std::thread([] {
      std::this_thread::sleep_for(kCancelAfter);
      qm4170_cancel(kPort);
    });
    return;
  }
  struct sigaction action {};
  action.sa_handler = cancel_port;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const itimerval once{{0, 0}, {0, std::chrono::microseconds(kCancelAfter).count()}};
  setitimer(ITIMER_REAL, &once, nullptr);
}

TEST(PtyCancel, AnotherThreadOrASignalHandlerEndsEachLongWaitAtOnce) {
  for (const LongWait& w : kLongWaits) {
    std::vector<std::string> arguments{"--instruments", "0:3"};
    arguments.insert(arguments.end(), w.faults.begin(), w.faults.end());
    SimProcess sim{arguments};
    ASSERT_EQ(qm4170_set_port_device(kPort, sim.link().c_str()), 0);
    char id[qm4170_MAX_CMD] = {};
    int handle = 0;
    ASSERT_EQ(qm4170_init_device(kPort, 38400, 0.5, 1, 0, 3, id, 1, &handle), 0);
    for (bool from_signal_handler : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (from_signal_handler ? ", from a signal handler" : ", from a thread"));
      std::thread canceller;
      const Clock::time_point start = Clock::now();
      cancel_soon(from_signal_handler, canceller);
      EXPECT_EQ(w.call(handle), qm4170_ERR_CANCELLED);
      const auto took = Clock::now() - start;
      if (canceller.joinable()) canceller.join();
      EXPECT_GE(took, kCancelAfter);
      EXPECT_LT(took, kCancelAfter + std::chrono::milliseconds(500));
      EXPECT_EQ(qm4170_reset_scan(kPort), 0);
      EXPECT_EQ(qm4170_stop_measure(handle), 0);  // the next call runs normally
    }
    signal(SIGALRM, SIG_DFL);
    EXPECT_EQ(qm4170_close(handle), 0);
    qm4170_set_port_device(kPort, nullptr);
  }
}

}  // namespace
}  // namespace qm4170::testing
