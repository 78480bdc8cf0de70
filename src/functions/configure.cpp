// Configure: averaging, mode, display, unit and start mode; the supply output
// and the analogue output; the sensor input.
#include <array>
#include <string_view>

#include "call_scope.h"
#include "function_set.h"

using namespace qm4170::functions;

namespace {

using OneWord = std::array<std::string_view, 1>;
using Words = std::array<std::string_view, 2>;

constexpr std::array<const char*, 2> kAveragingCommands{"SENS:AVER:TCON MOV", "SENS:AVER:TCON REP"};
constexpr std::array<const char*, 5> kShapeCommands{"SOUR:FUNC DC", "SOUR:FUNC LOW", "SOUR:FUNC DCR", "SOUR:FUNC ACR",
                                                    "SOUR:FUNC ALTR"};
constexpr std::array<std::string_view, 5> kShapeWords{"DC", "LOW", "DCR", "ACR", "ALTR"};
constexpr std::array<const char*, 2> kAnalogOutputCommands{"SOUR:FUNC:MODE CURR", "SOUR:FUNC:MODE VOLT"};
constexpr std::array<const char*, 2> kReferenceCommands{"INP:TYPE UNB", "INP:TYPE BAL"};
constexpr std::array<const char*, 2> kFilterCommands{"INP:FILT OFF", "INP:FILT ON"};

// The supply selector sets the output type (unbalanced 0..2, balanced 3..5)
// and the voltage; it offers no balanced 2.5 V and no unbalanced 20 V.
struct Supply {
  const char* type_command;
  const char* voltage_command;
  std::string_view voltage_word;
  int output_type;
};
constexpr std::array<Supply, 6> kSupplies{{
    {"OUTP:TYPE UNB", "SOUR:VOLT 2.5V", "2.5V", 0},
    {"OUTP:TYPE UNB", "SOUR:VOLT 5V", "5V", 0},
    {"OUTP:TYPE UNB", "SOUR:VOLT 10V", "10V", 0},
    {"OUTP:TYPE BAL", "SOUR:VOLT 5V", "5V", 1},
    {"OUTP:TYPE BAL", "SOUR:VOLT 10V", "10V", 1},
    {"OUTP:TYPE BAL", "SOUR:VOLT 20V", "20V", 1},
}};

int supply_of(std::string_view voltage_word, int output_type) {
  for (std::size_t i = 0; i < kSupplies.size(); ++i) {
    if (kSupplies[i].voltage_word == voltage_word && kSupplies[i].output_type == output_type) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

// The range is recognised only by its whole eight-character answer; the last
// range (12 V) is whatever matches none.
struct VoltageRange {
  const char* command;
  std::string_view answer;
};
constexpr std::array<VoltageRange, 17> kRanges{{
    {"SENS:VOLT:RANG 1.25MV", "1.25 mV "},
    {"SENS:VOLT:RANG 2.5MV", "2.5 mV  "},
    {"SENS:VOLT:RANG 5MV", "5 mV    "},
    {"SENS:VOLT:RANG 10MV", "10 mV   "},
    {"SENS:VOLT:RANG 12.5MV", "12.5 mV "},
    {"SENS:VOLT:RANG 25MV", "25 mV   "},
    {"SENS:VOLT:RANG 50MV", "50 mV   "},
    {"SENS:VOLT:RANG 100MV", "100 mV  "},
    {"SENS:VOLT:RANG 125MV", "125 mV  "},
    {"SENS:VOLT:RANG 250MV", "250 mV  "},
    {"SENS:VOLT:RANG 500MV", "500 mV  "},
    {"SENS:VOLT:RANG 1V", "1 V     "},
    {"SENS:VOLT:RANG 1.25V", "1.25 V  "},
    {"SENS:VOLT:RANG 2.5V", "2.5 V   "},
    {"SENS:VOLT:RANG 5V", "5 V     "},
    {"SENS:VOLT:RANG 10V", "10 V    "},
    {"SENS:VOLT:RANG 12V", {}},
}};
constexpr int kUnrecognisedRange = 16;

int range_of(std::string_view answer) {
  for (std::size_t i = 0; i < kUnrecognisedRange; ++i) {
    if (kRanges[i].answer == answer) return static_cast<int>(i);
  }
  return kUnrecognisedRange;
}

// Queries and stores the index of the answer word in `words`, else `fallback`.
int read_word(int id, const char* query_text, std::span<const std::string_view> words, int fallback, int* out) {
  if (const int s = query(id, query_text); s != 0) return s;
  if (out != nullptr) *out = index_of(reply_word(), words, fallback);
  return qm4170_SUCCESS;
}

// The display format is the number behind "ASC,"; an answer without that holds none.
std::string_view display_format_text(std::string_view answer) {
  constexpr std::string_view kAscii = "ASC,";
  return answer.starts_with(kAscii) ? answer.substr(kAscii.size()) : std::string_view{};
}

std::size_t at(int selector) { return static_cast<std::size_t>(selector); }

}  // namespace

extern "C" {

// The averaging count is set as "COUN" and read as "COUNT?": both are the
// instrument's own spellings.
QM4170_API int QM4170_CALL qm4170_config(int instrumentID, int averageControl, int averageCounts, int measurementMode,
                                         int displayFormat, int deviceUnit, int startMode) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {{averageControl, 0, 1, -2},
                                                   {averageCounts, 1, 9999, -3},
                                                   {measurementMode, 0, 1, -4},
                                                   {displayFormat, 0, 6, -5},
                                                   {deviceUnit, 0, 43, -5},
                                                   {startMode, 0, 1, -6}});
      s != 0) {
    return s;
  }
  if (const int s = send(instrumentID, "SENS:AVER:COUN ", averageCounts); s != 0) return s;
  if (const int s = send(instrumentID, kAveragingCommands[at(averageControl)]); s != 0) return s;
  return send_integers(instrumentID, {{"INIT:CONT ", measurementMode},
                                      {"FORM ASC,", displayFormat},
                                      {"CALC:MATH:EXPR ", deviceUnit},
                                      {"SENS:START:STATE ", startMode}});
}

