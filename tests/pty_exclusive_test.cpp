// Two programs on one simulator link: the port belongs to the first that
// opened it until that one lets it go.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "qm4170.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

constexpr int kPort = 3;

int open_instrument(char* id) {
  int handle = 0;
  const int status = qm4170_init_device(kPort, 9600, 0.5, 1, 0, 3, id, 0, &handle);
  return status == 0 ? handle : status;
}

std::string port_error_text() {
  std::array<char, qm4170_MAX_CMD> text{};
  EXPECT_EQ(qm4170_port_error_text(kPort, text.data()), 0);
  return text.data();
}

// The first program, in a child: opens the instrument and says so ('o'),
// then on the word queries it once more and exits with 0 when both worked.
[[noreturn]] void first_program(int ready, int go) {
  std::array<char, qm4170_MAX_CMD> id{};
  const int handle = open_instrument(id.data());
  char byte = handle > 0 ? 'o' : 'x';
  if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(2);
  _exit(handle > 0 && qm4170_receive_scpi(handle, const_cast<char*>("*IDN?"), id.data()) == 0 ? 0 : 1);
}

TEST(ExclusivePort, ASecondProgramIsRefusedUntilTheFirstHasExited) {
  SimProcess sim({"--instruments", "0:3"});
  ASSERT_EQ(qm4170_set_port_device(kPort, sim.link().c_str()), 0);
  std::array<int, 2> ready{};
  std::array<int, 2> go{};
  ASSERT_EQ(pipe(ready.data()), 0);
  ASSERT_EQ(pipe(go.data()), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) first_program(ready[1], go[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'o');

  std::array<char, qm4170_MAX_CMD> id{};
  EXPECT_EQ(open_instrument(id.data()), qm4170_ERR_PORT_BUSY);
  EXPECT_EQ(port_error_text(), sim.link() + ": held by another program (process " + std::to_string(first) + ")");

  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first program's query failed: " << status;
  const int handle = open_instrument(id.data());
  EXPECT_GT(handle, 0);
  EXPECT_EQ(port_error_text(), "");
  EXPECT_EQ(qm4170_close(handle), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  qm4170_set_port_device(kPort, nullptr);
}

}  // namespace
}  // namespace qm4170::testing
