// The instrument's side of every exchange of every exported function that
// talks to the instrument. The first byte picks the function, called with
// valid arguments; the second sets the block check (bit 0), RS-485 direction
// control (bit 1) and a trace of the line (bit 2); the rest is the script of
// a ScriptedInstrument. Whatever it answers, a call must not crash, write
// past its outputs, return a status the header does not name for it, leave a
// text unterminated, or hold the caller past its waits.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "library_on_line.h"
#include "qm4170.h"
#include "scripted_instrument.h"

using qm4170::fuzzing::Guarded;
using qm4170::fuzzing::LibraryOnLine;
using qm4170::fuzzing::ScriptedInstrument;

namespace {

// The slot that the LibraryOnLine constructor fills, so calls that take a handle find an
// instrument there without opening one first.
constexpr int kId = LibraryOnLine::kHandle;
// Given both to LibraryOnLine and to the two init calls, so kExchangeBound rests on one time-out
// whichever function runs. Raising it means working out that bound again.
constexpr double kTimeout = 0.5;
// The longest a query can take at this time-out and 9600 baud: every retry
// and stray reply of the select, every repeated answer of the poll.
constexpr double kExchangeBound = 30.0;
// A text the library writes holds at most 253 characters and the NUL.
constexpr std::size_t kTextWithNul = 254;

// Everything a call can write to, made afresh for each input so that untouched values still hold
// the guard pattern when the checks run. The table's lambdas take plain pointers from the short
// accessors; a function with more outputs than an array holds needs that array enlarged first,
// since the accessors index without a range check.
struct Outputs {
  // Eight, because read_system_serial_para writes i(0) to i(7), the most ints of any table entry.
  std::array<Guarded<int>, 8> ints;
  std::array<Guarded<double>, 4> reals;
  // Shared by read_data and read_data_block. With four-byte floats, a write of value 21 to 24
  // lands in the 16 guard bytes behind the array and fails guards_intact.
  Guarded<float, 20> floats;
  std::array<Guarded<char, qm4170_MAX_CMD>, 2> texts;
  // The three columns of a bus scan, in the order the scan call takes them: handles, groups,
  // users. Row n of each belongs to the same instrument.
  std::array<Guarded<int, qm4170_MAX_INSTR>, 3> scan;

  int* i(std::size_t n) { return ints[n].get(); }
  double* r(std::size_t n) { return reals[n].get(); }
  char* t(std::size_t n) { return texts[n].get(); }
  // The same buffers as t(), seen as unsigned char for read_string_measure, so the checks on texts
  // cover that call too.
  unsigned char* u(std::size_t n) { return reinterpret_cast<unsigned char*>(texts[n].get()); }

