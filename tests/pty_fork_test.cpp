// fork() while another thread is inside a long call, over pseudo-terminals
// against qm4170-sim: the child has only the forking thread, so a lock that
// the waiting thread held at the fork must not stay held in the child for
// ever. The child calls the library on a port of its own and must exit soon;
// should it hang, it is killed and the test fails instead of hanging.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

constexpr int kWaitingPort = 1;
constexpr int kChildPort = 2;
constexpr auto kChildBound = std::chrono::seconds(5);

// What the child found, as its exit status.
enum ChildExit { kChildDone = 0, kNoStatusText = 10, kInitFailed, kWrongIdentity, kCloseFailed };

// The child: a status text, then its own instrument opened on a port the
// parent never opened, identified and closed.
[[noreturn]] void child_calls(const std::string& link) {
  const char* text = qm4170_status_text(qm4170_ERR_CANCELLED);
  if (text == nullptr || text[0] == '\0') _exit(kNoStatusText);
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  if (qm4170_set_port_device(kChildPort, link.c_str()) != 0 ||
      qm4170_init_device(kChildPort, 38400, 0.5, 1, 0, 5, identification, 0, &handle) != 0) {
    _exit(kInitFailed);
  }
  if (std::strcmp(identification, "QM,QM4170,SIM-G0-U5,1.0") != 0) _exit(kWrongIdentity);
  if (qm4170_close(handle) != 0) _exit(kCloseFailed);
  _exit(kChildDone);
}

// The child's wait status, or -1 when it did not exit within `bound` (it is
// killed then).
int wait_at_most(pid_t child, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

TEST(PtyFork, ChildOfAForkDuringAStartWaitCallsTheLibraryAndExits) {
  // The instrument refuses "*ESR?", so its start wait lasts 15 s.
  SimProcess waiting_sim({"--instruments", "0:3", "--refuse", "*ESR"});
  SimProcess child_sim({"--instruments", "0:5"});
  ASSERT_EQ(qm4170_set_port_device(kWaitingPort, waiting_sim.link().c_str()), 0);
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  ASSERT_EQ(qm4170_init_device(kWaitingPort, 38400, 0.5, 1, 0, 3, identification, 0, &handle), 0);

  std::thread waiter([handle] { qm4170_start_measure(handle); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the waiter is in its start wait by then
  const pid_t child = fork();
  if (child == 0) child_calls(child_sim.link());
  ASSERT_GT(child, 0);
  const int status = wait_at_most(child, kChildBound);
  qm4170_cancel(kWaitingPort);
  waiter.join();
  EXPECT_NE(status, -1) << "the child still ran after " << kChildBound.count() << " s and was killed";
  if (status != -1) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildDone) << "child wait status " << status;
  }
  EXPECT_EQ(qm4170_close(handle), 0);
  qm4170_set_port_device(kWaitingPort, nullptr);
}

}  // namespace
}  // namespace qm4170::testing
