/*
 * Turns records into lines of JSON, CSV or a padded table and writes them to one stdio stream. The
 * value makers fix a field's text and how it appears in JSON and CSV; json_object, csv_line and
 * table_line then build whole lines from such values. A finished list goes out at once through
 * records(), which can measure all its rows first. Lines that come over time go through stream(),
 * which fixes the header and the column widths at its first call and keeps them for the life of
 * the Output.
 */
#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qm4170cli {

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  // The bytes must be unsigned: where char is signed, one from 0x80 up would be negative, pass the
  // test for control characters and never reach the UTF-8 branch.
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
          // The top two bits go into the first byte and the low six into the second: 0xB0, the
          // degree sign, becomes 0xC2 0xB0.
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// 3" becomes "3""".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Gives the header when `names` is true, else the values. Both walk the record in the same order,
// which keeps the columns in line.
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
    // Taking the larger size first keeps the unsigned subtraction from wrapping: width 7 and a
    // cell of 3 give 6 blanks, width 4 and a cell of 6 give 2.
    line.append(std::max(column, cells[c].size()) - cells[c].size() + 2, ' ');
  }
  // For a line of blanks alone find_last_not_of gives npos, and npos + 1 is 0, so the result is
  // empty.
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
    // A literal of its own wins over the number flag, and only what is left is quoted and escaped.
    line += json_string(record[i].first) + ": " + (!v.json.empty() ? v.json : v.number ? v.text : json_string(v.text));
  }
  return line + "}";
}

Value text_value(std::string text) { return {std::move(text), false}; }

Value int_value(long long value) { return {std::to_string(value), true}; }

Value real_value(double value) {
  // JSON has no number for infinity or NaN.
  if (!std::isfinite(value)) return null_value();
  char digits[64];
  // Without a precision to_chars writes the shortest digits that read back as the same double, so
  // 1.5 stays "1.5".
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return {std::string(digits, end), true};
}

Value null_value() { return {"-", false, "null", true}; }

Value flag_value(bool set) { return {set ? "yes" : "no", false, set ? "true" : "false"}; }

void Output::records(const std::vector<Record>& records) {
  if (format_ == Format::kJson) {
    std::fputs("[", out_);
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::fprintf(out_, "%s\n  %s", i == 0 ? "" : ",", json_object(records[i]).c_str());
    }
    std::fputs(records.empty() ? "]\n" : "\n]\n", out_);
    return;
  }
  // The names come from the first record, so an empty list prints no header in CSV or a table;
  // JSON has already written "[]".
  if (records.empty()) return;
  if (format_ == Format::kCsv) {
    std::fprintf(out_, "%s\n", csv_line(records.front(), true).c_str());
    for (const Record& r : records) std::fprintf(out_, "%s\n", csv_line(r, false).c_str());
    return;
  }
  // A table: columns as wide as their longest entry.
  const std::size_t columns = records.front().size();
  std::vector<std::size_t> width(columns);
  for (std::size_t c = 0; c < columns; ++c) width[c] = records.front()[c].first.size();
  for (const Record& r : records) {
    // The second bound lets a record shorter than the first pass without reading beyond its end.
    for (std::size_t c = 0; c < columns && c < r.size(); ++c) width[c] = std::max(width[c], r[c].second.text.size());
  }
  std::fprintf(out_, "%s\n", table_line(cells(records.front(), true), width).c_str());
  for (const Record& r : records) std::fprintf(out_, "%s\n", table_line(cells(r, false), width).c_str());
}

void Output::stream(const Record& record, const std::vector<std::size_t>& least_widths) {
  switch (format_) {
    case Format::kJson:
      std::fprintf(out_, "%s\n", json_object(record).c_str());
      break;
    case Format::kCsv:
      if (!streamed_header_) std::fprintf(out_, "%s\n", csv_line(record, true).c_str());
      std::fprintf(out_, "%s\n", csv_line(record, false).c_str());
      break;
    case Format::kTable:
      if (!streamed_header_) {
        for (std::size_t c = 0; c < record.size(); ++c) {
          const std::size_t least = c < least_widths.size() ? least_widths[c] : 0;
          // Only the first record is measured, since later ones are not known yet; a longer cell
          // later shifts its own line alone.
          stream_widths_.push_back(std::max({least, record[c].first.size(), record[c].second.text.size()}));
        }
        std::fprintf(out_, "%s\n", table_line(cells(record, true), stream_widths_).c_str());
      }
      std::fprintf(out_, "%s\n", table_line(cells(record, false), stream_widths_).c_str());
      break;
  }
  streamed_header_ = true;
  // Without the flush, lines to a pipe or a file would wait in the stdio buffer until it fills.
  std::fflush(out_);
}

void Output::note(const std::string& text) {
  if (format_ == Format::kTable) std::fprintf(out_, "%s\n", text.c_str());
}

}  // namespace qm4170cli
