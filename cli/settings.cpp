// show and set: every setting of the instrument in one table, each row naming
// the library call that reads and writes it together with its neighbours.
#include "settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands.h"
#include "qm4170_settings.h"

namespace qm4170cli {

namespace {

// The values of one library call that reads or writes several settings at
// once, in the order of its parameters; ints and selectors are exact as doubles.
using Values = std::array<double, 8>;

// Calls `int f(int handle, T*...)` into Values, and `int f(int handle, T...)` from them.
template <typename F>
struct Call;
// Matches plain library functions whose first parameter is the int handle. The primary template
// stays undefined, so a function with another shape fails to compile instead of being called
// wrongly.
template <typename... Args>
struct Call<int(QM4170_CALL*)(int, Args...)> {
  // The serial settings fill all eight slots. A call with more parameters stops the build here
  // until Values grows.
  static_assert(sizeof...(Args) <= std::tuple_size_v<Values>);
  using Function = int(QM4170_CALL*)(int, Args...);

  // For the reading calls Args are pointers. The tuple holds one zeroed object of each pointed-to
  // type, the call fills them, and they are then copied to the front of values. The copy happens
  // whatever the status, so the caller has to test the status before using the values; slots past
  // the last parameter are left alone.
  static int read(Function f, int handle, Values& values) {
    std::tuple<std::remove_pointer_t<Args>...> out{};
    const int status = std::apply([&](auto&... o) { return f(handle, &o...); }, out);
    std::size_t i = 0;
    // A fold over the comma operator runs left to right, so slot 0 gets the first parameter after
    // the handle, slot 1 the second, and so on.
    std::apply([&](const auto&... o) { ((values[i++] = static_cast<double>(o)), ...); }, out);
    return status;
  }
  static int write(Function f, int handle, const Values& values) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) { return f(handle, static_cast<Args>(values[I])...); }
    (std::index_sequence_for<Args...>{});
  }
};

// Taking the library function as a template argument gives every instance the same plain
// signature, so functions with quite different parameter lists fit into the two pointers of Group.
template <auto F>
int read_with(int handle, Values& values) {
  return Call<decltype(F)>::read(F, handle, values);
}
template <auto F>
int write_with(int handle, const Values& values) {
  return Call<decltype(F)>::write(F, handle, values);
}

// The slots of a lower and an upper limit among a group's values.
struct LimitPair {
  // Both are indices into Values, so they follow the parameter order of the library call and not
  // the order of the rows in the table.
  std::size_t lower;
  std::size_t upper;
};

// The settings one library call reads, and one writes.
struct Group {
  const char* what;                                // error lines say "read <what>", "set <what>"
  // Both pointers return the library's status unchecked; the callers pass it to Session::check or
  // compare it themselves.
  int (*read)(int handle, Values& values);         // nullptr: set only
  int (*write)(int handle, const Values& values);  // nullptr: read only
  // Limits, each lower below its upper: the instrument keeps limits that it
  // does not acknowledge, so a failed write is undone.
  std::array<LimitPair, 2> limits{};
  // Says how many entries of limits count. The rest are zero-filled and must not be looked at;
  // with 0 the group is written without the order check and without the write-back.
  std::size_t limit_pairs = 0;
};

// Groups are told apart by address: the table rows point at these constants, and reading, writing
// and help gather rows by comparing the pointers. A second constant for the same call would be
// read and written separately.
constexpr Group kCalState{"calibration state", read_with<qm4170_read_cal_state>, write_with<qm4170_cal_state>};
constexpr Group kCalUnit{"calibration unit", read_with<qm4170_read_cal_unit>, write_with<qm4170_cal_set_unit>};
constexpr Group kCalInput{"input calibration", read_with<qm4170_read_cal_input>, write_with<qm4170_cal_input>};
constexpr Group kCalOutput{"output calibration", read_with<qm4170_read_cal_analogue_output>,
                           write_with<qm4170_cal_analogue_output>};
// Without a write function, set refuses the two settings as read only, and the help leaves them
// out of its list of settings that are set together.
constexpr Group kCalMeasured{"measured calibration points", read_with<qm4170_read_cal_input_meas>, nullptr};
constexpr Group kConfig{"configuration", read_with<qm4170_read_config>, write_with<qm4170_config>};
constexpr Group kOutput{"output configuration", read_with<qm4170_read_config_output>, write_with<qm4170_config_output>};
constexpr Group kAnalogOutput{"analogue output", read_with<qm4170_read_config_analog_output>,
                              write_with<qm4170_config_analog_output>};
