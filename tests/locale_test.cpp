// An application running in a locale with a decimal comma gets the same
// commands, byte for byte, and the same values from the same answers as one
// in the "C" locale: every exported function that sends or reads a real runs
// once in each, against the scripted instrument.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "function_fixture.h"

namespace qm4170::testing {
namespace {

// Sizes both the float buffer in Outputs and the scripted block answer, so a full block overwrites
// every float and leaves no kUnwrittenFloat behind.
constexpr std::size_t kValuesPerBlock = 20;  // what qm4170_read_data_block writes

// No answer holds this value, so an output that keeps it was not written.
constexpr double kUnwritten = -7.77e77;
// A marker of its own, because -7.77e77 lies outside the range of a float, which ends near 3.4e38.
constexpr float kUnwrittenFloat = -7.77e17F;

// Needed because a braced list with one value would set only the first element and leave the rest
// zero, and zero could pass for a value that was read.
template <typename T, std::size_t N>
constexpr std::array<T, N> filled(T value) {
  std::array<T, N> values{};
  values.fill(value);
  return values;
}

// Everything a call may write, compared bit for bit between the two locales.
struct Outputs {
  // Rows pass these in the parameter order of the function under test, so reals[i] is its i-th
  // real output and lines up with Row::reals[i].
  std::array<double, 4> reals = filled<double, 4>(kUnwritten);
  std::array<float, kValuesPerBlock> floats = filled<float, kValuesPerBlock>(kUnwrittenFloat);
  // The integers and texts start as zeros, not markers. They have no literal expectation and are
  // only compared between the two runs, and the zeros keep an unwritten text a valid empty string.
  std::array<int, 3> integers{};
  std::array<char, qm4170_MAX_CMD> text{};
  std::array<char, qm4170_MAX_CMD> comparator{};
};

// One call with its scripted answers and its expectations. The defaults on the last three members
// let a row stop early; a row that expects reals but no literal commands writes {} in the place of
// `sent`.
struct Row {
  const char* name;
  std::vector<std::string> answers;  // to the polls, in order
  // Takes its buffers as an argument instead of holding them, so the same row can run once per
  // locale, each time on fresh Outputs.
  std::function<int(Outputs&)> call;
  std::vector<std::string> sent{};  // the messages; empty: compared between the locales only
  std::vector<double> reals{};      // what the first real outputs hold afterwards
  std::vector<float> floats{};      // what the first float outputs hold afterwards
};

// Owns copies of everything, since the next run clears the fixture's message list.
struct Result {
  int status;
  std::vector<std::string> messages;
  Outputs outputs;
};

// The texts of a block of logger values, as the instrument writes them, and
// what they read as.
constexpr std::array<const char*, 5> kLoggerTexts{"-1.234500E+01", "+4.5", "0.0001", "-2.5e-3", "1.0E+03"};
// Paired with kLoggerTexts by index: "-2.5e-3" at 3 reads as -0.0025. A change to one array needs
// the same change in the other.
constexpr std::array<float, 5> kLoggerValues{-12.345F, 4.5F, 0.0001F, -0.0025F, 1000.0F};

// Runs through the five texts four times, with commas between values and none at the end. The
// comma is also the German decimal sign: a parser that followed the locale would stop at the point
// in "+4.5" and yield 4.
std::string logger_block_answer() {
  std::string answer;
  for (std::size_t i = 0; i < kValuesPerBlock; ++i) {
    if (i > 0) answer += ',';
    answer += kLoggerTexts[i % kLoggerTexts.size()];
  }
  return answer;
}

// Uses the same modulo as logger_block_answer, so element 7 here, kLoggerValues[2], is what the
// eighth text of the answer reads as.
std::vector<float> logger_block_values() {
  std::vector<float> values;
  for (std::size_t i = 0; i < kValuesPerBlock; ++i) values.push_back(kLoggerValues[i % kLoggerValues.size()]);
  return values;
}

// The first of `names` that this system has, or null.
const char* installed_locale(std::initializer_list<const char*> names) {
  // Copied into a string because later setlocale calls may overwrite the text behind the returned
  // pointer.
  const std::string current = std::setlocale(LC_ALL, nullptr);
  const char* found = nullptr;
  for (const char* name : names) {
    // A successful probe really switches the process to that locale, while a failed one returns
    // null and changes nothing. Hence the break instead of a return: the old locale must be put
    // back first.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      found = name;
      break;
    }
  }
  std::setlocale(LC_ALL, current.c_str());
  // Points at the caller's own text, not at a copy, so the names passed in must outlive the
  // result; string literals do.
  return found;
}

// The C locale and the C++ global locale set to `name` for the scope's life.
class LocaleScope {
 public:
  // Both old locales are saved before the body changes anything: c_locale_ by name, and
  // cpp_locale_ by its default constructor, which copies the current global locale.
  explicit LocaleScope(const char* name) : c_locale_(std::setlocale(LC_ALL, nullptr)) {
    // Throws if the system lacks `name`. The destructor does not run then, but nothing has been
    // switched yet either.
    std::locale::global(std::locale(name));
    std::setlocale(LC_ALL, name);
  }
  ~LocaleScope() {
    std::locale::global(cpp_locale_);
    // Has to come last: std::locale::global also sets the C locale when its argument has a name,
    // which would override a C locale that differed from the C++ one.
    std::setlocale(LC_ALL, c_locale_.c_str());
  }
  // A copy would restore the old locales a second time, possibly in the middle of another scope.
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  std::string c_locale_;
  std::locale cpp_locale_;
};

class Locale : public FunctionTest {
 protected:
  // Every exported function with a real argument or a real output.
  static std::vector<Row> real_valued_functions() {
    return {
        // Opening the open instrument again; the time-out only goes to the port.
        {"qm4170_init_device",
         {"QM4170,SIM,0,1.0"},
         [](Outputs& o) { return qm4170_init_device(1, 9600, 2.5, 1, 0, 3, o.text.data(), 0, &o.integers[0]); },
         {"*IDN?"}},
        {"qm4170_cal_input",
         {},
         [](Outputs&) { return qm4170_cal_input(kHandle, -12.345, 4.5, 0.0001, 1e-7); },
         {"CAL:DATA:SENS:LOW -12.345", "CAL:DATA:SENS:HIGH 4.5", "CAL:DATA:SCAL:LOW 0.0001",
          "CAL:DATA:SCAL:HIGH 0.0000001"}},
        {"qm4170_read_cal_input",
         {"-1.234500E+01", "+4.5", "0.0001", "1E-7"},
         [](Outputs& o) { return qm4170_read_cal_input(kHandle, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]); },
         {},
         {-12.345, 4.5, 0.0001, 1e-7}},
        {"qm4170_cal_analogue_output",
         {},
         [](Outputs&) { return qm4170_cal_analogue_output(kHandle, 4.0, -0.5, 20.125, 1500.0); },
         {"CAL:DATA:SOUR:LOW -0.5,4", "CAL:DATA:SOUR:HIGH 1500,20.125"}},
        {"qm4170_read_cal_analogue_output",
         {"-5.000000E-01,+4.000000E+00", "+1.5E+03, 20.125"},
         [](Outputs& o) {
           // Each answer carries two numbers, and the second goes to the earlier output:
           // "-5.000000E-01,+4.000000E+00" must give reals[0] = 4 and reals[1] = -0.5. The second
           // answer also has a blank after its comma.
           return qm4170_read_cal_analogue_output(kHandle, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]);
         },
         {},
         {4.0, -0.5, 20.125, 1500.0}},
        {"qm4170_read_cal_input_meas",
         {"+1.0001E+00", "-2.5E-01"},
         [](Outputs& o) { return qm4170_read_cal_input_meas(kHandle, &o.reals[0], &o.reals[1]); },
         {},
         {1.0001, -0.25}},
        {"qm4170_comp_two_limit",
         {"1"},
         [](Outputs&) { return qm4170_comp_two_limit(kHandle, 12.5, -0.75); },
         {"CALC:LIM:COUN 2", "CALC:LIM:LOW0 12.5", "CALC:LIM:UPP0 -0.75", "CALC:LIM:ACKNOWLEDGE?"}},
        {"qm4170_read_comp_two_limit",
         {"-1.25E+01", "+4.5"},
         [](Outputs& o) { return qm4170_read_comp_two_limit(kHandle, &o.reals[0], &o.reals[1]); },
         {},
         {-12.5, 4.5}},
        {"qm4170_comp_four_limit",
         {"1"},
         [](Outputs&) { return qm4170_comp_four_limit(kHandle, -1234.5, -0.001, 2.5e300, 6.25); },
         {"CALC:LIM:COUN 4", "CALC:LIM:LOW1 -1234.5", "CALC:LIM:UPP1 2.5e+300", "CALC:LIM:LOW2 -0.001",
          "CALC:LIM:UPP2 6.25", "CALC:LIM:ACKNOWLEDGE?"}},
        // Queried window by window (LOW1, UPP1, LOW2, UPP2), stored lower1, lower2, upper1, upper2.
        {"qm4170_read_comp_four_limit",
         {"-1.234500E+01", "-0.0001", "+4.5", "1.0E+300"},
         [](Outputs& o) {
           // The second answer, -0.0001, therefore belongs in reals[2], and the third, 4.5, in
           // reals[1].
           return qm4170_read_comp_four_limit(kHandle, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]);
         },
         {},
         {-12.345, 4.5, -0.0001, 1e300}},
        {"qm4170_read_peak_values",
         {"-1.234500E+01,+4.5,1.6845E+01"},
         [](Outputs& o) { return qm4170_read_peak_values(kHandle, &o.reals[0], &o.reals[1], &o.reals[2]); },
         {},
         {-12.345, 4.5, 16.845}},
        {"qm4170_read_tare_value",
         {"512", "-4.5E-03"},
         [](Outputs& o) { return qm4170_read_tare_value(kHandle, &o.reals[0]); },
         {},
         {-0.0045}},
        {"qm4170_read_measure",
         {"-1.234500E+01mV,OFF"},
         [](Outputs& o) { return qm4170_read_measure(kHandle, &o.reals[0], o.text.data(), o.comparator.data()); },
         {},
         {-12.345}},
        {"qm4170_set_display_contrast",
         {},
         [](Outputs&) { return qm4170_set_display_contrast(kHandle, 0.75); },
         {"DISP:CONT 0.75"}},
        {"qm4170_read_display_contrast",
         {"+7.5E-01"},
         [](Outputs& o) { return qm4170_read_display_contrast(kHandle, &o.reals[0]); },
         {},
         {0.75}},
        {"qm4170_read_data",
         {"-3.255E+02"},
         [](Outputs& o) { return qm4170_read_data(kHandle, 2, 7, &o.floats[0]); },
         {},
         {},
         {-325.5F}},
        {"qm4170_read_data_block",
         {logger_block_answer()},
         [](Outputs& o) { return qm4170_read_data_block(kHandle, 2, 0, o.floats.data()); },
         {},
         {},
         logger_block_values()},
        {"qm4170_set_block_parameter",
         {},
         [](Outputs&) {
           char name[] = "Run-1";
           // The last argument is sent first, and -1e-5 must appear as -0.00001 without an
           // exponent. The order of the commands counts, since `sent` is compared as a whole list.
           return qm4170_set_block_parameter(kHandle, 2, 100, name, 3, 5, 0.25, -1e-5);
         },
         {"DAT:FILT:DELTA 2,-0.00001", "DAT:SIZE 2,100", "DAT:STATE:DEF Run-1,2", "DAT:FILT:XVAL 2,5",
          "DAT:FILT:YTIME 2,0.25", "DAT:FILT 2,XVAL"}},
        {"qm4170_read_block_parameter",
         {"100", "Run-1", "5", "+2.500000E-01", "-1.0E-05", "XVAL"},
         [](Outputs& o) {
           // Only the two reals are checked against literals; the integers and the name are just
           // compared between the locales.
           return qm4170_read_block_parameter(kHandle, &o.integers[0], 2, o.text.data(), &o.integers[1], &o.integers[2],
                                              &o.reals[0], &o.reals[1]);
         },
         {},
         {0.25, -1e-5}},
        {"qm4170_read_eval",
         {"-1.234500E+01", "+4.5", "0.0001", "1.5e-3"},
         [](Outputs& o) { return qm4170_read_eval(kHandle, 2, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]); },
         {},
         {-12.345, 0.0015, 4.5, 0.0001}},
    };
  }

  // Runs one row on the fixture's shared message list and answer queue. Both are reset first, so
  // nothing from the row before can reach this one.
  Result run(const Row& row) {
    messages.clear();
    answers.assign(row.answers.begin(), row.answers.end());
    Result result{};
    result.status = row.call(result.outputs);
    result.messages = messages;
    // Catches a call that asked fewer questions than scripted. EXPECT rather than ASSERT, because
    // a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(answers.empty()) << row.name << " left answers unread";
    return result;
  }

  // Keeps the order of the rows, which the test relies on when it pairs both result lists with
  // them by index.
  std::vector<Result> run_all(const std::vector<Row>& rows) {
    std::vector<Result> runs;
    runs.reserve(rows.size());
    for (const Row& row : rows) runs.push_back(run(row));
    return runs;
  }
};

