// Configure: averaging, mode, display, unit and start mode; the supply output
// and the analogue output; the sensor input.
#include <array>
#include <string_view>

#include "call_scope.h"
#include "function_set.h"
#include "setting_facts.h"

using namespace qm4170::functions;

namespace {

// The supply selector sets the output type (unbalanced 0..2, balanced 3..5)
// and the voltage; it offers no balanced 2.5 V and no unbalanced 20 V.
struct Supply {
  // A complete command, parameter included, so it is sent without anything appended.
  const char* type_command;
  const char* voltage_command;
  // The voltage as the instrument answers it. It must match the word inside voltage_command, or a
  // supply that was set could not be recognised when read back.
  std::string_view voltage_word;
  // 0 for unbalanced and 1 for balanced, the same numbers qm4170_read_config_output derives from
  // the type answer.
  int output_type;
};
// The row number is the value of the supply selector, so the order of the rows is part of the
// interface: selector 3 is balanced with 5 V.
constexpr std::array<Supply, 6> kSupplies{{
    {"OUTP:TYPE UNB", "SOUR:VOLT 2.5V", "2.5V", 0},
    {"OUTP:TYPE UNB", "SOUR:VOLT 5V", "5V", 0},
    {"OUTP:TYPE UNB", "SOUR:VOLT 10V", "10V", 0},
    {"OUTP:TYPE BAL", "SOUR:VOLT 5V", "5V", 1},
    {"OUTP:TYPE BAL", "SOUR:VOLT 10V", "10V", 1},
    {"OUTP:TYPE BAL", "SOUR:VOLT 20V", "20V", 1},
}};
// Keeps a checked selector from indexing past the table when choices are added. It compares the
// sizes only; the order of the rows has to be kept by hand.
static_assert(kSupplies.size() == facts::kOutputSupplyChoices.size());

// Needs both parts, because 5 V and 10 V each occur in two rows: "5V" gives 1 with type 0 and 3
// with type 1.
int supply_of(std::string_view voltage_word, int output_type) {
  for (std::size_t i = 0; i < kSupplies.size(); ++i) {
    if (kSupplies[i].voltage_word == voltage_word && kSupplies[i].output_type == output_type) {
      return static_cast<int>(i);
    }
  }
  // A pair without a row, such as "20V" with type 0, is reported as supply 0, which a caller
  // cannot tell from unbalanced 2.5 V.
  return 0;
}

// A range answers as its name filled with blanks to eight characters and is
// recognised only by that whole answer; the last range is whatever matches none.
constexpr std::size_t kRangeAnswerLength = 8;
// Serves as the end of the search in range_of and as its fallback, so the last range is never
// compared by name.
constexpr int kUnrecognisedRange = facts::kRange.highest;

// For a name "AB" the answer must be "AB" and six blanks. "AB" alone fails on the length, and
// "ABC" with five blanks fails because the C stands where only blanks may follow. A name of eight
// characters leaves nothing to search and matches exactly.
bool answers_range(std::string_view answer, std::string_view name) {
  return answer.size() == kRangeAnswerLength && answer.starts_with(name) &&
         answer.find_first_not_of(' ', name.size()) == std::string_view::npos;
}

int range_of(std::string_view answer) {
  for (int i = 0; i < kUnrecognisedRange; ++i) {
    if (answers_range(answer, facts::kRangeChoices[static_cast<std::size_t>(i)].name)) return i;
  }
  return kUnrecognisedRange;
}

// Queries and stores the index of the answer word in `words`, else `fallback`.
int read_word(int id, const char* query_text, std::span<const std::string_view> words, int fallback, int* out) {
  // The query is sent even when `out` is null; a failed one returns before anything is stored.
  if (const int s = query(id, query_text); s != 0) return s;
  // An unknown word is not an error: `fallback` is stored and the call still succeeds.
  if (out != nullptr) *out = index_of(reply_word(), words, fallback);
  return qm4170_SUCCESS;
}

// The display format is the number behind "ASC,"; an answer without that holds none.
std::string_view display_format_text(std::string_view answer) {
  constexpr std::string_view kAscii = "ASC,";
  // "ASC,3" gives "3". The comma belongs to the prefix, so a bare "ASC" gives an empty text.
  return answer.starts_with(kAscii) ? answer.substr(kAscii.size()) : std::string_view{};
}

// For selectors that have passed their check only; a negative one would become a huge index.
std::size_t at(int selector) { return static_cast<std::size_t>(selector); }

}  // namespace

