// JSON objects written field by field for the API's answers and the event
// stream's data, with the sinks' escaping, numbers and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readings.h"

namespace qm4170d {

class JsonObject {
 public:
  JsonObject& text(std::string_view name, std::string_view value);
  JsonObject& number(std::string_view name, const std::optional<double>& value);         // null: none or not finite
  JsonObject& integer(std::string_view name, const std::optional<std::int64_t>& value);  // null: none
  JsonObject& time(std::string_view name, const std::optional<std::int64_t>& time_ms);   // ISO, null: none
  JsonObject& json(std::string_view name, std::string_view value);  // written already: an array, an object
  // The object, closed.
  [[nodiscard]] std::string str() const { return body_ + "}"; }

 private:
  JsonObject& name(std::string_view name);

  std::string body_ = "{";
};

// "[a,b]" of items written already.
std::string json_array(const std::vector<std::string>& items);
// A reading's seq, time, value, unit, comparator and status; with its
// source, its bus, instrument and quantity after the time.
enum class ReadingSource { kLeftOut, kWritten };
std::string reading_json(const Reading& reading, ReadingSource source);

// {"error": what}
std::string json_error(std::string_view what);

}  // namespace qm4170d
