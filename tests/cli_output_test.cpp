// The tool's output formats for what an instrument may answer: any byte in
// JSON, missing values, and tables without blanks at the ends of lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "output.h"

namespace qm4170cli {
namespace {

// What `write` prints through an Output of `format`.
template <typename Write>
std::string printed(Format format, Write write) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&text, &size);
  {
    Output out(format, memory);
    write(out);
  }
  std::fclose(memory);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(CliOutput, JsonIsValidUtf8ForAnyAnswerByte) {
  struct Case {
    std::string answer;
    std::string json;
  };
  for (const Case& c : {
           Case{"23.5\xB0"
                "C",
                "\"23.5\xC2\xB0"
                "C\""},                                    // a Latin-1 degree sign
           Case{"\xFF\x80", "\"\xC3\xBF\xC2\x80\""},       // the first and the last of the upper half
           Case{std::string("a\0b", 3), "\"a\\u0000b\""},  // control bytes escaped
           Case{"\x01\x1F\x7F", "\"\\u0001\\u001f\\u007f\""},
           Case{"\"\\\r\n\t", "\"\\\"\\\\\\r\\n\\t\""},
       }) {
    EXPECT_EQ(json_object({{"answer", text_value(c.answer)}}), "{\"answer\": " + c.json + "}");
  }
}

TEST(CliOutput, NothingIsADashInTablesEmptyInCsvAndNullInJson) {
  const std::vector<Record> records{{{"minimum", null_value()}, {"mean", real_value(1.5)}}};
  EXPECT_EQ(printed(Format::kTable, [&](Output& o) { o.records(records); }), "minimum  mean\n-        1.5\n");
  EXPECT_EQ(printed(Format::kCsv, [&](Output& o) { o.records(records); }), "minimum,mean\n,1.5\n");
  EXPECT_EQ(printed(Format::kJson, [&](Output& o) { o.records(records); }),
            "[\n  {\"minimum\": null, \"mean\": 1.5}\n]\n");
}

TEST(CliOutput, TableLinesEndWithoutBlanks) {
  const std::vector<Record> records{{{"name", text_value("long name")}, {"note", text_value("")}},
                                    {{"name", text_value("x")}, {"note", text_value("trailing  ")}}};
  EXPECT_EQ(printed(Format::kTable, [&](Output& o) { o.records(records); }),
            "name       note\nlong name\nx          trailing\n");
  // Streamed: the columns of the first record (or wider), a wider cell later
  // still two blanks from the next.
  EXPECT_EQ(printed(Format::kTable,
                    [](Output& o) {
                      o.stream({{"index", int_value(1)}, {"value", text_value("")}}, {6});
                      o.stream({{"index", int_value(1234567)}, {"value", real_value(2.5)}}, {6});
                    }),
            "index   value\n1\n1234567  2.5\n");
}

}  // namespace
}  // namespace qm4170cli