  // Looks at every output, not only those the chosen call was given. The generic lambda walks the
  // arrays, whose element types differ; floats is a single Guarded and is asked directly.
  [[nodiscard]] bool guards_intact() const {
    auto intact = [](const auto& outputs) {
      for (const auto& o : outputs) {
        if (!o.guards_intact()) return false;
      }
      return true;
    };
    return intact(ints) && intact(reals) && floats.guards_intact() && intact(texts) && intact(scan);
  }
};

using Statuses = std::array<int, 4>;

// One function under test with the limits its result is held to. A limit set too low aborts on
// correct behaviour, and one set too high hides a fault, so an entry has to change along with the
// function it calls.
struct Call {
  const char* name;
  int exchanges;               // the most exchanges besides those of its waits
  double wait;                 // its longest wait, seconds
  // An entry that names fewer than four is filled up with zeros, which allowed() passes over.
  Statuses also;               // statuses it may return besides the link's (0: none)
  int texts;                   // text outputs it writes on success, texts[0] first
  bool texts_only_on_success;  // the header promises the texts stay as they were otherwise
  // A plain function pointer, which keeps the table constexpr; the lambdas in it can therefore
  // capture nothing and get all they need through the two parameters. Only the calls that open the
  // link use block_check.
  int (*run)(Outputs& o, int block_check);
};

// What a scan reports must be what the table holds: each instrument found once,
// in its slot at the address recorded, and nothing written past the count.
void check_scan_report(Outputs& o) {
  // The count is checked before the cast: a negative one would become a huge size_t and send the
  // loop far past the columns. It must stay below qm4170_MAX_INSTR because handle 0 is refused
  // below, which leaves one handle fewer than the table has slots.
  const int found = *o.i(0);
  if (found < 0 || found >= qm4170_MAX_INSTR) std::abort();
  const auto count = static_cast<std::size_t>(found);
  std::bitset<qm4170_MAX_INSTR> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const int handle = o.scan[0].get()[i];
    // The range test comes first so that seen.test() and the slot lookup below only get a valid
    // index. A handle already in seen means that one instrument was reported twice.
    if (handle < 1 || handle >= qm4170_MAX_INSTR || seen.test(static_cast<std::size_t>(handle))) std::abort();
    seen.set(static_cast<std::size_t>(handle));
    const qm4170::InstrumentSlot& slot = qm4170::library_state().slots[static_cast<std::size_t>(handle)];
    if (slot.port != LibraryOnLine::kPort || slot.group != o.scan[1].get()[i] || slot.user != o.scan[2].get()[i]) {
      std::abort();
    }
  }
  // With a count of 2, values 2 and up in each column must still hold the pattern. The same
  // columns go to every call of the scan, so this also catches a stray value left by an earlier
  // call.
  for (const auto& column : o.scan) {
    if (!column.untouched_from(count)) std::abort();
  }
}

// Scans until the scan reports its count; a scan that never ends is a fault.
int scan_bus(Outputs& o, int block_check) {
  // 258 calls: the 256 exchanges the table allows for the scan, and two to spare.
  constexpr int kMostCalls = 16 * 16 + 2;
  for (int calls = 0; calls < kMostCalls; ++calls) {
    const int status = qm4170_init_all_devices(LibraryOnLine::kPort, LibraryOnLine::kBaud, kTimeout, block_check,
                                               o.scan[0].get(), o.scan[1].get(), o.scan[2].get(), o.i(0));
    if (status == 0) check_scan_report(o);
    // A scan in progress and a full table both mean calling again; any other status ends the scan
    // and goes to allowed(). These two never leave this function, which is why the scan's table
    // entry does not list them.
    if (status != qm4170_SCAN_IN_PROGRESS && status != qm4170_ERR_NO_FREE_SLOT) return status;
  }
  std::abort();
}

constexpr int kNotAccepted = qm4170_ERR_NOT_ACCEPTED;
constexpr int kTimedOut = qm4170_ERR_TIMEOUT;
constexpr int kUnreadable = qm4170_ERR_UNREADABLE;
// All zeros: no status besides the link's.
constexpr Statuses kNone{};