// What the C locale gives: status 0, the literal commands, the values read.
void expect_as_written(const Row& row, const Result& run) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(run.status, 0);
  if (!row.sent.empty()) {
    EXPECT_EQ(run.messages, row.sent);
  }
  for (std::size_t i = 0; i < run.outputs.reals.size(); ++i) {
    // Outputs beyond the expected ones must still hold the marker: for qm4170_read_measure,
    // reals[0] is -12.345 and the other three stay kUnwritten, so a stray write fails too.
    EXPECT_EQ(run.outputs.reals[i], i < row.reals.size() ? row.reals[i] : kUnwritten) << "real " << i;
  }
  for (std::size_t i = 0; i < run.outputs.floats.size(); ++i) {
    EXPECT_EQ(run.outputs.floats[i], i < row.floats.size() ? row.floats[i] : kUnwrittenFloat) << "float " << i;
  }
}

void expect_identical(const Row& row, const Result& c, const Result& german) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(german.status, c.status);
  EXPECT_EQ(german.messages, c.messages);
  for (std::size_t i = 0; i < c.outputs.reals.size(); ++i) {
    // Compares bit patterns because == would let 0.0 pass for -0.0 and would call two identical
    // NaNs different.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(german.outputs.reals[i]), std::bit_cast<std::uint64_t>(c.outputs.reals[i]))
        << "real " << i << ": " << german.outputs.reals[i] << " against " << c.outputs.reals[i];
  }
  EXPECT_EQ(german.outputs.floats, c.outputs.floats);
  EXPECT_EQ(german.outputs.integers, c.outputs.integers);
  EXPECT_STREQ(german.outputs.text.data(), c.outputs.text.data());
  EXPECT_STREQ(german.outputs.comparator.data(), c.outputs.comparator.data());
}