constexpr Group kInput{"input configuration", read_with<qm4170_read_config_input>, write_with<qm4170_config_input>};
constexpr Group kComparator{"comparator state", read_with<qm4170_read_comp_state>, write_with<qm4170_comp_state>};
constexpr Group kLimitCount{"limit count", read_with<qm4170_read_comp_count>, nullptr};
constexpr Group kCompConfig{"comparator configuration", read_with<qm4170_read_comp_config>,
                            write_with<qm4170_comp_config>};
// Slot 0 is the lower limit and slot 1 the upper one, and the final 1 makes this pair count.
constexpr Group kTwoLimits{
    "two limits", read_with<qm4170_read_comp_two_limit>, write_with<qm4170_comp_two_limit>, {{{0, 1}}}, 1};
// Both lower limits first, then both upper ones.
constexpr Group kFourLimits{
    "four limits", read_with<qm4170_read_comp_four_limit>, write_with<qm4170_comp_four_limit>, {{{0, 2}, {1, 3}}}, 2};
constexpr Group kPeak{"peak detection state", read_with<qm4170_read_peak_detection_state>,
                      write_with<qm4170_peak_detection_state>};
constexpr Group kTare{"tare state", read_with<qm4170_read_tare_state>, write_with<qm4170_tare_state>};
constexpr Group kSerial{"serial settings", read_with<qm4170_read_system_serial_para>,
                        write_with<qm4170_system_serial_set_para>};
constexpr Group kContrast{"display contrast", read_with<qm4170_read_display_contrast>,
                          write_with<qm4170_set_display_contrast>};
constexpr Group kSecurity{"security code", read_with<qm4170_read_system_security>, write_with<qm4170_system_security>};
// show skips this group as it has no read function. It can hold just one setting: with a second
// one, giving one of them alone would make write_settings call the null read pointer.
constexpr Group kKeyboard{"keyboard lock", nullptr, write_with<qm4170_system_keyboard>};

// What a setting holds: a selector's values by name, or a number in a range.
struct Domain {
  // A name's position is the number passed to the library, so the order here matters: the third
  // name stands for 2. Left empty, the setting is a number.
  std::vector<std::string> names;
  // An infinite bound means there is no bound on that side; describe tests for it to choose its
  // wording.
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  // Makes the value parse as an integer and print as one.
  bool whole = false;
};

// The bounds stay infinite, since for named values the names alone decide what is accepted.
Domain choice(std::vector<std::string> names) { return {std::move(names)}; }
Domain whole(int low, int high) { return {{}, static_cast<double>(low), static_cast<double>(high), true}; }
// A setting of the header's: its values by name, or its range of numbers.
Domain domain_of(const qm4170_settings::SettingFacts& facts) {
  // A setting without choices is a whole number between the two bounds. Otherwise the names are
  // copied in the header's order, and that order supplies the values.
  if (facts.choices.empty()) return whole(facts.lowest, facts.highest);
  std::vector<std::string> names;
  for (const qm4170_settings::Choice& c : facts.choices) names.emplace_back(c.name);
  return choice(std::move(names));
}
// The defaults serve as they are: any finite number is accepted, with fractions.
Domain real() { return {}; }

struct Setting {
  std::string name;
  const char* klass;
  const Group* group;
  // Has to match the parameter position in both the read and the write call, because the same
  // Values array goes back out after a change. A wrong slot would change a neighbouring setting
  // without any error.
  std::size_t slot;  // its place among the group's values
  Domain domain;
  // Replaces the text in the help alone; checking and printing still go by domain.
  const char* note = nullptr;  // for the help, in place of the values
  // Empty when there is none. find_setting accepts it beside the name and the help prints it in
  // brackets, while show prints the present name.
  std::string former{};        // an earlier name, still taken
};

// A row of a setting that the header describes, under the header's name.
Setting described(const qm4170_settings::SettingFacts& facts, const char* klass, const Group* group, std::size_t slot) {
  return {std::string(facts.name), klass, group, slot, domain_of(facts), nullptr, std::string(facts.former)};
}

