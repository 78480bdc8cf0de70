#include "instrument.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "logger.h"
#include "scpi.h"

namespace qm4170sim {

namespace {

constexpr double kReadingTime = 0.01;   // seconds for one conversion of the input
constexpr double kTareSettling = 0.5;   // seconds from "SENS:CORR:OFFS 1" to the tare value
constexpr long long kMaxCatchUp = 100000;  // readings taken up after a pause; older ones are skipped
constexpr double kMaxCount = 1e15;      // reading counts stay exact whatever the clock says
constexpr int kMemories = 16;
constexpr std::size_t kMaxErrors = 10;
// The instrument's own register bits, kept apart from the library's so that
// a wrong bit on either side shows. "*ESR?":
constexpr int kDeviceErrorBit = 8;
constexpr int kExecutionErrorBit = 16;
constexpr int kCommandErrorBit = 32;
// "STAT:QUES:COND?":
constexpr int kVoltageErrorBit = 1;
constexpr int kCurrentErrorBit = 2;
// "STAT:OPER:COND?":
constexpr int kCalibratingBit = 1;
constexpr int kMeasuringBit = 16;
constexpr int kEndOfConversionBit = 256;
constexpr int kTareBit = 512;
constexpr int kLoggedDecimals = 4;      // twenty logged values must fit one answer
constexpr std::size_t kValuesPerAnswer = 20;
constexpr long long kMaxAddress = 4294967295;
constexpr std::size_t kMaxNameLength = 16;
constexpr double kAny = std::numeric_limits<double>::infinity();

// Selector words, in the order of their codes; the answer column is what the
// instrument writes back.
enum AverageType { kMoving, kRepeating };
constexpr Word kAverageTypes[] = {{"MOVing", "MOV"}, {"REPeat", "REP"}};
constexpr Word kShapes[] = {{"DC", "DC"}, {"LOW", "LOW"}, {"DCR", "DCR"}, {"ACR", "ACR"}, {"ALTR", "ALTR"}};
constexpr Word kBalance[] = {{"UNBalanced", "UNB"}, {"BALanced", "BAL"}};
constexpr Word kSupplyVoltages[] = {{"2.5V", "2.5V"}, {"5V", "5V"}, {"10V", "10V"}, {"20V", "20V"}};
enum AnalogMode { kCurrent, kVoltage };
constexpr Word kAnalogModes[] = {{"CURRent", "CURR"}, {"VOLTage", "VOLT"}};
constexpr Word kOffOn[] = {{"OFF", "OFF"}, {"ON", "ON"}};
constexpr Word kComparatorTypes[] = {{"DYNamic", "DYN"}, {"STATic", "STAT"}};
enum Control { kSingle, kAverage, kMinimum, kMaximum };
// "CALC:LIM:CONT?" answers the long forms.
constexpr Word kComparatorControls[] = {
    {"SINGle", "SINGLE"}, {"AVERage", "AVERAGE"}, {"MINimum", "MINIMUM"}, {"MAXimum", "MAXIMUM"}};
constexpr Word kFormats[] = {{"ASCii", "ASC"}};
// "DAT:FILT?" answers the short forms.
constexpr Word kFilters[] = {{"ALL", "ALL"},     {"NOF", "NOF"},   {"FAIL", "FAIL"},
                             {"XVALue", "XVAL"}, {"YTIMe", "YTIM"}, {"DELTa", "DELT"}};
// A range answers as eight characters: value, blank, unit, blanks.
constexpr Word kRanges[] = {
    {"1.25MV", "1.25 mV "}, {"2.5MV", "2.5 mV  "}, {"5MV", "5 mV    "},   {"10MV", "10 mV   "},
    {"12.5MV", "12.5 mV "}, {"25MV", "25 mV   "},  {"50MV", "50 mV   "},  {"100MV", "100 mV  "},
    {"125MV", "125 mV  "},  {"250MV", "250 mV  "}, {"500MV", "500 mV  "}, {"1V", "1 V     "},
    {"1.25V", "1.25 V  "},  {"2.5V", "2.5 V   "},  {"5V", "5 V     "},    {"10V", "10 V    "},
    {"12V", "12 V    "}};
constexpr double kRangeFullScale[] = {1.25,   2.5,    5.0,    10.0,   12.5,   25.0,    50.0,    100.0,  125.0,
                                      250.0,  500.0,  1000.0, 1250.0, 2500.0, 5000.0, 10000.0, 12000.0};  // mV
static_assert(std::size(kRanges) == std::size(kRangeFullScale));

// The unit texts of the unit codes; none begins with a digit, a sign or a
// point, so that a reader finds where the number ends.
constexpr std::string_view kUnits[] = {
    "mV",  "V",   "mV/V", "g",  "kg",  "t",     "lb",   "N",   "kN", "MN",  "Nm",  "kNm", "mbar", "bar", "Pa",
    "kPa", "MPa", "psi",  "um", "mm",  "cm",    "m",    "km",  "in", "ft",  "ml",  "l",   "m3",   "l/s", "l/min",
    "m3/h", "s",  "min",  "h",  "Hz",  "rpm",   "degC", "degF", "K", "%",   "ppm", "mA",  "A",    "W"};
static_assert(std::size(kUnits) == 44);

constexpr double kMaxOutputCurrent = 20.0;  // mA

struct Point {
  double scale = 0.0;
  double value = 0.0;
};

// What "*RST" sets back and the setting memories keep.
struct Settings {
  int cal_state = 0;
  int cal_unit = 0;
  double sensor_low = 0.0, sensor_high = 1.0, scale_low = 0.0, scale_high = 1.0;
  Point output_low{0.0, 4.0}, output_high{100.0, 20.0};

