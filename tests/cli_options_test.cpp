// The qm4170 tool's command line: option values refused before anything is
// opened, global options after the command, help and version.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

// This is what standard error ends with after a usage error. It begins with the newline that
// closes the error line, so the error texts in the table below carry none.
const std::string kTryHelp = "\nTry 'qm4170 --help'.\n";

// Each mistake is one line that names the option and what it takes. The port
// is bound to a device that does not exist and the trace is on, so a tool
// that opened the port or wrote a frame would say so.
TEST(CliOptions, AValueOutOfRangeIsAUsageErrorBeforeAnythingIsOpened) {
  struct Case {
    std::vector<std::string> arguments;
    // The text between the prefix "qm4170: " and kTryHelp, both of which the comparison below
    // adds.
    std::string error;
  };
  for (const Case& c : {
           Case{{"--baud", "115200", "idn"}, "--baud: 1200..38400 baud, not 115200"},
           Case{{"--baud", "fast", "idn"}, "--baud: 1200..38400 baud, not fast"},
           Case{{"--timeout", "-1", "idn"}, "--timeout: 0..72000 seconds, not -1"},
           Case{{"--timeout", "nan", "idn"}, "--timeout: 0..72000 seconds, not nan"},
           Case{{"--timeout", "+-1", "idn"}, "--timeout: 0..72000 seconds, not +-1"},
           Case{{"--block-check", "2", "idn"}, "--block-check: 0..1, not 2"},
           Case{{"--port", "5", "idn"}, "--port: 1..4, not 5"},
           Case{{"--port", "0", "--device", "X", "idn"}, "--port: 1..4, not 0"},
           Case{{"--device", "", "idn"},
                "--device: a path, tcp://HOST:PORT or rfc2217://HOST:PORT, not an empty text (leave it out for the "
                "port's default, /dev/ttyS<N-1>)"},
           Case{{"--device", "tcp://localhost", "idn"},
                "--device: tcp://localhost: no port after the host (tcp://HOST:PORT or rfc2217://HOST:PORT with a port "
                "1..65535 and an IPv6 address in brackets)"},
           Case{{"--device", "/dev/" + std::string(300, 'x'), "idn"}, "--device: a path of at most 255 bytes"},
           Case{{"--address", "16:0", "idn"},
                "--address: G:U (measure takes G:U,G:U,...), the group and the user address 0..15 each, not 16:0"},
           Case{{"--address", "0:3,", "measure"},
                "--address: G:U (measure takes G:U,G:U,...), the group and the user address 0..15 each, not 0:3,"},
           Case{{"--address", "0:3,1:4", "idn"}, "--address: several addresses are for measure; idn takes one"},
           Case{{"--rs485", "cts", "idn"}, "--rs485: rts or dtr, with :low or :high (default high), not cts"},
           Case{{"--rs485", "rts:up", "idn"}, "--rs485: rts or dtr, with :low or :high (default high), not rts:up"},
           Case{{"--format", "xml", "idn"}, "--format: unknown value xml (one of table, csv, json)"},
           Case{{"--bogus", "idn"}, "unknown option --bogus"},
           Case{{"idn", "--baud", "115200"}, "--baud: 1200..38400 baud, not 115200"},  // after the command too
           Case{{"idn", "--baud=2"}, "--baud: 1200..38400 baud, not 2"},
           Case{{"idn", "--port"}, "--port needs a value"},
           Case{{"--trace=yes", "idn"}, "--trace takes no value"},
           Case{{"help", "idn", "query"}, "wrong arguments; usage: qm4170 help [COMMAND]"},
           Case{{"help", "frobnicate"}, "unknown command frobnicate"},
           Case{{"help", "--", "--version"}, "unknown command --version"},  // after "--" a word is the command's
       }) {
    // The case's own words come last, so a case with its own --device gives that option twice, as
    // in --device /nonexistent --trace --device "" idn. The expected text is then about the later
    // value.
    std::vector<std::string> arguments{"--device", "/nonexistent", "--trace"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CliResult result = run_cli(arguments);
    EXPECT_EQ(result.exit_status, 2) << c.error;
    // The whole of standard error is compared, not searched for the message: one trace line or a
    // failed open of /nonexistent in it would make the texts differ.
    EXPECT_EQ(result.err, "qm4170: " + c.error + kTryHelp);
    EXPECT_EQ(result.out, "") << c.error;
  }
}

// The text that -V prints is checked for its shape once and then serves as the expected text for
// the other spellings, so a new release number needs no change here.
TEST(CliOptions, HelpAndVersionStandAnywhere) {
  const std::string version = run_cli({"-V"}).out;
  EXPECT_TRUE(std::regex_match(version, std::regex("qm4170 [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version;
  // Port 9 lies outside 1..4 and would be a usage error with idn. With --version the run must
  // still print the version and end with status 0.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--version"}, {"idn", "-V"}, {"--port", "9", "--version"}}) {
    const CliResult result = run_cli(arguments);
    EXPECT_EQ(result.exit_status, 0) << arguments[0];
    EXPECT_EQ(result.out, version) << arguments[0];
  }
  const CliResult tool_help = run_cli({"--help"});
  EXPECT_EQ(run_cli({"help"}).out, tool_help.out);
  // A single row of the command list stands for the whole list, so adding a command does not break
  // the test.
  EXPECT_NE(tool_help.out.find("  help         the help of a command"), std::string::npos) << tool_help.out;
  // The command may stand before or after the help option, and a further global option may follow.
  // These spellings must lead to the help of scan rather than to the tool's own.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"help", "scan"}, {"scan", "--help"}, {"--help", "scan"}, {"scan", "-h", "--port", "2"}}) {
    const CliResult result = run_cli(arguments);
    EXPECT_EQ(result.exit_status, 0) << arguments[0] << " " << arguments[1];
    // rfind with position 0 can match at the very start or not at all, so this is a test for a
    // prefix. The text after the usage line is left open.
    EXPECT_EQ(result.out.rfind("usage: qm4170 [options] scan [--from G:U] [--to G:U] [--max N]\n", 0), 0U)
        << result.out;
  }
}

TEST(CliOptions, GlobalOptionsAfterTheCommandCountAsBefore) {
  const SimProcess sim({"--instruments", "2:7"});
  // The identification contains commas, so CSV puts it in quotes; the address 2:7 needs none.
  const std::string expected = "address,identification\n2:7,\"QM,QM4170,SIM-G2-U7,1.0\"\n";
  // The same request with its options before the command, after it, and split around it. The third
  // form also covers --name=value next to --name value.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--device", sim.link(), "--address", "2:7", "--format", "csv", "idn"},
           {"idn", "--device", sim.link(), "--address", "2:7", "--format", "csv"},
           {"--device", sim.link(), "idn", "--address=2:7", "--format=csv", "--timeout", "0.5"},
       }) {
    const CliResult result = run_cli(arguments);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // One expected text for the three orders shows that the address and the format took effect
    // wherever they stood: without the address 2:7 the request would not reach this instrument.
    EXPECT_EQ(result.out, expected);
  }
}

}  // namespace
}  // namespace qm4170::testing
