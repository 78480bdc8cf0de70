/*
 * Carries out a poll as a chain of library calls in which the first nonzero status stops all that
 * follow. poll_instrument builds a Poll for the round, whose run() collects measurement, peak,
 * tare and logger data into one PollResult, or gives failed_poll's rows instead when a call
 * failed. The caller passes in the handle that open_instrument gave and a Measuring that lasts
 * from poll to poll, so that a continuous measurement is started once and not in every round.
 */
#include "instrument_poll.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "qm4170.h"

namespace qm4170d {
namespace {

constexpr int kLoggerChunk = 20;  // values per qm4170_read_data_block

// The outputs below start as NAN, so a value that the library leaves alone or sets to NaN ends as
// an empty optional, not as a number.
std::optional<double> number(double value) {
  if (std::isnan(value)) return std::nullopt;
  return value;
}

bool reads(const InstrumentConfig& instrument, Quantity quantity) {
  return std::find(instrument.reads.begin(), instrument.reads.end(), quantity) != instrument.reads.end();
}

Reading make_reading(const BusConfig& bus, const InstrumentConfig& instrument, const char* quantity,
                     std::optional<double> value) {
  Reading reading;
  reading.time_ms = utc_now_ms();
  reading.bus = bus.name;
  reading.instrument = instrument.name;
  reading.quantity = quantity;
  reading.value = value;
  return reading;
}

// Good for one round: run() moves the result out, and what the reference members refer to must
// outlive the object.
class Poll {
 public:
  Poll(LibraryCalls& calls, int handle, const BusConfig& bus, const InstrumentConfig& instrument, Measuring& measuring)
      : calls_(calls), handle_(handle), bus_(bus), instrument_(instrument), measuring_(measuring) {}

  PollResult run(bool with_logger) {
    if (ok()) read_measurement();
    if (ok() && reads(instrument_, Quantity::kPeak)) read_peak();
    if (ok() && reads(instrument_, Quantity::kTare)) read_tare();
    if (ok() && with_logger && instrument_.logger) read_logger(instrument_.logger->block);
    if (!ok()) {
      // Forgetting the mode and the running state makes the next poll ask and start again, since
      // after a failure neither is known to hold.
      measuring_ = {};
      return failed_poll(bus_, instrument_, result_.status);
    }
    return std::move(result_);
  }

 private:
  bool ok() const { return result_.status == 0; }

  // Runs one call unless an earlier one failed; keeps the first failure.
  template <class Call>
  bool call(Call&& library_call) {
    if (ok()) result_.status = calls_(library_call);
    return ok();
  }

  // The reference holds only until the next add, which may move the vector's rows.
  Reading& add(const char* quantity, std::optional<double> value) {
    return result_.readings.emplace_back(make_reading(bus_, instrument_, quantity, value));
  }

  // One library call gives value, unit and comparator word together, so either quantity brings the
  // "value" row, and the word is kept only when the comparator is asked for.
  void read_measurement() {
    const bool comparator = reads(instrument_, Quantity::kComparator);
    if (!comparator && !reads(instrument_, Quantity::kMeasurement)) return;
    double value = NAN;
    char unit[qm4170_MAX_CMD] = {};
    char word[qm4170_MAX_CMD] = {};
    if (!measuring_.continuous) {
      int averaging = 0, counts = 0, mode = 0, decimals = 0, device_unit = 0, start = 0;
      if (!call(
              [&] { return qm4170_read_config(handle_, &averaging, &counts, &mode, &decimals, &device_unit, &start); }))
        return;
      measuring_.continuous = mode == qm4170_MEASUREMENT_CONTINUOUS;
    }
    if (!measuring_.running) {
      if (!call([&] { return qm4170_start_measure(handle_); })) return;
      // In single mode this stays false, so that every poll starts a measurement of its own; in
      // continuous mode it turns true and later polls go straight to the read.
      measuring_.running = *measuring_.continuous;
    }
    if (!call([&] { return qm4170_read_measure(handle_, &value, unit, word); })) return;
    Reading& reading = add("value", number(value));
    reading.unit = utf8_of_instrument_text(unit);
    if (comparator) reading.comparator = utf8_of_instrument_text(word);
  }

  void read_peak() {
    double minimum = NAN, maximum = NAN, difference = NAN;
    if (!call([&] { return qm4170_read_peak_values(handle_, &minimum, &maximum, &difference); })) return;
    add("peak_min", number(minimum));
    add("peak_max", number(maximum));
    add("peak_diff", number(difference));
  }