  int average_count = 10;
  int average_type = kMoving;
  int continuous = 0;
  int decimals = 3;
  int unit = 0;
  int start_mode = 0;

  int shape = 0;
  int output_type = 0;
  int supply_voltage = 2;  // 10V
  int analog_mode = kCurrent;
  int input_type = 0;
  int input_filter = 0;
  int range = 15;  // 10 V

  int comparator = 0;
  int comparator_type = 0;
  int comparator_control = kAverage;
  int limit_count = 2;
  double low0 = 0.0, upp0 = 100.0, low1 = 0.0, upp1 = 50.0, low2 = 0.0, upp2 = 100.0;

  double contrast = 0.5;
  int keyboard_lock = 0;
};

std::optional<double> linear(double x, double x0, double y0, double x1, double y1) {
  if (x0 == x1) return std::nullopt;
  return y0 + (x - x0) * (y1 - y0) / (x1 - x0);
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double result = std::round(value * scale) / scale;
  return std::isfinite(result) ? result : value;
}

// A count of readings, bounded and safe to convert whatever the clock holds.
long long to_count(double x) { return x > 0.0 ? static_cast<long long>(std::min(std::floor(x), kMaxCount)) : 0; }

// Uniform in [-1, 1), fixed by the generator's start value and the instant.
double noise(std::uint32_t start, double at) {
  auto x = (std::uint64_t{start} << 32U) ^ static_cast<std::uint64_t>(to_count(at / kReadingTime));
  x += 0x9E3779B97F4A7C15U;  // one step of splitmix64
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9U;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBU;
  x ^= x >> 31U;
  return static_cast<double>(x >> 11U) * 0x1.0p-52 - 1.0;
}

std::string join(std::span<const double> values, int decimals = 6) {
  std::string text;
  for (const double v : values) {
    if (!text.empty()) text += ',';
    text += format_real(v, decimals);
  }
  return text;
}

std::string flag(bool set) { return set ? "1" : "0"; }

std::string_view zone(double value, double low, double upp) {
  if (value < low) return "LO";
  return value > upp ? "HI" : "GO";
}

// Averages readings into results. A repeating average starts afresh after each
// result; a moving one keeps the latest `count` readings and, once full,
// yields a result after every reading.
class Average {
 public:
  std::optional<double> add(double reading, int count, bool moving) {
    const auto n = static_cast<std::size_t>(count);
    if (ring_.size() != n) {
      ring_.assign(n, 0.0);
      clear();
    }
    sum_ += reading - ring_[next_];
    ring_[next_] = reading;
    next_ = (next_ + 1) % n;
    if (next_ == 0) sum_ = std::accumulate(ring_.begin(), ring_.end(), 0.0);  // no drift over long runs
    filled_ = std::min(filled_ + 1, n);
    if (filled_ < n) return std::nullopt;
    const double mean = sum_ / static_cast<double>(n);
    if (!moving) clear();
    return mean;
  }

  void clear() {
    std::ranges::fill(ring_, 0.0);
    next_ = filled_ = 0;
    sum_ = 0.0;
  }

