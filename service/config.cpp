// Reads qm4170d's TOML file and checks all of it: every key known, every value
// of its type and range, names unique, before the service opens anything.
// Each mistake is reported as "FILE:LINE:COLUMN: what is wrong, and what is
// allowed": a value's mistake at the value, a missing key at its table.
#include "config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <toml++/toml.h>

namespace qm4170d {
namespace {

using Keys = std::vector<std::string_view>;

// The separator is chosen by whether any text is there yet, so the first word gets none: path,
// max_age, max_size come out as "path, max_age, max_size". An empty list gives an empty text.
std::string joined(const Keys& words) {
  std::string text;
  for (const std::string_view word : words) text += (text.empty() ? "" : ", ") + std::string(word);
  return text;
}

// Numbers in messages: short, and the same in every locale.
std::string number_text(double value) {
  // std::to_chars without a precision writes the shortest digits that read back as the same
  // double, 24 characters at most, so 32 bytes hold them and "?" is only a fallback. 3600.0
  // becomes "3600" and 0.001 becomes "0.001".
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc{} ? std::string(buffer, end) : "?";
}

// The article is part of each text because wrong_type() puts it straight after "not", as in "must
// be an integer, not a string". TOML's date, time and date-time nodes share the default.
const char* type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// Letters, digits, '-' and '_': safe in a topic, a metric's label and a file name.
bool is_word(std::string_view text) {
  // topic_levels() relies on this: an empty level, as in "a//b", must not count as a word. The
  // loop below would accept an empty text, having no character to object to.
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Words that each stand for a value, in tables of pairs.
template <typename Words>
auto meaning_of(const Words& words, std::string_view word) {
  // The result points into the table itself, or is null for an unknown word, so the table must
  // outlive it; the tables passed in this file are constants at namespace scope. Taking the type
  // from the table's pairs lets one function serve quantities, sink types, modes and flags.
  decltype(&std::begin(words)->second) found = nullptr;
  for (const auto& entry : words)
    if (entry.first == word) found = &entry.second;
  return found;
}

// Error messages list the allowed words from the same table that meaning_of() searches, so a word
// added to a table is accepted and advertised together.
template <typename Words>
std::string words_of(const Words& words) {
  Keys list;
  for (const auto& entry : words) list.push_back(entry.first);
  return joined(list);
}

// A whole number with a unit after it, as "90m" or "512MB"; nothing else around.
bool split_number(std::string_view text, double& number, std::string_view& unit) {
  // std::from_chars skips no leading blank and ignores the locale. It stops at the first character
  // that cannot belong to the number, and whatever is left is the unit: "90m" gives 90 and "m",
  // "1.5h" gives 1.5 and "h". In "90 m" the unit is " m" with its blank, which matches no entry of
  // the unit tables.
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, number);
  if (error != std::errc{} || rest == text.data()) return false;
  unit = std::string_view(rest, static_cast<std::size_t>(end - rest));
  return true;
}

// A unit is compared as a whole and by case, so "ms" is never taken for "m", and "KB" is refused
// where "kB" and "KiB" are known. The factor converts to the base of its table: seconds for
// durations, bytes for sizes.
struct Unit {
  std::string_view word;
  double factor;
};
constexpr Unit kDurationUnits[] = {{"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
constexpr Unit kSizeUnits[] = {{"B", 1},        {"kB", 1e3},        {"MB", 1e6},          {"GB", 1e9},
                               {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}};

// Gives nothing both for a text without a number and for an unknown or absent unit, so "90" in
// quotes is refused although a bare 90 is taken. "90m" gives 90 × 60 = 5400, and "2KiB" gives 2 ×
// 1024 = 2048.
template <std::size_t N>
std::optional<double> scaled(std::string_view text, const Unit (&units)[N]) {
  double number = 0;
  std::string_view unit;
  if (!split_number(text, number, unit)) return std::nullopt;
  for (const Unit& known : units)
    if (known.word == unit) return number * known.factor;
  return std::nullopt;
}

// One table of the file as its reader sees it: its title in messages, the keys
// it allows and those it requires.
class Table {
 public:
  // Checking the keys here is what lets the readers dereference a required key's value without a
  // test, as in *table.word("name"). Unknown keys are looked for first, so a misspelt required key
  // is reported where it stands and not as missing. The file name and the TOML table are kept by
  // reference and must outlive this object; the allowed words are views, whose texts must outlive
  // it too.
  Table(const std::string& file, const toml::table& table, std::string title, Keys allowed, Keys required)
      : file_(file), table_(table), title_(std::move(title)), allowed_(std::move(allowed)) {
    // The parameter `allowed` has been moved from by now, so this loop and its message must use
    // the member allowed_.
    for (auto&& [key, value] : table_) {
      bool known = false;
      for (const std::string_view word : allowed_) known = known || key.str() == word;
      if (!known)
        fail(key.source(),
             "unknown key '" + std::string(key.str()) + "' " + title_ + ": allowed are " + joined(allowed_));
    }
    for (const std::string_view word : required)
      if (!table_.contains(word))
        fail(table_.source(),
             "missing key '" + std::string(word) + "' " + title_ + ": required are " + joined(required));
  }

  // The other failure helpers end here. It throws, so the first mistake found ends the reading,
  // and code after a call to it may rely on the check having passed.
  [[noreturn]] void fail(const toml::source_region& at, const std::string& what) const {
    throw ConfigError(file_ + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column) + ": " +
                      what);
  }
  [[noreturn]] void fail(const toml::node& at, std::string_view key, const std::string& what) const {
    fail(at.source(), "'" + std::string(key) + "' " + title_ + " " + what);
  }
  [[noreturn]] void wrong_type(const toml::node& at, std::string_view key, const char* wanted) const {
    fail(at, key, std::string("must be ") + wanted + ", not " + type_name(at));
  }

  // Null when the key is absent. Callers that dereference the result to place an error must know
  // that the key was written: either it is required, or a value has just been read from it. A
  // check that can also fail on a default would have no node to point at, so the defaults have to
  // satisfy the checks made on them.
  const toml::node* find(std::string_view key) const { return table_.get(key); }
  const std::string& file() const { return file_; }
  const toml::table& table() const { return table_; }

  // An absent key gives an empty optional and a key of the wrong type throws, so value_or() at the
  // callers supplies a default only for a key that was left out, never for a bad value. The other
  // typed readers below keep the same rule.
  std::optional<std::string> text(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    if (!node->is_string()) wrong_type(*node, key, "a string");
    return node->as_string()->get();
  }

  std::optional<std::string> word(std::string_view key) const {
    const std::optional<std::string> value = text(key);
    if (value && !is_word(*value))
      fail(*find(key), key, "is \"" + *value + "\": allowed are letters, digits, '-' and '_'");
    return value;
  }

  std::optional<bool> boolean(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    if (!node->is_boolean()) wrong_type(*node, key, "true or false");
    return node->as_boolean()->get();
  }

  // Both limits are allowed values. The callers narrow the result to int, so the limits they pass
  // must lie within int's range. A value written as 5.0 is a floating-point node and is refused.
  std::optional<std::int64_t> integer(std::string_view key, std::int64_t lowest, std::int64_t highest) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    if (!node->is_integer()) wrong_type(*node, key, "an integer");
    const std::int64_t value = node->as_integer()->get();
    if (value < lowest || value > highest)
      fail(*node, key,
           "is " + std::to_string(value) + ": allowed are " + std::to_string(lowest) + ".." + std::to_string(highest));
    return value;
  }

  // Seconds as a number, or a text such as "90m". `above` makes the lowest
  // value itself a mistake (an interval of 0 s).
  std::optional<double> duration(std::string_view key, double lowest, double highest, bool above = false) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    // At most one of the three cases below fills this in. If it is still empty after them, the
    // node is of some other type, such as a boolean or an array.
    std::optional<double> seconds;
    if (node->is_integer()) seconds = static_cast<double>(node->as_integer()->get());
    if (node->is_floating_point()) seconds = node->as_floating_point()->get();
    if (node->is_string()) {
      seconds = scaled(node->as_string()->get(), kDurationUnits);
      if (!seconds)
        fail(*node, key,
             "is \"" + node->as_string()->get() +
                 "\": allowed are seconds as a number, or a number with one of the units ms, s, m, h, d "
                 "(\"90m\")");
    }
    if (!seconds) wrong_type(*node, key, "a duration (seconds, or a text such as \"90m\")");
    // The comparisons are negated so that a NaN, which TOML can write as nan, counts as too low:
    // every comparison with it is false. With lowest 0 and `above` set, 0 fails because 0 > 0 is
    // false; without `above`, 0 passes.
    const bool too_low = above ? !(*seconds > lowest) : !(*seconds >= lowest);
    if (too_low || *seconds > highest) {
      // The largest double stands for "no upper limit" (kForever) and is recognised here so that
      // the message says "more than 0 s" and does not print that huge number. Infinity is still
      // above it and is refused.
      const bool endless = highest == std::numeric_limits<double>::max();
      const std::string range =
          endless ? (above ? "more than " + number_text(lowest) + " s" : number_text(lowest) + " s or more")
                  : number_text(lowest) + ".." + number_text(highest) + " s";
      fail(*node, key, "is " + number_text(*seconds) + " s: allowed are " + range);
    }
    return seconds;
  }

