// The qm4170 tool's failures against qm4170-sim: the error line with the
// device, the hint at the likely mistake under it, the JSON error object and
// an interrupted command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

const std::string kNoReply =
    "writing a frame or reading the reply failed, time-out included (231 qm4170_ERR_SERIAL_IO)";

// A bus of one instrument at 0:3 whose block-check switch stands at `block_check`.
struct Bus {
  explicit Bus(const char* block_check) : sim({"--instruments", "0:3", "--block-check", block_check}) {}
  CliResult tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--device", sim.link(), "--timeout", "0.2", "--address", "0:3"});
    return run_cli(arguments);
  }
  SimProcess sim;
};

// The frames of the other setting go unanswered (the instrument waits for a
// block check that does not come, or the tool for one that the answer lacks):
// the hint says which setting the instrument answers to.
TEST(CliErrors, ABlockCheckThatDiffersFromTheInstrumentsIsNamed) {
  for (const char* instrument : {"0", "1"}) {
    const Bus bus(instrument);
    const std::string tool = instrument == std::string("0") ? "1" : "0";
    const CliResult result = bus.tool({"--block-check", tool, "idn"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "qm4170: 0:3 on " + bus.sim.link() + ": open: " + kNoReply +
                              "\n  the instrument at 0:3 answers with --block-check " + instrument +
                              ": its block-check setting differs from --block-check " + tool + "\n");
    EXPECT_EQ(bus.tool({"--block-check", instrument, "idn"}).exit_status, 0);
  }
}

// A pseudo-terminal has no RTS or DTR: the identification, read before
// direction control is switched on, works; the first command after it fails,
// and says why.
TEST(CliErrors, Rs485OnADeviceWithoutModemLinesSaysSoAtTheFirstFailure) {
  const Bus bus("1");
  EXPECT_EQ(bus.tool({"--rs485", "rts", "idn"}).exit_status, 0);
  for (const auto& [rs485, line] : {std::pair{"rts", "RTS"}, std::pair{"dtr:low", "DTR"}}) {
    const CliResult result = bus.tool({"status", "--rs485", rs485});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "qm4170: 0:3 on " + bus.sim.link() + ": status: " + kNoReply +
                              "\n  --rs485: " + bus.sim.link() + " cannot switch " + line +
                              " (a pseudo-terminal, a raw TCP port and some adapters have no modem lines); without "
                              "--rs485 the instrument at 0:3 answers\n");
  }
}

// Scripts read the error from standard output as well; the text stands on
// standard error all the same.
TEST(CliErrors, UnderJsonAnErrorIsAnObjectOnStandardOutput) {
  const Bus bus("1");
  const std::string link = bus.sim.link();
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string out;
  };
  for (const Case& c : {
           Case{
               {"--address", "0:5", "idn"},
               1,
               "{\"error\": {\"code\": 231, \"name\": \"qm4170_ERR_SERIAL_IO\", \"text\": \"writing a frame or reading "
               "the reply failed, time-out included\", \"operation\": \"open\", \"address\": \"0:5\", \"device\": \"" +
                   link + "\", \"reason\": null, \"hint\": \"no instrument answered at 0:5 on " + link +
                   "; `qm4170 scan` lists the addresses that answer\"}}\n"},
           Case{{"query", "DAT:COUNT?  99"},
                1,
                "{\"error\": {\"code\": 301, \"name\": \"qm4170_ERR_NO_ANSWER\", \"text\": \"the instrument answered "
                "EOT instead of ACK or an answer\", \"operation\": \"query \\\"DAT:COUNT?  99\\\"\", \"address\": "
                "\"0:3\", \"device\": \"" +
                    link + "\", \"reason\": null, \"hint\": null}}\n"},
           Case{{"--baud", "115200", "idn"}, 2, "{\"error\": {\"usage\": \"--baud: 1200..38400 baud, not 115200\"}}\n"},
       }) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--format", "json"});  // after the mistake: still known
    const CliResult result = bus.tool(arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.out;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err.rfind("qm4170: ", 0), 0U) << result.err;
  }
  const CliResult failed_open = run_cli({"--device", "/nonexistent", "--format", "json", "idn"});
  EXPECT_NE(failed_open.out.find("\"reason\": \"/nonexistent: No such file or directory\""), std::string::npos)
      << failed_open.out;
}

// Ctrl-C ends a call that waits for a long time-out at once, whatever the
// command, and says so; scripts get no error object for it.
TEST(CliErrors, AnInterruptedCommandSaysSo) {
  const Bus bus("1");
  for (const char* format : {"table", "json"}) {
    const auto start = std::chrono::steady_clock::now();
    const Interrupt interrupt{"", Ending::kSigint, std::chrono::milliseconds(500)};
    const CliResult result = run_cli(
        {"--device", bus.sim.link(), "--timeout", "30", "--address", "0:5", "--format", format, "idn"}, &interrupt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_status, 130);
    EXPECT_EQ(result.err, "qm4170: interrupted\n");
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace qm4170::testing