 private:
  std::vector<double> ring_;
  std::size_t next_ = 0, filled_ = 0;
  double sum_ = 0.0;
};

struct Result {
  double value = 0.0;
  std::string judgement;
  bool in_limits = true;
};

struct Measurement {
  bool running = false;
  double start = 0.0;
  long long taken = 0;  // readings since the start
  Average average;
  std::optional<Result> latest;
};

struct Tare {
  bool on = false;
  bool settled = false;
  double ready_at = 0.0;
  double value = 0.0;
};

struct Peaks {
  bool on = false;
  bool any = false;
  double minimum = 0.0, maximum = 0.0;

  void add(double value) {
    minimum = any ? std::min(minimum, value) : value;
    maximum = any ? std::max(maximum, value) : value;
    any = true;
  }
};

// The instrument's whole state. Time only runs forward: each message and poll
// first takes the readings that have fallen due since the last one.
struct Device {
  Device(Address address, int block_check, Signal input, ErrorEvents events) : signal(input), error_events(events) {
    identity = "QM,QM4170,SIM-G" + format_integer(address.group) + "-U" + format_integer(address.user) + ",1.0";
    staged.address = address;
    staged.block_check = block_check;
    active = staged;
  }

  Signal signal;
  ErrorEvents error_events;
  std::string identity;
  SerialSettings staged, active;
  Settings settings;
  std::array<Settings, kMemories> memories{};
  Settings before_recall;
  int security = 0;
  Measurement measurement;
  Tare tare;
  Peaks peaks;
  Logger logger;
  int esr = 0;
  long long converted = 0;  // conversions of the input watched for conditions
  std::deque<Error> errors;
  double clock = 0.0;
  std::optional<std::string> answer;
  bool fetch_waiting = false;

  void advance(double now) {
    if (std::isfinite(now)) clock = std::max(clock, now);
    if (tare.on && !tare.settled && clock >= tare.ready_at) {
      tare.value = scaled(tare.ready_at);
      tare.settled = true;
    }
    watch();
    measure();
  }

  void reset() {
    settings = Settings{};
    measurement = Measurement{};
    tare = Tare{};
    peaks = Peaks{};
    logger.state = 0;
  }

  // 0 recalls the factory settings, kMemories + 1 those in force before the
  // latest recall.
  void recall(int memory) {
    Settings chosen = memory == 0 ? Settings{}
                      : memory == kMemories + 1 ? before_recall
                                                 : memories[static_cast<std::size_t>(memory - 1)];
    before_recall = std::exchange(settings, chosen);
  }

  void start() {
    measurement.running = true;
    measurement.start = clock;
    measurement.taken = 0;
    measurement.average.clear();
    measurement.latest.reset();
  }

  void set_tare(bool on) {
    tare.on = on;
    tare.settled = false;
    tare.ready_at = clock + kTareSettling;
  }

  // Every error sets the device-dependent and execution bits that the status
  // evaluation reads; one that left the message not understood also the
  // command-error bit.
  void fail(Error error) {
    esr |= kDeviceErrorBit | kExecutionErrorBit | (describe(error).command_error ? kCommandErrorBit : 0);
    if (errors.size() < kMaxErrors) {
      errors.push_back(error);
    } else {
      errors.back() = Error::kQueueOverflow;
    }
  }

  std::string next_error() {
    if (errors.empty()) return "0,\"No error\"";
    const ErrorText& e = describe(errors.front());
    errors.pop_front();
    return format_integer(e.code) + ",\"" + std::string(e.text) + "\"";
  }

  // The signal at the input, in millivolts.
  [[nodiscard]] double sensor(double at) const {
    switch (signal.shape) {
      case Signal::kRamp:
        return signal.level + signal.amplitude * at;
      case Signal::kSine:
        return signal.period > 0.0
                   ? signal.level + signal.amplitude * std::sin(2.0 * std::numbers::pi * at / signal.period)
                   : signal.level;
      case Signal::kNoise:
        return signal.level + signal.amplitude * noise(signal.random_start, at);
      default:
        return signal.level;
    }
  }

  // Through the input calibration, when its points can be used.
  [[nodiscard]] double scaled(double at) const {
    const double raw = sensor(at);
    const Settings& s = settings;
    return linear(raw, s.sensor_low, s.scale_low, s.sensor_high, s.scale_high).value_or(raw);
  }

  [[nodiscard]] double displayed(double at) const {
    const bool tared = tare.on && tare.settled && at >= tare.ready_at;
    return scaled(at) - (tared ? tare.value : 0.0);
  }