  // Bytes as an integer, or a text such as "512MB"; more than 0.
  std::optional<std::int64_t> size(std::string_view key) const {
    const toml::node* node = find(key);
    if (!node) return std::nullopt;
    // A floating-point node is deliberately not converted: 1.5 without a unit ends in
    // wrong_type(), while the text "1.5kB" gives 1500.
    std::optional<double> bytes;
    if (node->is_integer()) bytes = static_cast<double>(node->as_integer()->get());
    if (node->is_string()) {
      bytes = scaled(node->as_string()->get(), kSizeUnits);
      if (!bytes)
        fail(*node, key,
             "is \"" + node->as_string()->get() +
                 "\": allowed are bytes as an integer, or a number with one of the units B, kB, MB, GB, "
                 "KiB, MiB, GiB (\"512MB\")");
    }
    if (!bytes) wrong_type(*node, key, "a size (bytes, or a text such as \"512MB\")");
    // The upper limit keeps the cast below within std::int64_t, whose largest value is about
    // 9.22e18; converting a larger double would be undefined. NaN fails the negated test as well.
    // A fraction of a byte that remains after scaling is cut off by the cast.
    if (!(*bytes >= 1 && *bytes < 9.2e18))
      fail(*node, key, "is " + number_text(*bytes) + " bytes: allowed are 1 byte or more");
    return static_cast<std::int64_t>(*bytes);
  }

