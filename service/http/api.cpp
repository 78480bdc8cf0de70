/*
 * Answers the panel's requests by joining the loaded configuration with rows of the store into
 * JSON text. Each handler runs its work as a lambda inside `answered`, so the parameter helpers
 * can throw a `Refusal` from any depth and the lambda returns just the body. The configuration
 * decides which instruments exist: one that has rows in the store but is not configured is neither
 * listed nor found. Nothing is kept between calls, and a client that pages carries its own
 * position.
 */
#include "api.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <utility>

#include "json_writer.h"
#include "qm4170.h"
#include "sinks/record_format.h"

namespace qm4170d {
namespace {

constexpr std::size_t kDefaultLimit = 1000;
constexpr std::size_t kMaxLimit = 10000;
constexpr std::int64_t kDefaultSpanMs = 3600 * 1000;
// The names under which the readings are stored; the refusal in `quantity_of` spells the same list
// out again, so the two change together.
constexpr const char* kQuantities[] = {"value", "peak_min", "peak_max", "peak_diff", "tare"};

// Why a request is answered with an error, thrown where it is found.
struct Refusal {
  int status;
  std::string what;
};

// Runs `answer`; a refusal or a store that cannot be read becomes the JSON error.
template <typename Answer>
HttpResponse answered(Answer answer) {
  // The body is built inside the try, so a store failure halfway through yields a 503 and not a
  // partial 200. Other exceptions pass on to the caller.
  try {
    return {200, "application/json", answer()};
  } catch (const Refusal& refusal) {
    return {refusal.status, "application/json", json_error(refusal.what)};
  } catch (const StoreError& error) {
    return {503, "application/json", json_error(error.what())};
  }
}

// Accepts the text only when all of it is the number: "12a" stops short of the end, "-5" parses
// but is negative, and an empty text or one too big for 64 bits is an error of `from_chars`.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < 0) return std::nullopt;
  return number;
}

// "2027-01-03T12:00:00Z" with up to three decimals of the second.
std::optional<std::int64_t> iso_time(std::string_view text) {
  // A 'd' stands for a digit; other characters must match themselves.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The length check comes first because the loop below indexes `text` over the whole shape.
  if (text.size() < shape.size() + 1 || text.back() != 'Z') return std::nullopt;
  // What lies between the seconds and the Z: ".250", or nothing. Sizes 2 to 4 are the point and
  // one to three digits.
  std::string_view fraction = text.substr(shape.size(), text.size() - shape.size() - 1);
  if (!fraction.empty() && (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 4)) return std::nullopt;
  if (!fraction.empty()) fraction.remove_prefix(1);
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i]) return std::nullopt;
  // Dereferenced without a check, since the loop has proved that these places hold digits.
  auto field = [&](std::size_t at, std::size_t length) {
    return static_cast<int>(*whole_number(text.substr(at, length)));
  };
  std::tm utc{};
  utc.tm_year = field(0, 4) - 1900;
  utc.tm_mon = field(5, 2) - 1;
  utc.tm_mday = field(8, 2);
  utc.tm_hour = field(11, 2);
  utc.tm_min = field(14, 2);
  utc.tm_sec = field(17, 2);
  std::int64_t millis = 0;
  if (!fraction.empty()) {
    auto digits = whole_number(fraction);
    if (!digits) return std::nullopt;
    // Scales by the number of digits: ".5" is 500 ms, ".25" is 250 ms and ".250" is 250 ms.
    millis = *digits * (fraction.size() == 1 ? 100 : fraction.size() == 2 ? 10 : 1);
  }
  auto time_ms = static_cast<std::int64_t>(timegm(&utc)) * 1000 + millis;
  // timegm carries a 31st of April into May: such a date reads back otherwise.
  if (iso_time_ms(time_ms).compare(0, shape.size(), text.substr(0, shape.size())) != 0) return std::nullopt;
  return time_ms;
}

// An absent parameter gives nullopt, which lets the caller choose a default; a malformed one is
// refused, so a typing error doesn't silently turn into that default.
std::optional<std::int64_t> whole_parameter(const HttpRequest& request, const std::string& name) {
  auto text = request.parameter(name);
  if (!text) return std::nullopt;
  auto number = whole_number(*text);
  if (!number) throw Refusal{400, name + " must be a whole number, not \"" + *text + "\""};
  return number;
}

// An ISO time or milliseconds since 1970.
std::optional<std::int64_t> time_parameter(const HttpRequest& request, const std::string& name) {
  auto text = request.parameter(name);
  if (!text) return std::nullopt;
  // Digits alone are milliseconds, so "2027" is about two seconds after 1970 and not a year. ISO
  // text fails here at its first hyphen and goes on to `iso_time`.
  auto time_ms = whole_number(*text);
  if (!time_ms) time_ms = iso_time(*text);
  if (!time_ms)
    throw Refusal{
        400, name + " must be a UTC time (2027-01-03T12:00:00.250Z) or milliseconds since 1970, not \"" + *text + "\""};
  return time_ms;
}

// Points into the `Config` that was searched, so it must not outlive it or a change to its
// vectors.
struct Located {
  const BusConfig* bus;
  const InstrumentConfig* instrument;
};

// The configured instrument that the request names.
Located instrument_of(const Config& config, const HttpRequest& request) {
  auto name = request.parameter("instrument");
  if (!name) throw Refusal{400, "instrument is missing"};
  // The name alone is enough to search by, as instrument names are unique across the site's buses.
  for (const auto& bus : config.buses)
    for (const auto& instrument : bus.instruments)
      if (instrument.name == *name) return {&bus, &instrument};
  throw Refusal{404, "no instrument \"" + *name + "\" is configured"};
}

