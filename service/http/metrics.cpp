/*
 * Renders the service's state as text for a Prometheus scrape: bus traffic, then the instruments,
 * then the store and its sinks. One text buffer is handed from step to step, and each appends
 * whole families to it, since the format wants a family's samples in one block after its header
 * lines. Rows follow the configuration, so a configured bus or instrument without data still gets
 * its counters, and one no longer configured is left out. Nothing is kept between calls: totals
 * come from the store, and ages are measured against the time passed in.
 */
#include "metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace qm4170d {
namespace {

// The share of the wire is read over the rounds of this last span.
constexpr std::int64_t kShareWindowMs = 60000;

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes the text format: each family's HELP and TYPE once, before its
// samples; label values escaped; numbers as Go's parser reads them, whatever
// the locale.
class Exposition {
 public:
  // `help` is written unescaped, so it must hold no line break or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, Labels labels, double value) {
    begin(name, labels);
    // to_chars would write nan and inf; the format spells them NaN, +Inf and -Inf.
    if (std::isnan(value)) {
      text_ += "NaN";
    } else if (std::isinf(value)) {
      text_ += value > 0 ? "+Inf" : "-Inf";
    } else {
      append_number(value);
    }
    text_ += '\n';
  }
  // Integers are written exactly, without a detour through double. A plain int would fit both
  // overloads equally well and not compile, hence the std::int64_t{...} in render_instruments.
  void sample(std::string_view name, Labels labels, std::int64_t value) {
    begin(name, labels);
    append_number(value);
    text_ += '\n';
  }
  std::string take() { return std::move(text_); }

 private:
  void begin(std::string_view name, Labels labels) {
    text_.append(name);
    if (labels.size() == 0) {
      text_ += ' ';
      return;
    }
    // The first label opens the brace and later ones follow a comma, as in
    // {bus="a",direction="out"}.
    char separator = '{';
    for (const auto& [label, value] : labels) {
      text_ += separator;
      text_.append(label).append("=\"");
      append_escaped(value);
      text_ += '"';
      separator = ',';
    }
    text_ += "} ";
  }
  void append_escaped(std::string_view value) {
    for (char c : value) {
      if (c == '\\') {
        text_ += "\\\\";
      } else if (c == '"') {
        text_ += "\\\"";
      } else if (c == '\n') {
        text_ += "\\n";
      } else {
        text_ += c;
      }
    }
  }
  template <typename Number>
  void append_number(Number value) {
    // 32 characters hold the longest results, 20 for an integer and 24 for a double, so to_chars
    // cannot run out of room and its error code is not read.
    char buffer[32];
    text_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }

  std::string text_;
};

// Never negative, even when the clock was set back between the two times: 1000 and 3500 give 2.5,
// while 3500 and 1000 give 0.
double seconds_between(std::int64_t from_ms, std::int64_t to_ms) {
  return static_cast<double>(std::max<std::int64_t>(0, to_ms - from_ms)) / 1000.0;
}

// The bus families, one row a sample: a counter of the store's totals.
struct TrafficSample {
  const char* family;
  const char* help;  // at the family's first row
  const char* direction;
  std::int64_t LineTraffic::*count;
};
// The rows of a family must stay together, with its help on the first alone: render_buses writes
// the header lines wherever help is set, so a row moved elsewhere would land under another family.
constexpr TrafficSample kTrafficSamples[] = {
    {"qm4170d_bus_exchanges_total", "Select and poll frames the library wrote on the bus, repeated ones included.",
     nullptr, &LineTraffic::exchanges},
    {"qm4170d_bus_repeats_total",
     "Frames sent again after a NAK: out, a select frame the instrument asked for again; in, an answer the library "
     "asked for again.",
     "out", &LineTraffic::repeats_out},
    {"qm4170d_bus_repeats_total", nullptr, "in", &LineTraffic::repeats_in},
    {"qm4170d_bus_timeouts_total", "Library calls on the bus that ended because no answer came in time.", nullptr,
     &LineTraffic::timeouts},
    {"qm4170d_bus_bytes_total", "Bytes on the bus's line: out, written by the library; in, read by it.", "out",
     &LineTraffic::bytes_out},
    {"qm4170d_bus_bytes_total", nullptr, "in", &LineTraffic::bytes_in},
};