  // A text that must be one of the words of a table (pairs of a word and its meaning).
  template <typename Words>
  auto choice(std::string_view key, const Words& words) const {
    const std::optional<std::string> value = text(key);
    using Meaning = std::decay_t<decltype(std::begin(words)->second)>;
    // Each return spells out the same optional type, because `auto` must deduce one type for all
    // of them. The meaning may itself be an optional, as in kRs485Modes: there an absent key gives
    // an empty outer optional, and "off" gives a filled one that holds an empty Rs485.
    if (!value) return std::optional<Meaning>();
    if (const Meaning* meaning = meaning_of(words, *value)) return std::optional<Meaning>(*meaning);
    fail(*find(key), key, "is \"" + *value + "\": allowed are " + words_of(words));
  }

  // The tables of an array of tables (`[[bus]]`); none when the key is absent.
  std::vector<const toml::table*> tables(std::string_view key, const std::string& header) const {
    // The pointers refer into the parsed document and stay valid only as long as its root does,
    // which parse_config() keeps until the whole Config is built. The check for an array of tables
    // comes before the loop so that as_table() cannot give null there.
    std::vector<const toml::table*> found;
    const toml::node* node = find(key);
    if (!node) return found;
    const std::string wanted = "must be an array of tables, written as " + header + " sections";
    if (!node->is_array_of_tables()) fail(*node, key, wanted);
    for (const toml::node& element : *node->as_array()) found.push_back(element.as_table());
    return found;
  }

