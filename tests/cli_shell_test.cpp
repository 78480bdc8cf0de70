// qm4170 shell against qm4170-sim: lines from a pipe, and a session at a
// terminal (a pseudo-terminal) with its prompt, editing, history and Ctrl-C.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

const std::string kIdentification = "QM,QM4170,SIM-G0-U3,1.0";

std::vector<std::string> tool_at(const SimProcess& sim, const std::string& address, const std::string& timeout) {
  return {"--device", sim.link(), "--baud", "38400", "--timeout", timeout, "--address", address, "shell"};
}

TEST(CliShell, RunsTheLinesOfAPipeAndShowsTheInstrumentsErrors) {
  const SimProcess sim({"--instruments", "0:3"});
  struct Case {
    std::string input;
    std::string out;
    std::string err;
    int exit_status;
  };
  for (const Case& c : {
           // A send changes what the next query reads; blank lines and spaces around a line are nothing.
           Case{"*IDN?\n\n  SENS:AVER:COUN 50 \nSENS:AVER:COUN?", kIdentification + "\n50\n", "", 0},
           // A refused command or query is shown with the instrument's words, and the lines after it still run.
           Case{"BOGUS:CMD\nBOGUS?\nSENS:AVER:COUN 7\nSENS:AVER:COUN?\n", "7\n",
                "BOGUS:CMD: execution error -113,\"Undefined header\"\n"
                "BOGUS?: execution error -113,\"Undefined header\"\n",
                1},
           // quit leaves at once.
           Case{"SENS:AVER:COUN 9\nquit\nBOGUS:CMD\n", "", "", 0},
       }) {
    const std::string input = ::testing::TempDir() + "shell_input";
    std::ofstream(input) << c.input;
    std::vector<std::string> arguments = tool_at(sim, "0:3", "0.5");
    const CliResult result = run_cli_redirected("< " + input, arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.input << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.input;
    EXPECT_EQ(result.err, c.err) << c.input;
  }
}

// The tool on a pseudo-terminal, as a user at a terminal meets it: its
// standard input, output and error on the terminal, Ctrl-C typed there.
class TerminalSession {
 public:
  TerminalSession(std::vector<std::string> arguments, const std::string& state_home) {
    arguments.insert(arguments.begin(), QM4170_CLI_PATH);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("XDG_STATE_HOME", state_home.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~TerminalSession() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void type(const std::string& keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads until `text` stands in what came after the last text waited for;
  // false when it has not come within the guard against a hang.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(text, seen_) == std::string::npos) {
      if (!read_some(master_, screen_, deadline)) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  int exit_status() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CliShell, PromptsClearsTheLineAtCtrlCRecallsTheHistoryAndLeavesAtCtrlD) {
  const SimProcess sim({"--instruments", "0:3"});
  const std::filesystem::path state = ::testing::TempDir() + "shell_state";
  std::filesystem::remove_all(state);
  TerminalSession shell(tool_at(sim, "0:3", "0.5"), state.string());
  ASSERT_TRUE(shell.wait_for("0:3> ")) << shell.screen();
  shell.type("BOGUS:CMD");
  ASSERT_TRUE(shell.wait_for("BOGUS:CMD")) << shell.screen();
  shell.type("\x03");  // Ctrl-C: the typed text is dropped, not sent with the next
  ASSERT_TRUE(shell.wait_for("^C\r\n0:3> ")) << shell.screen();
  shell.type("*IDN?\r");
  ASSERT_TRUE(shell.wait_for(kIdentification + "\r\n0:3> ")) << shell.screen();
  shell.type("\x1b[A\r");  // the arrow up brings the last line back
  ASSERT_TRUE(shell.wait_for(kIdentification + "\r\n0:3> ")) << shell.screen();
  shell.type("\x04");  // Ctrl-D
  EXPECT_EQ(shell.exit_status(), 0);
  EXPECT_EQ(shell.screen().find("execution error"), std::string::npos) << shell.screen();
  EXPECT_EQ(file_text(state / "qm4170" / "history").find("BOGUS"), std::string::npos);
  EXPECT_NE(file_text(state / "qm4170" / "history").find("*IDN?"), std::string::npos);
}

TEST(CliShell, CtrlCCancelsTheRunningCallAndTheSessionGoesOn) {
  const SimProcess sim({"--instruments", "0:3"});
  // Nothing answers at 0:9, and the time-out is far beyond the guard of wait_for.
  TerminalSession shell(tool_at(sim, "0:9", "60"), ::testing::TempDir());
  ASSERT_TRUE(shell.wait_for("0:9> ")) << shell.screen();
  shell.type("*IDN?\r");
  ASSERT_TRUE(shell.wait_for("*IDN?\r\n")) << shell.screen();
  // A cancel reaches only a call that has begun; one that came too early would leave the call to its time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shell.type("\x03");
  ASSERT_TRUE(shell.wait_for("*IDN?: cancelled\r\n0:9> ")) << shell.screen();
  shell.type("quit\r");
  EXPECT_EQ(shell.exit_status(), 0);
}

}  // namespace
}  // namespace qm4170::testing