  [[nodiscard]] int questionable(double at) const {
    int bits = 0;
    if (std::abs(sensor(at)) > kRangeFullScale[settings.range]) bits |= kVoltageErrorBit;
    if (settings.analog_mode == kCurrent) {
      const Point& low = settings.output_low;
      const Point& high = settings.output_high;
      const auto out = linear(displayed(at), low.scale, low.value, high.scale, high.value);
      if (out && (*out < 0.0 || *out > kMaxOutputCurrent)) bits |= kCurrentErrorBit;
    }
    return bits;
  }

  [[nodiscard]] int operation() const {
    int bits = 0;
    if (settings.cal_state == 1) bits |= kCalibratingBit;
    if (measurement.running) bits |= kMeasuringBit;
    if (measurement.latest) bits |= kEndOfConversionBit;
    if (tare.on && tare.settled) bits |= kTareBit;
    return bits;
  }

  [[nodiscard]] bool limits_consistent() const {
    const Settings& s = settings;
    return s.limit_count == 2 ? s.low0 < s.upp0 : s.low1 < s.upp1 && s.low2 < s.upp2;
  }

  [[nodiscard]] bool calibration_unusable() const {
    const Settings& s = settings;
    return s.sensor_low == s.sensor_high || s.scale_low == s.scale_high || s.output_low.scale == s.output_high.scale;
  }

  [[nodiscard]] std::string fetch_answer() const {
    const Result& r = *measurement.latest;
    return format_real(r.value) + std::string(kUnits[settings.unit]) + "," + r.judgement;
  }

  Block& block(Params& p) { return logger.blocks[static_cast<std::size_t>(p.integer(1, kLoggerBlocks) - 1)]; }

 private:
  // With ErrorEvents::kEveryConversion every conversion of the input (on the
  // bus clock's 10 ms grid) that finds a voltage or current error raises the
  // device-dependent error bit, as the result of a measurement does.
  void watch() {
    const long long due = to_count(clock / kReadingTime + 1e-6);
    const bool raised = (esr & kDeviceErrorBit) != 0;
    if (error_events == ErrorEvents::kEveryConversion && !raised) {
      for (long long n = std::max(converted + 1, due - kMaxCatchUp + 1); n <= due; ++n) {
        if (questionable(static_cast<double>(n) * kReadingTime) != 0) {
          esr |= kDeviceErrorBit;
          break;  // the conversions after it would raise it again, to no effect
        }
      }
    }
    converted = due;
  }

  void measure() {
    Measurement& m = measurement;
    if (!m.running) return;
    const long long due = to_count((clock - m.start) / kReadingTime + 1e-6);
    if (due - m.taken > kMaxCatchUp) {
      m.taken = due - kMaxCatchUp;
      m.average.clear();
    }
    const bool moving = settings.average_type == kMoving && settings.continuous == 1;
    while (m.running && m.taken < due) {
      const double at = m.start + static_cast<double>(++m.taken) * kReadingTime;
      const double reading = displayed(at);
      if (const auto mean = m.average.add(reading, settings.average_count, moving)) complete(*mean, reading, at);
    }
  }

  void complete(double mean, double reading, double at) {
    const double value = rounded(mean, settings.decimals);
    if (peaks.on) peaks.add(value);
    Result result = judge(value, rounded(reading, settings.decimals));
    logger.record(value, at, result.in_limits);
    if (questionable(at) != 0) esr |= kDeviceErrorBit;
    measurement.latest = std::move(result);
    if (settings.continuous == 0) measurement.running = false;
  }