  // A sub-table, written as [name] or as an inline table.
  const toml::table* sub_table(std::string_view key) const {
    // Absence is not an error here: the null result tells the caller to leave its defaults, or its
    // empty optional, in place.
    const toml::node* node = find(key);
    if (node && !node->is_table()) wrong_type(*node, key, "a table");
    return node ? node->as_table() : nullptr;
  }

 private:
  const std::string& file_;
  const toml::table& table_;
  std::string title_;
  Keys allowed_;
};

// Where a unique value was first seen (and whose it was), to name it when it
// comes again.
class FirstUse {
 public:
  FirstUse(const char* what, const char* rule) : what_(what), rule_(rule) {}
  void claim(const Table& table, std::string_view key, const std::string& value, const std::string& owner = "") {
    const toml::node& node = *table.find(key);
    const auto [first, fresh] = uses_.try_emplace(value, Use{node.source().begin.line, owner});
    if (!fresh)
      table.fail(node, key,
                 "is \"" + value + "\", " + what_ + first->second.owner + " at line " +
                     std::to_string(first->second.line) + ": " + rule_);
  }

 private:
  struct Use {
    std::uint32_t line;
    std::string owner;
  };
  const char* what_;
  const char* rule_;
  std::map<std::string, Use> uses_;
};

// The largest finite double, used as an upper limit by durations that have none; duration()
// compares against exactly this value to word its message.
constexpr double kForever = std::numeric_limits<double>::max();

BackoffConfig read_backoff(const Table& table) {
  BackoffConfig backoff;
  backoff.first_s = table.duration("first", 0, kForever, true).value_or(backoff.first_s);
  backoff.cap_s = table.duration("cap", 0, kForever, true).value_or(backoff.cap_s);
  // Compared after the defaults are filled in, because one key alone can break the order: first =
  // "2h" beside a cap that stays at a shorter default. The error is placed at the cap if it was
  // written and otherwise at the first wait, so the defaults themselves must have a cap no shorter
  // than the first wait.
  if (backoff.cap_s < backoff.first_s) {
    const char* key = table.find("cap") ? "cap" : "first";
    table.fail(*table.find(key), key,
               "makes the cap (" + number_text(backoff.cap_s) + " s) shorter than the first wait (" +
                   number_text(backoff.first_s) + " s): allowed is a cap of at least the first wait");
  }
  return backoff;
}

StoreConfig read_store(const Table& table) {
  StoreConfig store;
  store.path = table.text("path").value_or(store.path);
  if (store.path.empty()) table.fail(*table.find("path"), "path", "is empty: allowed is a file's path");
  // These two limits stay empty when their keys are absent, unlike the path, which falls back to
  // its default.
  store.max_age_s = table.duration("max_age", 0, kForever, true);
  store.max_bytes = table.size("max_size");
  return store;
}

// "G:U", each 0..15, nothing around it.
bool parse_address(std::string_view text, int& group, int& user) {
  // Splits at the first colon, and each part must be a number to its very end: "3:12" gives 3 and
  // 12, while in "3:4:5" the second part "4:5" stops at its colon and fails. The sign is tested
  // because out <= 15 alone would let "-3" through. The emptiness test has to precede part[0]. The
  // outputs may have been written even when the result is false.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto whole = [](std::string_view part, int& out) {
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
    return error == std::errc{} && end == part.data() + part.size() && !part.empty() && part[0] != '-' && out <= 15;
  };
  return whole(text.substr(0, colon), group) && whole(text.substr(colon + 1), user);
}

constexpr std::pair<std::string_view, Quantity> kQuantities[] = {{"measurement", Quantity::kMeasurement},
                                                                 {"comparator", Quantity::kComparator},
                                                                 {"peak", Quantity::kPeak},
                                                                 {"tare", Quantity::kTare}};