void render_buses(const Config& config, const Store& store, std::int64_t now_ms, Exposition& out) {
  std::map<std::string, LineTraffic, std::less<>> totals;
  // The key is copied into the map before the assignment moves `traffic`, its bus name included.
  for (LineTraffic& traffic : store.line_traffic()) totals[traffic.bus] = std::move(traffic);
  // operator[] adds a default LineTraffic for a bus the store has no totals of, so each configured
  // bus gets its samples. References into a std::map survive later insertions.
  auto of = [&](const BusConfig& bus) -> const LineTraffic& { return totals[bus.name]; };
  for (const TrafficSample& row : kTrafficSamples) {
    if (row.help) out.family(row.family, "counter", row.help);
    for (const BusConfig& bus : config.buses) {
      const std::int64_t count = of(bus).*row.count;
      if (row.direction) {
        out.sample(row.family, {{"bus", bus.name}, {"direction", row.direction}}, count);
      } else {
        out.sample(row.family, {{"bus", bus.name}}, count);
      }
    }
  }
  out.family("qm4170d_bus_busy_seconds_total", "counter",
             "Character times of the bytes on the bus's line, both ways (10 bits a character at the bus's baud); "
             "its rate() is the share of the wire in use.");
  for (const BusConfig& bus : config.buses)
    out.sample("qm4170d_bus_busy_seconds_total", {{"bus", bus.name}}, of(bus).busy_s);

  std::map<std::string, double, std::less<>> recent;
  for (auto& [bus, busy] : store.busy_seconds_since(now_ms - kShareWindowMs)) recent[bus] = busy;
  out.family("qm4170d_bus_busy_ratio", "gauge",
             "Share of the last minute that the bus's line carried characters, from the rounds committed in it.");
  for (const BusConfig& bus : config.buses) {
    // 15 busy seconds of the 60 give 0.25, and a bus without rounds gives 0. The cap is there
    // because a round counts by its commit, so characters sent just before the window may fall in
    // it.
    const double share = recent[bus.name] / (static_cast<double>(kShareWindowMs) / 1000.0);
    out.sample("qm4170d_bus_busy_ratio", {{"bus", bus.name}}, std::min(share, 1.0));
  }
}

void render_instruments(const Config& config, const Store& store, std::int64_t now_ms, Exposition& out) {
  std::map<std::pair<std::string, std::string>, InstrumentState> states;
  for (const StateChange& change : store.latest_states()) states[{change.bus, change.instrument}] = change.state;

  out.family("qm4170d_instrument_up", "gauge", "1 when the instrument's last state is up, else 0 (none yet: 0).");
  for (const BusConfig& bus : config.buses)
    for (const InstrumentConfig& instrument : bus.instruments) {
      // Looked up by bus and instrument together, so one name on two buses keeps two states.
      const auto state = states.find({bus.name, instrument.name});
      const bool up = state != states.end() && state->second == InstrumentState::kUp;
      out.sample("qm4170d_instrument_up", {{"bus", bus.name}, {"instrument", instrument.name}},
                 std::int64_t{up ? 1 : 0});
    }

  out.family("qm4170d_instrument_last_good_reading_age_seconds", "gauge",
             "Seconds since the instrument's newest reading of status 0 (none while it has had none).");
  for (const BusConfig& bus : config.buses)
    for (const InstrumentConfig& instrument : bus.instruments)
      if (const auto time_ms = store.last_good_time_ms(instrument.name))
        out.sample("qm4170d_instrument_last_good_reading_age_seconds",
                   {{"bus", bus.name}, {"instrument", instrument.name}}, seconds_between(*time_ms, now_ms));

  // Every instrument has its ok and skipped counts from the start, and a
  // failed count for each status it has failed with.
  std::map<std::pair<std::string, std::string>, std::vector<PollTotal>> polls;
  for (PollTotal& total : store.poll_totals()) polls[{total.bus, total.instrument}].push_back(std::move(total));
  out.family("qm4170d_instrument_polls_total", "counter",
             "The instrument's polls by outcome: ok, failed (status: the library's status code), or skipped (due "
             "while the instrument waited for its probe, or ended by a stop).");
  for (const BusConfig& bus : config.buses)
    for (const InstrumentConfig& instrument : bus.instruments) {
      const std::vector<PollTotal>& totals = polls[{bus.name, instrument.name}];
      auto count = [&](PollOutcome outcome) {
        std::int64_t sum = 0;
        for (const PollTotal& total : totals)
          if (total.outcome == outcome) sum += total.count;
        return sum;
      };
      auto sample = [&](PollOutcome outcome) {
        out.sample("qm4170d_instrument_polls_total",
                   {{"bus", bus.name}, {"instrument", instrument.name}, {"outcome", outcome_name(outcome)}},
                   count(outcome));
      };
      sample(PollOutcome::kOk);
      // Failed rows are written one by one, so poll_totals() must give at most one per status, or
      // a series would appear twice in the scrape. The ok and skipped counts are sums instead and
      // come out as 0 when there are no rows.
      for (const PollTotal& total : totals)
        if (total.outcome == PollOutcome::kFailed)
          out.sample("qm4170d_instrument_polls_total",
                     {{"bus", bus.name},
                      {"instrument", instrument.name},
                      {"outcome", outcome_name(total.outcome)},
                      {"status", std::to_string(total.status)}},
                     total.count);
      sample(PollOutcome::kSkipped);
    }

  out.family("qm4170d_instrument_value", "gauge",
             "The instrument's newest measured value (NaN when it held no number or its poll failed); unit: the "
             "unit it was read in.");
  // Without a reading there is no sample at all, but a reading that holds no number gives NaN. The
  // unit is a label, so a change of unit ends one series and starts another.
  for (const BusConfig& bus : config.buses)
    for (const InstrumentConfig& instrument : bus.instruments)
      if (const auto reading = store.last_value(instrument.name))
        out.sample("qm4170d_instrument_value",
                   {{"bus", bus.name}, {"instrument", instrument.name}, {"unit", reading->unit}},
                   reading->value.value_or(NAN));
}