  // The tare value's query waits up to 30 s while tare is off or unsettled:
  // it is read only while tare is on, and no row is given while it is off.
  void read_tare() {
    int state = qm4170_TARE_OFF;
    if (!call([&] { return qm4170_read_tare_state(handle_, &state); })) return;
    if (state != qm4170_TARE_ON) return;
    double tare = NAN;
    if (call([&] { return qm4170_read_tare_value(handle_, &tare); })) add("tare", number(tare));
  }

  void read_logger(int block_number) {
    LoggerBlock& block = result_.logger.emplace();
    block.time_ms = utc_now_ms();
    block.bus = bus_.name;
    block.instrument = instrument_.name;
    block.block = block_number;
    int count = 0;
    if (call([&] { return qm4170_read_count(handle_, &count, block_number); })) {
      // Addresses count from 1. With a count of 45 the chunks begin at 1, 21 and 41, and the last
      // keeps min(20, 45 - 41 + 1) = 5 of the 20 values that data has room for; a count of 0 reads
      // no chunk.
      for (int address = 1; address <= count && ok(); address += kLoggerChunk) {
        float data[kLoggerChunk];
        if (!call([&] { return qm4170_read_data_block(handle_, block_number, address, data); })) break;
        block.values.insert(block.values.end(), data, data + std::min(kLoggerChunk, count - address + 1));
      }
    }
    double minimum = NAN, deviation = NAN, maximum = NAN, mean = NAN;
    // After a failed count or chunk, call() skips this too. The deviation comes second among the
    // outputs, between minimum and maximum.
    if (call([&] { return qm4170_read_eval(handle_, block_number, &minimum, &deviation, &maximum, &mean); })) {
      block.minimum = number(minimum);
      block.maximum = number(maximum);
      block.mean = number(mean);
      block.deviation = number(deviation);
    }
    block.status = result_.status;
  }

  LibraryCalls& calls_;
  int handle_;
  const BusConfig& bus_;
  const InstrumentConfig& instrument_;
  Measuring& measuring_;
  PollResult result_;
};

}  // namespace

// Must name the rows that Poll's read functions can add, in the same order, because failed_poll
// builds its rows from this list; measurement and comparator share one "value".
std::vector<const char*> quantity_names(const InstrumentConfig& instrument) {
  std::vector<const char*> names;
  if (reads(instrument, Quantity::kMeasurement) || reads(instrument, Quantity::kComparator)) names.push_back("value");
  if (reads(instrument, Quantity::kPeak))
    for (const char* name : {"peak_min", "peak_max", "peak_diff"}) names.push_back(name);
  if (reads(instrument, Quantity::kTare)) names.push_back("tare");
  return names;
}

const int LibraryCalls::kCancelled = qm4170_ERR_CANCELLED;

// The clock is steady, so that setting the system's time cannot make a call under way look longer
// or shorter.
std::int64_t LibraryCalls::steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int open_instrument(LibraryCalls& calls, const BusConfig& bus, int port, const InstrumentConfig& instrument,
                    int* handle) {
  char identity[qm4170_MAX_CMD] = {};
  int status = calls([&] {
    return qm4170_init_device(port, bus.baud, bus.timeout_s, bus.block_check ? 1 : 0, instrument.group, instrument.user,
                              identity, 0, handle);
  });
  if (status == 0 && bus.rs485)
    status = calls([&] { return qm4170_init_rs485(bus.rs485->control_line, bus.rs485->active_state); });
  return status;
}

// A failed poll keeps none of its readings (nor its logger block), so that a
// consumer sees the failure for every quantity at once.
PollResult failed_poll(const BusConfig& bus, const InstrumentConfig& instrument, int status) {
  PollResult result;
  result.status = status;
  for (const char* quantity : quantity_names(instrument)) {
    result.readings.push_back(make_reading(bus, instrument, quantity, std::nullopt));
    result.readings.back().status = status;
  }
  return result;
}

PollResult poll_instrument(LibraryCalls& calls, int handle, const BusConfig& bus, const InstrumentConfig& instrument,
                           Measuring& measuring, bool with_logger) {
  return Poll(calls, handle, bus, instrument, measuring).run(with_logger);
}

std::string utf8_of_instrument_text(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (const char byte : text) {
    // Where char is signed, 0xB0 would be negative and pass the test for ASCII below.
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      utf8 += byte;
    } else {
      // Latin-1 codes equal Unicode's, so two bytes are enough: 0xB0 gives 0xC0 | 2 = 0xC2 and
      // 0x80 | 0x30 = 0xB0.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

}  // namespace qm4170d