// An absent key gives the default list of a fresh InstrumentConfig, whereas an empty array is a
// mistake. The quantities keep the order in which the file names them, and an error inside the
// array is placed at the element concerned.
std::vector<Quantity> read_quantities(const Table& table) {
  const toml::node* node = table.find("read");
  if (!node) return InstrumentConfig{}.reads;
  const toml::array* array = node->as_array();
  if (!array) table.wrong_type(*node, "read", "an array of texts");
  if (array->empty()) table.fail(*node, "read", "is empty: allowed are one or more of " + words_of(kQuantities));
  std::vector<Quantity> reads;
  for (const toml::node& element : *array) {
    const toml::value<std::string>* word = element.as_string();
    if (!word) table.wrong_type(element, "read", "an array of texts");
    const Quantity* quantity = meaning_of(kQuantities, word->get());
    if (!quantity) table.fail(element, "read", "names \"" + word->get() + "\": allowed are " + words_of(kQuantities));
    for (const Quantity earlier : reads)
      if (earlier == *quantity)
        table.fail(element, "read", "names \"" + word->get() + "\" twice: allowed is each once");
    reads.push_back(*quantity);
  }
  return reads;
}

// Neither key is required, so an empty logger table is enough to switch the download on with its
// defaults. The upper limit of the block number makes the narrowing to int lossless.
LoggerDownload read_logger(const Table& table) {
  LoggerDownload logger;
  logger.block = static_cast<int>(table.integer("block", 0, std::numeric_limits<int>::max()).value_or(logger.block));
  logger.interval_s = table.duration("interval", 0, kForever, true).value_or(logger.interval_s);
  return logger;
}

// One object serves the whole file and is passed by reference through the readers, which is what
// makes a name unique across buses and not just within one. The texts that end in a blank are
// those whose claims pass an owner, which is printed right after them.
struct SiteNames {
  FirstUse buses{"already the name of a bus", "bus names are unique"};
  FirstUse instruments{"already the name of an instrument", "instrument names are unique on the site"};
  FirstUse devices{"already the device of bus ", "a device serves one bus"};
  FirstUse sinks{"already the name of a sink", "sink names are unique"};
  FirstUse sink_paths{"already the path of sink ", "each file sink writes a file of its own"};
};

// The value is publish.on_change: true sends only on a change, false at every poll.
constexpr std::pair<std::string_view, bool> kPublishModes[] = {{"every", false}, {"change", true}};

InstrumentConfig read_instrument(const Table& table, SiteNames& names, FirstUse& addresses) {
  InstrumentConfig instrument;
  instrument.name = *table.word("name");
  names.instruments.claim(table, "name", instrument.name);
  const std::string address = *table.text("address");
  if (!parse_address(address, instrument.group, instrument.user))
    table.fail(*table.find("address"), "address", "is \"" + address + "\": allowed are \"GROUP:USER\", each 0..15");
  addresses.claim(table, "address", address);
  instrument.interval_s = table.duration("interval", 0, kForever, true).value_or(instrument.interval_s);
  instrument.reads = read_quantities(table);
  // The publish mode must be known before the heartbeat is looked at, since the check below
  // depends on it. heartbeat = "5m" beside publish = "every" is refused as a key that would have
  // no effect; if publish is absent, its default decides.
  instrument.publish.on_change = table.choice("publish", kPublishModes).value_or(instrument.publish.on_change);
  if (table.find("heartbeat") && !instrument.publish.on_change)
    table.fail(*table.find("heartbeat"), "heartbeat", "applies only with publish = \"change\"");
  instrument.publish.heartbeat_s =
      table.duration("heartbeat", 0, kForever, true).value_or(instrument.publish.heartbeat_s);
  // Without this table instrument.logger stays empty, and the bus worker then creates no download
  // schedule for the instrument.
  if (const toml::table* logger = table.sub_table("logger"))
    instrument.logger =
        read_logger(Table(table.file(), *logger, "in the logger of [[bus.instrument]]", {"block", "interval"}, {}));
  return instrument;
}

// "off" is an entry of its own so that it can be written out and appears among the allowed words.
// In the other entries the first number tells rts (0) from dtr (1), and the second tells high (1)
// from low (0).
constexpr std::pair<std::string_view, std::optional<Rs485>> kRs485Modes[] = {{"off", std::nullopt},
                                                                             {"rts:high", Rs485{0, 1}},
                                                                             {"rts:low", Rs485{0, 0}},
                                                                             {"dtr:high", Rs485{1, 1}},
                                                                             {"dtr:low", Rs485{1, 0}}};

