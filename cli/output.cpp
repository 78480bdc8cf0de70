/*
 * Renders records of named values as JSON, CSV or an aligned table and writes them to a stdio
 * stream. A complete list is measured first, so its columns fit every entry; records that arrive
 * one at a time use widths fixed by the first of them, and the object remembers those widths and
 * whether the header is done. Writing only notes the first error, and the flush that ends each
 * output operation turns it into an exception, except when the reader of a pipe has gone.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qm4170cli {

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and be caught by
  // the test for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else if (c >= 0x80) {  // a Latin-1 character (the degree sign) as its two UTF-8 bytes
          // The top two bits go into the first byte and the low six into the second: the degree
          // sign 0xB0 becomes 0xC2 0xB0.
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string csv_line(const Record& record, bool names) {
  std::string line;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i > 0) line += ",";
    const Value& v = record[i].second;
    line += csv_field(names ? record[i].first : v.empty_in_csv ? std::string() : v.text);
  }
  return line;
}

// One line of a table: each cell but the last padded to its column's width,
// no blanks at the end.
std::string table_line(const std::vector<std::string>& cells, const std::vector<std::size_t>& width) {
  std::string line;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    line += cells[c];
    if (c + 1 == cells.size()) break;
    // A cell wider than its column (a later streamed one) still keeps two blanks.
    const std::size_t column = c < width.size() ? width[c] : 0;
    // Taking the larger size first keeps the unsigned subtraction from wrapping. In a column of 7,
    // a cell of 4 gets 3 + 2 = 5 blanks and a cell of 9 gets 2.
    line.append(std::max(column, cells[c].size()) - cells[c].size() + 2, ' ');
  }
  // For a line of blanks alone the search returns npos, and npos + 1 wraps to 0, which gives an
  // empty line.
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

std::vector<std::string> cells(const Record& record, bool names) {
  std::vector<std::string> all;
  for (const auto& [name, value] : record) all.push_back(names ? name : value.text);
  return all;
}

}  // namespace

std::string json_object(const Record& record) {
  std::string line = "{";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i > 0) line += ", ";
    const Value& v = record[i].second;
    // A value's own JSON literal wins, then a number goes out bare, and the rest is quoted and
    // escaped.
    line += json_string(record[i].first) + ": " + (!v.json.empty() ? v.json : v.number ? v.text : json_string(v.text));
  }
  return line + "}";
}

Value text_value(std::string text) { return {std::move(text), false}; }

Value int_value(long long value) { return {std::to_string(value), true}; }

// JSON has no infinity or NaN, so these become null. Without a precision, to_chars writes the
// shortest digits that read back as the same double, whatever the locale.
Value real_value(double value) {
  if (!std::isfinite(value)) return null_value();
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return {std::string(digits, end), true};
}

// Shown as "-" in a table, null in JSON and an empty field in CSV.
Value null_value() { return {"-", false, "null", true}; }

Value flag_value(bool set) { return {set ? "yes" : "no", false, set ? "true" : "false"}; }

WriteFailed::WriteFailed(const std::string& name, int error) : std::runtime_error(name + ": " + std::strerror(error)) {}

// The stream's error mark stays set, so a write that failed earlier is reported here even if this
// flush succeeds. EPIPE returns quietly: a reader that left is no failure.
void Output::finish() {
  if (std::fflush(out_) != 0 && error_ == 0) error_ = errno;
  if (!std::ferror(out_)) return;
  if (error_ == 0) error_ = EIO;  // a write of others failed and its errno is gone
  if (error_ != EPIPE) throw WriteFailed(name_, error_);
}

void Output::put(const std::string& text) {
  if (std::fputs(text.c_str(), out_) < 0 && error_ == 0) error_ = errno;
}

// Column names and their order come from the first record, so the others must match it. An empty
// list is "[]" in JSON but prints nothing in CSV or a table, as there is no record to take a
// header from.
void Output::records(const std::vector<Record>& records) {
  if (format_ == Format::kJson) {
    put("[");
    for (std::size_t i = 0; i < records.size(); ++i) put((i == 0 ? "\n  " : ",\n  ") + json_object(records[i]));
    put(records.empty() ? "]\n" : "\n]\n");
    return finish();
  }
  if (records.empty()) return;
  if (format_ == Format::kCsv) {
    line(csv_line(records.front(), true));
    for (const Record& r : records) line(csv_line(r, false));
    return finish();
  }
  // A table: columns as wide as their longest entry.
  const std::size_t columns = records.front().size();
  std::vector<std::size_t> width(columns);
  for (std::size_t c = 0; c < columns; ++c) width[c] = records.front()[c].first.size();
  for (const Record& r : records) {
    for (std::size_t c = 0; c < columns && c < r.size(); ++c) width[c] = std::max(width[c], r[c].second.text.size());
  }
  line(table_line(cells(records.front(), true), width));
  for (const Record& r : records) line(table_line(cells(r, false), width));
  finish();
}

void Output::stream(const Record& record, const std::vector<std::size_t>& least_widths) {
  switch (format_) {
    case Format::kJson:
      line(json_object(record));
      break;
    case Format::kCsv:
      if (!streamed_header_ && !header_written_) line(csv_line(record, true));
      line(csv_line(record, false));
      break;
    case Format::kTable:
      // The widths are worked out even when the header is already in the output, because the rows
      // still need them. With a least width of 9, the name "value" and a first entry "1.5", the
      // column is 9 wide.
      if (!streamed_header_) {
        for (std::size_t c = 0; c < record.size(); ++c) {
          const std::size_t least = c < least_widths.size() ? least_widths[c] : 0;
          stream_widths_.push_back(std::max({least, record[c].first.size(), record[c].second.text.size()}));
        }
        if (!header_written_) line(table_line(cells(record, true), stream_widths_));
      }
      line(table_line(cells(record, false), stream_widths_));
      break;
  }
  streamed_header_ = true;
  // Flushing after each record lets a reader see it at once and brings up a failed write at the
  // record it struck.
  finish();
}

// Dropped outside tables, since a loose line would break the JSON or CSV that a script parses.
void Output::note(const std::string& text) {
  if (format_ != Format::kTable) return;
  line(text);
  finish();
}

void Output::text(const std::string& text) {
  put(text);
  finish();
}

}  // namespace qm4170cli
