// qm4170 ports on a made-up machine (tests/ports/tree: USB adapters with one and
// with two ports, a CDC ACM device, a UART, two serial8250 slots without one,
// consoles), copied for each test so that the locks one test takes stay its own.
// Its names are those sysfs writes with '_' for ':', so that it checks out on
// every system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace qm4170::testing {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Ports : public ::testing::Test {
 protected:
  void SetUp() override {
    char directory[] = "/tmp/qm4170-ports-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    root_ = directory;
    fs::copy(fs::path(QM4170_PORTS_DATA) / "tree", root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    setenv("QM4170_PORTS_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QM4170_PORTS_ROOT");
    fs::remove_all(root_);
  }

  // A descriptor of a device node of the made-up machine, for locking it.
  int node(const char* name) { return open((root_ / "dev" / name).c_str(), O_RDONLY | O_CLOEXEC); }

  fs::path root_;
};

TEST_F(Ports, ListsTheRealPortsInEachFormat) {
  const CliResult json = run_cli({"--format", "json", "ports"});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(json.out, file_text(fs::path(QM4170_PORTS_DATA) / "expected.json"));

  const CliResult csv = run_cli({"--format", "csv", "ports"});
  EXPECT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "device,by_id,driver,vendor_id,product_id,manufacturer,product,serial_number,held,holder\n"
            "/dev/ttyACM0,/dev/serial/by-id/usb-Example_Labs__Inc._Sensor_Bridge-if00,cdc_acm,1209,0001,"
            "\"Example Labs, Inc.\",Sensor Bridge,,no,\n"
            "/dev/ttyS0,,serial,,,,,,no,\n"
            "/dev/ttyUSB1,/dev/serial/by-id/usb-FTDI_Dual_RS232-HS_FT2X0001-if00-port0,ftdi_sio,0403,6010,"
            "FTDI,Dual RS232-HS,FT2X0001,no,\n"
            "/dev/ttyUSB2,/dev/serial/by-id/usb-FTDI_Dual_RS232-HS_FT2X0001-if01-port0,ftdi_sio,0403,6010,"
            "FTDI,Dual RS232-HS,FT2X0001,no,\n"
            "/dev/ttyUSB10,/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A600XYZ1-if00-port0,ftdi_sio,0403,6001,"
            "FTDI,FT232R USB UART,A600XYZ1,no,\n");

  // The table: the header, then a line a port with its cells under their names.
  const CliResult table = run_cli({"ports"});
  EXPECT_EQ(table.exit_status, 0) << table.err;
  std::istringstream text(table.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6U) << table.out;
  const std::size_t driver = lines[0].find("  driver  ") + 2;
  EXPECT_EQ(lines[0].rfind("device   ", 0), 0U) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find("  held")), "  held  holder");
  EXPECT_EQ(lines[2].find("serial  "), driver) << lines[2];
  EXPECT_EQ(lines[5].rfind("/dev/ttyUSB10  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A600XYZ1-if00-port0  ", 0), 0U)
      << lines[5];
  EXPECT_EQ(lines[5].find("ftdi_sio  0403       6001        FTDI  "), driver) << lines[5];
}

TEST_F(Ports, MarksAHeldPortWithItsHolder) {
  // The library's own lock (flock) names its process; a lock on an open file
  // description has none.
  const int adapter = node("ttyUSB10");
  const int acm = node("ttyACM0");
  ASSERT_EQ(flock(adapter, LOCK_EX | LOCK_NB), 0);
  struct flock whole {};
  whole.l_type = F_RDLCK;
  ASSERT_EQ(fcntl(acm, F_OFD_SETLK, &whole), 0);
  const CliResult csv = run_cli({"--format", "csv", "ports"});
  close(adapter);
  close(acm);
  EXPECT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_NE(csv.out.find(",A600XYZ1,yes," + std::to_string(getpid()) + "\n"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(",Sensor Bridge,,yes,\n"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find("/dev/ttyS0,,serial,,,,,,no,\n"), std::string::npos) << csv.out;
}

TEST_F(Ports, AMachineWithoutPortsSaysSo) {
  fs::remove_all(root_ / "sys");
  fs::create_directories(root_ / "sys/class/tty");
  const CliResult table = run_cli({"ports"});
  EXPECT_EQ(table.exit_status, 0);
  EXPECT_EQ(table.out, "no serial ports found\n");
  const CliResult json = run_cli({"--format", "json", "ports"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "no serial ports found\n");
  EXPECT_EQ(run_cli({"ports", "extra"}).exit_status, 2);
}

}  // namespace
}  // namespace qm4170::testing