QM4170_API int QM4170_CALL qm4170_read_config(int instrumentID, int* averageControl, int* averageCounts,
                                              int* measurementMode, int* displayFormat, int* deviceUnit,
                                              int* start_mode) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = query_and_store(instrumentID, "SENS:AVER:COUNT?", averageCounts); s != 0) return s;
  if (const int s = read_word(instrumentID, "SENS:AVER:TCON?", OneWord{"MOV"}, 1, averageControl); s != 0) return s;
  if (const int s = query_and_store(instrumentID, "INIT:CONT?", measurementMode); s != 0) return s;
  if (const int s = query(instrumentID, "FORM?"); s != 0) return s;
  if (const int s = store(display_format_text(reply()), displayFormat); s != 0) return s;
  return query_each(instrumentID, {{"CALC:MATH:EXPR?", deviceUnit}, {"SENS:START:STATE?", start_mode}});
}

QM4170_API int QM4170_CALL qm4170_config_output(int instrumentID, int outputShape, int outputSupply) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {{outputShape, 0, 4, -2}, {outputSupply, 0, 5, -3}}); s != 0) {
    return s;
  }
  const Supply& supply = kSupplies[at(outputSupply)];
  if (const int s = send(instrumentID, kShapeCommands[at(outputShape)]); s != 0) return s;
  if (const int s = send(instrumentID, supply.type_command); s != 0) return s;
  return send(instrumentID, supply.voltage_command);
}

// The output type goes into outputShape first and stays there unless the
// shape answer is one of the five shape words.
QM4170_API int QM4170_CALL qm4170_read_config_output(int instrumentID, int* outputShape, int* outputSupply) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = query(instrumentID, "OUTP:TYPE?"); s != 0) return s;
  const int output_type = reply_word() == "UNB" ? 0 : 1;
  if (outputShape != nullptr) *outputShape = output_type;
  if (const int s = query(instrumentID, "SOUR:VOLT?"); s != 0) return s;
  if (outputSupply != nullptr) *outputSupply = supply_of(reply_word(), output_type);
  if (const int s = query(instrumentID, "SOUR:FUNC?"); s != 0) return s;
  if (outputShape != nullptr) *outputShape = index_of(reply_word(), kShapeWords, output_type);
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_config_analog_output(int instrumentID, int analogOutputType) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {{analogOutputType, 0, 1, -2}}); s != 0) return s;
  return send(instrumentID, kAnalogOutputCommands[at(analogOutputType)]);
}

QM4170_API int QM4170_CALL qm4170_read_config_analog_output(int instrumentID, int* analogOutputType) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return read_word(instrumentID, "SOUR:FUNC:MODE?", OneWord{"CURR"}, 1, analogOutputType);
}

QM4170_API int QM4170_CALL qm4170_config_input(int instrumentID, int referencePoint, int inputFilter,
                                               int voltageRange) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID,
                                    {{referencePoint, 0, 1, -2}, {inputFilter, 0, 1, -3}, {voltageRange, 0, 16, -4}});
      s != 0) {
    return s;
  }
  if (const int s = send(instrumentID, kReferenceCommands[at(referencePoint)]); s != 0) return s;
  if (const int s = send(instrumentID, kFilterCommands[at(inputFilter)]); s != 0) return s;
  return send(instrumentID, kRanges[at(voltageRange)].command);
}

QM4170_API int QM4170_CALL qm4170_read_config_input(int instrumentID, int* referencePoint, int* inputFilter,
                                                    int* voltageRange) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // Anything but "BAL" is the unbalanced input; anything but "OFF" a filter that is on.
  if (const int s = read_word(instrumentID, "INP:TYPE?", Words{"UNB", "BAL"}, 0, referencePoint); s != 0) return s;
  if (const int s = read_word(instrumentID, "INP:FILT?", Words{"OFF", "ON"}, 1, inputFilter); s != 0) return s;
  if (const int s = query(instrumentID, "SENS:VOLT:RANG?"); s != 0) return s;
  if (voltageRange != nullptr) *voltageRange = range_of(reply());
  return qm4170_SUCCESS;
}

}  // extern "C"