std::string quantity_of(const HttpRequest& request) {
  auto quantity = request.parameter("quantity").value_or("value");
  for (const char* known : kQuantities)
    if (quantity == known) return quantity;
  throw Refusal{400, "quantity must be value, peak_min, peak_max, peak_diff or tare, not \"" + quantity + "\""};
}

std::size_t limit_of(const HttpRequest& request) {
  auto limit = whole_parameter(request, "limit").value_or(kDefaultLimit);
  // Checked while still signed and 64 bits wide, before the cast to an unsigned size.
  if (limit < 1 || limit > static_cast<std::int64_t>(kMaxLimit))
    throw Refusal{400, "limit must be from 1 to " + std::to_string(kMaxLimit)};
  return static_cast<std::size_t>(limit);
}

}  // namespace

HttpResponse instruments_response(const Config& config, const Store& store, const HttpRequest&) {
  return answered([&] {
    std::map<std::pair<std::string, std::string>, StateChange> states;
    for (auto& state : store.latest_states()) states.emplace(std::pair(state.bus, state.instrument), state);
    std::vector<std::string> instruments;
    // Walks the configuration and not the states, so an instrument without a stored state still
    // appears, as "unknown" with status 0, and the order is that of the file.
    for (const auto& bus : config.buses) {
      for (const auto& instrument : bus.instruments) {
        auto state = states.find({bus.name, instrument.name});
        bool known = state != states.end();
        int status = known ? state->second.status : 0;
        // May be absent, and a reading that is there may still have no value; its time and seq are
        // given even then.
        auto newest = store.newest_reading(instrument.name, "value");
        JsonObject json;
        json.text("bus", bus.name)
            .text("name", instrument.name)
            .text("address", std::to_string(instrument.group) + ":" + std::to_string(instrument.user))
            .number("interval", instrument.interval_s)
            .text("state", known ? state_name(state->second.state) : "unknown")
            .integer("status", status)
            .text("status_text", qm4170_status_text(status))
            .time("since", known ? std::optional(state->second.time_ms) : std::nullopt)
            .number("value", newest ? newest->value : std::nullopt)
            .text("unit", newest ? newest->unit : "")
            .text("comparator", newest ? newest->comparator : "")
            .time("time", newest ? std::optional(newest->time_ms) : std::nullopt)
            .integer("seq", newest ? std::optional(newest->seq) : std::nullopt)
            .integer("logger_block",
                     instrument.logger ? std::optional<std::int64_t>(instrument.logger->block) : std::nullopt);
        instruments.push_back(json.str());
      }
    }
    return JsonObject().text("site", config.site).json("instruments", json_array(instruments)).str();
  });
}

HttpResponse readings_response(const Config& config, const Store& store, const HttpRequest& request) {
  return answered([&] {
    auto located = instrument_of(config, request);
    // Taken once, so that both defaults rest on the same instant. `from` defaults to an hour
    // before now, not before `to`: a lone `to` from two hours ago is refused below.
    auto now = utc_now_ms();
    auto from = time_parameter(request, "from").value_or(now - kDefaultSpanMs);
    auto to = time_parameter(request, "to").value_or(now);
    if (from > to) throw Refusal{400, "from must not be after to"};
    auto quantity = quantity_of(request);
    // A client sends the `next` of one page as the `after` of the following one. It should also
    // repeat explicit times, because the default span moves with the clock.
    auto after = whole_parameter(request, "after").value_or(0);
    auto limit = limit_of(request);
    // One more than the page tells whether another follows.
    auto rows = store.readings_between(located.instrument->name, quantity, from, to, after, limit + 1);
    // With a limit of 2 and rows 5, 7 and 9, the page keeps 5 and 7 and `next` is 7. With exactly
    // two rows `next` stays empty, which ends the paging.
    std::optional<std::int64_t> next;
    if (rows.size() > limit) {
      rows.resize(limit);
      next = rows.back().seq;
    }
    std::vector<std::string> readings;
    readings.reserve(rows.size());
    for (const auto& row : rows) readings.push_back(reading_json(row, ReadingSource::kLeftOut));
    return JsonObject()
        .text("instrument", located.instrument->name)
        .text("quantity", quantity)
        .json("readings", json_array(readings))
        .integer("next", next)
        .str();
  });
}

HttpResponse logger_response(const Config& config, const Store& store, const HttpRequest& request) {
  return answered([&] {
    auto located = instrument_of(config, request);
    auto block = whole_parameter(request, "block");
    // A block named in the request wins over the instrument's configured one.
    if (!block && located.instrument->logger) block = located.instrument->logger->block;
    if (!block) throw Refusal{400, "block is missing"};
    // The store takes an int, so this must come before the cast: 2147483648 would no longer be the
    // same number after it.
    if (*block > std::numeric_limits<int>::max()) throw Refusal{400, "block is out of range"};
    const auto& name = located.instrument->name;
    auto stored = store.newest_block(name, static_cast<int>(*block));
    if (!stored) throw Refusal{404, "no download of block " + std::to_string(*block) + " of " + name + " is stored"};
    std::vector<std::string> values;
    values.reserve(stored->values.size());
    for (double value : stored->values) values.push_back(json_number(value));
    return JsonObject()
        .text("instrument", name)
        .integer("block", stored->block)
        .time("time", stored->time_ms)
        .integer("status", stored->status)
        .json("values", json_array(values))
        .number("minimum", stored->minimum)
        .number("maximum", stored->maximum)
        .number("mean", stored->mean)
        .number("deviation", stored->deviation)
        .str();
  });
}

}  // namespace qm4170d
