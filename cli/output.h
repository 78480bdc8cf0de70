// Results as a table for people, or CSV or JSON for scripts. Every result is
// a list of records with the same named fields; the field order is stable.
#pragma once

#include <cstdio>
#include <stdexcept>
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

// The output did not take what was written:
// "standard output: No space left on device", exit status 1.
struct WriteFailed : std::runtime_error {
  WriteFailed(const std::string& name, int error);
};

// Each call that writes flushes and throws WriteFailed once the output fails.
class Output {
 public:
  // `name` is the output's in the message of a failed write.
  Output(Format format, std::FILE* out, std::string name = "standard output")
      : format_(format), out_(out), name_(std::move(name)) {}
  // Writes one result of records: a table with a header line, CSV with a
  // header line, or a JSON array of objects.
  void records(const std::vector<Record>& records);
  // One record written and flushed at once (for lines that follow each other
  // in time, as measurements do): JSON lines, CSV and tables with the header
  // before the first. A table's columns are as wide as the first record's
  // cells or `least_widths`, whichever is wider.
  void stream(const Record& record, const std::vector<std::size_t>& least_widths = {});
  // The stream continues a log that has its header line already (a file
  // appended to): the first record writes none.
  void continue_stream() { header_written_ = true; }
  // A line of free text (table format only; scripts get records).
  void note(const std::string& text);
  // Text written as it is, in any format.
  void text(const std::string& text);
  Format format() const { return format_; }
  // Flushes; a WriteFailed when any write to the output failed, the writes
  // of others to it too. A reader that went away (EPIPE) is no failure here:
  // SIGPIPE ends the command, or the commands that measure see it as the end
  // of their readings.
  void finish();

 private:
  Format format_;
  // Writes `text`; error_ keeps the errno of the first write that failed.
  void put(const std::string& text);
  void line(const std::string& text) { put(text + "\n"); }

  std::FILE* out_;
  std::string name_;
  int error_ = 0;
  bool streamed_header_ = false;
  bool header_written_ = false;
  std::vector<std::size_t> stream_widths_;
};

}  // namespace qm4170cli
