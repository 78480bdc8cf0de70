// The qm4170 tool on a bus behind a terminal server: ser2net bridging
// qm4170-sim's pseudo-terminal to the loopback with RFC 2217, reached by
// host name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli_runner.h"
#include "need_ser2net.h"
#include "ser2net_process.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

// The identifications after the scan are queries at the port's time-out:
// behind a server they need the time of a round trip, which a time-out of 0
// (enough on a local terminal) does not give.
TEST(CliThroughSer2net, ScanListsTheInstrumentsBehindTheServer) {
  QM4170_NEED_SER2NET();
  const SimProcess sim{{"--instruments", "0:3,15:15"}};
  const Ser2netProcess server(sim.link());
  const std::string device = "rfc2217://localhost:" + std::to_string(server.rfc2217_port());
  const CliResult scan =
      run_cli({"--device", device, "--baud", "38400", "--timeout", "0.1", "--format", "csv", "scan"});
  EXPECT_EQ(scan.exit_status, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "group,user,handle,identification\n0,3,1,\"QM,QM4170,SIM-G0-U3,1.0\"\n"
            "15,15,2,\"QM,QM4170,SIM-G15-U15,1.0\"\n");
}

}  // namespace
}  // namespace qm4170::testing