  // Two limits judge LO, GO or HI; four limits judge both windows, "GO/HI".
  [[nodiscard]] Result judge(double value, double reading) const {
    const Settings& s = settings;
    if (s.comparator == 0) return {value, "OFF", true};
    double compared = value;
    if (s.comparator_control == kSingle) compared = reading;
    if (s.comparator_control == kMinimum && peaks.any) compared = peaks.minimum;
    if (s.comparator_control == kMaximum && peaks.any) compared = peaks.maximum;
    if (s.limit_count == 2) {
      const std::string_view z = zone(compared, s.low0, s.upp0);
      return {value, std::string(z), z == "GO"};
    }
    const std::string_view z1 = zone(compared, s.low1, s.upp1);
    const std::string_view z2 = zone(compared, s.low2, s.upp2);
    return {value, std::string(z1) + "/" + std::string(z2), z1 == "GO" && z2 == "GO"};
  }
};

// ---- The command language -------------------------------------------------

using Answer = std::optional<std::string>;  // nothing for a command

// Settings that are set with one parameter and read with the same header and
// a '?'; block parameters take the block number first.
template <class Owner>
struct IntRow {
  std::string_view header;
  int Owner::*field;
  long long min, max;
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
  [[nodiscard]] std::string answer(int value) const { return std::string(words[static_cast<std::size_t>(value)].answer); }
};

// An analogue-output point: scale first, value second, both ways.
struct PointRow {
  std::string_view header;
  Point Settings::*field;
  [[nodiscard]] static Point read(Params& p) { return {p.real(-kAny, kAny), p.real(-kAny, kAny)}; }
  [[nodiscard]] static std::string answer(const Point& point) { return join(std::array{point.scale, point.value}); }
};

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

template <class Row, std::size_t N>
const Row* find(const Row (&rows)[N], std::string_view header) {
  const Row* found = std::ranges::find_if(rows, [&](const Row& row) { return header_matches(row.header, header); });
  return found == std::end(rows) ? nullptr : found;
}

constexpr IntRow<Settings> kSettingInts[] = {
    {"CALibration:STATe", &Settings::cal_state, 0, 1},
    {"CALibration:MATH:EXPRession", &Settings::cal_unit, 0, 1},
    {"SENSe:AVERage:COUNt", &Settings::average_count, 1, 9999},
    {"INITiate:CONTinuous", &Settings::continuous, 0, 1},
    {"CALCulate:MATH:EXPRession", &Settings::unit, 0, std::ssize(kUnits) - 1},
    {"SENSe:STARt:STATe", &Settings::start_mode, 0, 1},
    {"CALCulate:LIMit:STATe", &Settings::comparator, 0, 1},
};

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
constexpr IntRow<Block> kBlockInts[] = {{"DATa:FILTer:XVALue", &Block::x_value, 1, kMaxBlockSize}};
constexpr RealRow<Block> kBlockReals[] = {
    {"DATa:FILTer:YTIMe", &Block::time, 0.0, 86400.0},
    {"DATa:FILTer:DELTa", &Block::delta, 0.0, kAny},
};
constexpr WordRow<Block> kBlockWords[] = {{"DATa:FILTer", &Block::filter, kFilters}};

std::string_view checked_name(std::string_view name) {
  if (name.size() > kMaxNameLength) throw Refusal{Error::kTooMuchData};
  // ';' ends the name in the answer to "DAT:STATE:NAME?".
  if (name.empty() || std::ranges::any_of(name, [](char c) { return c < ' ' || c > '~' || c == ';'; })) {
    throw Refusal{Error::kIllegalValue};
  }
  return name;
}

std::string statistic(Device& d, Params& p, double Statistics::*field) {
  return format_real(evaluate(d.block(p).values).*field);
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

constexpr Action kActions[] = {
    {"*RST", 0, [](Device& d, Params&) { d.reset(); }},
    {"*CLS", 0,
     [](Device& d, Params&) {
       d.esr = 0;
       d.errors.clear();
     }},
    {"*SAV", 1, [](Device& d, Params& p) { d.memories[static_cast<std::size_t>(p.integer(1, kMemories) - 1)] = d.settings; }},
    {"*RCL", 1, [](Device& d, Params& p) { d.recall(static_cast<int>(p.integer(0, kMemories + 1))); }},
    {"SYSTem:COMMunicate:SERial:ALL", 0, [](Device& d, Params&) { d.active = d.staged; }},
    {"INITiate", 0, [](Device& d, Params&) { d.start(); }},
    {"ABORt", 0, [](Device& d, Params&) { d.measurement.running = false; }},
    // A query whose answer waits for the poll that finds the result ready.
    {"FETCh?", 0, [](Device& d, Params&) { d.fetch_waiting = true; }},
    {"FORMat", 2,
     [](Device& d, Params& p) {
       p.word(kFormats);
       d.settings.decimals = static_cast<int>(p.integer(0, 6));
     }},
    {"CALibration:INITiate:SENSe:LOW", 0, [](Device& d, Params&) { d.settings.sensor_low = d.sensor(d.clock); }},
    {"CALibration:INITiate:SENSe:HIGH", 0, [](Device& d, Params&) { d.settings.sensor_high = d.sensor(d.clock); }},
    {"CALCulate:LIMit:COUNt", 1,
     [](Device& d, Params& p) {
       const auto count = p.integer(2, 4);
       if (count == 3) throw Refusal{Error::kIllegalValue};
       d.settings.limit_count = static_cast<int>(count);
     }},
    // Switching peak detection on starts it afresh.
    {"SENSe:EXTRema:STATe", 1, [](Device& d, Params& p) { d.peaks = {.on = p.integer(0, 1) == 1}; }},
    {"SENSe:CORRection:OFFSet", 1, [](Device& d, Params& p) { d.set_tare(p.integer(0, 1) == 1); }},
    {"DATa:CLEar", 1, [](Device& d, Params& p) { d.block(p).clear(); }},
    {"DATa:SIZE", 2,
     [](Device& d, Params& p) {
       Block& b = d.block(p);
       b.size = static_cast<int>(p.integer(1, kMaxBlockSize));
       if (b.values.size() > static_cast<std::size_t>(b.size)) b.values.resize(static_cast<std::size_t>(b.size));
     }},
    {"DATa:STATe:DEFine", 2,
     [](Device& d, Params& p) {
       const std::string_view name = checked_name(p.text());
       d.block(p).name = name;
     }},
};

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
    {"DATa:COUNt?", 1, [](Device& d, Params& p) { return format_integer(std::ssize(d.block(p).values)); }},
    {"DATa:DATA:ALL?", 2,
     [](Device& d, Params& p) {
       const Block& b = d.block(p);
       const auto number = p.integer(1, std::ssize(b.values));
       return format_real(b.values[static_cast<std::size_t>(number - 1)], kLoggedDecimals);
     }},
    // Twenty values from an address on; 0 where none is stored.
    {"DA?", 2,
     [](Device& d, Params& p) {
       const Block& b = d.block(p);
       const auto first = static_cast<std::size_t>(p.integer(1, kMaxAddress) - 1);
       std::array<double, kValuesPerAnswer> values{};
       for (std::size_t i = 0; i < values.size() && first + i < b.values.size(); ++i) values[i] = b.values[first + i];
       return join(values, kLoggedDecimals);
     }},
    {"DATa:SIZE?", 1, [](Device& d, Params& p) { return format_integer(d.block(p).size); }},
    // The name, then the number of values and the size.
    {"DATa:STATe:NAME?", 1,
     [](Device& d, Params& p) {
       const Block& b = d.block(p);
       return b.name + ";" + format_integer(std::ssize(b.values)) + ";" + format_integer(b.size);
     }},
    {"DATa:MINimum?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::minimum); }},
    {"DATa:MAXimum?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::maximum); }},
    {"DATa:AVERage?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::mean); }},
    {"DATa:DEViation?", 1, [](Device& d, Params& p) { return statistic(d, p, &Statistics::deviation); }},
};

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
  if (const auto* row = find(kBlockInts, h)) return serve(*row, d.block(p), p, q);
  if (const auto* row = find(kBlockReals, h)) return serve(*row, d.block(p), p, q);
  if (const auto* row = find(kBlockWords, h)) return serve(*row, d.block(p), p, q);
  throw Refusal{Error::kUndefinedHeader};
}

}  // namespace

struct Instrument::State : Device {
  using Device::Device;
};

Instrument::Instrument(Address address, int block_check, Signal signal, ErrorEvents error_events)
    : state_(std::make_unique<State>(address, block_check, signal, error_events)) {}
Instrument::~Instrument() = default;
Instrument::Instrument(Instrument&&) noexcept = default;
Instrument& Instrument::operator=(Instrument&&) noexcept = default;

void Instrument::receive(std::string_view message, double now) {
  Device& d = *state_;
  d.advance(now);
  // A new message discards an answer nobody fetched.
  d.answer.reset();
  d.fetch_waiting = false;
  const auto parsed = split_message(message);
  if (!parsed) return;
  try {
    d.answer = execute(d, *parsed);
  } catch (const Refusal& refusal) {
    d.fail(refusal.error);
  }
}

std::optional<std::string> Instrument::poll(double now) {
  Device& d = *state_;
  d.advance(now);
  if (d.fetch_waiting && d.measurement.latest) {
    d.fetch_waiting = false;
    return d.fetch_answer();
  }
  return std::exchange(d.answer, std::nullopt);
}

Address Instrument::address() const { return state_->active.address; }
bool Instrument::block_check() const { return state_->active.block_check == 1; }

}  // namespace qm4170sim