// clang-format off
constexpr Call kCalls[] = {
    // The link's own exchanges.
    {"init_device", 2, 0, kNone, 1, false, [](Outputs& o, int bc) {
       // Opens the link itself, so it has to be given the same block check the scripted instrument
       // was set up with. The address 0:3 is the one LibraryOnLine already holds in slot 1.
       return qm4170_init_device(LibraryOnLine::kPort, LibraryOnLine::kBaud, kTimeout, bc, 0, 3, o.t(0), 1,
                                 o.i(0)); }},
    {"init_all_devices", 256, 0, kNone, 0, false, scan_bus},
    {"send_scpi", 1, 0, kNone, 0, false, [](Outputs&, int) {
       return qm4170_send_scpi(kId, "*CLS"); }},
    {"receive_scpi", 1, 0, kNone, 1, true, [](Outputs& o, int) {
       // The flag is true here, so a failed query must leave t(0) exactly as it was.
       return qm4170_receive_scpi(kId, "*IDN?", o.t(0)); }},
    // Calibrate.
    {"cal_state", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_cal_state(kId, 1); }},
    {"read_cal_state", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_cal_state(kId, o.i(0)); }},
    {"cal_set_unit", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_cal_set_unit(kId, 1); }},
    {"read_cal_unit", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) { return qm4170_read_cal_unit(kId, o.i(0)); }},
    {"cal_input", 4, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_cal_input(kId, 0.5, 1.5, -2.0, 1e6); }},
    {"read_cal_input", 4, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_cal_input(kId, o.r(0), o.r(1), o.r(2), o.r(3)); }},
    {"cal_analogue_output", 2, 0, kNone, 0, false, [](Outputs&, int) {
       return qm4170_cal_analogue_output(kId, 4.0, 0.0, 20.0, 100.0); }},
    {"read_cal_analogue_output", 2, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_cal_analogue_output(kId, o.r(0), o.r(1), o.r(2), o.r(3)); }},
    {"cal_input_meas", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_cal_input_meas(kId, 1); }},
    {"read_cal_input_meas", 2, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_cal_input_meas(kId, o.r(0), o.r(1)); }},
    {"cal_accept_datas", 1, 0, {kNotAccepted}, 0, false, [](Outputs&, int) { return qm4170_cal_accept_datas(kId); }},
    // Configure.
    {"config", 6, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_config(kId, 1, 100, 1, 3, 5, 0); }},
    {"read_config", 6, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_config(kId, o.i(0), o.i(1), o.i(2), o.i(3), o.i(4), o.i(5)); }},
    {"config_output", 3, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_config_output(kId, 2, 4); }},
    {"read_config_output", 3, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_config_output(kId, o.i(0), o.i(1)); }},
    {"config_analog_output", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_config_analog_output(kId, 1); }},
    {"read_config_analog_output", 1, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_config_analog_output(kId, o.i(0)); }},
    {"config_input", 3, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_config_input(kId, 1, 1, 7); }},
    {"read_config_input", 3, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_config_input(kId, o.i(0), o.i(1), o.i(2)); }},
    // Comparator.
    {"comp_state", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_comp_state(kId, 1); }},
    {"read_comp_state", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_comp_state(kId, o.i(0)); }},
    {"read_comp_count", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_comp_count(kId, o.i(0)); }},
    {"comp_config", 2, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_comp_config(kId, 1, 2); }},
    {"read_comp_config", 2, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_comp_config(kId, o.i(0), o.i(1)); }},
    {"comp_two_limit", 4, 0, {kNotAccepted}, 0, false, [](Outputs&, int) {
       return qm4170_comp_two_limit(kId, -1.5, 2.5); }},
    {"read_comp_two_limit", 2, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_comp_two_limit(kId, o.r(0), o.r(1)); }},
    {"comp_four_limit", 6, 0, {kNotAccepted}, 0, false, [](Outputs&, int) {
       return qm4170_comp_four_limit(kId, -2.0, 1.0, -1.0, 2.0); }},
    {"read_comp_four_limit", 4, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_comp_four_limit(kId, o.r(0), o.r(1), o.r(2), o.r(3)); }},
    // Peak detection and tare.
    {"peak_detection_state", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_peak_detection_state(kId, 1); }},
    {"read_peak_detection_state", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_peak_detection_state(kId, o.i(0)); }},
    {"read_peak_values", 1, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_peak_values(kId, o.r(0), o.r(1), o.r(2)); }},
    {"tare_state", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_tare_state(kId, 1); }},
    {"read_tare_state", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_tare_state(kId, o.i(0)); }},
    {"read_tare_value", 2, 30.1, {kTimedOut}, 0, false, [](Outputs& o, int) {
       // Its time limit works out as 30.1 + (2 + 2) * 30 = 150.1 seconds.
       return qm4170_read_tare_value(kId, o.r(0)); }},
    // Measuring: the start waits 15 s for a clean status, a read 30 s for its result.
    {"start_measure", 3, 15.1, {-3}, 0, false, [](Outputs&, int) {
       return qm4170_start_measure(kId); }},
    {"read_measure", 1, 30, {kTimedOut}, 2, false, [](Outputs& o, int) {
       // Both texts must be terminated on success. The flag is false, so a failed read may have
       // written to them, but what it wrote must still be terminated.
       return qm4170_read_measure(kId, o.r(0), o.t(0), o.t(1)); }},
    {"read_string_measure", 1, 30, {kTimedOut}, 2, false, [](Outputs& o, int) {
       return qm4170_read_string_measure(kId, o.u(0), o.u(1)); }},
    {"stop_measure", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_stop_measure(kId); }},
    // The instrument's serial settings.
    {"system_serial_set_para", 8, 0, kNone, 0, false, [](Outputs&, int) {
       return qm4170_system_serial_set_para(kId, 1, 2, 3, 4, 1, 0, 1, 0); }},
    {"read_system_serial_para", 8, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_system_serial_para(kId, o.i(0), o.i(1), o.i(2), o.i(3), o.i(4), o.i(5), o.i(6), o.i(7)); }},
    {"system_serial_accept", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_system_serial_accept(kId); }},
    // System.
    {"store_memory", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_store_memory(kId, 3); }},
    {"get_status", 2, 0, {qm4170_ERR_EXECUTION, qm4170_ERR_VOLTAGE, qm4170_ERR_CURRENT, qm4170_ERR_UNREADABLE}, 0,
     false, [](Outputs&, int) { return qm4170_get_status(kId); }},
    {"recall_memory", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_recall_memory(kId, 17); }},
    {"set_display_contrast", 1, 0, kNone, 0, false, [](Outputs&, int) {
       return qm4170_set_display_contrast(kId, 0.25); }},
    {"read_display_contrast", 1, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_display_contrast(kId, o.r(0)); }},
    {"system_error", 1, 0, kNone, 1, true, [](Outputs& o, int) { return qm4170_system_error(kId, o.t(0)); }},
    {"system_keyboard", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_system_keyboard(kId, 1); }},
    {"system_security", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_system_security(kId, 1234); }},
    {"read_system_security", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_system_security(kId, o.i(0)); }},
    // Data logger.
    {"logg_state", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_logg_state(kId, 1); }},
    {"read_logg_state", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_logg_state(kId, o.i(0)); }},
    {"clear_block", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_clear_block(kId, 2); }},
    {"select_block", 1, 0, kNone, 0, false, [](Outputs&, int) { return qm4170_select_block(kId, 2); }},
    {"read_selected_block", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) {
       return qm4170_read_selected_block(kId, o.i(0)); }},
    {"read_count", 1, 0, {kUnreadable}, 0, false, [](Outputs& o, int) { return qm4170_read_count(kId, o.i(0), 2); }},
    {"read_data", 1, 0, kNone, 0, false, [](Outputs& o, int) { return qm4170_read_data(kId, 2, 7, o.floats.get()); }},
    {"read_data_block", 1, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_data_block(kId, 2, 1, o.floats.get()); }},
    {"set_block_parameter", 6, 0, kNone, 0, false, [](Outputs&, int) {
       return qm4170_set_block_parameter(kId, 2, 500, "RUN7", 3, 4, 1.5, 0.25); }},
    {"read_block_parameter", 6, 0, {kUnreadable}, 1, false, [](Outputs& o, int) {
       return qm4170_read_block_parameter(kId, o.i(0), 2, o.t(0), o.i(1), o.i(2), o.r(0), o.r(1)); }},
    {"read_eval", 4, 0, kNone, 0, false, [](Outputs& o, int) {
       return qm4170_read_eval(kId, 2, o.r(0), o.r(1), o.r(2), o.r(3)); }},
};
// clang-format on