// Every setting, by class, in the order show lists them and set writes them.
const std::vector<Setting>& settings() {
  // Built once, on the first call, and not changed afterwards, so references and pointers to rows
  // stay valid and can be compared to tell settings apart. Rows of one class must stand together,
  // as classes() and the help start a new class whenever the name differs from the row before. The
  // first row of a group also fixes when that group is written.
  static const std::vector<Setting> kAll{
      described(qm4170_settings::kCalibrationState, "Calibrate", &kCalState, 0),
      described(qm4170_settings::kCalibrationUnit, "Calibrate", &kCalUnit, 0),
      {"cal-input-low-sensor", "Calibrate", &kCalInput, 0, real()},
      {"cal-input-high-sensor", "Calibrate", &kCalInput, 1, real()},
      {"cal-input-low-scale", "Calibrate", &kCalInput, 2, real()},
      {"cal-input-high-scale", "Calibrate", &kCalInput, 3, real()},
      {"cal-output-low-value", "Calibrate", &kCalOutput, 0, real()},
      {"cal-output-low-scale", "Calibrate", &kCalOutput, 1, real()},
      {"cal-output-high-value", "Calibrate", &kCalOutput, 2, real()},
      {"cal-output-high-scale", "Calibrate", &kCalOutput, 3, real()},
      {"cal-measured-low", "Calibrate", &kCalMeasured, 0, real(), "a number, as calibrate measure low stores it"},
      {"cal-measured-high", "Calibrate", &kCalMeasured, 1, real(), "a number, as calibrate measure high stores it"},
      described(qm4170_settings::kAveraging, "Configure", &kConfig, 0),
      described(qm4170_settings::kAverageCount, "Configure", &kConfig, 1),
      described(qm4170_settings::kMeasurementMode, "Configure", &kConfig, 2),
      described(qm4170_settings::kDecimals, "Configure", &kConfig, 3),
      described(qm4170_settings::kUnit, "Configure", &kConfig, 4),
      described(qm4170_settings::kStartMode, "Configure", &kConfig, 5),
      described(qm4170_settings::kOutputShape, "Configure", &kOutput, 0),
      described(qm4170_settings::kOutputSupply, "Configure", &kOutput, 1),
      described(qm4170_settings::kAnalogOutput, "Configure", &kAnalogOutput, 0),
      described(qm4170_settings::kInputReference, "Configure", &kInput, 0),
      described(qm4170_settings::kInputFilter, "Configure", &kInput, 1),
      described(qm4170_settings::kRange, "Configure", &kInput, 2),
      described(qm4170_settings::kComparatorState, "Comparator", &kComparator, 0),
      {"limit-count", "Comparator", &kLimitCount, 0, whole(2, 4), "2 or 4, as the limits last set"},
      described(qm4170_settings::kComparatorType, "Comparator", &kCompConfig, 0),
      described(qm4170_settings::kComparatorControl, "Comparator", &kCompConfig, 1),
      {"lower-limit", "Comparator", &kTwoLimits, 0, real()},
      {"upper-limit", "Comparator", &kTwoLimits, 1, real()},
      // The four-limit call takes both lower limits first; shown window by window.
      {"lower-limit-1", "Comparator", &kFourLimits, 0, real()},
      {"upper-limit-1", "Comparator", &kFourLimits, 2, real()},
      {"lower-limit-2", "Comparator", &kFourLimits, 1, real()},
      {"upper-limit-2", "Comparator", &kFourLimits, 3, real()},
      described(qm4170_settings::kPeakDetectionState, "PeakDetection", &kPeak, 0),
      described(qm4170_settings::kTareState, "Tare", &kTare, 0),
      // The instrument's own codes, staged until it takes them over.
      described(qm4170_settings::kSerialInterfaceType, "SystemSerialComm", &kSerial, 0),
      described(qm4170_settings::kSerialGroup, "SystemSerialComm", &kSerial, 1),
      described(qm4170_settings::kSerialUser, "SystemSerialComm", &kSerial, 2),
      described(qm4170_settings::kSerialBaudCode, "SystemSerialComm", &kSerial, 3),
      described(qm4170_settings::kSerialFraming, "SystemSerialComm", &kSerial, 4),
      described(qm4170_settings::kSerialParity, "SystemSerialComm", &kSerial, 5),
      described(qm4170_settings::kSerialBlockCheck, "SystemSerialComm", &kSerial, 6),
      described(qm4170_settings::kSerialCharDelay, "SystemSerialComm", &kSerial, 7),
      {"contrast", "System", &kContrast, 0, {{}, 0.0, 1.0, false}},
      described(qm4170_settings::kSecurityCode, "System", &kSecurity, 0),
      described(qm4170_settings::kKeyboardLocked, "System", &kKeyboard, 0),
  };
  return kAll;
}

