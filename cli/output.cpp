#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qm4170cli {

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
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
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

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
    line += csv_field(names ? record[i].first : record[i].second.text);
  }
  return line;
}

}  // namespace

std::string json_object(const Record& record) {
  std::string line = "{";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i > 0) line += ", ";
    const Value& v = record[i].second;
    line += json_string(record[i].first) + ": " + (!v.json.empty() ? v.json : v.number ? v.text : json_string(v.text));
  }
  return line + "}";
}

Value text_value(std::string text) { return {std::move(text), false}; }

Value int_value(long long value) { return {std::to_string(value), true}; }

Value real_value(double value) {
  if (!std::isfinite(value)) return {"null", true};
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return {std::string(digits, end), true};
}

Value null_value() { return {"", false, "null"}; }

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
    for (std::size_t c = 0; c < columns && c < r.size(); ++c) width[c] = std::max(width[c], r[c].second.text.size());
  }
  auto row = [&](auto cell) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      std::string text = cell(c);
      if (c + 1 < columns) text.resize(width[c] + 2, ' ');
      line += text;
    }
    std::fprintf(out_, "%s\n", line.c_str());
  };
  row([&](std::size_t c) { return records.front()[c].first; });
  for (const Record& r : records) row([&](std::size_t c) { return c < r.size() ? r[c].second.text : std::string(); });
}

void Output::stream(const Record& record) {
  switch (format_) {
    case Format::kJson:
      std::fprintf(out_, "%s\n", json_object(record).c_str());
      break;
    case Format::kCsv:
      if (!streamed_header_) std::fprintf(out_, "%s\n", csv_line(record, true).c_str());
      std::fprintf(out_, "%s\n", csv_line(record, false).c_str());
      break;
    case Format::kTable: {
      std::string line;
      for (const auto& [name, value] : record) line += (line.empty() ? "" : "  ") + name + " " + value.text;
      std::fprintf(out_, "%s\n", line.c_str());
      break;
    }
  }
  streamed_header_ = true;
  std::fflush(out_);
}

void Output::note(const std::string& text) {
  if (format_ == Format::kTable) std::fprintf(out_, "%s\n", text.c_str());
}

}  // namespace qm4170cli
