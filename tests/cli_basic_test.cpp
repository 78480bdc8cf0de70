// The qm4170 tool against qm4170-sim: scan, idn, send, query, status, the
// trace, the error line and the exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "sim_command.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

class Cli : public ::testing::Test {
 protected:
  std::vector<std::string> on_sim(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{"--device", sim.link(), "--baud", "38400", "--timeout", "0.3", "--address", "0:3"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  CliResult tool(const std::vector<std::string>& arguments) { return run_cli(on_sim(arguments)); }

  // GoogleTest builds a new fixture for each test, so each starts with a fresh simulator and no
  // test depends on what another sent.
  SimProcess sim{{"--instruments", "0:3,1:4"}};
};

// Only 0:3 is asked, although 1:4 is on the bus too. The identification contains commas, so CSV
// has to quote it, while the address stays bare.
TEST_F(Cli, IdentifyInEachFormat) {
  const CliResult table = tool({"idn"});
  EXPECT_EQ(table.exit_status, 0) << table.err;
  EXPECT_NE(table.out.find("address  identification"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("0:3      QM,QM4170,SIM-G0-U3,1.0"), std::string::npos) << table.out;
  const CliResult json = tool({"--format", "json", "idn"});
  EXPECT_EQ(json.out, "[\n  {\"address\": \"0:3\", \"identification\": \"QM,QM4170,SIM-G0-U3,1.0\"}\n]\n");
  const CliResult csv = tool({"--format", "csv", "idn"});
  EXPECT_EQ(csv.out, "address,identification\n0:3,\"QM,QM4170,SIM-G0-U3,1.0\"\n");
}

// The range is set by one run of the tool and read by another, so the value has to come from the
// instrument. The blanks that pad its answer are kept in CSV.
TEST_F(Cli, SendThenQuery) {
  EXPECT_EQ(tool({"send", "SENS:VOLT:RANG 10V"}).exit_status, 0);
  const CliResult answer = tool({"--format", "csv", "query", "SENS:VOLT:RANG?"});
  EXPECT_EQ(answer.exit_status, 0) << answer.err;
  EXPECT_EQ(answer.out, "query,answer\nSENS:VOLT:RANG?,10 V    \n");
}

// A full disk or a closed standard output fails the command, so that
// "dump > run.csv && logger clear 1" keeps the only copy; measure stops at the
// first line it cannot write.
TEST_F(Cli, AFailedWriteToStandardOutputFails) {
  struct Case {
    std::string redirection;
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::string full = "qm4170: standard output: No space left on device\n";
  const std::string closed = "qm4170: standard output: Bad file descriptor\n";
  for (const Case& c : {
           Case{"> /dev/full", {"idn"}, full},
           Case{"> /dev/full", {"--format", "json", "idn"}, full},
           Case{"> /dev/full", {"--format", "csv", "measure", "-n", "2"}, full},
           Case{"> /dev/full", {"measure", "--interval", "0.05"}, full},  // no count: it must stop by itself
           Case{"> /dev/full", {"logger", "dump", "1"}, full},            // the empty block's parameters
           Case{"> /dev/full", {"--format", "json", "logger", "dump", "1"}, full},
           Case{"> /dev/full", {"--version"}, full},
           Case{">&-", {"idn"}, closed},
       }) {
    const CliResult r = run_cli_redirected(c.redirection, on_sim(c.arguments));
    EXPECT_EQ(r.exit_status, 1) << c.redirection << " " << c.arguments.back();
    EXPECT_EQ(r.err, c.error) << c.redirection << " " << c.arguments.back();
  }
}

// A refused command leaves an error queued; the next measurement's start
// waits through it as the protocol does.
TEST_F(Cli, MeasureWorksAfterARefusedCommand) {
  ASSERT_EQ(tool({"send", "DISP:CONT 7"}).exit_status, 0);
  const CliResult r = tool({"--format", "csv", "measure", "-n", "1"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\n"), r.out.rfind("\n")) << r.out;  // the header and one reading
}

// A journal that cannot be written would pass for one of a clean run: the
// simulator ends at its first line.
TEST(SimJournal, AFailedWriteEndsTheSimulator) {
  const ScratchDirectory directory;
  const std::string link = directory / "com1";
  SimCommand sim({"--link", link, "--instruments", "0:3", "--journal", "/dev/full"});
  ASSERT_EQ(sim.first_line(), link) << sim.err;
  run_cli({"--device", link, "--timeout", "0.3", "--address", "0:3", "idn"});
  EXPECT_EQ(sim.end(0), 1);
  EXPECT_EQ(sim.err, "qm4170-sim: --journal: /dev/full: No space left on device\n");
}

TEST_F(Cli, StatusNamesItsCode) {
  EXPECT_EQ(tool({"send", "NO:SUCH:COMMAND"}).exit_status, 0);  // the instrument queues an error
  const CliResult status = tool({"--format", "json", "status"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.out,
            "[\n  {\"status\": 309, \"name\": \"qm4170_ERR_EXECUTION\","
            " \"meaning\": \"the instrument reports an execution error\", \"condition\": 0,"
            " \"voltage_error\": false, \"current_error\": false, \"rs485\": \"off\"}\n]\n");
  EXPECT_NE(tool({"status"}).out.find("qm4170_SUCCESS"), std::string::npos);  // reading cleared it
}

// Handles are numbered in the order of discovery, so 0:3 gets 1 and 1:4 gets 2; they do not follow
// from the address.
TEST_F(Cli, ScanListsTheInstrumentsWithTheirIdentification) {
  const CliResult scan = tool({"--timeout", "0", "--format", "csv", "scan"});
  EXPECT_EQ(scan.exit_status, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "group,user,handle,identification\n0,3,1,\"QM,QM4170,SIM-G0-U3,1.0\"\n1,4,2,\"QM,QM4170,SIM-G1-U4,1.0\"\n");
  EXPECT_TRUE(scan.err.empty()) << scan.err;  // no progress line when standard error is no terminal
}

// Each instrument is printed as it answers, in every format; a part of the bus
// is probed address by address.
TEST_F(Cli, ScanPrintsEachInstrumentAsItAnswers) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string out;
  };
  const std::string first = "QM,QM4170,SIM-G0-U3,1.0";
  const std::string second = "QM,QM4170,SIM-G1-U4,1.0";
  // Both bounds belong to the range, and the group counts before the user: 0:2 to 1:4 finds both
  // instruments, 0:3 to 1:3 stops one address short of the second. A valid range without an
  // instrument exits with 1 and prints no header; a reversed range, a group above 15 or a stray
  // word is a usage error and exits with 2. JSON is one object per line here, not the array that
  // idn prints, since records go out before the scan ends.
  for (const Case& c : {
           Case{{"--timeout", "0", "scan"},
                0,
                "group  user  handle  identification\n0      3     1       " + first + "\n1      4     2       " +
                    second + "\n2 instruments found\n"},
           Case{{"--format", "json", "scan", "--from", "0:2", "--to", "1:4"},
                0,
                "{\"group\": 0, \"user\": 3, \"handle\": 1, \"identification\": \"" + first +
                    "\"}\n{\"group\": 1, \"user\": 4, \"handle\": 2, \"identification\": \"" + second + "\"}\n"},
           Case{{"--format", "csv", "scan", "--from", "0:3", "--to", "1:3"},
                0,
                "group,user,handle,identification\n0,3,1,\"" + first + "\"\n"},
           Case{{"scan", "--to", "0:2"}, 1, ""},
           Case{{"scan", "--from", "15:10"}, 1, ""},
           Case{{"scan", "--from", "1:5", "--to", "1:4"}, 2, ""},
           Case{{"scan", "--from", "16:0"}, 2, ""},
           Case{{"scan", "now"}, 2, ""},
       }) {
    // The first case gives its own --timeout 0 after this one and the fixture's 0.3; the last one
    // given counts.
    std::vector<std::string> arguments{"--timeout", "0.1"};  // each empty address of a part costs one
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CliResult scan = tool(arguments);
    EXPECT_EQ(scan.exit_status, c.exit_status) << scan.err;
    EXPECT_EQ(scan.out, c.out);
  }
  EXPECT_EQ(tool({"--timeout", "0.1", "scan", "--to", "0:2"}).err,
            "qm4170: no instrument answered on COM1 (" + sim.link() + ")\n");
}

// Ctrl-C during the scan: the instruments found so far stand, exit status 130.
TEST_F(Cli, CtrlCEndsTheScanWithWhatItFound) {
  // The interrupt is tied to the identification of the first instrument, so that one must be in
  // the output and 1:4 must not.
  const Interrupt interrupt{"SIM-G0-U3", Ending::kSigint, {}};
  const auto start = std::chrono::steady_clock::now();
  // Each of the 254 empty addresses takes 0.6 s: the whole scan would take minutes.
  const CliResult scan = run_cli({"--device", sim.link(), "--baud", "38400", "--timeout", "5", "scan"}, &interrupt);
  // 254 addresses at 0.6 s make about 152 s, so ending within 10 s shows that the interrupt cut
  // the scan short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(scan.exit_status, 130) << scan.err;
  // The user address at which the scan stops depends on timing, so the output is compared only up
  // to the group, "0:".
  EXPECT_EQ(scan.out.rfind("group  user  handle  identification\n0      3     1       QM,QM4170,SIM-G0-U3,1.0\n"
                           "1 instrument found before the scan was interrupted at 0:",
                           0),
            0U)
      << scan.out;
}

// --rs485 holds for the scan too: on a pty, whose writes fail under direction
// control, no probe can reach an instrument (without it, both would answer).
TEST_F(Cli, ScanRunsInTheRs485ModeAskedFor) {
  // The trace is switched on because the note about RTS, expected as the very first line of
  // standard error, is a trace line.
  const CliResult scan = tool({"--timeout", "0", "--format", "csv", "--trace", "--rs485", "rts", "scan"});
  EXPECT_EQ(scan.exit_status, 1) << scan.err.substr(0, 200);
  EXPECT_EQ(scan.out, "");  // no instrument found, no rows
  EXPECT_NE(scan.err.find("\nqm4170: no instrument answered on COM1 ("), std::string::npos)
      << scan.err.substr(scan.err.size() - 200);
  EXPECT_EQ(scan.err.rfind("COM1 : RS-485: the driver has no RS-485 mode; the library switches RTS\n", 0), 0U)
      << scan.err.substr(0, 200);
}

TEST_F(Cli, TraceShowsTheIdentificationFrameByteForByte) {
  const CliResult traced = tool({"--trace", "query", "*IDN?"});
  EXPECT_EQ(traced.exit_status, 0);
  // Address 0:3 travels as 0033, each digit twice; sr marks the select frame that carries the
  // command, po the poll that asks for the answer. The last byte is the block check: the
  // exclusive-or of 2A up to and including 03 is 5F, and with the top bit set DF. In the text
  // column, bytes that do not print become dots.
  const std::string frame =
      "COM1 > 04(EOT) 30 30 33 33 73 72 02(STX) 2A 49 44 4E 3F 0A(LF) 03(ETX) DF  |.0033sr.*IDN?...|\n"
      "COM1 < 06(ACK)\n"  // control characters alone have no text
      "COM1 > 04(EOT) 30 30 33 33 70 6F 05(ENQ)  |.0033po.|\n";
  EXPECT_NE(traced.err.find(frame), std::string::npos) << traced.err;
  // Searched for separately, because the answer frame stands between the poll and this closing
  // exchange: the tool acknowledges the answer and the instrument ends with EOT.
  EXPECT_NE(traced.err.find("COM1 > 06(ACK)\nCOM1 < 04(EOT)\n"), std::string::npos) << traced.err;
}

// A pty has neither modem lines nor an RS-485 mode: the trace says that the
// library keeps the switching, which then fails on the first write.
TEST_F(Cli, TraceNotesWhoSwitchesTheRs485Transmitter) {
  // The command is status because idn would succeed: the identification is read before direction
  // control is switched on.
  const CliResult traced = tool({"--trace", "--rs485", "rts", "status"});
  EXPECT_EQ(traced.exit_status, 1);
  EXPECT_NE(traced.err.find("COM1 : RS-485: the driver has no RS-485 mode; the library switches RTS\n"),
            std::string::npos)
      << traced.err;
}

TEST_F(Cli, FailuresGiveOneLineAndTheirExitStatus) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string error;
  };
  const std::string on_link = " on " + sim.link();
  for (const Case& c : {
           Case{
               {"--address", "5:5", "idn"},
               1,
               "qm4170: 5:5" + on_link +
                   ": open: writing a frame or reading the reply failed, time-out included (231 qm4170_ERR_SERIAL_IO)\n"
                   "  no instrument answered at 5:5" +
                   on_link + "; `qm4170 scan` lists the addresses that answer\n"},
           Case{{"query", "DAT:COUNT?  99"},
                1,
                "qm4170: 0:3" + on_link +
                    ": query \"DAT:COUNT?  99\": the instrument answered EOT instead of ACK or an answer"
                    " (301 qm4170_ERR_NO_ANSWER)\n"},
           Case{{"--baud", "fast", "idn"}, 2, "qm4170: --baud: 1200..38400 baud, not fast\nTry 'qm4170 --help'.\n"},
           Case{{"--format", "xml", "idn"},
                2,
                "qm4170: --format: unknown value xml (one of table, csv, json)\nTry 'qm4170 --help'.\n"},
           Case{{"query"}, 2, "qm4170: wrong arguments; usage: qm4170 query TEXT\nTry 'qm4170 help query'.\n"},
           Case{{"frobnicate"}, 2, "qm4170: unknown command frobnicate\nTry 'qm4170 --help'.\n"},
       }) {
    const CliResult result = tool(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.error;
    EXPECT_EQ(result.err, c.error);
  }
}

TEST(CliHelp, EveryCommandHasItsOwnHelp) {
  const CliResult help = run_cli({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* command :
       {"ports", "scan", "idn", "send", "query", "status", "show", "set", "measure", "logger", "calibrate", "demo"}) {
    // The blanks around the name make this match an entry of the command list, not a part of a
    // longer word, as "set" would be in "reset".
    EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    const CliResult own = run_cli({command, "--help"});
    EXPECT_EQ(own.exit_status, 0) << command;
    EXPECT_EQ(own.out.rfind(std::string("usage: qm4170"), 0), 0U) << own.out;
  }
  EXPECT_EQ(run_cli({"--version"}).out, "qm4170 0.1.0\n");
  // Without a command there is nothing to run, which counts as a usage error and not as a request
  // for help.
  EXPECT_EQ(run_cli({}).exit_status, 2);
}

}  // namespace
}  // namespace qm4170::testing