std::string number_text(double value) { return real_value(value).text; }

// The names are tested first because a named domain has infinite bounds too and would otherwise
// read as "a number". The result has at least one entry, which settings_help relies on when it
// appends to the last one.
std::vector<std::string> describe(const Domain& d) {
  if (!d.names.empty()) return d.names;
  if (std::isinf(d.low)) return {"a number"};
  if (std::isinf(d.high)) return {"at least " + number_text(d.low)};
  return {number_text(d.low) + ".." + number_text(d.high)};
}

std::string joined(const std::vector<std::string>& words, const char* between) {
  std::string text;
  // The separator is put before a word once there is text, so none is left at the end.
  for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
  return text;
}

// `words` after a first column of 28, wrapped at 80 columns.
std::string column(std::string first, const std::vector<std::string>& words, const char* between) {
  constexpr std::size_t kIndent = 28;
  constexpr std::size_t kWidth = 80;
  // A first column of 20 characters is padded to 28; one of 30 becomes 31, so at least one blank
  // parts it from the words.
  first.resize(std::max(first.size() + 1, kIndent), ' ');
  std::string line = first;
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The separator belongs to the word before it and counts towards the width, so a wrapped line
    // ends with the comma and the next one starts with a word.
    const std::string word = words[i] + (i + 1 < words.size() ? between : "");
    // The first test keeps a continuation line that holds nothing but its indent from being
    // wrapped again. A word longer than the 52 columns left of 80 thus overruns its line instead
    // of leaving a blank one above it.
    if (line.size() > kIndent && line.size() + word.size() > kWidth) {
      // Cuts the blank that the last separator left at the end of the line.
      text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
      line = std::string(kIndent, ' ');
    }
    line += word;
  }
  return text + line + "\n";
}

// Small letters, without blanks: what names are compared by.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a char above 127 can have. Tabs and other white space are kept.
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

const Setting& find_setting(const std::string& name) {
  for (const Setting& s : settings()) {
    // The test for an empty former name matters for input such as "=5": without it the empty name
    // would match the first row that has no former name.
    if (folded(s.name) == folded(name) || (!s.former.empty() && folded(s.former) == folded(name))) return s;
  }
  throw UsageError("set: unknown setting " + name + " (see qm4170 set --help)");
}

double checked(double value, std::string_view text, std::string_view what, const Domain& d) {
  // Has to come before the range test: a NaN makes both comparisons there false, and an infinity
  // would pass a domain without bounds.
  if (!std::isfinite(value)) throw UsageError(std::string(what) + ": not a number: " + std::string(text));
  // Both ends belong to the range: contrast takes 0 and 1 but refuses 1.5.
  if (value < d.low || value > d.high) {
    throw UsageError(std::string(what) + ": " + joined(describe(d), ", ") + ", not " + std::string(text));
  }
  return value;
}

double parse_value(const Setting& s, const std::string& text) {
  const Domain& d = s.domain;
  // Returns the position of the name, so with "off" and "on" as the names, "on" would give 1.
  if (!d.names.empty()) return parse_name(text, d.names, s.name);
  return checked(d.whole ? parse_int(text, s.name) : parse_real(text, s.name), text, s.name, d);
}

Value shown(const Domain& d, double value) {
  // A domain without names fails this test for every value, as nothing is both at least 0 and
  // below 0. The test also guards the index in the next line.
  const bool named = value >= 0 && value < static_cast<double>(d.names.size()) && value == std::floor(value);
  if (named) return text_value(d.names[static_cast<std::size_t>(value)]);
  // A selector value beyond the known names is shown as its number instead of failing: with three
  // names, 2 prints the third name and 3 prints 3.
  if (d.whole || !d.names.empty()) return int_value(std::llround(value));
  return real_value(value);
}

