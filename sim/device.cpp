/*
 * Models the instrument as a function of time. advance() moves the clock, settles a pending tare,
 * checks the input conversions that have fallen due and takes the readings of a running
 * measurement; each average that fills becomes a rounded, judged and logged result. The signal is
 * computed from the instant asked for, so readings can be taken up late and still get the value of
 * their own time. The other methods work at the clock that advance() left, so it has to run before
 * them.
 */
#include "device.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <string_view>
#include <utility>

namespace qm4170sim {

namespace {

constexpr double kReadingTime = 0.01;      // seconds for one conversion of the input
constexpr double kTareSettling = 0.5;      // seconds from "SENS:CORR:OFFS 1" to the tare value
constexpr long long kMaxCatchUp = 100000;  // readings taken up after a pause; older ones are skipped
// Below 2^53, so a double holds every whole number up to it exactly, and it fits a long long.
constexpr double kMaxCount = 1e15;         // reading counts stay exact whatever the clock says
constexpr std::size_t kMaxErrors = 10;
constexpr double kMaxOutputCurrent = 20.0;  // mA

// The full scale of each voltage range, in the order of the range codes.
constexpr double kRangeFullScale[] = {1.25,  2.5,   5.0,    10.0,   12.5,   25.0,   50.0,    100.0,  125.0,
                                      250.0, 500.0, 1000.0, 1250.0, 2500.0, 5000.0, 10000.0, 12000.0};  // mV
// Guards the unchecked index in questionable(); only the length is tested, not the order.
static_assert(std::size(kRangeFullScale) == kRangeCount);

// The unit texts of the unit codes; none begins with a digit, a sign or a
// point, so that a reader finds where the number ends.
constexpr std::string_view kUnits[] = {
    "mV",   "V",   "mV/V", "g",  "kg", "t",   "lb",   "N",    "kN", "MN", "Nm",  "kNm", "mbar", "bar", "Pa",
    "kPa",  "MPa", "psi",  "um", "mm", "cm",  "m",    "km",   "in", "ft", "ml",  "l",   "m3",   "l/s", "l/min",
    "m3/h", "s",   "min",  "h",  "Hz", "rpm", "degC", "degF", "K",  "%",  "ppm", "mA",  "A",    "W"};
static_assert(std::size(kUnits) == kUnitCount);

// The line through two points, also beyond them; nothing when both have the same x, as the slope
// would divide by zero. With the default output points, 50 gives 4 + 50 * 16 / 100 = 12 mA.
std::optional<double> linear(double x, double x0, double y0, double x1, double y1) {
  if (x0 == x1) return std::nullopt;
  return y0 + (x - x0) * (y1 - y0) / (x1 - x0);
}

// 1.2346 to three decimals goes through 1234.6 and 1235 to 1.235. If the scaling overflows, the
// value comes back unrounded.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double result = std::round(value * scale) / scale;
  return std::isfinite(result) ? result : value;
}

// A count of readings, bounded and safe to convert whatever the clock holds.
long long to_count(double x) { return x > 0.0 ? static_cast<long long>(std::min(std::floor(x), kMaxCount)) : 0; }

// Uniform in [-1, 1), fixed by the generator's start value and the instant.
double noise(std::uint32_t start, double at) {
  // The start value fills the upper half and the index of the 10 ms slot is mixed in below, so the
  // same instant always gives the same noise, in whatever order it is asked for.
  auto x = (std::uint64_t{start} << 32U) ^ static_cast<std::uint64_t>(to_count(at / kReadingTime));
  x += 0x9E3779B97F4A7C15U;  // one step of splitmix64
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9U;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBU;
  x ^= x >> 31U;
  // The top 53 bits times 2^-52 lie in [0, 2); taking 1 away gives the range [-1, 1).
  return static_cast<double>(x >> 11U) * 0x1.0p-52 - 1.0;
}

// A value equal to either limit is still "GO".
std::string_view zone(double value, double low, double upp) {
  if (value < low) return "LO";
  return value > upp ? "HI" : "GO";
}

}  // namespace

