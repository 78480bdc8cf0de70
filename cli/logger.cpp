// logger: the data logger's state, its blocks and their values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "commands.h"
#include "settings.h"

namespace qm4170cli {

// Carries out the logger actions state, select, clear, set and dump. run_logger picks the action
// from the first word and has the remaining words checked before the first request goes to the
// instrument. Actions that change something then read the instrument again and print what it
// reports, not what was sent. dump gathers parameters, count, values and evaluation in that order
// before it prints anything, so a failure on the way leaves no partial output from it.
const char* const kLoggerUsage = R"(usage: qm4170 [options] logger state [on|off]
       qm4170 [options] logger select BLOCK
       qm4170 [options] logger clear BLOCK
       qm4170 [options] logger set BLOCK [size=N] [name=TEXT] [filter=F] [xval=N] [time=S] [delta=X]
       qm4170 [options] logger dump BLOCK

The data logger records measurement results into the selected block (1..16)
while it is on and a measurement runs.

  state [on|off]    switches logging on or off (or 1, 0), then prints the
                    state. Fields: state (on, off), selected (the block).
  select BLOCK      selects the block that records, then prints the state.
  clear BLOCK       empties the block; its parameters stay. Fields: block, count.
  set BLOCK ...     changes the parameters named, keeps the others, then
                    prints the parameters. filter: all, nofail (results within
                    the comparator's limits), fail (outside them), xval (the
                    first result and every xval-th after it), time (at least
                    time seconds apart), delta (at least delta from the last).
  dump BLOCK        the parameters, every value and the evaluation, with a
                    progress bar on standard error when it is a terminal.

Parameter fields: block, name, size, count (values recorded), filter, xval,
time, delta. Evaluation fields: minimum, maximum, mean, deviation (the sample
standard deviation). What dump writes:
  table  three tables: the parameters; index, value; the evaluation
  csv    the values only: the header line index,value, then one line a value
         (index from 1); the header line alone for an empty block
  json   one object: {"block": 2, "parameters": {"name": "LINE1", "size": 1000,
         "count": 3, "filter": "all", "xval": 1, "time": 1, "delta": 0},
         "values": [1.5, 1.625, 1.75], "evaluation": {"minimum": 1.5,
         "maximum": 1.75, "mean": 1.625, "deviation": 0.125}}
Blocks and parameters are checked before anything is sent, as usage errors
(exit status 2) that name the valid range: BLOCK 1..16, size 1..10000, name 1
to 16 printable ASCII characters without ';', xval 1..10000, time 0..86400,
delta at least 0; filter and parameter names in capital or small letters. A
command the instrument refuses anyway fails with exit status 1 and an
execution error (309). An empty block has no evaluation: "-" in the table, null
in JSON.
)";