// The groups in the order of their first setting.
std::vector<const Group*> groups() {
  std::vector<const Group*> all;
  for (const Setting& s : settings()) {
    // Searches the whole list, so a group appears once even if its rows are not neighbours.
    // write_settings reads and writes in this order.
    if (std::find(all.begin(), all.end(), s.group) == all.end()) all.push_back(s.group);
  }
  return all;
}

std::vector<std::string> classes() {
  std::vector<std::string> all;
  for (const Setting& s : settings()) {
    // Compares with the last class alone, which is enough while the rows of a class stand
    // together; a class split in the table would be listed twice.
    if (all.empty() || all.back() != s.klass) all.emplace_back(s.klass);
  }
  return all;
}

// The list of settings for `set --help`, from the table.
std::string settings_help() {
  std::string text = "Settings by class, with their values:\n";
  const char* klass = "";
  for (const Setting& s : settings()) {
    // Prints a heading when the class changes and remembers the new class in the same expression.
    if (std::string_view(klass) != s.klass) text += std::string("  ") + (klass = s.klass) + "\n";
    std::vector<std::string> values = s.note != nullptr ? std::vector<std::string>{s.note} : describe(s.domain);
    // The mark is joined to the last value so that column does not wrap it off as a word of its
    // own.
    if (s.group->write == nullptr) values.back() += " (read only)";
    if (s.group->read == nullptr) values.back() += " (set only)";
    text += column("    " + s.name + (s.former.empty() ? "" : " (or " + s.former + ")"), values, ", ");
  }
  text += "\nSet together (read, changed and written back with one call):\n";
  for (const Group* g : groups()) {
    std::vector<std::string> names;
    for (const Setting& s : settings()) {
      if (s.group == g) names.push_back(s.name);
    }
    // Groups with one setting have nothing to be combined with, and read-only ones cannot be set,
    // so both are left out.
    if (names.size() > 1 && g->write != nullptr) text += column(std::string("  ") + g->what + ":", names, " ");
  }
  return text;
}

std::string show_usage() {
  return "usage: qm4170 [options] show [CLASS ...]\n\n"
         "Reads every readable setting of the instrument, or those of the classes\n"
         "named, and prints one record for each, in the order of the classes:\n"
         "  " +
         joined(classes(), ", ") +
         "\n"
         "Fields:\n"
         "  class    the setting's class\n"
         "  setting  its name, as set takes it\n"
         "  value    a selector by its name (\"10 V\", \"on\", \"moving\"), a number as a number\n"
         "The settings and their values: qm4170 set --help. Readings that are not\n"
         "settings (peak values, tare value, logger) are not shown.\n";
}

std::string set_usage() {
  return "usage: qm4170 [options] set NAME=VALUE ...\n\n"
         "Changes settings. Every pair is checked first (a known name that can be set, a\n"
         "value in its range): one wrong pair is a usage error and nothing is sent. A\n"
         "selector takes its value's name or its position in the list below, from 0:\n"
         "  qm4170 set \"range=2.5 mV\" input-filter=on average-count=100\n"
         "  qm4170 set range=1 input-filter=1\n"
         "Settings that one call takes together are read first, changed and written back;\n"
         "the calls go in the order of the list and nothing is printed. The two limits\n"
         "put the comparator in two-limit mode, the four limits in four-limit mode; limits\n"
         "with a lower limit not below its upper one are a usage error; limits that the\n"
         "instrument refuses anyway fail with qm4170_ERR_NOT_ACCEPTED (exit status 1), and\n"
         "the limits read before the change are written back. Names and values may be\n"
         "written in capital or small letters, units with or without the blank\n"
         "(range=100mV).\n"
         "A measurement of average-count conversions takes count x 10 ms, and a reading\n"
         "takes its result only within 10 s: from a count of about 1000 on every reading\n"
         "fails with qm4170_ERR_TIMEOUT (351), after up to 30 s.\n"
         "The serial codes are the instrument's own; it takes them over with\n"
         "  qm4170 send SYST:COMM:SER:ALL\n\n" +
         settings_help();
}

}  // namespace

int parse_name(std::string_view text, const std::vector<std::string>& names, std::string_view what) {
  // Looks for a name that is equal once folded and passes on its exact spelling from the list.
  // Text that matches none goes on as typed, so that parse_choice can take it as a position or
  // refuse it.
  const auto known =
      std::find_if(names.begin(), names.end(), [&](const std::string& n) { return folded(n) == folded(text); });
  return parse_choice(known != names.end() ? std::string_view(*known) : text, names, what);
}

