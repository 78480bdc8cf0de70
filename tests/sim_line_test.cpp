// qm4170-sim's side of the operating system: it never destroys what it did
// not make behind --link, and under --pace a flood costs it no more memory
// than its input queue, with the bytes it lost counted on exit and in the
// journal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_command.h"

namespace qm4170::testing {
namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

std::string target_of(const std::string& link) {
  std::error_code error;
  return fs::read_symlink(link, error).string();
}

TEST(SimLink, RefusesAPathThatHoldsWhatItDidNotMake) {
  const ScratchDirectory directory;
  const std::string file = directory / "file";
  std::ofstream(file) << "kept\n";
  fs::create_directory(directory / "directory");
  fs::create_symlink(file, directory / "to-file");
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"file", "exists and is not a symbolic link"},
      {"directory", "exists and is not a symbolic link"},
      {"to-file", "is in use: it links to " + file},
  };
  for (const Case& c : cases) {
    const std::string path = directory / c.name;
    const fs::file_type type = fs::symlink_status(path).type();
    SimCommand sim({"--link", path});
    EXPECT_EQ(sim.first_line(), "") << c.name << ": it serves";
    EXPECT_EQ(sim.end(), 2) << c.name;
    EXPECT_EQ(sim.err, "qm4170-sim: --link " + path + " " + c.error + "\n");
    EXPECT_EQ(fs::symlink_status(path).type(), type) << c.name;
  }
  EXPECT_EQ(contents(file), "kept\n");
  EXPECT_EQ(target_of(directory / "to-file"), file);
}

// A dangling link is what a simulator that was killed leaves behind.
TEST(SimLink, TakesOverADanglingLinkAndRemovesItOnExit) {
  const ScratchDirectory directory;
  const std::string link = directory / "com1";
  fs::create_symlink(directory / "gone", link);
  SimCommand sim({"--link", link});
  ASSERT_EQ(sim.first_line(), link) << sim.err;
  EXPECT_TRUE(target_of(link).starts_with("/dev/pts/")) << target_of(link);
  EXPECT_EQ(sim.end(), 0);
  EXPECT_FALSE(exists(link));
}

TEST(SimLink, LeavesTheLinkOfAnotherSimulator) {
  const ScratchDirectory directory;
  const std::string link = directory / "com1";
  SimCommand first({"--link", link});
  ASSERT_EQ(first.first_line(), link) << first.err;
  const std::string first_terminal = target_of(link);

  SimCommand refused({"--link", link});
  EXPECT_EQ(refused.first_line(), "") << "it serves";
  EXPECT_EQ(refused.end(), 2);
  EXPECT_EQ(refused.err, "qm4170-sim: --link " + link + " is in use: it links to " + first_terminal + "\n");
  EXPECT_EQ(target_of(link), first_terminal);

  // Someone removes the link, and a second simulator takes the path.
  fs::remove(link);
  SimCommand second({"--link", link});
  ASSERT_EQ(second.first_line(), link) << second.err;
  const std::string second_terminal = target_of(link);
  EXPECT_NE(second_terminal, first_terminal);
  EXPECT_EQ(first.end(), 0);
  EXPECT_EQ(target_of(link), second_terminal);
  EXPECT_EQ(second.end(), 0);
  EXPECT_FALSE(exists(link));
}

// Kibibytes of the process's resident memory, as the kernel counts it.
long resident_kib(pid_t pid, const std::string& field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string name; status >> name;) {
    long kib = 0;
    if (name == field && status >> kib) return kib;
  }
  return -1;
}

// 8 MB at 1200 baud would be 18 hours of wire time: what the queue cannot
// hold is lost at once, and the simulator stays as small as it was.
TEST(SimPace, AFloodCostsNoMoreThanTheInputQueue) {
  const ScratchDirectory directory;
  const std::string link = directory / "com1";
  const std::string journal = directory / "journal";
  SimCommand sim({"--link", link, "--pace", "--baud", "1200", "--journal", journal});
  ASSERT_EQ(sim.first_line(), link) << sim.err;
  const long before = resident_kib(sim.pid());
  ASSERT_GT(before, 0);

  constexpr std::size_t kWritten = 8 << 20;
  const auto start = std::chrono::steady_clock::now();
  const int terminal = open(link.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const std::vector<char> noise(1 << 16, '\x55');
  for (std::size_t sent = 0; sent < kWritten;) {
    const ssize_t n = write(terminal, noise.data(), std::min(noise.size(), kWritten - sent));
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  close(terminal);
  const long peak = resident_kib(sim.pid(), "VmHWM:");
  EXPECT_LT(peak - before, 4096) << "grew from " << before << " to " << peak << " KiB";

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(sim.end(), 0);
  const std::string said = "qm4170-sim: overrun: ";
  ASSERT_TRUE(sim.err.starts_with(said)) << sim.err;
  const std::size_t lost = std::stoul(sim.err.substr(said.size()));
  EXPECT_EQ(sim.err, said + std::to_string(lost) +
                         " bytes lost, sent while the input queue of 4096 bytes was full\n");
  // It kept a full queue and what went out of it while it read, 120 bytes a second.
  const std::size_t kept = kWritten - lost;
  EXPECT_GE(kept, 4096U);
  EXPECT_LE(kept, 4096 + static_cast<std::size_t>(120 * (seconds + 2.0))) << seconds << " s";

  std::size_t journaled = 0;
  std::ifstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("overrun ")) << line;
    journaled += std::stoul(line.substr(8));
  }
  EXPECT_EQ(journaled, lost);
}

// Its waits end when a byte is due, not up to the default 50 us of timer
// slack after it.
TEST(SimPace, WaitsWithoutTimerSlack) {
  const ScratchDirectory directory;
  const std::string link = directory / "com1";
  SimCommand sim({"--link", link, "--pace"});
  ASSERT_EQ(sim.first_line(), link) << sim.err;
  long slack_ns = -1;
  if (!(std::ifstream("/proc/" + std::to_string(sim.pid()) + "/timerslack_ns") >> slack_ns)) {
    GTEST_SKIP() << "another process's timer slack takes CAP_SYS_NICE to read";
  }
  EXPECT_EQ(slack_ns, 1);
}

}  // namespace
}  // namespace qm4170::testing
