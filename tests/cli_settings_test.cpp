// The qm4170 tool against qm4170-sim: show, set and calibrate, their output
// shapes, and the errors that must leave the instrument untouched.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "sim_process.h"

namespace qm4170::testing {
namespace {

using Settings = std::map<std::string, std::string>;

// Fixture for the tests below. GoogleTest builds a new object for each test, so each test starts
// its own simulator and no setting carries over from another test. Within one test the calls share
// that simulator, which is why a later `show` or `query` can check what an earlier `set` or
// `calibrate` did.
class CliSettings : public ::testing::Test {
 protected:
  // Puts the connection options in front, so `arguments` may begin with further options such as
  // --format or --trace, followed by the command.
  CliResult tool(std::vector<std::string> arguments) {
    std::vector<std::string> all{"--device", sim.link(), "--baud", "38400", "--timeout", "0.5", "--address", "0:3"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_cli(all);
  }

  // Setting name -> value of the CSV records that `arguments` print.
  Settings read(std::vector<std::string> arguments) {
    // The format option has to come before the command word, hence the insert at the front.
    arguments.insert(arguments.begin(), {"--format", "csv"});
    const CliResult result = tool(arguments);
    // The non-fatal form is needed here: GoogleTest's ASSERT macros work only in functions that
    // return void. After a failed run the parsing still goes on, and the caller gets whatever
    // records were printed, perhaps none.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "class,setting,value");
    Settings settings;
    while (std::getline(lines, line)) {
      // Cuts at the first two commas only, so a value with commas of its own stays whole. For
      // "Configure,range,10 V" the commas stand at 9 and 15, which gives the name "range" (5
      // characters from 10) and the value "10 V". The class is dropped, so the map relies on
      // setting names being unique across classes.
      const std::size_t first = line.find(',');
      const std::size_t second = line.find(',', first + 1);
      settings[line.substr(first + 1, second - first - 1)] = line.substr(second + 1);
    }
    return settings;
  }
  Settings show() { return read({"show"}); }

  // Returns the answer as printed, with its line end and any CSV quotes, so the texts compared
  // with it end in \n. It reads the instrument directly and so checks `set` and `calibrate`
  // independently of `show`.
  std::string query(const std::string& text) {
    const CliResult result = tool({"--format", "csv", "query", text});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string head = "query,answer\n" + text + ",";  // the answer is the rest, in CSV
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the output. The same idiom is used for error texts below.
    EXPECT_EQ(result.out.rfind(head, 0), 0U) << result.out;
    return result.out.substr(head.size());
  }

  // The address must agree with the one that tool() passes. The level is what the `calibrate
  // measure` steps later read back as 2.5.
  SimProcess sim{{"--instruments", "0:3", "--level", "2.5"}};
};

TEST_F(CliSettings, ShowListsTheSettingsByClassWithSelectorsByName) {
  const CliResult json = tool({"--format", "json", "show"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(
      json.out.rfind("[\n  {\"class\": \"Calibrate\", \"setting\": \"calibration-state\", \"value\": \"off\"},\n", 0),
      0U)
      << json.out;
  // Selectors appear as quoted text and numbers without quotes. Each record is looked for anywhere
  // in the output, so this loop says nothing about their order.
  for (const char* record : {
           R"({"class": "Configure", "setting": "averaging", "value": "moving"})",
           R"({"class": "Configure", "setting": "average-count", "value": 10})",
           R"({"class": "Configure", "setting": "output-shape", "value": "DC"})",
           R"({"class": "Configure", "setting": "output-supply", "value": "unbalanced 10 V"})",
           R"({"class": "Configure", "setting": "range", "value": "10 V"})",
           R"({"class": "Comparator", "setting": "comparator-control", "value": "average"})",
           R"({"class": "Comparator", "setting": "upper-limit-1", "value": 50})",
           R"({"class": "Calibrate", "setting": "cal-output-high-scale", "value": 100})",
           R"({"class": "SystemSerialComm", "setting": "serial-user", "value": 3})",
           R"({"class": "System", "setting": "contrast", "value": 0.5})",
       }) {
    EXPECT_NE(json.out.find(record), std::string::npos) << record;
  }
  EXPECT_EQ(json.out.find("keyboard"), std::string::npos) << "set only, it cannot be shown";
  // Compares the tail of the output: the last record must have no comma after it, and nothing may
  // follow the closing bracket.
  const std::string last = "{\"class\": \"System\", \"setting\": \"security-code\", \"value\": 0}\n]\n";
  EXPECT_EQ(json.out.substr(json.out.size() - last.size()), last);

  // Classes come in one run each, in a fixed order.
  std::vector<std::string> classes;
  // Captures the class of each record. A name is added only when it differs from the one before,
  // so a class that came back later would be listed twice: Tare, Tare, System gives two entries,
  // but Tare, System, Tare gives three and fails the comparison.
  const std::regex klass("\"class\": \"(\\w+)\"");
  for (auto m = std::sregex_iterator(json.out.begin(), json.out.end(), klass); m != std::sregex_iterator(); ++m) {
    if (classes.empty() || classes.back() != (*m)[1]) classes.push_back((*m)[1]);
  }
  EXPECT_EQ(classes, (std::vector<std::string>{"Calibrate", "Configure", "Comparator", "PeakDetection", "Tare",
                                               "SystemSerialComm", "System"}));

  // Without --format the output is a table. The patterns accept any number of blanks between
  // columns, so a change of column width does not break them.
  const CliResult table = tool({"show"});
  EXPECT_TRUE(std::regex_search(table.out, std::regex("^class +setting +value\n"))) << table.out;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nConfigure +output-supply +unbalanced 10 V\n"))) << table.out;

  // The classes are asked for as Tare, PeakDetection but come out the other way round: the output
  // keeps its own order, not that of the arguments.
  const CliResult some = tool({"--format", "csv", "show", "Tare", "PeakDetection"});
  EXPECT_EQ(some.out, "class,setting,value\nPeakDetection,peak-detection-state,off\nTare,tare-state,off\n");
}

// The expected map starts from what the instrument shows and collects the changes of each round.
// Comparing the whole map afterwards catches a setting that changed without being named, as well
// as one that failed to change.
TEST_F(CliSettings, SetChangesWhatItNamesAndKeepsTheRestOfEachGroup) {
  struct Change {
    // The argument as typed. The setting below is the name under which `show` lists it, which
    // differs when a former name is used. An empty one marks a setting that `show` leaves out.
    std::string pair;
    std::string setting;
    std::string shown;
  };
  // Rounds, so that the second changes groups whose other members the first left non-default.
  const std::vector<std::vector<Change>> rounds{
      {
          {"input-type=balanced", "input-reference", "balanced"},  // the former name, still taken
          {"input-filter=on", "input-filter", "on"},
          {"averaging=1", "averaging", "repeat"},
          {"average-count=250", "average-count", "250"},
          {"output-supply=balanced 5 V", "output-supply", "balanced 5 V"},
          {"analog-output=voltage", "analog-output", "voltage"},
          {"comparator-control=maximum", "comparator-control", "maximum"},
          {"upper-limit-1=42.5", "upper-limit-1", "42.5"},
          {"lower-limit-2=-7", "lower-limit-2", "-7"},
          {"serial-bits=2", "serial-framing", "2"},  // former names, still taken
          {"serial-char-delay=1", "serial-char-delay", "1"},
          {"tare=on", "tare-state", "on"},
          {"peak-detection=1", "peak-detection-state", "on"},
          {"cal-unit=1", "calibration-unit", "1"},
          {"contrast=0.25", "contrast", "0.25"},
          {"security-code=1234", "security-code", "1234"},
          {"keyboard=locked", "", ""},
      },
      {
          {"range=2.5 mV", "range", "2.5 mV"},
          {"display-format=5", "decimals", "5"},
          {"output-shape=ALTR", "output-shape", "ALTR"},
          {"comparator-type=static", "comparator-type", "static"},
          {"serial-interface=2", "serial-interface-type", "2"},
      },
  };
  Settings expected = show();
  // This one changes as a side effect and cannot be named in a round, because `set` refuses it as
  // read only.
  expected["limit-count"] = "4";  // the four limits were set
  for (const auto& round : rounds) {
    std::vector<std::string> arguments{"set"};
    for (const Change& c : round) {
      arguments.push_back(c.pair);
      // Without this test the keyboard entry would add an empty name to the map, and the
      // comparison with show() would fail.
      if (!c.setting.empty()) expected[c.setting] = c.shown;
    }
    const CliResult set = tool(arguments);
    // Fatal, because the second round builds on the state that the first one leaves.
    ASSERT_EQ(set.exit_status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(show(), expected);
  }
  // The four-limit call takes both lower limits before the upper ones.
  EXPECT_EQ(query("CALC:LIM:UPP1?"), "+4.250000E+01\n");
  EXPECT_EQ(query("CALC:LIM:LOW2?"), "-7.000000E+00\n");
  // The keyboard lock is missing from show(), so only a direct query can confirm that it was set.
  EXPECT_EQ(query("SYST:KLOC?"), "ON\n");
}

// Most `set` cases put a valid input-filter=on before the faulty pair. If pairs were sent as they
// were read, the filter would already have changed by the time the error was found; the trace and
// the final show() would both reveal that.
TEST_F(CliSettings, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Settings before = show();
  // The elements spell out Case because the loop deduces its list type from them; bare braces
  // would not compile.
  for (const Case& c : {
           Case{{"set", "input-filter=on", "range=11 V"}, "range: unknown value 11 V (one of 1.25 mV, 2.5 mV,"},
           Case{{"set", "input-filter=on", "averaging=sliding"}, "averaging: unknown value sliding"},
           Case{{"set", "input-filter=on", "average-count=0"}, "average-count: 1..9999, not 0"},
           Case{{"set", "input-filter=on", "average-count=2.5"}, "average-count: not a whole number: 2.5"},
           Case{{"set", "input-filter=on", "contrast=1.5"}, "contrast: 0..1, not 1.5"},
           Case{{"set", "input-filter=on", "lower-limit=inf"}, "lower-limit: not a number: inf"},
           Case{{"set", "input-filter=on", "frequency=50"}, "set: unknown setting frequency"},
           Case{{"set", "input-filter=on", "limit-count=4"}, "set: limit-count is read only"},
           Case{{"set", "input-filter=on", "input-filter=off"}, "set: input-filter given twice"},
           Case{{"set", "input-filter=on", "range"}, "set: NAME=VALUE, not range"},
           Case{{"set"}, "wrong arguments; usage: qm4170 set NAME=VALUE ..."},
           Case{{"show", "Filters"}, "show: unknown value Filters"},
           Case{{"calibrate"}, "calibrate: which step?"},
           Case{{"calibrate", "tune"}, "calibrate: unknown step tune"},
           Case{{"calibrate", "input", "1", "2", "3"},
                "wrong arguments; usage: qm4170 calibrate input LOW_SENSOR HIGH_SENSOR LOW_SCALE HIGH_SCALE"},
           Case{{"calibrate", "accept", "now"}, "wrong arguments; usage: qm4170 calibrate accept\n"},
           Case{{"calibrate", "state", "maybe"}, "calibration-state: unknown value maybe (one of off, on)"},
           Case{{"calibrate", "output", "4", "0", "x", "100"}, "cal-output-high-value: not a number: x"},
           Case{{"calibrate", "measure", "middle"}, "calibrate measure: unknown value middle"},
           Case{{"set", "lower-limit=90", "upper-limit=10"}, "set: lower-limit 90 must lie below upper-limit 10"},
           Case{{"set", "lower-limit-2=5", "upper-limit-2=5", "lower-limit-1=0", "upper-limit-1=1"},
                "set: lower-limit-2 5 must lie below upper-limit-2 5"},
       }) {
    std::vector<std::string> arguments{"--trace"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CliResult result = tool(arguments);
    // Status 2 stands for a command line that is refused by the tool itself. A refusal by the
    // instrument gives 1, as the calibration and write-back tests expect.
    EXPECT_EQ(result.exit_status, 2) << c.error;
    EXPECT_EQ(result.err.rfind("qm4170: " + c.error, 0), 0U) << result.err;
    // With --trace a frame sent would show up in the error output under this mark, so its absence
    // means that the command was rejected before any traffic.
    EXPECT_EQ(result.err.find("COM1 >"), std::string::npos) << "a frame was written: " << result.err;
  }
  // Covers all the cases at once: any of them that had altered a shown setting would make this
  // differ.
  EXPECT_EQ(show(), before);
}

// The steps depend on their order, since each check reads the state that the earlier steps left in
// the simulator.
TEST_F(CliSettings, CalibrationStepsSetMeasureReadAndAccept) {
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"state", "on"}, {"unit", "1"}, {"input", "0.5", "9.5", "-10", "110"}, {"output", "2", "10", "18", "90"}}) {
    std::vector<std::string> arguments{"calibrate"};
    arguments.insert(arguments.end(), step.begin(), step.end());
    const CliResult result = tool(arguments);
    EXPECT_EQ(result.exit_status, 0) << step[0] << ": " << result.err;
    EXPECT_EQ(result.out, "") << step[0];
  }
  // The two commands order their numbers differently: `input` takes both sensor values and then
  // both scales, while `output` takes value and scale point by point, so 2 goes with 10 and 18
  // with 90. The measured values equal the sensor values given to `input`. The map comparison also
  // fails on any extra record.
  EXPECT_EQ(read({"calibrate", "read"}), (Settings{{"calibration-state", "on"},
                                                   {"calibration-unit", "1"},
                                                   {"cal-input-low-sensor", "0.5"},
                                                   {"cal-input-high-sensor", "9.5"},
                                                   {"cal-input-low-scale", "-10"},
                                                   {"cal-input-high-scale", "110"},
                                                   {"cal-output-low-value", "2"},
                                                   {"cal-output-low-scale", "10"},
                                                   {"cal-output-high-value", "18"},
                                                   {"cal-output-high-scale", "90"},
                                                   {"cal-measured-low", "0.5"},
                                                   {"cal-measured-high", "9.5"}}));
  // Each output point goes to the instrument scale first.
  EXPECT_EQ(query("CAL:DATA:SOUR:LOW?"), "\"+1.000000E+01,+2.000000E+00\"\n");

  // The simulated input stands at 2.5 mV; the high point is named by its number.
  EXPECT_EQ(read({"calibrate", "measure", "1"}), (Settings{{"cal-measured-high", "2.5"}}));
  // Measuring the high point replaces the sensor value entered before, 9.5, with the input level.
  EXPECT_EQ(read({"show", "Calibrate"})["cal-input-high-sensor"], "2.5");

  // The sensor points are now 0.5 and 2.5, still apart, so the data can be accepted.
  const CliResult accepted = tool({"calibrate", "accept"});
  EXPECT_EQ(accepted.exit_status, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "accepted\nyes\n");
  EXPECT_EQ(tool({"--format", "json", "calibrate", "accept"}).out, "[\n  {\"accepted\": true}\n]\n");

  // Both sensor values measured at the same input: the points are unusable.
  EXPECT_EQ(read({"calibrate", "measure", "low"}), (Settings{{"cal-measured-low", "2.5"}}));
  // With the low point measured too, both sensor values are 2.5. The refusal must leave standard
  // output empty, without even the CSV header.
  const CliResult refused = tool({"--format", "csv", "calibrate", "accept"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "qm4170: 0:3 on " + sim.link() +
                             ": accept calibration data: the instrument did not accept the limits or calibration data"
                             " (330 qm4170_ERR_NOT_ACCEPTED)\n");
}

TEST_F(CliSettings, NamesAndValuesInAnyCaseAndUnitsWithoutTheBlank) {
  const CliResult set = tool({"set", "RANGE=100mv", "Input-Filter=ON", "averaging=Repeat", "output-supply=Balanced5V"});
  ASSERT_EQ(set.exit_status, 0) << set.err;
  // The class name is given in lower case here, so it too is matched without regard to case, while
  // the values come back in their standard spelling.
  const Settings after = read({"show", "configure"});
  EXPECT_EQ(after.at("range"), "100 mV");
  EXPECT_EQ(after.at("input-filter"), "on");
  EXPECT_EQ(after.at("averaging"), "repeat");
  EXPECT_EQ(after.at("output-supply"), "balanced 5 V");
  EXPECT_EQ(read({"calibrate", "measure", "LOW"}).count("cal-measured-low"), 1U);
}

// The tool and the binding name a setting alike; the names the tool had before
// are still taken, and a unit goes by its text as well as by its number.
TEST_F(CliSettings, UnitsByTheirTextAndFormerNamesStillTaken) {
  const CliResult set = tool({"set", "unit=kg", "display-format=2", "input-type=balanced", "comparator=on"});
  ASSERT_EQ(set.exit_status, 0) << set.err;
  const Settings after = show();
  EXPECT_EQ(after.at("unit"), "kg");
  // The text kg stands for a number on the instrument, and the direct query shows that number.
  EXPECT_EQ(query("CALC:MATH:EXPR?"), "4\n");
  EXPECT_EQ(after.at("decimals"), "2");
  EXPECT_EQ(after.at("input-reference"), "balanced");
  EXPECT_EQ(after.at("comparator-state"), "on");
  ASSERT_EQ(tool({"set", "UNIT=L/MIN"}).exit_status, 0);
  EXPECT_EQ(show().at("unit"), "l/min");

  // Both names lead to the same setting, so the duplicate is found after the former name has been
  // resolved, and the message uses the present name for both.
  const CliResult twice = tool({"set", "decimals=1", "display-format=2"});
  EXPECT_EQ(twice.exit_status, 2);
  EXPECT_NE(twice.err.find("set: decimals given twice"), std::string::npos) << twice.err;
  const CliResult help = tool({"set", "--help"});
  EXPECT_NE(help.out.find("    decimals (or display-format)"), std::string::npos) << help.out;
}

// A limit lower than the one read checks against it before anything is written.
TEST_F(CliSettings, ALimitAgainstTheOneReadIsCheckedBeforeAnythingIsWritten) {
  // Only the upper limit is given, so the tool has to read the lower one first to compare them: 0
  // does not lie below -5.
  const CliResult refused = tool({"set", "comparator=on", "upper-limit=-5"});  // lower-limit is 0
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.err.rfind("qm4170: set: lower-limit 0 must lie below upper-limit -5\n", 0), 0U) << refused.err;
  // The comparator was switched on in the same command, so finding it off shows that the whole
  // command was held back.
  EXPECT_EQ(show().at("comparator-state"), "off");
}

// The instrument keeps limits that it does not acknowledge: refusing the new
// upper limit would leave the new lower one in place.
TEST(CliRefusedLimits, TheLimitsReadBeforeAreWrittenBack) {
  // The refusal must hit the write of 20 but not the later one of 100 to the same limit, or the
  // old value could not be restored. This simulator needs its own options, so the test does not
  // use the fixture.
  const SimProcess sim{{"--instruments", "0:3", "--refuse", "CALC:LIM:UPP0 2"}};
  const std::vector<std::string> line{"--device",  sim.link(), "--baud",    "38400",
                                      "--timeout", "0.2",      "--address", "0:3"};
  // Takes the arguments by value, so the insert changes its own copy and `line` can be reused for
  // the next call.
  auto tool = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), line.begin(), line.end());
    return run_cli(arguments);
  };
  const CliResult refused = tool({"set", "lower-limit=5", "upper-limit=20"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err.rfind("qm4170: 0:3 on " + sim.link() + ": set two limits: ", 0), 0U) << refused.err;
  EXPECT_NE(refused.err.find("\n  the limits read before are written back: lower-limit 0, upper-limit 100\n"),
            std::string::npos)
      << refused.err;
  // Reads the limits back in a separate run, so the message about writing them back is checked
  // against what the instrument holds.
  const CliResult limits = tool({"--format", "csv", "show", "comparator"});
  EXPECT_NE(limits.out.find("Comparator,lower-limit,0\nComparator,upper-limit,100\n"), std::string::npos) << limits.out;
}

}  // namespace
}  // namespace qm4170::testing