BusConfig read_bus(const Table& table, SiteNames& names) {
  BusConfig bus;
  bus.name = *table.word("name");
  names.buses.claim(table, "name", bus.name);
  bus.device = *table.text("device");
  if (bus.device.empty())
    table.fail(*table.find("device"), "device", "is empty: allowed are a path, tcp://HOST:PORT, rfc2217://HOST:PORT");
  names.devices.claim(table, "device", bus.device, "'" + bus.name + "'");
  bus.baud = static_cast<int>(table.integer("baud", 1200, 38400).value_or(bus.baud));
  bus.block_check = table.boolean("block_check").value_or(bus.block_check);
  bus.timeout_s = table.duration("timeout", 0, 72000).value_or(bus.timeout_s);
  // Both an absent key and "off" end as an empty bus.rs485: value_or() replaces the empty outer
  // optional in the first case and unwraps the filled one in the second.
  bus.rs485 = table.choice("rs485", kRs485Modes).value_or(std::nullopt);
  bus.pause_s = table.duration("pause", 0, kForever).value_or(bus.pause_s);
  // Made afresh for each bus, so an address may come again on another bus; the names, in contrast,
  // are claimed in the object shared by the whole site.
  FirstUse addresses{"already the address of an instrument on this bus", "addresses are unique on a bus"};
  for (const toml::table* instrument : table.tables("instrument", "[[bus.instrument]]"))
    bus.instruments.push_back(read_instrument(
        Table(table.file(), *instrument, "in [[bus.instrument]]",
              {"name", "address", "interval", "read", "logger", "publish", "heartbeat"}, {"name", "address"}),
        names, addresses));
  // No key's value is to blame here, since the key may be missing altogether, so the error is
  // placed at the bus's own table.
  if (bus.instruments.empty())
    table.fail(table.table().source(),
               "bus '" + bus.name + "' has no instrument: allowed are one or more [[bus.instrument]] sections");
  return bus;
}

constexpr std::pair<std::string_view, SinkKind> kSinkTypes[] = {
    {"jsonl", SinkKind::kJsonLines}, {"csv", SinkKind::kCsv}, {"influx", SinkKind::kInflux}, {"mqtt", SinkKind::kMqtt}};

// These lists decide which keys a sink of each kind accepts. A new setting needs its key here as
// well as the code that reads it; otherwise Table refuses it as unknown.
const Keys kFileSinkKeys{"name", "type", "path", "rotate_size", "rotate_daily"};
const Keys kMqttSinkKeys{"name",    "type",      "host",     "port",      "client_id",
                         "prefix",  "keepalive", "window",   "username",  "password_file",
                         "ca_file", "cert_file", "key_file", "discovery", "discovery_prefix"};

// Topic levels: words joined by '/', no wildcard, no empty level.
std::string topic_levels(const Table& table, std::string_view key, std::string fallback) {
  // The fallback goes through the same check as a written value, so a default must be a valid
  // topic too; there would be no node to report it at.
  const std::string value = table.text(key).value_or(std::move(fallback));
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = value.find('/', start);
    // For the last level slash is npos, and substr() cuts the huge length down to the end of the
    // text. "plant/line1" is checked as "plant" (from 0) and "line1" (from 6). A slash at either
    // end leaves an empty level, which is_word() refuses.
    if (!is_word(std::string_view(value).substr(start, slash - start)))
      table.fail(*table.find(key), key,
                 "is \"" + value + "\": allowed are words of letters, digits, '-' and '_' joined by '/'");
    if (slash == std::string::npos) return value;
    start = slash + 1;
  }
}

// A file's path that must not be empty, if given.
std::optional<std::string> file_path(const Table& table, std::string_view key) {
  std::optional<std::string> path = table.text(key);
  if (path && path->empty()) table.fail(*table.find(key), key, "is empty: allowed is a file's path");
  return path;
}

