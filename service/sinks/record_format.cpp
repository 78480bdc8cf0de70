/*
 * Turns one reading into a line of JSON, CSV or InfluxDB text, and reads the seq and the time back
 * from the start of a JSON or CSV line. The line builders share the number and status texts, and
 * each escapes its strings by the rules of its own format. json_line_start() and csv_line_start()
 * look for the first two fields just as json_line() and csv_line() write them, so both sides must
 * change together.
 */
#include "sinks/record_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "qm4170.h"

namespace qm4170d {

namespace {

constexpr std::size_t kIsoTimeLength = 24;  // "2027-01-03T10:15:00.123Z"

std::string status_text(int status) { return qm4170_status_text(status); }

// Quoted only when it must be: a comma, a quote or a line break inside.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote inside is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A line carries no line break: a control character in a name reads as a
// space. `specials` are the characters escaped with a backslash.
std::string influx_escaped(std::string_view text, std::string_view specials) {
  std::string out;
  for (char c : text) {
    // Compared as unsigned: where char is signed, the bytes of a UTF-8 letter are negative and
    // would be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
      continue;
    }
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A backslash too, lest one at the end escape the comma after it.
std::string influx_tag(std::string_view text) { return influx_escaped(text, ", =\\"); }
std::string influx_string(std::string_view text) { return "\"" + influx_escaped(text, "\"\\") + "\""; }

// All three formats go through here, so a NaN or an infinity becomes null in JSON, an empty field
// in CSV and a left-out value in InfluxDB.
std::optional<double> finite(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

// The seq at text[0..], then `separator`, then the ISO time.
std::optional<LineStart> line_start(std::string_view text, std::string_view separator) {
  // From 42,2027-01-03T10:15:00.123Z,lab with a comma as separator come seq 42 and the 24
  // characters of the time. A CSV header fails at the number, a line cut off within the time at
  // the length. Of the time only its length and closing Z are looked at.
  LineStart start;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), start.seq);
  if (error != std::errc()) return std::nullopt;
  std::string_view rest(end, text.data() + text.size() - end);
  if (rest.substr(0, separator.size()) != separator) return std::nullopt;
  rest.remove_prefix(separator.size());
  if (rest.size() < kIsoTimeLength || rest[kIsoTimeLength - 1] != 'Z') return std::nullopt;
  start.time = std::string(rest.substr(0, kIsoTimeLength));
  return start;
}

}  // namespace

std::string iso_time_ms(std::int64_t time_ms) {
  std::int64_t seconds = time_ms / 1000;
  int millis = static_cast<int>(time_ms % 1000);
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder: -1 ms gives
  // 0 s and -1 ms, made here into -1 s and 999 ms, which reads 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string number_text(double value) {
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 are enough. to_chars writes no closing zero, hence the end taken from ptr.
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string json_string(std::string_view text) {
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
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", c);
          out += code;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json_number(const std::optional<double>& value) {
  auto number = finite(value);
  return number ? number_text(*number) : "null";
}

std::string json_line(const Reading& r, const std::string& site) {
  return "{\"seq\":" + std::to_string(r.seq) + ",\"time\":\"" + iso_time_ms(r.time_ms) +
         "\",\"site\":" + json_string(site) + ",\"bus\":" + json_string(r.bus) +
         ",\"instrument\":" + json_string(r.instrument) + ",\"quantity\":" + json_string(r.quantity) +
         ",\"value\":" + json_number(r.value) + ",\"unit\":" + json_string(r.unit) +
         ",\"comparator\":" + json_string(r.comparator) + ",\"status\":" + std::to_string(r.status) +
         ",\"status_text\":" + json_string(status_text(r.status)) + "}\n";
}

std::string csv_header() { return "seq,time,site,bus,instrument,quantity,value,unit,comparator,status,status_text\n"; }

std::string csv_line(const Reading& r, const std::string& site) {
  auto value = finite(r.value);
  return std::to_string(r.seq) + "," + iso_time_ms(r.time_ms) + "," + csv_field(site) + "," + csv_field(r.bus) + "," +
         csv_field(r.instrument) + "," + csv_field(r.quantity) + "," + (value ? number_text(*value) : "") + "," +
         csv_field(r.unit) + "," + csv_field(r.comparator) + "," + std::to_string(r.status) + "," +
         csv_field(status_text(r.status)) + "\n";
}

std::string influx_line(const Reading& r, const std::string& site) {
  std::string line = "qm4170";
  const std::pair<const char*, const std::string*> tags[] = {
      {"site", &site}, {"bus", &r.bus}, {"instrument", &r.instrument}, {"quantity", &r.quantity}};
  for (const auto& [key, value] : tags) {
    if (!value->empty()) line += std::string(",") + key + "=" + influx_tag(*value);  // no empty tag values
  }
  line += ' ';
  // The comma can stand here because the unit field follows for every reading.
  if (auto value = finite(r.value)) line += "value=" + number_text(*value) + ",";
  // The trailing i marks an integer field, and milliseconds times 1000000 are nanoseconds: 1500
  // becomes 1500000000.
  line += "unit=" + influx_string(r.unit) + ",comparator=" + influx_string(r.comparator) +
          ",status=" + std::to_string(r.status) + "i,status_text=" + influx_string(status_text(r.status)) +
          ",seq=" + std::to_string(r.seq) + "i " + std::to_string(r.time_ms * 1000000) + "\n";
  return line;
}

std::optional<LineStart> json_line_start(const std::string& line) {
  constexpr std::string_view prefix = "{\"seq\":";
  if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return line_start(std::string_view(line).substr(prefix.size()), ",\"time\":\"");
}

std::optional<LineStart> csv_line_start(const std::string& line) { return line_start(line, ","); }

}  // namespace qm4170d