bool allowed(const Call& call, int status) {
  // These four may come from any call. Others pass only where the entry lists them:
  // qm4170_ERR_TIMEOUT is accepted from read_measure but aborts the run when it comes from
  // send_scpi. The test for a nonzero status keeps the zero padding of `also` from counting as a
  // listed status.
  constexpr std::array kLink{qm4170_SUCCESS, qm4170_ERR_SERIAL_IO, qm4170_ERR_RETRIES_EXHAUSTED, qm4170_ERR_NO_ANSWER};
  return std::ranges::find(kLink, status) != kLink.end() ||
         (status != 0 && std::ranges::find(call.also, status) != call.also.end());
}

// Sees every block the library writes or reads, and its notes: all of it must
// be readable.
void QM4170_CALL check_trace(void*, int port, int direction, const unsigned char* bytes, int count) {
  // A null pointer is accepted only with a count of 0. The count is checked here, before it is
  // used to form the end of the range below.
  if (port != LibraryOnLine::kPort ||
      (direction != QM4170_TRACE_WRITE && direction != QM4170_TRACE_READ && direction != QM4170_TRACE_NOTE) ||
      count < 0 || (count > 0 && bytes == nullptr)) {
    std::abort();
  }
  // The copy is made only to read every byte, so that a memory checker reports a block that is
  // shorter than its count or no longer alive.
  const std::vector<unsigned char> copy(bytes, bytes + count);
}

}  // namespace

