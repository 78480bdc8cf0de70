// Two programs on one simulator link: the port belongs to the first that
// opened it until that one lets it go.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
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

// Where the program that took the lock leaves its descriptor as it exits.
enum class LeftTo { kAChildItStarted, kASocket };

// Hands `fd` over `socket` to whoever reads it: until then no process has it.
bool send_descriptor(int socket, int fd) {
  char byte = 'd';
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(socket, &message, 0) == 1;
}

// The program that takes the lock, in a child: writes the process id of the
// child that keeps its descriptor (until `go` has a byte), or 0 once the
// descriptor is on its way over `socket`, and exits.
[[noreturn]] void lock_taker(const char* path, LeftTo left, int ready, int go, int socket) {
  const int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(2);
  pid_t keeper = 0;
  if (left == LeftTo::kASocket && !send_descriptor(socket, fd)) _exit(2);
  if (left == LeftTo::kAChildItStarted && (keeper = fork()) == 0) {
    char byte = 0;
    _exit(read(go, &byte, 1) == 1 ? 0 : 2);
  }
  _exit(write(ready, &keeper, sizeof keeper) == sizeof keeper ? 0 : 2);
}

// The lock names the process that took it. Once that one has exited, the
// process that has the descriptor now is named; where none shows it, the
// words say that the one named has exited.
TEST(ExclusivePort, AHolderIsNamedOnceTheProcessThatTookTheLockHasExited) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string path = ptsname(terminal);
  ASSERT_EQ(qm4170_set_port_device(kPort, path.c_str()), 0);
  for (const LeftTo left : {LeftTo::kAChildItStarted, LeftTo::kASocket}) {
    std::array<int, 2> ready{};
    std::array<int, 2> go{};
    std::array<int, 2> sockets{};
    ASSERT_EQ(pipe(ready.data()), 0);
    ASSERT_EQ(pipe(go.data()), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets.data()), 0);
    const pid_t taker = fork();
    ASSERT_GE(taker, 0);
    if (taker == 0) lock_taker(path.c_str(), left, ready[1], go[0], sockets[1]);
    close(ready[1]);  // the keeper's copy alone is left: it ends with the keeper
    pid_t keeper = -1;
    ASSERT_EQ(read(ready[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
    int status = -1;
    ASSERT_EQ(waitpid(taker, &status, 0), taker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::array<char, qm4170_MAX_CMD> id{};
    EXPECT_EQ(open_instrument(id.data()), qm4170_ERR_PORT_BUSY);
    const std::string named =
        left == LeftTo::kAChildItStarted
            ? "(process " + std::to_string(keeper) + ")"
            : "(process " + std::to_string(taker) + ", which has exited: a process it started may hold it)";
    EXPECT_EQ(port_error_text(), path + ": held by another program " + named);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    for (int fd : {go[0], go[1], sockets[0], sockets[1]}) close(fd);
    EXPECT_EQ(read(ready[0], &keeper, sizeof keeper), 0);  // the keeper has exited and let go
    close(ready[0]);
  }
  qm4170_set_port_device(kPort, nullptr);
  close(terminal);
}

}  // namespace
}  // namespace qm4170::testing