namespace {

// The position of a name is the filter number exchanged with the instrument: "all" is 0 and
// "delta" is 5. Reordering the list would change what is set and what is shown.
const std::vector<std::string> kFilterNames{"all", "nofail", "fail", "xval", "time", "delta"};
// What `logger set` takes, in the order of changed_parameters.
const std::vector<std::string> kParameterNames{"size", "name", "filter", "xval", "time", "delta"};
constexpr int kGroup = 20;  // values in one answer of the instrument
// The instrument's blocks and the ranges of their parameters.
constexpr int kBlocks = 16;
constexpr int kMaxSize = 10000;  // values in a block, and the largest xval
constexpr std::size_t kMaxName = 16;
constexpr double kMaxTime = 86400.0;

// The instrument takes these six together in one call, so changing one of them means reading all
// of them first. The zeros are only starting values; a size or xval of 0 is outside the range that
// set accepts.
struct BlockParameters {
  int size = 0;
  std::string name;
  int filter = 0;
  int xval = 0;
  double time = 0.0;
  double delta = 0.0;
};

std::string of_block(int block) { return " of block " + std::to_string(block); }

BlockParameters read_parameters(Session& session, int block) {
  BlockParameters p;
  std::array<char, qm4170_MAX_CMD> name{};
  session.check(
      qm4170_read_block_parameter(session.handle(), &p.size, block, name.data(), &p.filter, &p.xval, &p.time, &p.delta),
      "parameters" + of_block(block));
  p.name = name.data();
  return p;
}

int read_count(Session& session, int block) {
  int count = 0;
  session.check(qm4170_read_count(session.handle(), &count, block), "count" + of_block(block));
  // A negative count becomes 0, because read_values casts it to an unsigned size, where -1 would
  // turn into a huge number to reserve.
  return std::max(count, 0);
}

// "block" has to stay the first field: dump erases the first one for JSON. The clamp keeps the
// filter's lookup inside the six names, so a number above 5 is shown as "delta" and one below 0 as
// "all".
Record parameter_record(int block, const BlockParameters& p, int count) {
  return {{"block", int_value(block)},
          {"name", text_value(p.name)},
          {"size", int_value(p.size)},
          {"count", int_value(count)},
          {"filter", text_value(kFilterNames.at(static_cast<std::size_t>(std::clamp(p.filter, 0, 5))))},
          {"xval", int_value(p.xval)},
          {"time", real_value(p.time)},
          {"delta", real_value(p.delta)}};
}

int print_state(Session& session, Output& out) {
  int state = 0;
  int selected = 0;
  session.check(qm4170_read_logg_state(session.handle(), &state), "logger state");
  session.check(qm4170_read_selected_block(session.handle(), &selected), "selected block");
  out.records({{{"state", text_value(state != 0 ? "on" : "off")}, {"selected", int_value(selected)}}});
  return kExitOk;
}

// A block's name as the instrument takes it: 1 to 16 printable ASCII
// characters; ';' would end it in the instrument's answer.
const std::string& checked_name(const std::string& name) {
  // Bytes above 127 fail this test whether char is signed or not: they compare either below the
  // blank or above '~'.
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~' && c != ';'; });
  if (name.empty() || name.size() > kMaxName || !printable) {
    throw UsageError("name: 1 to " + std::to_string(kMaxName) + " printable ASCII characters without ';', not \"" +
                     name + "\"");
  }
  return name;
}

// The parameters after the settings given, checked before anything is sent.
BlockParameters changed_parameters(BlockParameters p, const Words& settings) {
  // Settings are applied from left to right, so with "size=5 size=9" the size ends as 9.
  // Parameters that are not named keep what the caller passed in p.
  for (const std::string& setting : settings) {
    // Only the first '=' separates, so "name=A=B" gives the key "name" and the value "A=B".
    const std::size_t equals = setting.find('=');
    const std::string key = setting.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
    if (equals == std::string::npos) throw UsageError("logger set: NAME=VALUE, not " + setting);
    // The case numbers are positions in kParameterNames; the default case is the last one, delta.
    switch (parse_name(key, kParameterNames, "logger set")) {
      case 0:
        p.size = parse_int_in(value, "size", 1, kMaxSize);
        break;
      case 1:
        p.name = checked_name(value);
        break;
      case 2:
        p.filter = parse_name(value, kFilterNames, "filter");
        break;
      case 3:
        p.xval = parse_int_in(value, "xval", 1, kMaxSize);
        break;
      case 4:
        p.time = parse_real_in(value, "time", 0.0, kMaxTime);
        break;
      default:
        p.delta = parse_real_in(value, "delta", 0.0, std::numeric_limits<double>::infinity());
    }
  }
  return p;
}

int set_parameters(Session& session, Output& out, int block, const Words& settings) {
  if (settings.empty())
    throw UsageError("logger set: name at least one of size=, name=, filter=, xval=, time=, delta=");
  // A trial run on empty parameters, its result dropped: a bad value throws here, before
  // read_parameters sends its first request.
  changed_parameters({}, settings);  // every value checked before the instrument is asked
  // The settings are laid over the block's present parameters. With "size=500" on a block named
  // LINE1 with xval 1, the call below sends size 500 together with the old name, xval and the
  // rest.
  BlockParameters p = changed_parameters(read_parameters(session, block), settings);
  run_checked(session, "set parameters" + of_block(block), [&](int handle) {
    return qm4170_set_block_parameter(handle, block, p.size, p.name.data(), p.filter, p.xval, p.time, p.delta);
  });
  out.records({parameter_record(block, read_parameters(session, block), read_count(session, block))});
  return kExitOk;
}

// "[#########...........]  120/250" on standard error, when it is a terminal.
class ProgressBar {
 public:
  // A total of 0 turns the bar off, which also keeps show from dividing by zero.
  explicit ProgressBar(std::size_t total) : total_(total), shown_(total > 0 && stderr_is_terminal()) {}
  ~ProgressBar() {
    // Overwrites the bar with 50 blanks and returns to the line's start. The longest bar for a
    // block of 10000 values takes 45 columns: 32 for the brackets and their content, 2 blanks and
    // 11 for "10000/10000".
    if (shown_) std::fprintf(stderr, "\r%*s\r", 50, "");
  }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void show(std::size_t done) const {
    if (!shown_) return;
    constexpr std::size_t kWidth = 30;
    // Multiplying first keeps the integer division from giving 0 until the end: 120 of 250 is 3600
    // / 250 = 14 marks and 16 dots. done must not exceed total_, or kWidth - filled would wrap
    // around.
    const std::size_t filled = done * kWidth / total_;
    std::fprintf(stderr, "\r[%s%s]  %zu/%zu", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done, total_);
  }