extern "C" {

// The averaging count is set as "COUN" and read as "COUNT?": both are the
// instrument's own spellings.
QM4170_API int QM4170_CALL qm4170_config(int instrumentID, int averageControl, int averageCounts, int measurementMode,
                                         int displayFormat, int deviceUnit, int startMode) {
  const qm4170::CallScope call_scope;
  // All six settings are checked before the first one is sent, so a refused argument leaves the
  // whole configuration untouched.
  if (const int s = check_arguments(
          instrumentID,
          {allowed(averageControl, facts::kAveraging, -2), allowed(averageCounts, facts::kAverageCount, -3),
           allowed(measurementMode, facts::kMeasurementMode, -4), allowed(displayFormat, facts::kDecimals, -5),
           allowed(deviceUnit, facts::kUnit, -5), allowed(startMode, facts::kStartMode, -6)});
      s != 0) {
    return s;
  }
  // The settings go out one after another and the first error ends the call, so those sent before
  // it stay in effect.
  if (const int s = send(instrumentID, "SENS:AVER:COUN ", averageCounts); s != 0) return s;
  if (const int s = send(instrumentID, "SENS:AVER:TCON ", facts::kAveragingChoices[at(averageControl)].word); s != 0) {
    return s;
  }
  // These four are sent as the plain numbers of the arguments, unlike the averaging control above,
  // which goes out as a word from its table.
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
  // Each result is stored as soon as it is read. An error further down therefore returns with the
  // earlier outputs already filled.
  if (const int s = query_and_store(instrumentID, "SENS:AVER:COUNT?", averageCounts); s != 0) return s;
  // An averaging word that is not in the table is stored as 1.
  if (const int s =
          read_word(instrumentID, "SENS:AVER:TCON?", first_word_of(facts::kAveragingChoices), 1, averageControl);
      s != 0) {
    return s;
  }
  if (const int s = query_and_store(instrumentID, "INIT:CONT?", measurementMode); s != 0) return s;
  // Queried apart from the other numbers because the answer starts with "ASC," and has to be cut
  // before it can be stored.
  if (const int s = query(instrumentID, "FORM?"); s != 0) return s;
  if (const int s = store(display_format_text(reply()), displayFormat); s != 0) return s;
  return query_each(instrumentID, {{"CALC:MATH:EXPR?", deviceUnit}, {"SENS:START:STATE?", start_mode}});
}

QM4170_API int QM4170_CALL qm4170_config_output(int instrumentID, int outputShape, int outputSupply) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {allowed(outputShape, facts::kOutputShape, -2),
                                                   allowed(outputSupply, facts::kOutputSupply, -3)});
      s != 0) {
    return s;
  }
  // The check above makes the selector a valid row, since the table is as long as the list of
  // supply choices.
  const Supply& supply = kSupplies[at(outputSupply)];
  if (const int s = send(instrumentID, "SOUR:FUNC ", facts::kOutputShapeChoices[at(outputShape)].word); s != 0)
    return s;
  // Type and voltage come from the same row and need two commands: selector 5 sends "OUTP:TYPE
  // BAL", then "SOUR:VOLT 20V". If the second fails, the new type remains with the old voltage.
  if (const int s = send(instrumentID, supply.type_command); s != 0) return s;
  return send(instrumentID, supply.voltage_command);
}

