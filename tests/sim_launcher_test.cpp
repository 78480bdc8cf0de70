// The launcher of qm4170-sim with programs that stand in for a simulator that
// does not start: each must end in a clear error within its time-out, with
// the program gone and its directory removed, never in a wait without end.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator_process.h"

namespace qm4170::testing {
namespace {

using qm4170sim::SimulatorProcess;
using std::chrono::milliseconds;

constexpr milliseconds kShort{200};

// A shell script in a directory of its own that first notes its pid and the
// link it was given ($2, after "--link"), then runs `body`, which finds the
// directory in $dir.
class StandIn {
 public:
  explicit StandIn(const std::string& body) {
    char directory[] = "/tmp/qm4170-stand-in-XXXXXX";
    if (mkdtemp(directory) == nullptr) throw std::runtime_error("no temporary directory");
    directory_ = directory;
    std::ofstream(program()) << "#!/bin/sh\ndir=" << directory_ << "\necho $$ \"$2\" > $dir/notes\n" << body << "\n";
    chmod(program().c_str(), 0700);
  }
  ~StandIn() {
    unlink((directory_ + "/child").c_str());
    unlink(notes().c_str());
    unlink(program().c_str());
    rmdir(directory_.c_str());
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  [[nodiscard]] std::string program() const { return directory_ + "/sim"; }
  [[nodiscard]] pid_t pid() const {
    pid_t pid = 0;
    std::ifstream(notes()) >> pid;
    return pid;
  }
  // The pid that `body` wrote to $dir/child, if any.
  [[nodiscard]] pid_t child() const {
    pid_t pid = 0;
    std::ifstream(directory_ + "/child") >> pid;
    return pid;
  }
  [[nodiscard]] std::string link() const {
    pid_t pid = 0;
    std::string link;
    std::ifstream(notes()) >> pid >> link;
    return link;
  }

 private:
  [[nodiscard]] std::string notes() const { return directory_ + "/notes"; }
  std::string directory_;
};

// Whether `pid` runs within a second from now: one that has been killed may
// take a moment to go, and one that no parent has reaped yet counts as gone.
bool still_runs(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos || line.substr(end_of_name + 2, 1) == "Z") return false;
    if (std::chrono::steady_clock::now() > deadline) return true;
    usleep(10000);
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string directory_of(const std::string& link) { return link.substr(0, link.rfind('/')); }

// The error of a start that must fail; empty when it did not fail.
std::string start_error(const std::string& program) {
  try {
    const SimulatorProcess sim(program, {"--instruments", "0:3"}, kShort);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

TEST(SimLauncher, AStartThatFailsEndsInItsErrorWithNothingLeftBehind) {
  struct Case {
    const char* script;
    std::string error;
  };
  const Case cases[] = {
      {"exit 3", "did not start: it exited with status 3 before it printed its link"},
      {"kill -KILL $$", "did not start: it was ended by signal 9 before it printed its link"},
      {"exec sleep 30", "did not start: it printed no link within 0.2 s"},
      {"echo hello; exec sleep 30", "did not start: it printed \"hello\" instead of its link "},
      // A child of the stand-in that holds the output open goes with it.
      {"sleep 30 & echo $! > $dir/child; wait", "did not start: it printed no link within 0.2 s"},
  };
  for (const Case& c : cases) {
    const StandIn stand_in(c.script);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = start_error(stand_in.program());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.script;
    EXPECT_TRUE(error.starts_with(stand_in.program() + " " + c.error)) << c.script << ": " << error;
    ASSERT_GT(stand_in.pid(), 0) << c.script;
    EXPECT_FALSE(still_runs(stand_in.pid())) << c.script << ": the stand-in still runs";
    if (stand_in.child() > 0) {
      EXPECT_FALSE(still_runs(stand_in.child())) << c.script << ": its child still runs";
    }
    EXPECT_FALSE(exists(directory_of(stand_in.link()))) << c.script;
  }
}

TEST(SimLauncher, AProgramThatCannotRunSaysWhy) {
  EXPECT_EQ(start_error("/nonexistent/qm4170-sim"), "cannot run /nonexistent/qm4170-sim: No such file or directory");
}

// A simulator that ignores SIGTERM is killed once the time-out has passed.
TEST(SimLauncher, StopsAProgramThatIgnoresTheSignal) {
  const StandIn stand_in("trap '' TERM; echo \"$2\"; exec sleep 30");
  auto sim = std::make_unique<SimulatorProcess>(stand_in.program(), std::vector<std::string>{}, kShort);
  EXPECT_EQ(sim->link(), stand_in.link());
  EXPECT_EQ(sim->pid(), stand_in.pid());
  const int status = sim->stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(sim->stop(), -1);
  sim.reset();
  EXPECT_FALSE(exists(directory_of(stand_in.link())));
}

}  // namespace
}  // namespace qm4170::testing