 private:
  std::size_t total_;
  bool shown_;
};

// Values 1..count: twenty at a time, the rest of a last short group one by one.
std::vector<float> read_values(Session& session, int block, int count) {
  const int handle = session.handle();
  const auto total = static_cast<std::size_t>(count);
  std::vector<float> values;
  values.reserve(total);
  // Being local, the bar is wiped from the terminal when this function is left, before dump prints
  // its result.
  const ProgressBar progress(total);
  std::array<float, kGroup> group{};
  // Runs only while a full group still fits, as each call fills all twenty places of the array.
  // With 45 values it reads 1..20 and 21..40, then stops because 40 + 20 is more than 45; the loop
  // below fetches 41 to 45.
  while (values.size() + kGroup <= total) {
    // The instrument numbers values from 1, so the next one is always one more than the number
    // already held.
    const int first = static_cast<int>(values.size()) + 1;
    session.check(qm4170_read_data_block(handle, block, first, group.data()),
                  "values " + std::to_string(first) + ".." + std::to_string(first + kGroup - 1) + of_block(block));
    values.insert(values.end(), group.begin(), group.end());
    progress.show(values.size());
  }
  while (values.size() < total) {
    const int number = static_cast<int>(values.size()) + 1;
    float value = 0.0F;
    session.check(qm4170_read_data(handle, block, number, &value), "value " + std::to_string(number) + of_block(block));
    values.push_back(value);
    progress.show(values.size());
  }
  return values;
}

// A logged value in the shortest form that reads back as the same float.
Value float_value(float value) {
  // to_chars would write "nan" or "inf" here, which JSON has no number for.
  if (!std::isfinite(value)) return null_value();
  std::array<char, 32> digits{};
  // The float overload matters: 0.1F gives "0.1", while the same value widened to double would
  // give 0.10000000149011612.
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return {std::string(digits.data(), end), true};
}

int dump(Session& session, Output& out, int block) {
  const BlockParameters parameters = read_parameters(session, block);
  // Read once, this count fixes how many values are fetched, whether an evaluation is asked for,
  // and the count printed.
  const int count = read_count(session, block);
  const std::vector<float> values = read_values(session, block, count);
  // An empty block has no evaluation: nothing is asked, and nothing is printed.
  Record evaluation{
      {"minimum", null_value()}, {"maximum", null_value()}, {"mean", null_value()}, {"deviation", null_value()}};
  if (count > 0) {
    double minimum = 0.0;
    double deviation = 0.0;
    double maximum = 0.0;
    double mean = 0.0;
    // The call returns the deviation second, between minimum and maximum, while the record lists
    // it last. All four are doubles, so a mix-up would still compile.
    session.check(qm4170_read_eval(session.handle(), block, &minimum, &deviation, &maximum, &mean),
                  "evaluation" + of_block(block));
    evaluation = {{"minimum", real_value(minimum)},
                  {"maximum", real_value(maximum)},
                  {"mean", real_value(mean)},
                  {"deviation", real_value(deviation)}};
  }
  Record header = parameter_record(block, parameters, count);
  std::vector<Record> rows;
  for (std::size_t i = 0; i < values.size(); ++i) {
    rows.push_back({{"index", int_value(static_cast<long long>(i) + 1)}, {"value", float_value(values[i])}});
  }
  switch (out.format()) {
    case Format::kCsv:  // the header line even for an empty block: a CSV reader wants its columns
      // The column names come from the rows themselves, so with no rows the header has to be
      // written by hand; it must match the field names given to rows above.
      if (rows.empty()) out.text("index,value\n");
      out.records(rows);
      break;
    case Format::kTable:
      out.records({header});
      out.note("");
      out.records(rows);
      if (!rows.empty()) out.note("");
      out.records({evaluation});
      break;
    case Format::kJson: {
      header.erase(header.begin());  // the block stands first, outside the parameters
      std::string list;
      // row[1] is the "value" field, and its text goes in without quotes. The separator is left
      // out before the first one, giving "1.5, 1.625, 1.75".
      for (const Record& row : rows) list += (list.empty() ? "" : ", ") + row[1].second.text;
      out.text("{\"block\": " + std::to_string(block) + ",\n \"parameters\": " + json_object(header) +
               ",\n \"values\": [" + list + "],\n \"evaluation\": " + json_object(evaluation) + "}\n");
      break;
    }
  }
  return kExitOk;
}

int block_word(const Words& words) {
  if (words.size() < 2) throw UsageError("logger " + words[0] + ": which BLOCK?");
  return parse_int_in(words[1], "BLOCK", 1, kBlocks);
}

// count includes the action word itself, so 2 allows one argument. For "state on now" the message
// names words[2], "now".
void expect_count(const Words& words, std::size_t count) {
  if (words.size() > count) throw UsageError("logger " + words[0] + ": unexpected " + words[count]);
}

}  // namespace

