// qm4170-sim's command line: every value is checked before anything is
// opened, and a wrong one gets one line that names it and what it takes,
// with a pointer to the help instead of the help itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_command.h"

namespace qm4170::testing {
namespace {

// Members initialise in declaration order, so `directory` has to stay above `link`, whose
// initialiser reads it. Each test runs on a fixture object of its own, hence on its own directory
// and path.
class SimOptions : public ::testing::Test {
 protected:
  // lstat looks at the link itself. stat would follow it and miss a link whose target is already
  // gone, so a simulator that made one and ended would seem to have made nothing.
  [[nodiscard]] bool made() const {
    struct stat info {};
    return lstat(link.c_str(), &info) == 0;
  }

  ScratchDirectory directory;
  std::string link = directory / "com1";
};

// Each row is one run with a good --link ahead of the row's arguments, so the one error left to
// report is the row's own. The whole of standard error is compared, which also catches a second
// complaint.
TEST_F(SimOptions, AWrongValueGetsOneLineAndNothingIsOpened) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Rows worth keeping: nan compares false with both bounds, so a check written as "below 0 or
  // above 1" lets it through; 99999999999 does not fit 32 bits; 1e400 overflows a double; "0:3,"
  // leaves an empty element after its comma. An empty value is shown as "" so that the message
  // still names something.
  const Case cases[] = {
      {{"--fault-rate", "2"}, "--fault-rate: 2 is not a chance in 0..1"},
      {{"--fault-rate", "-0.1"}, "--fault-rate: -0.1 is not a chance in 0..1"},
      {{"--fault-rate", "nan"}, "--fault-rate: nan is not a chance in 0..1"},
      {{"--nak", "-1"}, "--nak: -1 is not a count of 0 or more"},
      {{"--late", "1.5"}, "--late: 1.5 is not a count of 0 or more"},
      {{"--at", "0:0", "--silent", "99999999999"}, "--silent: 99999999999 is not a count of 0 or more"},
      {{"--baud", "-9600"}, "--baud: -9600 is not a rate in 50..4000000"},
      {{"--baud", "0"}, "--baud: 0 is not a rate in 50..4000000"},
      {{"--baud", "4000001"}, "--baud: 4000001 is not a rate in 50..4000000"},
      {{"--period", "0"}, "--period: 0 is not a period of 0.001 s or more"},
      {{"--period", "inf"}, "--period: inf is not a period of 0.001 s or more"},
      {{"--delay", "nan"}, "--delay: nan is not a time in 0..3600 s"},
      {{"--delay", "-1"}, "--delay: -1 is not a time in 0..3600 s"},
      {{"--late-by", "1e400"}, "--late-by: 1e400 is not a time in 0..3600 s"},
      {{"--block-check", "2"}, "--block-check: 2 is not 0 or 1"},
      {{"--level", "nan"}, "--level: nan is not a value in -1e9..1e9 (millivolts)"},
      {{"--amplitude", "2e9"}, "--amplitude: 2e9 is not a value in -1e9..1e9 (millivolts)"},
      {{"--random-start", "-1"}, "--random-start: -1 is not a whole number in 0..4294967295"},
      {{"--instruments", "0:3,2:7,0:3"}, "--instruments: 0:3 is there twice"},
      {{"--instruments", "0:16"}, "--instruments: 0:16 is not an address G:U with G and U in 0..15"},
      {{"--instruments", "0:3,"}, "--instruments: \"\" is not an address G:U with G and U in 0..15"},
      {{"--at", "3"}, "--at: 3 is not an address G:U with G and U in 0..15"},
      {{"--at", "1:2", "--nak", "1"}, "--at 1:2 names no instrument of --instruments"},
      {{"--signal", "square"}, "--signal: square is not one of constant, noise, ramp, sine"},
      {{"--device-error", "never"}, "--device-error: never is not one of every-conversion, per-result"},
      {{"--refuse", ""}, "--refuse: \"\" is not the start of a message"},
      {{"--journal", ""}, "--journal: \"\" is not a path"},
      {{"--frob", "1"}, "unknown option --frob"},
      {{"extra"}, "unexpected argument extra"},
      {{"--nak"}, "--nak needs a value"},
  };
  for (const Case& c : cases) {
    // The row's arguments go last because {"--nak"} has to be the end of the command line: with
    // --link after it, that word would stand where its value belongs.
    std::vector<std::string> arguments{"--link", link};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SimCommand sim(arguments);
    EXPECT_EQ(sim.first_line(), "") << c.error << ": it serves";
    EXPECT_EQ(sim.end(), 2) << c.error;
    EXPECT_EQ(sim.err, "qm4170-sim: " + c.error + "\nTry --help\n");
    EXPECT_EQ(sim.out, "") << c.error;
    // With the path still absent, the value was refused before the link was made, not after a
    // start that was then undone.
    EXPECT_FALSE(made()) << c.error;
  }
  // A missing --link and an empty one are different errors. The first run gives an otherwise good
  // option, so only the absence of the link can stop it.
  SimCommand no_link({"--instruments", "0:3"});
  EXPECT_EQ(no_link.end(0), 2);
  EXPECT_EQ(no_link.err, "qm4170-sim: --link PATH is required\nTry --help\n");
  SimCommand empty_link({"--link", ""});
  EXPECT_EQ(empty_link.end(0), 2);
  EXPECT_EQ(empty_link.err, "qm4170-sim: --link: \"\" is not a path\nTry --help\n");
}

// The ends of every range are values it takes.
TEST_F(SimOptions, TheEndsOfTheRangesAreTaken) {
  // The fault rate is given twice so that one run takes both its ends: 1 before --at and 0 after
  // it. The largest whole numbers are 2^32 - 1 for --random-start and 2^31 - 1 for --silent.
  SimCommand sim({"--link", link, "--instruments", "0:0,15:15", "--block-check", "0", "--pace", "--baud", "4000000",
                  "--signal", "sine", "--level", "-1e9", "--amplitude", "1e9", "--period", "0.001", "--random-start",
                  "4294967295", "--fault-rate", "1", "--nak", "0", "--delay", "3600", "--at", "15:15", "--late-by", "0",
                  "--fault-rate", "0", "--silent", "2147483647"});
  EXPECT_EQ(sim.first_line(), link) << sim.err;
  EXPECT_EQ(sim.end(), 0);
  // Nothing was sent to the terminal, so even with --pace there is no overrun to report on exit.
  EXPECT_EQ(sim.err, "");
}

// QM4170_VERSION is joined to its neighbours by the preprocessor's literal concatenation, so it
// must be defined as a quoted string.
TEST(SimProgram, SaysItsVersionAndItsHelp) {
  for (const char* option : {"-V", "--version"}) {
    SimCommand sim({option});
    EXPECT_EQ(sim.end(0), 0) << option;
    EXPECT_EQ(sim.out, "qm4170-sim " QM4170_VERSION "\n") << option;
  }
  for (const char* option : {"-h", "--help"}) {
    // There is no --link here, yet the exit status is 0: asking for help comes before the check
    // for the required option, even with another option ahead of it.
    SimCommand sim({"--nak", "1", option});
    EXPECT_EQ(sim.end(0), 0) << option;
    EXPECT_TRUE(sim.out.starts_with("usage: qm4170-sim --link PATH [options]\n")) << option;
    EXPECT_NE(sim.out.find("-V, --version"), std::string::npos) << option;
    EXPECT_EQ(sim.err, "") << option;
  }
}

}  // namespace
}  // namespace qm4170::testing
