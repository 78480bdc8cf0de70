// The qm4170 tool on a port that fails: the system's words, with the path,
// stand on a line of their own under the error line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "cli_runner.h"
#include "need_ser2net.h"
#include "qm4170.h"
#include "ser2net_process.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

TEST(CliPortErrors, TheReasonStandsUnderTheErrorLine) {
  const struct {
    const char* device;
    std::string error;
  } cases[] = {
      {"/nonexistent",
       "the device could not be opened (-102 qm4170_ERR_PORT_OPEN_FAILED)\n"
       "  /nonexistent: No such file or directory\n"},
      {"/dev/null",
       "the port rejected its settings (-103 qm4170_ERR_PORT_CONFIG_FAILED)\n"
       "  /dev/null: not a serial device (Inappropriate ioctl for device)\n"},
  };
  for (const auto& c : cases) {
    const CliResult result = run_cli({"--device", c.device, "idn"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "qm4170: 0:0 on " + std::string(c.device) + ": open: " + c.error);
  }
}

// A port the user may not open gets a hint at the serial ports' group. Root
// passes every permission check, but no one may open a read-only file of
// sysfs for writing, so this one refuses root too.
TEST(CliPortErrors, PermissionDeniedHintsAtTheSerialPortsGroup) {
  const std::string device = "/sys/kernel/uevent_seqnum";
  if (access(device.c_str(), F_OK) != 0) GTEST_SKIP() << device << " is not there";
  const CliResult result = run_cli({"--device", device, "idn"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "qm4170: 0:0 on " + device +
                            ": open: the device could not be opened (-102 qm4170_ERR_PORT_OPEN_FAILED)\n  " + device +
                            ": Permission denied\n  serial ports belong to the group dialout: join it (sudo usermod "
                            "-aG dialout $USER) and log in again, or see the device's group with ls -l " +
                            device + "\n");
  const CliResult json = run_cli({"--device", device, "--format", "json", "idn"});
  EXPECT_NE(json.out.find("\"hint\": \"serial ports belong to the group dialout"), std::string::npos) << json.out;
}

// A probe that fails counts as probed: the scan goes on to the last address
// and names the last failure.
TEST(CliPortErrors, TheScanGoesOnPastFailedProbes) {
  const CliResult result = run_cli({"--device", "/nonexistent", "--timeout", "0", "scan"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "qm4170: no instrument answered on COM1 (/nonexistent); the last probe that failed, 15:15: the device "
            "could not be opened (-102 qm4170_ERR_PORT_OPEN_FAILED)\n");
}

// This test is the program that holds the port; the tool is the second one.
TEST(CliPortErrors, APortHeldByAnotherProgramNamesIt) {
  SimProcess sim({"--instruments", "0:3"});
  ASSERT_EQ(qm4170_set_port_device(2, sim.link().c_str()), 0);
  char id[qm4170_MAX_CMD] = {};
  int handle = 0;
  ASSERT_EQ(qm4170_init_device(2, 9600, 0.5, 1, 0, 3, id, 0, &handle), 0);
  const CliResult refused = run_cli({"--device", sim.link(), "--address", "0:3", "idn"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "qm4170: 0:3 on " + sim.link() +
                             ": open: another program holds the port (-108 qm4170_ERR_PORT_BUSY)\n  " + sim.link() +
                             ": held by another program (process " + std::to_string(getpid()) + ")\n");
  EXPECT_EQ(qm4170_receive_scpi(handle, const_cast<char*>("*IDN?"), id), 0);  // the holder goes on
  EXPECT_EQ(qm4170_close(handle), 0);
  qm4170_set_port_device(2, "/dev/null");
  int none = 0;
  EXPECT_EQ(qm4170_init_device(2, 9600, 0.5, 1, 0, 3, id, 0, &none), qm4170_ERR_PORT_CONFIG_FAILED);  // lets go
  EXPECT_EQ(run_cli({"--device", sim.link(), "--address", "0:3", "idn"}).exit_status, 0);
}

// A client of the test's own on a port of the loopback; -1 when it cannot connect.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// While another client holds the server's line, the server says so and hangs
// up: the tool gives its words, not a search for instruments, and names the
// Telnet port that a raw client has reached. A server of each case's own, so
// that no session of the case before still holds the line.
TEST(CliPortErrors, AServerThatHangsUpIsToldInItsWords) {
  QM4170_NEED_SER2NET();
  const std::string io = "writing a frame or reading the reply failed, time-out included (231 qm4170_ERR_SERIAL_IO)";
  const std::string lost =
      "the device has gone (unplugged or hung up): the next call reopens it (-109 qm4170_ERR_PORT_LOST)";
  const std::string closed = ": the server closed the connection: Port already in use";
  const struct {
    const char* scheme;
    bool telnet_port;
    std::string error;
    std::string words;
  } cases[] = {
      {"tcp", false, io, closed},
      {"rfc2217", true, lost, closed},
      {"tcp", true, io, closed + "; it spoke Telnet: a Telnet (rfc2217://) port?"},
  };
  for (const auto& c : cases) {
    const SimProcess sim{{"--instruments", "0:0"}};
    const Ser2netProcess server(sim.link());
    const int port = c.telnet_port ? server.rfc2217_port() : server.raw_port();
    const int holder = connect_to(port);
    ASSERT_GE(holder, 0);
    const std::string device = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port);
    const CliResult result = run_cli({"--device", device, "idn"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "qm4170: 0:0 on " + device + ": open: " + c.error + "\n  " + device + c.words + "\n");
    close(holder);
  }
}

}  // namespace
}  // namespace qm4170::testing