int run_logger(Session& session, Output& out, const Words& words) {
  if (words.empty()) throw UsageError("logger: state, select, clear, set or dump?");
  const std::string& action = words[0];
  if (action == "state") {
    expect_count(words, 2);
    if (words.size() == 2) {
      // The position in this list is the state sent: off is 0, on is 1.
      const int state = parse_name(words[1], {"off", "on"}, "logger state");
      run_checked(session, "logger state " + words[1], [&](int handle) { return qm4170_logg_state(handle, state); });
    }
    return print_state(session, out);
  }
  if (action == "select" || action == "clear" || action == "dump") {
    // Checked first, so a missing BLOCK gets its own message; expect_count then refuses anything
    // after it.
    const int block = block_word(words);
    expect_count(words, 2);
    if (action == "dump") return dump(session, out, block);
    if (action == "select") {
      run_checked(session, "select block " + words[1], [&](int handle) { return qm4170_select_block(handle, block); });
      return print_state(session, out);
    }
    run_checked(session, "clear block " + words[1], [&](int handle) { return qm4170_clear_block(handle, block); });
    // The count is asked for again after clearing, so the record shows what the block now holds
    // and not an assumed 0.
    out.records({{{"block", int_value(block)}, {"count", int_value(read_count(session, block))}}});
    return kExitOk;
  }
  if (action == "set") return set_parameters(session, out, block_word(words), Words(words.begin() + 2, words.end()));
  throw UsageError("logger: unknown action " + action + " (state, select, clear, set, dump)");
}

}  // namespace qm4170cli
