// How one reading reads in each sink: a JSON object per line, a CSV row, an
// InfluxDB line. Every line starts with the reading's seq and its time, so
// that a file sink finds its position from its own last line and a consumer
// can drop a repeat. Numbers are written the same in every locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "readings.h"

namespace qm4170d {

// "2027-01-03T10:15:00.123Z"
std::string iso_time_ms(std::int64_t time_ms);

// The shortest text that reads back as the same double.
std::string number_text(double value);

// A JSON string, quoted, with its quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text);
// A JSON number, or null when there is none or it is not finite.
std::string json_number(const std::optional<double>& value);

std::string json_line(const Reading& reading, const std::string& site);
std::string csv_line(const Reading& reading, const std::string& site);
std::string csv_header();

// measurement "qm4170", tags site, bus, instrument, quantity; fields value
// (left out when none), unit, comparator, status, status_text, seq; the
// timestamp in nanoseconds.
std::string influx_line(const Reading& reading, const std::string& site);

// The seq and the ISO time at the start of a line written by json_line or
// csv_line; none for any other line (a CSV header).
struct LineStart {
  std::int64_t seq = 0;
  std::string time;
};
std::optional<LineStart> json_line_start(const std::string& line);
std::optional<LineStart> csv_line_start(const std::string& line);

}  // namespace qm4170d
