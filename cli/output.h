// Results as a table for people, or CSV or JSON for scripts. Every result is
// a list of records with the same named fields; the field order is stable.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qm4170cli {

enum class Format { kTable, kCsv, kJson };

// A field value: a text, or a number written as it is (JSON without quotes).
struct Value {
  std::string text;
  bool number = false;
  std::string json{};  // JSON's own literal where it differs from the text: null, true, false
  bool empty_in_csv = false;
};
Value text_value(std::string text);
Value int_value(long long value);
Value real_value(double value);  // nothing (null_value) when not finite
// Nothing: "-" in a table, an empty field in CSV, null in JSON.
Value null_value();
// "yes" or "no"; true or false in JSON.
Value flag_value(bool set);

using Record = std::vector<std::pair<std::string, Value>>;

// The record as one JSON object on one line: {"name": value, ...}. Texts are
// taken as Latin-1, as the instrument sends them, and written as UTF-8.
std::string json_object(const Record& record);

class Output {
 public:
  Output(Format format, std::FILE* out) : format_(format), out_(out) {}
  // Writes one result of records: a table with a header line, CSV with a
  // header line, or a JSON array of objects.
  void records(const std::vector<Record>& records);
  // One record written and flushed at once (for lines that follow each other
  // in time, as measurements do): JSON lines, CSV and tables with the header
  // before the first. A table's columns are as wide as the first record's
  // cells or `least_widths`, whichever is wider.
  void stream(const Record& record, const std::vector<std::size_t>& least_widths = {});
  // A line of free text (table format only; scripts get records).
  void note(const std::string& text);
  Format format() const { return format_; }

 private:
  Format format_;
  std::FILE* out_;
  bool streamed_header_ = false;
  std::vector<std::size_t> stream_widths_;
};

}  // namespace qm4170cli