std::vector<Record> read_settings(Session& session, const SettingFilter& wanted) {
  // Holds the values of the groups read so far, for this one call. Asking for all of Configure
  // reads the six settings of the configuration group once, and a later call reads the instrument
  // afresh.
  std::vector<std::pair<const Group*, Values>> read;
  std::vector<Record> records;
  for (const Setting& s : settings()) {
    // Skipped before any reading, so a group with no wanted setting costs no call to the
    // instrument.
    if (s.group->read == nullptr || !wanted(s.klass, s.name)) continue;
    auto known = std::find_if(read.begin(), read.end(), [&](const auto& r) { return r.first == s.group; });
    if (known == read.end()) {
      Values values{};
      // A failed read ends the function with an exception, so no partial list of records is
      // returned.
      session.check(s.group->read(session.handle(), values), std::string("read ") + s.group->what);
      // Uses the iterator that insert returns, because the vector may have moved its elements and
      // left the old one invalid.
      known = read.insert(read.end(), {s.group, values});
    }
    records.push_back({{"class", text_value(s.klass)},
                       {"setting", text_value(s.name)},
                       {"value", shown(s.domain, known->second[s.slot])}});
  }
  return records;
}

namespace {

// The search result is dereferenced without a test, so the pair must exist in the table. The
// callers pass limit slots, and each of those needs its row.
const Setting& setting_at(const Group* g, std::size_t slot) {
  return *std::find_if(settings().begin(), settings().end(),
                       [&](const Setting& s) { return s.group == g && s.slot == slot; });
}

// A usage error unless every lower limit lies below its upper one.
void check_limits(const Group* g, const Values& values) {
  // Does nothing for a group without limit pairs, so write_settings can call it for any group.
  for (std::size_t i = 0; i < g->limit_pairs; ++i) {
    const LimitPair& pair = g->limits.at(i);
    // Equal limits are refused as well: 2 and 8 pass, 5 and 5 do not.
    if (values.at(pair.lower) < values.at(pair.upper)) continue;
    throw UsageError("set: " + setting_at(g, pair.lower).name + " " + number_text(values.at(pair.lower)) +
                     " must lie below " + setting_at(g, pair.upper).name + " " + number_text(values.at(pair.upper)));
  }
}

// Writes the limits of `g`; when that fails, writes back those read before
// and says so in the error.
void write_limits(Session& session, const Group* g, const Values& values, const Values& before) {
  try {
    session.check(g->write(session.handle(), values), std::string("set ") + g->what);
  } catch (const CallFailed& failed) {
    std::string shown;
    for (std::size_t i = 0; i < g->limit_pairs; ++i) {
      // Goes pair by pair, so the four limits are listed from slots 0, 2, 1, 3, window by window
      // as in the table.
      for (const std::size_t slot : {g->limits.at(i).lower, g->limits.at(i).upper}) {
        shown += (shown.empty() ? "" : ", ") + setting_at(g, slot).name + " " + number_text(before.at(slot));
      }
    }
    // Calls the group directly instead of through Session::check, so that a second failure cannot
    // replace the first error; its status goes into the note.
    const int status = g->write(session.handle(), before);
    const std::string note = (status == qm4170_SUCCESS ? "the limits read before are written back: "
                                                       : "writing back the limits read before failed too (" +
                                                             std::to_string(status) + "): ") +
                             shown;
    Record details = failed.details;
    details.emplace_back("limits", text_value(note));
    // Throws even when the old limits are back in place, keeping the first failure's status, since
    // the requested change was not made. Groups later in the order are then not written.
    throw CallFailed(std::string(failed.what()) + "\n  " + note, failed.status, std::move(details));
  }
}

}  // namespace