// The output type goes into outputShape first and stays there unless the
// shape answer is one of the five shape words.
QM4170_API int QM4170_CALL qm4170_read_config_output(int instrumentID, int* outputShape, int* outputSupply) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  if (const int s = query(instrumentID, "OUTP:TYPE?"); s != 0) return s;
  // Any answer but "UNB" counts as balanced, including an unknown one.
  const int output_type = reply_word() == "UNB" ? 0 : 1;
  if (outputShape != nullptr) *outputShape = output_type;
  if (const int s = query(instrumentID, "SOUR:VOLT?"); s != 0) return s;
  // The voltage word alone does not settle the supply, so the type has to be queried first: "10V"
  // is 2 with type 0 and 4 with type 1.
  if (outputSupply != nullptr) *outputSupply = supply_of(reply_word(), output_type);
  if (const int s = query(instrumentID, "SOUR:FUNC?"); s != 0) return s;
  if (outputShape != nullptr)
    *outputShape = index_of(reply_word(), answers_of(facts::kOutputShapeChoices), output_type);
  return qm4170_SUCCESS;
}

QM4170_API int QM4170_CALL qm4170_config_analog_output(int instrumentID, int analogOutputType) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID, {allowed(analogOutputType, facts::kAnalogOutput, -2)}); s != 0) {
    return s;
  }
  // The word comes from the same table that the reader below searches, so a change to it affects
  // both directions.
  return send(instrumentID, "SOUR:FUNC:MODE ", facts::kAnalogOutputChoices[at(analogOutputType)].word);
}

QM4170_API int QM4170_CALL qm4170_read_config_analog_output(int instrumentID, int* analogOutputType) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // An unknown mode word is reported as 1, with a successful result.
  return read_word(instrumentID, "SOUR:FUNC:MODE?", first_word_of(facts::kAnalogOutputChoices), 1, analogOutputType);
}

QM4170_API int QM4170_CALL qm4170_config_input(int instrumentID, int referencePoint, int inputFilter,
                                               int voltageRange) {
  const qm4170::CallScope call_scope;
  // The three selectors are checked together, so a bad range cannot leave the reference point or
  // the filter already changed.
  if (const int s = check_arguments(
          instrumentID, {allowed(referencePoint, facts::kInputReference, -2),
                         allowed(inputFilter, facts::kInputFilter, -3), allowed(voltageRange, facts::kRange, -4)});
      s != 0) {
    return s;
  }
  if (const int s = send(instrumentID, "INP:TYPE ", facts::kInputReferenceChoices[at(referencePoint)].word); s != 0) {
    return s;
  }
  if (const int s = send(instrumentID, "INP:FILT ", facts::kInputFilterChoices[at(inputFilter)].word); s != 0) {
    return s;
  }
  // The command takes the range's `word`, whereas the answer is recognised by its `name`; a new
  // range needs both in the table.
  return send(instrumentID, "SENS:VOLT:RANG ", facts::kRangeChoices[at(voltageRange)].word);
}

QM4170_API int QM4170_CALL qm4170_read_config_input(int instrumentID, int* referencePoint, int* inputFilter,
                                                    int* voltageRange) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  // Anything but "BAL" is the unbalanced input; anything but "OFF" a filter that is on.
  if (const int s = read_word(instrumentID, "INP:TYPE?", answers_of(facts::kInputReferenceChoices), 0, referencePoint);
      s != 0) {
    return s;
  }
  if (const int s = read_word(instrumentID, "INP:FILT?", answers_of(facts::kInputFilterChoices), 1, inputFilter);
      s != 0) {
    return s;
  }
  if (const int s = query(instrumentID, "SENS:VOLT:RANG?"); s != 0) return s;
  // Takes the whole reply instead of reply_word(), because range_of also counts the blanks that
  // fill the answer to eight characters.
  if (voltageRange != nullptr) *voltageRange = range_of(reply());
  return qm4170_SUCCESS;
}

}  // extern "C"
