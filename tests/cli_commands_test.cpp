// The qm4170 tool against qm4170-sim: the condition register in status, peak,
// tare, memory, send --check, scan --max, the environment's device and
// address, and how error lines show what they quote.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

// Runs the command-line tool against a simulated instrument and compares exit status and text with
// tables of expected results. The tests start a SimProcess, then loop over cases. Most commands
// pass through on(), which puts the connection options first and the case's own arguments after
// them, so a case can give --timeout or --baud again. The simulator outlives each run of the tool,
// so a setting made by one command is seen by the next one on the same simulator. The environment
// test builds its command line by hand, because the --device and --address from on() would
// override the variables it examines.
std::vector<std::string> on(const SimProcess& sim, const std::vector<std::string>& arguments) {
  std::vector<std::string> all{"--device", sim.link(), "--baud", "38400", "--timeout", "0.3", "--address", "0:3"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

// The instrument's input beyond the range's full scale, or a current output
// whose points put the value beyond 0..20 mA (4 mA at 0, 20 mA at 100), shows
// in the condition register while the event status, with no result taken,
// is clean.
TEST(CliStatus, ShowsTheConditionRegisterBesideTheEventStatus) {
  struct Case {
    std::string level;  // millivolts at the input
    std::vector<std::string> setup;
    std::string row;
  };
  // The condition column is a sum: 1 for voltage_error and 2 for current_error, so 3 sets both.
  // With 4 mA at 0 and 20 mA at 100, an input of 50 gives 12 mA and is in range, 200 gives 36 mA
  // and -100 gives -12 mA, both outside 0..20 mA. An input of 20000 raises both bits, and
  // switching the output to voltage leaves only the first.
  for (const Case& c : {
           Case{"50", {}, "0,qm4170_SUCCESS,success,0,no,no,off"},
           Case{"200", {}, "0,qm4170_SUCCESS,success,2,no,yes,off"},
           Case{"-100", {}, "0,qm4170_SUCCESS,success,2,no,yes,off"},
           Case{"20000", {}, "0,qm4170_SUCCESS,success,3,yes,yes,off"},
           Case{"20000", {"set", "analog-output=voltage"}, "0,qm4170_SUCCESS,success,1,yes,no,off"},
       }) {
    // A new simulator for each case keeps the analog-output setting of one case out of the others.
    const SimProcess sim({"--instruments", "0:3", "--level", c.level});
    if (!c.setup.empty()) {
      // The setup must succeed before the status means anything, so a failure here ends the whole
      // test.
      ASSERT_EQ(run_cli(on(sim, c.setup)).exit_status, 0);
    }
    // A condition that reports errors does not make the command fail: the expected exit status is
    // 0 in every case.
    const CliResult r = run_cli(on(sim, {"--format", "csv", "status"}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "status,name,meaning,condition,voltage_error,current_error,rs485\n" + c.row + "\n") << c.level;
  }
}

// One instrument taken through the commands in turn; each step's exit status
// and standard output (none: not looked at).
TEST(CliCommands, PeakTareMemoryAndCheckedSend) {
  // One simulator serves all the steps, so their order matters: each finds the peak, tare, memory
  // and error state left by those before it.
  const SimProcess sim({"--instruments", "0:3", "--level", "50"});
  struct Step {
    std::vector<std::string> arguments;
    int exit_status;
    // No value skips the comparison, as for measure, whose rows carry times; an empty string
    // demands that nothing was printed.
    std::optional<std::string> out;
  };
  const std::string peak = "state,minimum,maximum,difference\n";
  // With the input at 50, one reading makes minimum and maximum both 50 and their difference 0.
  // For the memories, a count of 20 is stored in 16, the factory recall (memory 0) brings back 10,
  // and recalling 16 brings back 20. Memory 17 then returns the settings that stood before that
  // recall, so the count is 10 again.
  for (const Step& s : {
           Step{{"peak"}, 0, peak + "off,0,0,0\n"},
           Step{{"peak", "on"}, 0, peak + "on,0,0,0\n"},
           Step{{"measure", "-n", "1"}, 0, std::nullopt},
           Step{{"peak"}, 0, peak + "on,50,50,0\n"},
           Step{{"peak", "reset"}, 0, peak + "on,0,0,0\n"},
           Step{{"peak", "OFF"}, 0, peak + "off,0,0,0\n"},
           Step{{"tare"}, 0, "state,value\noff,\n"},
           Step{{"tare", "on"}, 0, "state,value\non,50\n"},  // waits for the tare to settle
           Step{{"tare"}, 0, "state,value\non,50\n"},
           Step{{"tare", "off"}, 0, "state,value\noff,\n"},
           Step{{"send", "SENS:AVER:COUN 20"}, 0, ""},
           Step{{"memory", "store", "16"}, 0, "memory,action\n16,stored\n"},
           Step{{"memory", "recall", "factory"}, 0, "memory,action\n0,recalled\n"},
           Step{{"query", "SENS:AVER:COUN?"}, 0, "query,answer\nSENS:AVER:COUN?,10\n"},
           Step{{"memory", "recall", "16"}, 0, "memory,action\n16,recalled\n"},
           Step{{"query", "SENS:AVER:COUN?"}, 0, "query,answer\nSENS:AVER:COUN?,20\n"},
           Step{{"memory", "recall", "before-last-recall"}, 0, "memory,action\n17,recalled\n"},
           Step{{"query", "SENS:AVER:COUN?"}, 0, "query,answer\nSENS:AVER:COUN?,10\n"},
           Step{{"send", "BOGUS:CMD"}, 0, ""},                     // unchecked, the refusal goes unseen
           Step{{"send", "--check", "SENS:AVER:COUN 10"}, 0, ""},  // the earlier refusal is not this one's
           Step{{"send", "--check", "BOGUS:CMD"}, 1, ""},
           Step{{"send", "SENS:AVER:COUN 99999", "--check"}, 1, ""},
           Step{{"logger", "state", "on"}, 0, "state,selected\non,1\n"},
           Step{{"logger", "state", "off"}, 0, "state,selected\noff,1\n"},
       }) {
    std::vector<std::string> arguments{"--format", "csv"};
    arguments.insert(arguments.end(), s.arguments.begin(), s.arguments.end());
    const CliResult r = run_cli(on(sim, arguments));
    EXPECT_EQ(r.exit_status, s.exit_status) << s.arguments.back() << ": " << r.err;
    if (s.out) {
      EXPECT_EQ(r.out, *s.out) << s.arguments.back();
    }
  }
  // The steps above compare only status and standard output, so the refused command is sent once
  // more for its error text.
  const CliResult refused = run_cli(on(sim, {"send", "--check", "BOGUS:CMD"}));
  EXPECT_EQ(refused.err, "qm4170: 0:3 on " + sim.link() +
                             ": send \"BOGUS:CMD\": the instrument reports an execution error (309 "
                             "qm4170_ERR_EXECUTION)\n  the instrument's error: -113,\"Undefined header\"\n");
}

// A command's own mistakes point to its help; the texts an error line quotes
// are cut and escaped.
TEST(CliCommands, UsageErrorsPointToTheCommandsHelp) {
  // The mistakes below are expected to exit with 2, where a command that the instrument refuses
  // exits with 1.
  const SimProcess sim({"--instruments", "0:3"});
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // This ending goes with mistakes in the global options or an unknown command name; a mistake
  // inside a known command points to that command's help instead.
  const std::string try_help = "\nTry 'qm4170 --help'.\n";
  // The memory ranges differ because 0 (factory) and 17 (before the last recall) can be recalled
  // but not stored, which is why storing to factory is refused. In the quoted bytes, C2 85 is
  // valid UTF-8 but a control character and is escaped, while C3 A9 is a printable letter and
  // stays. The longest text has 100003 bytes: the first 210 and the last 120 are kept, which
  // leaves 99673 for the count in the middle.
  for (const Case& c : {
           Case{{"memory", "store", "0"}, "qm4170: memory store: 1..16, not 0\nTry 'qm4170 help memory'.\n"},
           Case{{"memory", "recall", "18"}, "qm4170: memory recall: 0..17, not 18\nTry 'qm4170 help memory'.\n"},
           Case{{"memory", "store", "factory"},
                "qm4170: memory store: 1..16, not factory\nTry 'qm4170 help memory'.\n"},
           Case{{"memory", "keep", "1"}, "qm4170: memory: store or recall, not keep\nTry 'qm4170 help memory'.\n"},
           Case{{"peak", "maybe"}, "qm4170: peak: unknown value maybe (one of off, on)\nTry 'qm4170 help peak'.\n"},
           Case{{"tare", "on", "now"}, "qm4170: tare: unexpected now\nTry 'qm4170 help tare'.\n"},
           Case{{"tare", "reset"}, "qm4170: tare: unknown value reset (one of off, on)\nTry 'qm4170 help tare'.\n"},
           Case{{"send", "--check"},
                "qm4170: wrong arguments; usage: qm4170 send [--check] TEXT\nTry 'qm4170 help send'.\n"},
           Case{{"scan", "--max", "0"}, "qm4170: --max: 1..256, not 0\nTry 'qm4170 help scan'.\n"},
           Case{{"help", "frobnicate"}, "qm4170: unknown command frobnicate" + try_help},
           Case{{"--baud", "\xff\x01\x7f\xc2\x85", "idn"},
                "qm4170: --baud: 1200..38400 baud, not \\xFF\\x01\\x7F\\xC2\\x85" + try_help},
           Case{{"--baud", "\xed\xa0\x80", "idn"},  // a surrogate is no UTF-8
                "qm4170: --baud: 1200..38400 baud, not \\xED\\xA0\\x80" + try_help},
           Case{{"--baud", "z\xc3\xa9ro", "idn"}, "qm4170: --baud: 1200..38400 baud, not z\xc3\xa9ro" + try_help},
           Case{{"--baud", std::string(100000, 'x') + "END", "idn"},
                "qm4170: --baud: 1200..38400 baud, not " + std::string(210, 'x') + "[... 99673 bytes ...]" +
                    std::string(117, 'x') + "END" + try_help},
       }) {
    const CliResult r = run_cli(on(sim, c.arguments));
    EXPECT_EQ(r.exit_status, 2) << c.arguments.front();
    EXPECT_EQ(r.err, c.error) << c.arguments.front();
  }
  // A long text in a failure's line: its beginning and its end with the code stand.
  const CliResult long_send = run_cli(on(sim, {"--timeout", "0.05", "send", std::string(5000, 'A')}));
  // Status 1, not 2: the arguments are well formed, and the command fails only when carried out.
  EXPECT_EQ(long_send.exit_status, 1);
  // The 5000 letters alone would exceed this limit, so the line can meet it only if the quoted
  // text was cut.
  EXPECT_LT(long_send.err.size(), 800U) << long_send.err.substr(0, 800);
  EXPECT_NE(long_send.err.find(" bytes ...]AAAA"), std::string::npos) << long_send.err.substr(0, 800);
}

// Three instruments are on the bus and no case asks for more than two, so the one at 2:5 must not
// appear in the output.
TEST(CliScan, StopsAfterTheInstrumentsAskedFor) {
  const SimProcess sim({"--instruments", "0:3,1:4,2:5"});
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  const std::string header = "group,user,handle,identification\n";
  // The identification contains commas and is therefore quoted in CSV; the handle counts up in the
  // order the instruments are found.
  const std::string first = "0,3,1,\"QM,QM4170,SIM-G0-U3,1.0\"\n";
  const std::string second = "1,4,2,\"QM,QM4170,SIM-G1-U4,1.0\"\n";
  // The last case starts at 0:2, where no instrument is, so an address without an answer must not
  // count towards --max. The instrument at 0:3 meets the limit, although the range runs on to
  // 15:15.
  for (const Case& c : {
           Case{{"--timeout", "0", "scan", "--max", "1"}, header + first},
           Case{{"--timeout", "0", "scan", "--max", "2"}, header + first + second},
           Case{{"--timeout", "0.05", "scan", "--from", "0:2", "--to", "15:15", "--max", "1"}, header + first},
       }) {
    std::vector<std::string> arguments{"--format", "csv"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CliResult r = run_cli(on(sim, arguments));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// QM4170_DEVICE and QM4170_ADDRESS stand below the options: an option given
// wins, and then the variable's value is not looked at.
TEST(CliEnvironment, DeviceAndAddressStandInForTheOptions) {
  // The two instruments identify themselves differently, so the answer shows which address the
  // tool really used.
  const SimProcess sim({"--instruments", "0:3,2:7"});
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> arguments;
    int exit_status;
    // Standard output when the expected exit status is 0, otherwise standard error.
    std::string out_or_error;
  };
  const std::string identified = "address,identification\n2:7,\"QM,QM4170,SIM-G2-U7,1.0\"\n";
  const std::string device = "QM4170_DEVICE=" + sim.link();
  // In the second case the variable names the other, existing instrument, so only the option's
  // precedence yields 2:7. The third and fourth give unusable or empty values, which must do no
  // harm beside an option. In the last two no option covers the bad value, and the error names the
  // variable it came from.
  for (const Case& c : {
           Case{{device, "QM4170_ADDRESS=2:7"}, {}, 0, identified},
           Case{{device, "QM4170_ADDRESS=0:3"}, {"--address", "2:7"}, 0, identified},
           Case{{"QM4170_DEVICE=/nonexistent", "QM4170_ADDRESS=16:0"},
                {"--device", sim.link(), "--address", "2:7"},
                0,
                identified},
           Case{{device, "QM4170_ADDRESS="}, {"--address", "2:7"}, 0, identified},
           Case{{device, "QM4170_ADDRESS=16:0"},
                {},
                2,
                "qm4170: QM4170_ADDRESS: G:U (measure takes G:U,G:U,...), the group and the user address 0..15 each, "
                "not 16:0\nTry 'qm4170 --help'.\n"},
           Case{{"QM4170_DEVICE=tcp://localhost", "QM4170_ADDRESS=2:7"},
                {},
                2,
                "qm4170: QM4170_DEVICE: tcp://localhost: no port after the host (tcp://HOST:PORT or rfc2217://HOST:PORT "
                "with a port 1..65535 and an IPv6 address in brackets)\nTry 'qm4170 --help'.\n"},
       }) {
    // env sets the variables for the tool alone and leaves the test's own environment unchanged.
    // It takes leading NAME=value words as assignments and the first other word as the program, so
    // the variables must come before the tool's path.
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), c.environment.begin(), c.environment.end());
    command.insert(command.end(), {QM4170_CLI_PATH, "--baud", "38400", "--timeout", "0.3", "--format", "csv"});
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    command.push_back("idn");
    const CliResult r = run_command(command);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.environment.back() << ": " << r.err;
    EXPECT_EQ(c.exit_status == 0 ? r.out : r.err, c.out_or_error) << c.environment.back();
  }
}

}  // namespace
}  // namespace qm4170::testing
