// The qm4170 tool on a port that fails: the system's words, with the path,
// stand on a line of their own under the error line.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "cli_runner.h"
#include "qm4170.h"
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

}  // namespace
}  // namespace qm4170::testing