// Called by libFuzzer once per input. The order matters: the library state is set up first, then
// the peer, the line mode and the trace, and only then does the chosen call run and get judged. An
// abort is how a broken rule is reported.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The remainder makes every first byte a valid choice. Adding, removing or moving a table entry
  // changes which function a saved input reaches.
  const Call& call = kCalls[data[0] % std::size(kCalls)];
  const int block_check = data[1] & 1;
  LibraryOnLine library(block_check, kTimeout);
  ScriptedInstrument instrument({reinterpret_cast<const char*>(data + 2), size - 2}, block_check == 1);
  // The lambda holds a reference to `instrument`, so the instrument has to live for as long as the
  // library may write to the line.
  library.line.set_peer([&](qm4170::testing::FakeLine& line, int port, std::span<const std::uint8_t> bytes,
                            double after) { instrument.on_write(line, port, bytes, after); });
  // Has to follow the construction of `library`, which puts the link into RS-232 mode and would
  // undo this.
  if ((data[1] & 2) != 0 && qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE) != 0) std::abort();
  if ((data[1] & 4) != 0) qm4170_set_trace(check_trace, nullptr);

  Outputs outputs;
  const int status = call.run(outputs, block_check);
  // Taken off before the checks, so that the trace does not carry over to a later input whose bit
  // 2 is clear.
  qm4170_set_trace(nullptr, nullptr);

  if (!allowed(call, status) || !outputs.guards_intact()) std::abort();
  // Goes over both text buffers, whether or not the call was given them. A buffer counts as the
  // call's own when its index is below call.texts: with 1, texts[0] may be written and texts[1]
  // must keep its pattern.
  for (int n = 0; n < 2; ++n) {
    const auto& text = outputs.texts[static_cast<std::size_t>(n)];
    const bool owned = n < call.texts;
    if (!owned && !text.untouched()) std::abort();
    if (owned && status == 0 && !text.terminated_within(kTextWithNul)) std::abort();
    if (owned && status != 0 && call.texts_only_on_success && !text.untouched()) std::abort();
    // Covers failed calls without the promise: they may leave the text alone or write a terminated
    // one, but not a part of one. Untouched buffers are let off because the pattern contains no
    // NUL.
    if (!text.untouched() && !text.terminated_within(kTextWithNul)) std::abort();
  }
  // Time is read from the fake line's clock. The two extra exchanges are slack: send_scpi gets 0 +
  // (1 + 2) * 30 = 90 seconds, start_measure 15.1 + (3 + 2) * 30 = 165.1.
  if (library.line.now() > call.wait + (call.exchanges + 2) * kExchangeBound) std::abort();
  return 0;
}
