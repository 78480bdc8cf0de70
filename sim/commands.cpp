/*
 * Turns one parsed message into a change to the simulated instrument or an answer from it.
 * execute() looks the message up in constant tables: first those whose rows carry a function to
 * run, then those whose rows only name a field with its bounds or words. The field rows go through
 * serve(), which reaches the field by a member pointer, so a plain setting needs a row and no code
 * of its own. Parameters are taken one after another from a single Params, so the order of the
 * reads is the order in the message. A message that does not fit leaves by a thrown Refusal, and
 * handlers read their parameters before they write.
 */
#include "commands.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "logger.h"

namespace qm4170sim {

namespace {

constexpr int kLoggedDecimals = 4;  // twenty logged values must fit one answer
constexpr std::size_t kValuesPerAnswer = 20;
// Bounds the first address in "DA?" only; it is not tied to how much a block holds, since
// addresses past the stored values answer zeros.
constexpr long long kMaxAddress = 4294967295;
constexpr std::size_t kMaxNameLength = 16;
// As a bound it shuts out no finite number, for rows whose value has no limit on one side or both.
constexpr double kAny = std::numeric_limits<double>::infinity();

// Selector words, in the order of their codes; the answer column is what the
// instrument writes back.
constexpr Word kAverageTypes[] = {{"MOVing", "MOV"}, {"REPeat", "REP"}};
// The position in a table is the code kept in the settings and the index for the answer, so a word
// put in the middle shifts the meaning of the codes after it, the defaults in Settings included.
constexpr Word kShapes[] = {{"DC", "DC"}, {"LOW", "LOW"}, {"DCR", "DCR"}, {"ACR", "ACR"}, {"ALTR", "ALTR"}};
constexpr Word kBalance[] = {{"UNBalanced", "UNB"}, {"BALanced", "BAL"}};
// Settings starts with code 2, the third word here, so a fresh instrument answers "10V".
constexpr Word kSupplyVoltages[] = {{"2.5V", "2.5V"}, {"5V", "5V"}, {"10V", "10V"}, {"20V", "20V"}};
constexpr Word kAnalogModes[] = {{"CURRent", "CURR"}, {"VOLTage", "VOLT"}};
// For settings spelled as words; the 0/1 switches are IntRows and take digits instead.
constexpr Word kOffOn[] = {{"OFF", "OFF"}, {"ON", "ON"}};
constexpr Word kComparatorTypes[] = {{"DYNamic", "DYN"}, {"STATic", "STAT"}};
// "CALC:LIM:CONT?" answers the long forms.
constexpr Word kComparatorControls[] = {
    {"SINGle", "SINGLE"}, {"AVERage", "AVERAGE"}, {"MINimum", "MINIMUM"}, {"MAXimum", "MAXIMUM"}};
// The only format there is, so "FORMat" checks the word and keeps no code for it.
constexpr Word kFormats[] = {{"ASCii", "ASC"}};
// "DAT:FILT?" answers the short forms.
constexpr Word kFilters[] = {{"ALL", "ALL"},     {"NOF", "NOF"},    {"FAIL", "FAIL"},
                             {"XVALue", "XVAL"}, {"YTIMe", "YTIM"}, {"DELTa", "DELT"}};
// A range answers as eight characters: value, blank, unit, blanks.
constexpr Word kRanges[] = {{"1.25MV", "1.25 mV "}, {"2.5MV", "2.5 mV  "}, {"5MV", "5 mV    "},   {"10MV", "10 mV   "},
                            {"12.5MV", "12.5 mV "}, {"25MV", "25 mV   "},  {"50MV", "50 mV   "},  {"100MV", "100 mV  "},
                            {"125MV", "125 mV  "},  {"250MV", "250 mV  "}, {"500MV", "500 mV  "}, {"1V", "1 V     "},
                            {"1.25V", "1.25 V  "},  {"2.5V", "2.5 V   "},  {"5V", "5 V     "},    {"10V", "10 V    "},
                            {"12V", "12 V    "}};
// Range codes index this table while the model counts ranges by kRangeCount, so a range has to be
// added on both sides. The default code 15 is the sixteenth entry, 10 V.
static_assert(std::size(kRanges) == kRangeCount);

std::string join(std::span<const double> values, int decimals = 6) {
  std::string text;
  for (const double v : values) {
    // Empty text marks the first value, so commas stand between values only: three values give two
    // commas.
    if (!text.empty()) text += ',';
    text += format_real(v, decimals);
  }
  return text;
}

std::string flag(bool set) { return set ? "1" : "0"; }

// Takes the next parameter as the block number, 1-based in the message and 0-based in the array: 3
// gives blocks[2]. It uses that parameter up, so it has to run exactly once per message and at the
// point where the block number stands. The reference is to the device's own block, so writes
// through it last.
Block& block_of(Device& d, Params& p) {
  return d.logger.blocks[static_cast<std::size_t>(p.integer(1, kLoggerBlocks) - 1)];
}

// Settings that are set with one parameter and read with the same header and
// a '?'; block parameters take the block number first.
template <class Owner>
struct IntRow {
  std::string_view header;
  int Owner::*field;
  long long min, max;
  // The narrowing to int keeps the value only as long as the row's bounds fit an int.
  [[nodiscard]] int read(Params& p) const { return static_cast<int>(p.integer(min, max)); }
  [[nodiscard]] static std::string answer(int value) { return format_integer(value); }
};

template <class Owner>
struct RealRow {
  std::string_view header;
  double Owner::*field;
  double min, max;
  [[nodiscard]] double read(Params& p) const { return p.real(min, max); }
  [[nodiscard]] static std::string answer(double value) { return format_real(value); }
};

template <class Owner>
struct WordRow {
  std::string_view header;
  int Owner::*field;
  std::span<const Word> words;
  [[nodiscard]] int read(Params& p) const { return p.word(words); }
  [[nodiscard]] std::string answer(int value) const {
    // Unchecked index: the field may hold nothing but codes of this row's table. read() and the
    // defaults in Settings are what keep it so.
    return std::string(words[static_cast<std::size_t>(value)].answer);
  }
};

// An analogue-output point: scale first, value second, both ways.
struct PointRow {
  std::string_view header;
  Point Settings::*field;
  // Braces evaluate their initialisers from left to right, which is what reads the scale before
  // the value. Arguments in an ordinary call have no such order, and the two could be swapped.
  [[nodiscard]] static Point read(Params& p) { return {p.real(-kAny, kAny), p.real(-kAny, kAny)}; }
  [[nodiscard]] static std::string answer(const Point& point) { return join(std::array{point.scale, point.value}); }
};

// Reads or sets one field for any kind of row; the row supplies field, read() and answer(). For a
// block setting the caller has already taken the block number, so a query has no parameter left
// here and a command has just the value.
template <class Row, class Owner>
Answer serve(const Row& row, Owner& owner, Params& p, bool query) {
  if (query) {
    p.end();
    return row.answer(owner.*row.field);
  }
  const auto value = row.read(p);
  p.end();  // nothing changes when the message is refused
  owner.*row.field = value;
  return std::nullopt;
}

// The first matching row wins, so this relies on header_matches() comparing whole headers:
// "SOURce:FUNCtion" stands before "SOURce:FUNCtion:MODE" and would otherwise take its messages.
// Null tells execute() to go on to the next table.
template <class Row, std::size_t N>
const Row* find(const Row (&rows)[N], std::string_view header) {
  const Row* found = std::ranges::find_if(rows, [&](const Row& row) { return header_matches(row.header, header); });
  return found == std::end(rows) ? nullptr : found;
}

// These and the two tables after it write to Device::settings, so "*SAV" stores them along with
// everything else there.
constexpr IntRow<Settings> kSettingInts[] = {
    {"CALibration:STATe", &Settings::cal_state, 0, 1},
    {"CALibration:MATH:EXPRession", &Settings::cal_unit, 0, 1},
    {"SENSe:AVERage:COUNt", &Settings::average_count, 1, 9999},
    {"INITiate:CONTinuous", &Settings::continuous, 0, 1},
    {"CALCulate:MATH:EXPRession", &Settings::unit, 0, kUnitCount - 1},
    {"SENSe:STARt:STATe", &Settings::start_mode, 0, 1},
    {"CALCulate:LIMit:STATe", &Settings::comparator, 0, 1},
};

// Each value is checked on its own and not against its partner, so a lower limit above its upper
// one is accepted here. "CALC:LIM:ACKN?" and "CAL:ALL?" report on the limits and on the
// calibration as a whole.
constexpr RealRow<Settings> kSettingReals[] = {
    {"CALibration:DATA:SENSe:LOW", &Settings::sensor_low, -kAny, kAny},
    {"CALibration:DATA:SENSe:HIGH", &Settings::sensor_high, -kAny, kAny},
    {"CALibration:DATA:SCALe:LOW", &Settings::scale_low, -kAny, kAny},
    {"CALibration:DATA:SCALe:HIGH", &Settings::scale_high, -kAny, kAny},
    {"CALCulate:LIMit:LOW0", &Settings::low0, -kAny, kAny},
    {"CALCulate:LIMit:UPP0", &Settings::upp0, -kAny, kAny},
    {"CALCulate:LIMit:LOW1", &Settings::low1, -kAny, kAny},
    {"CALCulate:LIMit:UPP1", &Settings::upp1, -kAny, kAny},
    {"CALCulate:LIMit:LOW2", &Settings::low2, -kAny, kAny},
    {"CALCulate:LIMit:UPP2", &Settings::upp2, -kAny, kAny},
    {"DISPlay:CONTrast", &Settings::contrast, 0.0, 1.0},
};

constexpr WordRow<Settings> kSettingWords[] = {
    {"SENSe:AVERage:TCONtrol", &Settings::average_type, kAverageTypes},
    {"SOURce:FUNCtion", &Settings::shape, kShapes},
    {"OUTPut:TYPE", &Settings::output_type, kBalance},
    {"SOURce:VOLTage", &Settings::supply_voltage, kSupplyVoltages},
    {"SOURce:FUNCtion:MODE", &Settings::analog_mode, kAnalogModes},
    {"INPut:TYPE", &Settings::input_type, kBalance},
    {"INPut:FILTer", &Settings::input_filter, kOffOn},
    {"SENSe:VOLTage:RANGe", &Settings::range, kRanges},
    {"CALCulate:LIMit:TYPE", &Settings::comparator_type, kComparatorTypes},
    {"CALCulate:LIMit:CONTrol", &Settings::comparator_control, kComparatorControls},
    {"SYSTem:KLOCk", &Settings::keyboard_lock, kOffOn},
};

constexpr PointRow kOutputPoints[] = {
    {"CALibration:DATA:SOURce:LOW", &Settings::output_low},
    {"CALibration:DATA:SOURce:HIGH", &Settings::output_high},
};

// Staged: "SYST:COMM:SER:ALL" puts them in force.
constexpr IntRow<SerialSettings> kSerialInts[] = {
    {"SYSTem:COMMunicate:SERial:TYPE", &SerialSettings::interface_type, 0, 2},
    {"SYSTem:COMMunicate:SERial:TRANsmit:BAUD", &SerialSettings::baud, 0, 7},
    {"SYSTem:COMMunicate:SERial:TRANsmit:BITS", &SerialSettings::bits, 0, 4},
    {"SYSTem:COMMunicate:SERial:TRANsmit:PARity", &SerialSettings::parity, 0, 1},
    {"SYSTem:COMMunicate:SERial:BCC", &SerialSettings::block_check, 0, 1},
    {"SYSTem:COMMunicate:SERial:CDELay", &SerialSettings::char_delay, 0, 1},
};
// Staged as well: execute() passes d.staged.address, so a new group or user code leaves the active
// address alone until "SYST:COMM:SER:ALL" copies all staged settings at once. A query reads the
// staged value back, which may differ from the one in force.
constexpr IntRow<Address> kAddressInts[] = {
    {"SYSTem:COMMunicate:SERial:ADDRess:GROup", &Address::group, 0, 15},
    {"SYSTem:COMMunicate:SERial:ADDRess:USER", &Address::user, 0, 15},
};

// Neither "*RST" nor the setting memories touch the security code.
constexpr IntRow<Device> kDeviceInts[] = {{"SYSTem:SECurity", &Device::security, 0, 9999}};

constexpr IntRow<Logger> kLoggerInts[] = {
    {"DATa:STATe", &Logger::state, 0, 1},
    {"DATa:SELect:BLOCk", &Logger::selected, 1, kLoggerBlocks},
};
// The block number comes first: in "DAT:FILT:XVAL 2,50" block_of() takes the 2 and the row reads
// the 50 into block 2.
constexpr IntRow<Block> kBlockInts[] = {{"DATa:FILTer:XVALue", &Block::x_value, 1, kMaxBlockSize}};
constexpr RealRow<Block> kBlockReals[] = {
    {"DATa:FILTer:YTIMe", &Block::time, 0.0, 86400.0},
    {"DATa:FILTer:DELTa", &Block::delta, 0.0, kAny},
};
constexpr WordRow<Block> kBlockWords[] = {{"DATa:FILTer", &Block::filter, kFilters}};

// Returns the name unchanged or refuses it. Length is tested first, so a name of 17 characters is
// too much data whatever it contains. Blanks are allowed; bytes outside ASCII are refused whether
// char is signed or not, as they fall below ' ' or above '~'.
std::string_view checked_name(std::string_view name) {
  if (name.size() > kMaxNameLength) throw Refusal{Error::kTooMuchData};
  // ';' ends the name in the answer to "DAT:STATE:NAME?".
  if (name.empty() || std::ranges::any_of(name, [](char c) { return c < ' ' || c > '~' || c == ';'; })) {
    throw Refusal{Error::kIllegalValue};
  }
  return name;
}

// Evaluates the whole block anew for each query and picks one field, so there is no stored
// statistic to keep in step when values are added, cut or cleared.
std::string statistic(Device& d, Params& p, double Statistics::*field) {
  return format_real(evaluate(block_of(d, p).values).*field);
}

// Commands that act, and queries that answer, each with the number of
// parameters it takes.
struct Action {
  std::string_view pattern;
  std::size_t params;
  void (*run)(Device&, Params&);
};
struct Query {
  std::string_view pattern;
  std::size_t params;
  std::string (*run)(Device&, Params&);
};

// Matched against the header as spelled, '?' included, which keeps "FORMat" apart from "FORMat?"
// in the queries. Rows here give no immediate answer. execute() checks the number of parameters
// before run is called, so the functions check only the values.
constexpr Action kActions[] = {
    {"*RST", 0, [](Device& d, Params&) { d.reset(); }},
    {"*CLS", 0,
     [](Device& d, Params&) {
       d.esr = 0;
       d.errors.clear();
     }},
    {"*SAV", 1,
     [](Device& d, Params& p) { d.memories[static_cast<std::size_t>(p.integer(1, kMemories) - 1)] = d.settings; }},
    {"*RCL", 1, [](Device& d, Params& p) { d.recall(static_cast<int>(p.integer(0, kMemories + 1))); }},
    {"SYSTem:COMMunicate:SERial:ALL", 0, [](Device& d, Params&) { d.active = d.staged; }},
    {"INITiate", 0, [](Device& d, Params&) { d.start(); }},
    {"ABORt", 0, [](Device& d, Params&) { d.measurement.running = false; }},
    // A query whose answer waits for the poll that finds the result ready.
    {"FETCh?", 0, [](Device& d, Params&) { d.fetch_waiting = true; }},
    {"FORMat", 2,
     [](Device& d, Params& p) {
       // Called for its check alone: a word other than ASCii is refused before the decimals
       // change.
       p.word(kFormats);
       d.settings.decimals = static_cast<int>(p.integer(0, 6));
     }},
    {"CALibration:INITiate:SENSe:LOW", 0, [](Device& d, Params&) { d.settings.sensor_low = d.sensor(d.clock); }},
    {"CALibration:INITiate:SENSe:HIGH", 0, [](Device& d, Params&) { d.settings.sensor_high = d.sensor(d.clock); }},
    {"CALCulate:LIMit:COUNt", 1,
     [](Device& d, Params& p) {
       const auto count = p.integer(2, 4);
       // The range check lets 2, 3 and 4 through, but only 2 or 4 limits can be chosen.
       if (count == 3) throw Refusal{Error::kIllegalValue};
       d.settings.limit_count = static_cast<int>(count);
     }},
    // Switching peak detection on starts it afresh; off stops it and keeps what it found.
    {"SENSe:EXTRema:STATe", 1,
     [](Device& d, Params& p) {
       if (p.integer(0, 1) == 1)
         d.peaks = {.on = true};
       else
         d.peaks.on = false;
     }},
    {"SENSe:CORRection:OFFSet", 1, [](Device& d, Params& p) { d.set_tare(p.integer(0, 1) == 1); }},
    {"DATa:CLEar", 1, [](Device& d, Params& p) { block_of(d, p).clear(); }},
    {"DATa:SIZE", 2,
     [](Device& d, Params& p) {
       Block& b = block_of(d, p);
       b.size = static_cast<int>(p.integer(1, kMaxBlockSize));
       // A smaller size cuts off the values at the end: ten values with a new size of 4 leave the
       // first four. A larger size leaves the values as they are, and the count stays below the
       // size.
       if (b.values.size() > static_cast<std::size_t>(b.size)) b.values.resize(static_cast<std::size_t>(b.size));
     }},
    {"DATa:STATe:DEFine", 2,
     [](Device& d, Params& p) {
       // In this message the name comes before the block number, unlike the other block commands,
       // so it has to be read first.
       const std::string_view name = checked_name(p.text());
       block_of(d, p).name = name;
     }},
};

// Asking can change the device: "*ESR?" sets the register back to 0 and "SYST:ERR?" takes the
// error off the queue, so a repeated query may answer differently.
constexpr Query kQueries[] = {
    {"*IDN?", 0, [](Device& d, Params&) { return d.identity; }},
    {"*ESR?", 0, [](Device& d, Params&) { return format_integer(std::exchange(d.esr, 0)); }},
    {"STATus:QUEStionable:CONDition?", 0, [](Device& d, Params&) { return format_integer(d.questionable(d.clock)); }},
    {"STATus:OPERation:CONDition?", 0, [](Device& d, Params&) { return format_integer(d.operation()); }},
    {"SYSTem:ERRor?", 0, [](Device& d, Params&) { return d.next_error(); }},
    {"FORMat?", 0, [](Device& d, Params&) { return "ASC," + format_integer(d.settings.decimals); }},
    {"CALibration:ALL?", 0, [](Device& d, Params&) { return flag(d.calibration_unusable()); }},
    {"CALCulate:LIMit:COUNt?", 0, [](Device& d, Params&) { return format_integer(d.settings.limit_count); }},
    {"CALCulate:LIMit:ACKNowledge?", 0, [](Device& d, Params&) { return flag(d.limits_consistent()); }},
    {"SENSe:EXTRema:STATe?", 0, [](Device& d, Params&) { return flag(d.peaks.on); }},
    {"SENSe:EXTRema:DATA?", 0,
     [](Device& d, Params&) {
       const Peaks& k = d.peaks;
       return join(std::array{k.minimum, k.maximum, k.maximum - k.minimum});
     }},
    {"SENSe:CORRection:OFFSet?", 0, [](Device& d, Params&) { return flag(d.tare.on); }},
    {"SENSe:CORRection:DATA?", 0, [](Device& d, Params&) { return format_real(d.tare.value); }},
    {"DATa:COUNt?", 1, [](Device& d, Params& p) { return format_integer(std::ssize(block_of(d, p).values)); }},
    {"DATa:DATA:ALL?", 2,
     [](Device& d, Params& p) {
       const Block& b = block_of(d, p);
       // The upper bound is the number of stored values, not the block's size; for an empty block
       // the range is 1 to 0 and holds no number.
       const auto number = p.integer(1, std::ssize(b.values));
       return format_real(b.values[static_cast<std::size_t>(number - 1)], kLoggedDecimals);
     }},
    // Twenty values from an address on; 0 where none is stored.
    {"DA?", 2,
     [](Device& d, Params& p) {
       const Block& b = block_of(d, p);
       const auto first = static_cast<std::size_t>(p.integer(1, kMaxAddress) - 1);
       std::array<double, kValuesPerAnswer> values{};
       // With 25 values stored and address 11, first is 10: fifteen values are copied and the last
       // five stay 0. An address past the end copies nothing, so the answer still has twenty
       // values.
       for (std::size_t i = 0; i < values.size() && first + i < b.values.size(); ++i) values[i] = b.values[first + i];
       return join(values, kLoggedDecimals);
     }},
    {"DATa:SIZE?", 1, [](Device& d, Params& p) { return format_integer(block_of(d, p).size); }},
    // The name, then the number of values and the size.
    {"DATa:STATe:NAME?", 1,
     [](Device& d, Params& p) {
       const Block& b = block_of(d, p);
       return b.name + ";" + format_integer(std::ssize(b.values)) + ";" + format_integer(b.size);
     }},
    {"DATa:MINimum?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::minimum); }},
    {"DATa:MAXimum?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::maximum); }},
    {"DATa:AVERage?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::mean); }},
    {"DATa:DEViation?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::deviation); }},
};

}  // namespace

// Tries the actions, then the queries, then the setting tables. An action returns no answer, and
// that includes "FETCh?", which only sets fetch_waiting.
Answer execute(Device& d, const Message& m) {
  Params p(m.params);
  for (const Action& action : kActions) {
    if (header_matches(action.pattern, m.spelled)) {
      p.expect(action.params);
      action.run(d, p);
      return std::nullopt;
    }
  }
  for (const Query& query : kQueries) {
    if (header_matches(query.pattern, m.spelled)) {
      p.expect(query.params);
      return query.run(d, p);
    }
  }
  // Setting rows hold headers without '?', so one row serves both directions and the query flag
  // decides which.
  const std::string_view h = m.header;
  const bool q = m.query;
  if (const auto* row = find(kSettingInts, h)) return serve(*row, d.settings, p, q);
  if (const auto* row = find(kSettingReals, h)) return serve(*row, d.settings, p, q);
  if (const auto* row = find(kSettingWords, h)) return serve(*row, d.settings, p, q);
  if (const auto* row = find(kOutputPoints, h)) return serve(*row, d.settings, p, q);
  if (const auto* row = find(kSerialInts, h)) return serve(*row, d.staged, p, q);
  if (const auto* row = find(kAddressInts, h)) return serve(*row, d.staged.address, p, q);
  if (const auto* row = find(kDeviceInts, h)) return serve(*row, d, p, q);
  if (const auto* row = find(kLoggerInts, h)) return serve(*row, d.logger, p, q);
  // block_of() has finished before serve() starts, and p is passed by reference, so serve() finds
  // the block number already taken.
  if (const auto* row = find(kBlockInts, h)) return serve(*row, block_of(d, p), p, q);
  if (const auto* row = find(kBlockReals, h)) return serve(*row, block_of(d, p), p, q);
  if (const auto* row = find(kBlockWords, h)) return serve(*row, block_of(d, p), p, q);
  // Also reached when a header exists only in the other form, such as "*RST?" or "DATa:COUNt"
  // without its '?'.
  throw Refusal{Error::kUndefinedHeader};
}

}  // namespace qm4170sim