void render_service(const Config& config, const Store& store, std::int64_t now_ms, Exposition& out) {
  out.family("qm4170d_worker_restarts_total", "counter", "Worker processes that ended and were started again.");
  out.sample("qm4170d_worker_restarts_total", {}, store.counter("worker_restarts"));
  out.family("qm4170d_store_used_bytes", "gauge", "Bytes of the store's pages in use.");
  out.sample("qm4170d_store_used_bytes", {}, store.used_bytes());
  out.family("qm4170d_store_oldest_reading_age_seconds", "gauge",
             "Age of the oldest reading the store keeps (none while it keeps none).");
  if (const auto oldest = store.oldest_time_ms())
    out.sample("qm4170d_store_oldest_reading_age_seconds", {}, seconds_between(*oldest, now_ms));

  // A sink is behind by the readings after its position, and by the time
  // from the newest it has handed on (the oldest stored, when none) to the
  // newest stored.
  const std::int64_t newest = store.newest_seq();
  const auto newest_time = store.time_at_or_before(newest);
  const auto oldest_time = store.oldest_time_ms();
  struct Lag {
    std::int64_t readings;
    double seconds;
  };
  // Worked out first for every sink, in the order of config.sinks, because the two families below
  // each need a pass of their own.
  std::vector<Lag> lags;
  for (const SinkConfig& sink : config.sinks) {
    // A sink without a position counts from 0, and a position past the newest reading is cut to
    // it, so the lag is never negative: with newest at 100, no position gives 100 and a position
    // of 120 gives 0.
    const std::int64_t position = std::min(store.sink_position(sink.name).value_or(0), newest);
    auto handed_on = store.time_at_or_before(position);
    if (!handed_on) handed_on = oldest_time;
    // newest_time is tested before handed_on is read, since in an empty store both may be none;
    // the read relies on oldest_time being there whenever newest_time is. Handed on at 10000 ms
    // and newest at 12500 ms make 2.5 s.
    lags.push_back({newest - position, newest_time ? seconds_between(*handed_on, *newest_time) : 0.0});
  }
  out.family("qm4170d_sink_lag_readings", "gauge", "Readings in the store that the sink has yet to hand on.");
  for (std::size_t i = 0; i < lags.size(); ++i)
    out.sample("qm4170d_sink_lag_readings", {{"sink", config.sinks[i].name}}, lags[i].readings);
  out.family("qm4170d_sink_lag_seconds", "gauge",
             "Seconds from the newest reading the sink has handed on (the oldest stored, when none) to the newest "
             "stored.");
  for (std::size_t i = 0; i < lags.size(); ++i)
    out.sample("qm4170d_sink_lag_seconds", {{"sink", config.sinks[i].name}}, lags[i].seconds);
}

}  // namespace

// The same now_ms goes to each part, so the ages and the busy window refer to one moment.
std::string render_metrics(const Config& config, const Store& store, std::int64_t now_ms) {
  Exposition out;
  render_buses(config, store, now_ms, out);
  render_instruments(config, store, now_ms, out);
  render_service(config, store, now_ms, out);
  return out.take();
}

}  // namespace qm4170d