// `count` must be at least 1. With a count of 3, readings 1, 2, 3 yield 2; a moving average then
// takes 4, drops the 1 and yields 9 / 3 = 3.
std::optional<double> Average::add(double reading, int count, bool moving) {
  const auto n = static_cast<std::size_t>(count);
  // A changed count starts the average afresh.
  if (ring_.size() != n) {
    ring_.assign(n, 0.0);
    clear();
  }
  // The slot holds the oldest reading, or 0 while the ring is filling, so the sum needs no special
  // case.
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

void Average::clear() {
  // The zeros are needed, not just tidy: add() subtracts what the slot held before.
  std::ranges::fill(ring_, 0.0);
  next_ = filled_ = 0;
  sum_ = 0.0;
}

Device::Device(Address address, int block_check, Signal input, ErrorEvents events)
    : signal(input), error_events(events) {
  // Built once from the starting address; a later change of address leaves it as it is.
  identity = "QM,QM4170,SIM-G" + format_integer(address.group) + "-U" + format_integer(address.user) + ",1.0";
  staged.address = address;
  staged.block_check = block_check;
  active = staged;
}

void Device::advance(double now) {
  // An earlier or non-finite time leaves the clock where it is.
  if (std::isfinite(now)) clock = std::max(clock, now);
  if (tare.on && !tare.settled && clock >= tare.ready_at) {
    // Taken at the instant the tare was due, not at the present clock, so a late call gets the
    // same value. It must come before measure(), whose readings after that instant subtract it.
    tare.value = scaled(tare.ready_at);
    tare.settled = true;
  }
  watch();
  measure();
}

// The logged values, setting memories, status register, error queue and serial settings stay.
void Device::reset() {
  settings = Settings{};
  measurement = Measurement{};
  tare = Tare{};
  peaks = Peaks{};
  logger.state = 0;
}

void Device::recall(int memory) {
  // Copied before the exchange below overwrites `before_recall`, so recalling kMemories + 1 twice
  // returns to the settings one began with.
  Settings chosen = memory == 0               ? Settings{}
                    : memory == kMemories + 1 ? before_recall
                                              : memories[static_cast<std::size_t>(memory - 1)];
  before_recall = std::exchange(settings, chosen);
}

void Device::start() {
  measurement.running = true;
  measurement.start = clock;
  measurement.taken = 0;
  measurement.average.clear();
  // Without this, a result of the previous measurement would still count as ready.
  measurement.latest.reset();
}

void Device::set_tare(bool on) {
  tare.on = on;
  // Until the tare settles again, displayed values are not tared, even if an earlier tare was in
  // force.
  tare.settled = false;
  tare.ready_at = clock + kTareSettling;
}

void Device::fail(Error error) {
  esr |= kEsrDeviceError | kEsrExecutionError | (describe(error).command_error ? kEsrCommandError : 0);
  if (errors.size() < kMaxErrors) {
    errors.push_back(error);
  } else {
    // The queue stays at ten: an eleventh error replaces the newest entry with the overflow, and
    // the oldest ones are kept.
    errors.back() = Error::kQueueOverflow;
  }
}

std::string Device::next_error() {
  if (errors.empty()) return "0,\"No error\"";
  const ErrorText& e = describe(errors.front());
  errors.pop_front();
  return format_integer(e.code) + ",\"" + std::string(e.text) + "\"";
}

double Device::sensor(double at) const {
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

double Device::scaled(double at) const {
  const double raw = sensor(at);
  const Settings& s = settings;
  // When both sensor points are equal, the raw signal passes through uncalibrated.
  return linear(raw, s.sensor_low, s.scale_low, s.sensor_high, s.scale_high).value_or(raw);
}

double Device::displayed(double at) const {
  // The instant is compared as well, because readings taken up late may lie before the tare was
  // ready.
  const bool tared = tare.on && tare.settled && at >= tare.ready_at;
  return scaled(at) - (tared ? tare.value : 0.0);
}

int Device::questionable(double at) const {
  int bits = 0;
  // The raw input is compared with the range, before calibration and tare.
  if (std::abs(sensor(at)) > kRangeFullScale[settings.range]) bits |= kQuesVoltage;
  if (settings.analog_mode == kCurrent) {
    const Point& low = settings.output_low;
    const Point& high = settings.output_high;
    const auto out = linear(displayed(at), low.scale, low.value, high.scale, high.value);
    // With equal scales on both output points there is no output value, and so no current error.
    if (out && (*out < 0.0 || *out > kMaxOutputCurrent)) bits |= kQuesCurrent;
  }
  return bits;
}

int Device::operation() const {
  int bits = 0;
  if (settings.cal_state == 1) bits |= kOperCalibration;
  if (measurement.running) bits |= kOperMeasuring;
  if (measurement.latest) bits |= kOperEndOfConversion;
  if (tare.on && tare.settled) bits |= kOperTare;
  return bits;
}

bool Device::limits_consistent() const {
  const Settings& s = settings;
  // Two limits need one ordered window, four need both; equal limits do not count as ordered.
  return s.limit_count == 2 ? s.low0 < s.upp0 : s.low1 < s.upp1 && s.low2 < s.upp2;
}

bool Device::calibration_unusable() const {
  const Settings& s = settings;
  return s.sensor_low == s.sensor_high || s.scale_low == s.scale_high || s.output_low.scale == s.output_high.scale;
}

std::string Device::fetch_answer() const {
  // Requires a result: `latest` must hold a value when this is called.
  const Result& r = *measurement.latest;
  return format_real(r.value) + std::string(kUnits[settings.unit]) + "," + r.judgement;
}

// With ErrorEvents::kEveryConversion every conversion of the input (on the
// bus clock's 10 ms grid) that finds a voltage or current error raises the
// device-dependent error bit, as the result of a measurement does.
void Device::watch() {
  // The small addend keeps a quotient that rounds to just under a whole number from losing a
  // conversion.
  const long long due = to_count(clock / kReadingTime + 1e-6);
  const bool raised = (esr & kEsrDeviceError) != 0;
  if (error_events == ErrorEvents::kEveryConversion && !raised) {
    for (long long n = std::max(converted + 1, due - kMaxCatchUp + 1); n <= due; ++n) {
      if (questionable(static_cast<double>(n) * kReadingTime) != 0) {
        esr |= kEsrDeviceError;
        break;  // the conversions after it would raise it again, to no effect
      }
    }
  }
  // Moves on even when the scan was skipped, so conversions that passed while the bit was set do
  // not raise it after it has been read.
  converted = due;
}

void Device::measure() {
  Measurement& m = measurement;
  if (!m.running) return;
  const long long due = to_count((clock - m.start) / kReadingTime + 1e-6);
  if (due - m.taken > kMaxCatchUp) {
    // After 250000 due readings with none taken, the first 150000 are skipped. The average is
    // cleared so that it does not mix readings from both sides of the gap.
    m.taken = due - kMaxCatchUp;
    m.average.clear();
  }
  // A single measurement averages as a repeating one, whatever type is set.
  const bool moving = settings.average_type == kMoving && settings.continuous == 1;
  // `running` is tested each time because complete() ends a single measurement inside the loop.
  while (m.running && m.taken < due) {
    const double at = m.start + static_cast<double>(++m.taken) * kReadingTime;
    const double reading = displayed(at);
    if (const auto mean = m.average.add(reading, settings.average_count, moving)) complete(*mean, reading, at);
  }
}

void Device::complete(double mean, double reading, double at) {
  const double value = rounded(mean, settings.decimals);
  // Added before judging, so that a comparison with the minimum or maximum includes this result.
  if (peaks.on) peaks.add(value);
  Result result = judge(value, rounded(reading, settings.decimals));
  logger.record(value, at, result.in_limits);
  if (questionable(at) != 0) esr |= kEsrDeviceError;
  measurement.latest = std::move(result);
  if (settings.continuous == 0) measurement.running = false;
}

// Two limits judge LO, GO or HI; four limits judge both windows, "GO/HI".
Result Device::judge(double value, double reading) const {
  const Settings& s = settings;
  // With the comparator off, a result counts as within limits for the logger.
  if (s.comparator == 0) return {value, "OFF", true};
  // Stays the average unless another control is chosen; minimum and maximum also fall back to it
  // while no peak is known.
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

}  // namespace qm4170sim
