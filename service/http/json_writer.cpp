/*
 * Builds JSON text by appending fields to one string that starts as an open brace; the closing
 * brace is added when the text is asked for. Every typed field is turned into JSON first and then
 * goes through one method, which puts in the comma and the escaped name. Text handed in as
 * ready-made JSON is appended as it is, so it must be valid already.
 */
#include "json_writer.h"

#include "sinks/record_format.h"

namespace qm4170d {

JsonObject& JsonObject::name(std::string_view name) {
  // Longer than the opening brace means that a field is there already, so a comma is due.
  if (body_.size() > 1) body_ += ',';
  body_ += json_string(name);
  body_ += ':';
  return *this;
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) { return json(name, json_string(value)); }

JsonObject& JsonObject::number(std::string_view name, const std::optional<double>& value) {
  return json(name, json_number(value));
}

JsonObject& JsonObject::integer(std::string_view name, const std::optional<std::int64_t>& value) {
  return json(name, value ? std::to_string(*value) : "null");
}

JsonObject& JsonObject::time(std::string_view name, const std::optional<std::int64_t>& time_ms) {
  return json(name, time_ms ? json_string(iso_time_ms(*time_ms)) : "null");
}

JsonObject& JsonObject::json(std::string_view name, std::string_view value) {
  this->name(name).body_ += value;
  return *this;
}

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

std::string reading_json(const Reading& r, ReadingSource source) {
  JsonObject json;
  json.integer("seq", r.seq).time("time", r.time_ms);
  if (source == ReadingSource::kWritten)
    json.text("bus", r.bus).text("instrument", r.instrument).text("quantity", r.quantity);
  return json.number("value", r.value)
      .text("unit", r.unit)
      .text("comparator", r.comparator)
      .integer("status", r.status)
      .str();
}

std::string json_error(std::string_view what) { return JsonObject().text("error", what).str(); }

}  // namespace qm4170d
