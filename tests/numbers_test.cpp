// Numbers and words in the instrument's texts: written and read the same
// whatever the application's locale, never past their buffers.
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>

#include "messages.h"
#include "numbers.h"

namespace qm4170 {
namespace {

// Compares what TextWriter writes and the parsers read with literal texts. written() lends the
// writer a zeroed local array and copies the text out before the array is gone. take_real moves
// the start of the view it is given past what it used, so each case needs a named view. The locale
// belongs to the whole process, so the test that changes it sets it back.
std::string written(double value) {
  std::array<char, 64> text{};
  TextWriter(text.data(), text.size()).real(value);
  return text.data();
}

TEST(Numbers, RealsAreShortFixedPointAndReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c :
       {Case{4.0, "4"}, Case{0.5, "0.5"}, Case{-1.25, "-1.25"}, Case{0.1, "0.1"}, Case{1e-7, "0.0000001"},
        Case{123456.789, "123456.789"}, Case{100.0, "100"}, Case{1e300, "1e+300"}, Case{-2.5e-300, "-2.5e-300"}}) {
    EXPECT_EQ(written(c.value), c.text);
    std::string_view text = c.text;
    // Compared without a tolerance: the few digits written must still name the same double.
    EXPECT_EQ(take_real(text), c.value) << c.text;
  }
}

TEST(Numbers, ReadingTakesWhatInstrumentsWrite) {
  struct Case {
    const char* text;
    std::optional<double> value;
    const char* rest;
  };
  // A number ends at the first character that cannot continue it, so "1,5" gives 1 and leaves
  // ",5". Where none starts, the view stays whole: "+-1" does not lose its sign.
  for (const Case& c : {Case{"+1.234500E+01", 12.345, ""}, Case{"  -2.5e-3,next", -0.0025, ",next"},
                        Case{"+7.500000E-01mV,OFF", 0.75, "mV,OFF"}, Case{".5", 0.5, ""}, Case{"12", 12.0, ""},
                        Case{"1,5", 1.0, ",5"}, Case{"", std::nullopt, ""}, Case{"ASC,3", std::nullopt, "ASC,3"},
                        Case{"+-1", std::nullopt, "+-1"}, Case{"+", std::nullopt, "+"}}) {
    std::string_view text = c.text;
    EXPECT_EQ(take_real(text), c.value) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(Numbers, IntegersInAnswers) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // "7.9" stops at the point and gives 7; 99999999999 is beyond int and gives no value, not a
  // clamped one.
  for (const Case& c :
       {Case{"  +12", 12}, Case{"-3", -3}, Case{"512\r", 512}, Case{"7.9", 7}, Case{"abc", std::nullopt},
        Case{"", std::nullopt}, Case{"99999999999", std::nullopt}, Case{"-2147483648", -2147483648}}) {
    std::string_view text = c.text;
    EXPECT_EQ(take_integer(text), c.value) << c.text;
  }
}

TEST(Numbers, FirstWordSkipsLeadingBlanks) {
  EXPECT_EQ(first_word("DC"), "DC");
  EXPECT_EQ(first_word("  ALTR  x"), "ALTR");
  EXPECT_EQ(first_word("10 V    "), "10");
  EXPECT_EQ(first_word("   "), "");
  EXPECT_EQ(first_word(""), "");
}

TEST(Numbers, TheLocaleChangesNothing) {
  const char* chosen = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
    if ((chosen = std::setlocale(LC_ALL, name)) != nullptr) break;
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(written(1.5), "1.5");
  EXPECT_EQ(written(-1234.0625), "-1234.0625");
  std::string_view text = "+1.500000E+00";
  EXPECT_EQ(take_real(text), 1.5);
  std::setlocale(LC_ALL, "C");
}

TEST(Numbers, TextThatDoesNotFitIsCutOffLongerThanAMessage) {
  std::array<char, kBufferSize> buffer{};
  TextWriter command(buffer.data(), buffer.size());
  // Asks for 14 + 400 + 1 + 1 = 416 characters. The cut text stays longer than kMaxMessage, so its
  // length still gives it away.
  command.text("DAT:STATE:DEF ").text(std::string(400, 'n')).text(",").integer(2);
  EXPECT_EQ(std::strlen(command.c_str()), kBufferSize - 1);
  EXPECT_GT(std::strlen(command.c_str()), kMaxMessage);
  std::array<char, 8> small{};
  // Guard byte: the writer is told of 7 bytes, too few for -0.333..., and must leave the eighth
  // alone.
  small.back() = '#';
  TextWriter(small.data(), small.size() - 1).real(-1.0 / 3.0);
  EXPECT_EQ(small.back(), '#');
}

}  // namespace
}  // namespace qm4170