void write_settings(Session& session, const std::vector<std::pair<std::string, std::string>>& pairs) {
  struct Change {
    const Setting* setting;
    double value;
  };
  // Kept in the order typed, which decides which error is reported first; the order of the calls
  // comes from groups().
  std::vector<Change> changes;
  for (const auto& [name, text] : pairs) {
    const Setting& s = find_setting(name);
    if (s.group->write == nullptr) throw UsageError("set: " + s.name + " is read only");
    for (const Change& c : changes) {
      // Compares table rows, not the typed text, so a setting given once by its present name and
      // once by its former one, or in other capitals, is caught too.
      if (c.setting == &s) throw UsageError("set: " + s.name + " given twice");
    }
    changes.push_back({&s, parse_value(s, text)});
  }
  // Limits given whole are checked before the instrument is asked anything.
  for (const Group* g : groups()) {
    // Slots not given stay 0 here, so these values may be judged only when the group is complete.
    Values values{};
    std::size_t given = 0;
    for (const Change& c : changes) {
      if (c.setting->group != g) continue;
      values.at(c.setting->slot) = c.value;
      ++given;
    }
    // Two limits given for the two-limit group, or four for the four-limit group, make it
    // complete. For groups without limits the number is 0 and check_limits has nothing to do.
    if (given == 2 * g->limit_pairs) check_limits(g, values);
  }
  // Every group is read and checked before anything is written.
  struct Write {
    const Group* group;
    // What the instrument held before the change, kept for write_limits to put back.
    Values before;
    Values values;
  };
  std::vector<Write> writes;
  for (const Group* g : groups()) {
    const auto in_group = [&](const Setting& s) { return s.group == g; };
    const auto given =
        std::count_if(changes.begin(), changes.end(), [&](const Change& c) { return in_group(*c.setting); });
    // Untouched groups are neither read nor written.
    if (given == 0) continue;
    Values values{};
    // A set-only group has one setting, so it is always given whole; limits
    // are read for the case that the instrument refuses the new ones.
    if (given < std::count_if(settings().begin(), settings().end(), in_group) || g->limit_pairs > 0) {
      session.check(g->read(session.handle(), values), std::string("read ") + g->what);
    }
    // Both copies start from what was read, and the changes go into the second alone. The
    // reference is good for this pass of the loop, as the next emplace_back may move the elements.
    Write& w = writes.emplace_back(Write{g, values, values});
    for (const Change& c : changes) {
      if (in_group(*c.setting)) w.values.at(c.setting->slot) = c.value;
    }
    // Catches a new limit that clashes with one kept from the instrument: with 2 and 8 stored,
    // setting lower-limit=9 alone fails here, before any group is written.
    check_limits(g, w.values);
  }
  // Stops at the first failure. Groups written before it keep their new values, as the write-back
  // covers just the limits of the group that failed. If both kinds of limits are given, the two
  // limits go first and the four limits after them.
  for (const Write& w : writes) {
    if (w.group->limit_pairs > 0) {
      write_limits(session, w.group, w.values, w.before);
    } else {
      session.check(w.group->write(session.handle(), w.values), std::string("set ") + w.group->what);
    }
  }
}

// Runs while the program starts. The text lives in a static string because the pointer must stay
// valid for the whole run; a plain local would be gone when the lambda returns.
const char* const kShowUsage = [] {
  static const std::string text = show_usage();
  return text.c_str();
}();

const char* const kSetUsage = [] {
  static const std::string text = set_usage();
  return text.c_str();
}();

int run_show(Session& session, Output& out, const Words& words) {
  const std::vector<std::string> known = classes();
  std::vector<std::string> wanted;
  // Turns what was typed into the class name as the table spells it, which the exact comparison in
  // the filter needs. An unknown class fails here, before anything is read.
  for (const std::string& w : words) wanted.push_back(known[static_cast<std::size_t>(parse_name(w, known, "show"))]);
  out.records(read_settings(session, [&](std::string_view klass, std::string_view) {
    // No class named means all of them. The filter tests membership alone, so naming a class twice
    // does not repeat its records, and they come in table order whatever the order of the words.
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), klass) != wanted.end();
  }));
  return kExitOk;
}

int run_set(Session& session, Output&, const Words& words) {
  if (words.empty()) throw UsageError("wrong arguments; usage: qm4170 set NAME=VALUE ...");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& w : words) {
    // Splits at the first equals sign, so any further one belongs to the value. All words are
    // split before write_settings is called, so a malformed last word still leaves the instrument
    // untouched.
    const std::size_t equals = w.find('=');
    if (equals == std::string::npos) throw UsageError("set: NAME=VALUE, not " + w);
    pairs.emplace_back(w.substr(0, equals), w.substr(equals + 1));
  }
  write_settings(session, pairs);
  return kExitOk;
}

}  // namespace qm4170cli