TEST_F(Locale, ADecimalCommaChangesNoCommandAndNoValueRead) {
  const char* german = installed_locale({"de_DE.UTF-8", "de_DE.utf8"});
  if (german == nullptr) {
    // On a CI machine a missing locale is a failure, so that the test cannot drop out unnoticed;
    // elsewhere it is skipped. Both macros return from the test.
    if (std::getenv("CI") != nullptr) FAIL() << "de_DE.UTF-8 is missing; .ci/install-deps generates it";
    GTEST_SKIP() << "de_DE.UTF-8 is not installed (locale-gen de_DE.UTF-8 adds it)";
  }
  const std::vector<Row> rows = real_valued_functions();
  std::vector<Result> in_c;
  {
    // Set explicitly, so the reference run does not depend on the locale the test program was
    // started in.
    const LocaleScope scope("C");
    in_c = run_all(rows);
  }
  std::vector<Result> in_german;
  {
    const LocaleScope scope(german);
    // Without a decimal comma in force, the second run would merely repeat the first and prove
    // nothing. If this fails, the return still restores the locales through the scope.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    in_german = run_all(rows);
  }
  // Runs after both scopes have ended, so failure messages are formatted in the original locale.
  // The first check ties the C run to the literals, the second ties the German run to the C run.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    expect_as_written(rows[i], in_c[i]);
    expect_identical(rows[i], in_c[i], in_german[i]);
  }
}

}  // namespace
}  // namespace qm4170::testing
