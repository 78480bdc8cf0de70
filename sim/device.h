// The device model of one simulated instrument: its settings and setting
// memories, the signal at its input and the readings it takes, the averaging
// into results and the comparator's judgement of them, tare and peaks, the
// status registers and the error queue. The command tables (commands.h) read
// and change it; it knows nothing of headers and parameters.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "instrument.h"
#include "logger.h"
#include "scpi.h"

namespace qm4170sim {

inline constexpr int kMemories = 16;            // setting memories 1..16
inline constexpr std::size_t kRangeCount = 17;  // voltage ranges, 1.25 mV .. 12 V
inline constexpr int kUnitCount = 44;           // unit codes 0..43

// The bits of the status registers, as the instrument defines them. They are
// written here and not taken from the library, so that a wrong bit on either
// side shows in the tests.
inline constexpr int kEsrDeviceError = 8;         // "*ESR?": a device-dependent error
inline constexpr int kEsrExecutionError = 16;     //         an execution error
inline constexpr int kEsrCommandError = 32;       //         a message not understood
inline constexpr int kQuesVoltage = 1;            // "STAT:QUES:COND?": the input over its range
inline constexpr int kQuesCurrent = 2;            //                    the output current out of 0..20 mA
inline constexpr int kOperCalibration = 1;        // "STAT:OPER:COND?": calibrating
inline constexpr int kOperMeasuring = 16;         //                    a measurement runs
inline constexpr int kOperEndOfConversion = 256;  //                  a result is ready
inline constexpr int kOperTare = 512;             //                    the tare value has settled

// Selector codes the model acts on; the command tables list their words in
// the same order.
enum AverageType { kMoving, kRepeating };
enum AnalogMode { kCurrent, kVoltage };
enum Control { kSingle, kAverage, kMinimum, kMaximum };

// An analogue-output point: the displayed value `scale` gives `value` mA or V.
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

// Averages readings into results. A repeating average starts afresh after each
// result; a moving one keeps the latest `count` readings and, once full,
// yields a result after every reading.
class Average {
 public:
  std::optional<double> add(double reading, int count, bool moving);
  void clear();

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
  Device(Address address, int block_check, Signal input, ErrorEvents events);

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

  void advance(double now);
  void reset();
  // 0 recalls the factory settings, kMemories + 1 those in force before the
  // latest recall.
  void recall(int memory);
  void start();
  void set_tare(bool on);

  // Every error sets the device-dependent and execution bits that the status
  // evaluation reads; one that left the message not understood also the
  // command-error bit.
  void fail(Error error);
  // The oldest queued error as "code,"text"", taken off the queue.
  std::string next_error();

  // The signal at the input, in millivolts.
  [[nodiscard]] double sensor(double at) const;
  // Through the input calibration, when its points can be used.
  [[nodiscard]] double scaled(double at) const;
  [[nodiscard]] double displayed(double at) const;

  [[nodiscard]] int questionable(double at) const;
  [[nodiscard]] int operation() const;
  [[nodiscard]] bool limits_consistent() const;
  [[nodiscard]] bool calibration_unusable() const;
  // The latest result: value, unit, ',' and the comparator's judgement.
  [[nodiscard]] std::string fetch_answer() const;

 private:
  void watch();
  void measure();
  void complete(double mean, double reading, double at);
  [[nodiscard]] Result judge(double value, double reading) const;
};

}  // namespace qm4170sim
