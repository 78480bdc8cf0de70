// calibrate: the steps of the two-point calibration. The steps that set
// values go through the settings table, so they are checked as set checks them.
#include <string>
#include <vector>

#include "commands.h"
#include "settings.h"

namespace qm4170cli {

namespace {

// The index parse_name gives serves twice, as the library's point argument and as the index into
// points, so low must stay first (0) and high second (1). With "high", point 1 is measured and
// only the setting cal-measured-high is then read back and printed. The measurement has to come
// before that read, or the value shown would be an earlier one.
int measure_step(Session& session, Output& out, const Words& arguments) {
  const std::vector<std::string> points{"low", "high"};
  const int point = parse_name(arguments[0], points, "calibrate measure");
  const std::string& which = points[static_cast<std::size_t>(point)];
  session.check(qm4170_cal_input_meas(session.handle(), point), "measure the " + which + " calibration point");
  const std::string measured = "cal-measured-" + which;
  out.records(read_settings(session, [&](std::string_view, std::string_view name) { return name == measured; }));
  return kExitOk;
}

// Selects by class and not by name, so a setting added to the Calibrate class in the settings
// table is printed here with no change.
int read_step(Session& session, Output& out, const Words&) {
  out.records(read_settings(session, [](std::string_view klass, std::string_view) { return klass == "Calibrate"; }));
  return kExitOk;
}

// A refusal is a failure, reported as the error alone (under --format json the
// error object is then the only one on standard output).
int accept_step(Session& session, Output& out, const Words&) {
  // check throws when the call fails, so the record below is reached only after acceptance and its
  // flag can be a constant.
  session.check(qm4170_cal_accept_datas(session.handle()), "accept calibration data");
  out.records({{{"accepted", flag_value(true)}}});
  return kExitOk;
}

// A step either lists settings or has a run function. The default of count reads settings.size(),
// which works only because settings is declared, and so initialised, before it. A step with run
// and no settings gets 0 unless it gives a count, as measure does with 1. The arguments text is
// for the help alone and is not counted.
struct Step {
  const char* name;
  const char* arguments;
  const char* summary;
  std::vector<std::string> settings;  // set from the arguments, in order; empty: `run` does the step
  int (*run)(Session&, Output&, const Words&) = nullptr;
  std::size_t count = settings.size();  // of its arguments
};

// A function-local static, because kCalibrateUsage already needs the steps during static
// initialisation. The order of settings is the order of the words typed: "output 4 0 20 1000" sets
// low value 4, low scale 0, high value 20, high scale 1000, whereas input takes both sensor values
// before both scales.
const std::vector<Step>& steps() {
  static const std::vector<Step> kSteps{
      {"state", "on|off", "the calibration state (calibration-state)", {"calibration-state"}},
      {"unit", "0|1", "the calibration unit (calibration-unit)", {"calibration-unit"}},
      {"input",
       "LOW_SENSOR HIGH_SENSOR LOW_SCALE HIGH_SCALE",
       "the two input points: the sensor values, then their scale values",
       {"cal-input-low-sensor", "cal-input-high-sensor", "cal-input-low-scale", "cal-input-high-scale"}},
      {"output",
       "LOW_VALUE LOW_SCALE HIGH_VALUE HIGH_SCALE",
       "the two analogue-output points, each a value and its scale value",
       {"cal-output-low-value", "cal-output-low-scale", "cal-output-high-value", "cal-output-high-scale"}},
      {"measure",
       "low|high",
       "the instrument measures its input as the low or high sensor value; prints it",
       {},
       measure_step,
       1},
      {"read", "", "every calibration setting, as 'show Calibrate' prints it", {}, read_step},
      {"accept",
       "",
       "whether the instrument accepts the calibration data: the field accepted, yes;\n      exit status 1 when not",
       {},
       accept_step},
  };
  return kSteps;
}

std::string step_words(const Step& step) {
  return std::string(step.name) + (*step.arguments != '\0' ? " " : "") + step.arguments;
}

std::string calibrate_usage() {
  std::string text = "usage: qm4170 [options] calibrate STEP [arguments]\n\nThe steps:\n";
  for (const Step& s : steps()) text += "  " + step_words(s) + "\n      " + s.summary + "\n";
  return text + R"(
The values are sent as they are, whatever their order. state, unit, input and
output print nothing; measure and read print records with the fields class,
setting, value, as show does; accept prints the field accepted.
)";
}

}  // namespace

// The static string owns the text the pointer refers to; with a plain local it would dangle. The
// pointer is set during dynamic initialisation, so static initialisers in other files must not
// rely on it.
const char* const kCalibrateUsage = [] {
  static const std::string text = calibrate_usage();
  return text.c_str();
}();

int run_calibrate(Session& session, Output& out, const Words& words) {
  if (words.empty()) throw UsageError("calibrate: which step? (qm4170 calibrate --help)");
  const Words arguments(words.begin() + 1, words.end());
  for (const Step& step : steps()) {
    if (words[0] != step.name) continue;
    // Checked before anything is sent, and what makes arguments[0] in measure_step and settings[i]
    // below valid indexes.
    if (arguments.size() != step.count) {
      throw UsageError("wrong arguments; usage: qm4170 calibrate " + step_words(step));
    }
    if (step.run != nullptr) return step.run(session, out, arguments);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < arguments.size(); ++i) pairs.emplace_back(step.settings[i], arguments[i]);
    write_settings(session, pairs);
    return kExitOk;
  }
  throw UsageError("calibrate: unknown step " + words[0] + " (qm4170 calibrate --help)");
}

}  // namespace qm4170cli