MqttConfig read_mqtt(const Table& table, const std::string& site) {
  MqttConfig mqtt;
  mqtt.host = table.text("host").value_or(mqtt.host);
  if (mqtt.host.empty()) table.fail(*table.find("host"), "host", "is empty: allowed is a host name or address");
  mqtt.port = static_cast<int>(table.integer("port", 1, 65535).value_or(mqtt.port));
  // The default is built from the site's name, so with site "plant1" it is "qm4170d-plant1". It is
  // never empty, which means the check below can only fail on a written key.
  mqtt.client_id = table.text("client_id").value_or("qm4170d-" + site);
  if (mqtt.client_id.empty()) table.fail(*table.find("client_id"), "client_id", "is empty: allowed is a text");
  mqtt.prefix = topic_levels(table, "prefix", mqtt.prefix);
  // The client library refuses a keep-alive below 5 s; MQTT's field holds 65535 s.
  mqtt.keepalive_s = table.duration("keepalive", 5, 65535).value_or(mqtt.keepalive_s);
  mqtt.window = static_cast<int>(table.integer("window", 1, 65535).value_or(mqtt.window));
  mqtt.username = table.text("username");
  mqtt.password_file = file_path(table, "password_file");
  if (mqtt.password_file && !mqtt.username)
    table.fail(*table.find("password_file"), "password_file", "needs a 'username' beside it");
  mqtt.ca_file = file_path(table, "ca_file");
  mqtt.cert_file = file_path(table, "cert_file");
  mqtt.key_file = file_path(table, "key_file");
  // Exactly one of the two being given is the mistake, and the error points at the one that is
  // there. After this check, testing cert_file alone also covers key_file.
  if (mqtt.cert_file.has_value() != mqtt.key_file.has_value()) {
    const char* given = mqtt.cert_file ? "cert_file" : "key_file";
    table.fail(*table.find(given), given, "needs both 'cert_file' and 'key_file': a certificate goes with its key");
  }
  if (mqtt.cert_file && !mqtt.ca_file)
    table.fail(*table.find("cert_file"), "cert_file", "needs a 'ca_file' beside it: a client certificate is for TLS");
  mqtt.discovery = table.boolean("discovery").value_or(mqtt.discovery);
  mqtt.discovery_prefix = topic_levels(table, "discovery_prefix", mqtt.discovery_prefix);
  return mqtt;
}

// HOST:PORT, HOST an IPv4 address or localhost: Debian's civetweb is built
// without IPv6.
bool valid_listen(std::string_view listen) {
  // The last colon separates the port, so "[::1]:80" yields the host "[::1]", which inet_pton()
  // refuses as IPv4. The host is copied into a string because inet_pton() needs a terminating
  // null. Names other than localhost are refused without being looked up.
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(listen.substr(0, colon));
  const std::string_view port = listen.substr(colon + 1);
  int number = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc{} || end != port.data() + port.size() || port.empty() || number < 0 || number > 65535)
    return false;
  in_addr v4{};
  return host == "localhost" || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

HttpConfig read_http(const Table& table) {
  HttpConfig http;
  http.listen = table.text("listen").value_or(http.listen);
  if (!valid_listen(http.listen))
    table.fail(*table.find("listen"), "listen",
               "is \"" + http.listen +
                   "\": allowed are HOST:PORT, HOST an IPv4 address or localhost (the server listens on IPv4 only), "
                   "PORT 0..65535");
  http.token_file = file_path(table, "token_file");
  if (!http.token_file && !is_loopback_host(listen_host(http.listen)))
    table.fail(table.table().source(), "[http] listens on " + http.listen +
                                           " without a token file: allowed is a token_file when listen is not a "
                                           "loopback address");
  http.max_streams = static_cast<int>(table.integer("max_streams", 1, 256).value_or(http.max_streams));
  http.web_root = file_path(table, "web_root");
  return http;
}

SinkConfig read_sink(const toml::table& raw, const std::string& file, const std::string& site, SiteNames& names) {
  // The type decides which keys the sink takes, so it is read first, and the
  // keys are checked against the type's.
  Keys present;
  // Allowing exactly the keys that are present makes the first Table check only that name and type
  // exist. The second, built once the type is known, then refuses keys that belong to another
  // type, such as a port in a csv sink. The views point at the keys in `raw`, which outlives both.
  for (auto&& entry : raw) present.push_back(entry.first.str());
  const Table typed(file, raw, "in [[sink]]", present, {"name", "type"});
  SinkConfig sink;
  sink.kind = *typed.choice("type", kSinkTypes);
  const std::string type = *typed.text("type");
  const bool to_file = sink.kind == SinkKind::kJsonLines || sink.kind == SinkKind::kCsv;
  const Keys allowed = to_file ? kFileSinkKeys : sink.kind == SinkKind::kMqtt ? kMqttSinkKeys : Keys{"name", "type"};
  const Table table(file, raw, "in [[sink]] of type " + type, allowed,
                    to_file ? Keys{"name", "type", "path"} : Keys{"name", "type"});
  sink.name = *table.word("name");
  names.sinks.claim(table, "name", sink.name);
  if (sink.kind == SinkKind::kMqtt) sink.mqtt = read_mqtt(table, site);
  // Everything after this concerns files only. The sink types that do not write files have no
  // 'path' key among those allowed, so reading it for them would dereference an empty optional.
  if (!to_file) return sink;
  sink.path = *table.text("path");
  if (sink.path.empty()) table.fail(*table.find("path"), "path", "is empty: allowed is a file's path");
  names.sink_paths.claim(table, "path", sink.path, "'" + sink.name + "'");
  sink.rotate_bytes = table.size("rotate_size");
  sink.rotate_daily = table.boolean("rotate_daily").value_or(sink.rotate_daily);
  return sink;
}

Config read_config(const toml::table& root, const std::string& file) {
  const Table top(file, root, "at the top level", {"site", "backoff", "store", "bus", "sink", "http"}, {"site", "bus"});
  Config config;
  config.file = file;
  // The site is read before the sinks because an MQTT sink without a client_id derives one from
  // it.
  config.site = *top.word("site");
  if (const toml::table* backoff = top.sub_table("backoff"))
    config.backoff = read_backoff(Table(file, *backoff, "in [backoff]", {"first", "cap"}, {}));
  if (const toml::table* store = top.sub_table("store"))
    config.store = read_store(Table(file, *store, "in [store]", {"path", "max_age", "max_size"}, {}));
  SiteNames names;
  for (const toml::table* bus : top.tables("bus", "[[bus]]"))
    config.buses.push_back(read_bus(
        Table(file, *bus, "in [[bus]]",
              {"name", "device", "baud", "block_check", "timeout", "rs485", "pause", "instrument"}, {"name", "device"}),
        names));
  for (const toml::table* sink : top.tables("sink", "[[sink]]"))
    config.sinks.push_back(read_sink(*sink, file, config.site, names));
  if (const toml::table* http = top.sub_table("http"))
    config.http = read_http(Table(file, *http, "in [http]", {"listen", "token_file", "max_streams", "web_root"}, {}));
  return config;
}

}  // namespace

// Without a colon, rfind() gives npos and the whole text is returned. The brackets of an IPv6 host
// are kept: "[::1]:80" gives "[::1]".
std::string listen_host(const std::string& listen) { return listen.substr(0, listen.rfind(':')); }

// Judges the text alone and resolves no name, so a host name that merely maps to a loopback
// address is not recognised. ".localhost" has 10 characters; a longer host that ends in it, such
// as "web.localhost", counts as loopback.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "localhost." ||
      (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
    return true;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Config parse_config(const std::string& text, const std::string& file) {
  // The parsed document lives only for this call. The Config may therefore hold copies of its
  // texts but no pointer or view into it.
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(file));
  } catch (const toml::parse_error& error) {
    // Syntax errors are turned into ConfigError with the same FILE:LINE:COLUMN prefix as Table's
    // errors, so a caller has one exception type to handle. `file` serves only to name the source
    // in messages; nothing is opened here.
    const toml::source_position at = error.source().begin;
    throw ConfigError(file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                      ": not TOML: " + std::string(error.description()));
  }
  return read_config(root, file);
}

Config load_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, before another call can change it. An empty file
  // does open: it parses as an empty table and is then refused for its missing 'site'.
  if (!in) throw ConfigError(path + ": cannot be read: " + std::error_code(errno, std::generic_category()).message());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_config(text.str(), path);
}

}  // namespace qm4170d
