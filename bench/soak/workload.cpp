/*
 * Supplies the soak with its work: a fixed table of scenarios, short runs of library calls with
 * constant arguments, whose results go into the Outputs the caller passes. The driver picks a
 * scenario and an instrument at random and makes the calls in order; where a scenario both writes
 * and reads a setting, the writer stands first, and a failed writer ends the scenario before the
 * reader is reached. Beside the calls stand the extra status codes and waits they are judged by.
 * The bus scan alone takes its arguments from a variable here, which set_scan_settings fills
 * before the random run starts.
 */
#include "workload.h"

#include "qm4170.h"

namespace qm4170::soak {

namespace {

// Kept at file level because Call::run is a plain function pointer: it can carry no captured
// state, so probe has to find the port settings here. Until set_scan_settings is called, the
// defaults of the struct hold: port 1, 9600 baud, 0.5 s.
ScanSettings scan;

// Arrays and not string literals, since an array of char converts to char* as well as to const
// char*, which a literal does not.
char idn[] = "*IDN?";
char clear_status[] = "*CLS";
char block_name[] = "SOAK";

using O = Outputs;
// Shared by read_measure and read_string_measure, so the two accept the same extra code; each
// copies it into its own also_returns.
constexpr int kMeasureCodes[] = {qm4170_ERR_TIMEOUT};

// The handle goes unused, as a scan concerns the bus and not one instrument. Its scenario has a
// repeat of 8, and the driver goes on after both success and qm4170_SCAN_IN_PROGRESS, so one pick
// makes up to eight probes in a row. Only a failure or the end of the run cuts that short.
int probe(int, O& o) {
  return qm4170_init_all_devices(scan.port, scan.baud, scan.timeout, 1, o.handles.data(), o.groups.data(),
                                 o.users.data(), &o.ints[0]);
}

// Built once, on first use, and never changed afterwards. The message counts are keyed by the
// address of each Call, so the calls must stay where they are: a table returned by value, or
// rebuilt, would leave those keys pointing at other objects. The lambdas must capture nothing, or
// they would not convert to Call::run.
const std::vector<Scenario>& table() {
  // The fields are given by position: name, run, also_returns, wait, round, scans, first_pass. For
  // start_measure, 15.1, 2, false, 1 means a wait of at most 15.1 s, two messages to a round, no
  // bus scan, and a first pass that begins with select frame 1, the second one counted from 0.
  // Fields left out keep their defaults, so a call without a wait has 0.0 and a first_pass of -1.
  // To set a late field, the ones before it must be written out too.
  static const std::vector<Scenario> kScenarios{
      {{{"receive_scpi *IDN?", [](int h, O& o) { return qm4170_receive_scpi(h, idn, o.text(0)); }}}},
      {{{"send_scpi *CLS", [](int h, O&) { return qm4170_send_scpi(h, clear_status); }}}},
      {{{"cal_state", [](int h, O&) { return qm4170_cal_state(h, 0); }},
        {"read_cal_state", [](int h, O& o) { return qm4170_read_cal_state(h, &o.ints[0]); }, {qm4170_ERR_UNREADABLE}},
        {"read_cal_unit", [](int h, O& o) { return qm4170_read_cal_unit(h, &o.ints[0]); }, {qm4170_ERR_UNREADABLE}}}},
      {{{"cal_input", [](int h, O&) { return qm4170_cal_input(h, -0.125, 9.75, -100.0, 2.5e3); }},
        {"read_cal_input",
         [](int h, O& o) { return qm4170_read_cal_input(h, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]); }},
        {"read_cal_input_meas", [](int h, O& o) { return qm4170_read_cal_input_meas(h, &o.reals[0], &o.reals[1]); }},
        {"cal_accept_datas", [](int h, O&) { return qm4170_cal_accept_datas(h); }, {qm4170_ERR_NOT_ACCEPTED}}}},
      {{{"cal_analogue_output", [](int h, O&) { return qm4170_cal_analogue_output(h, 4.0, 0.0, 20.0, 1000.0); }},
        {"read_cal_analogue_output",
         [](int h, O& o) {
           // The driver makes new Outputs for each call, so every reader can start again from slot
           // 0 without meeting what an earlier call left there.
           return qm4170_read_cal_analogue_output(h, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]);
         }}}},
      {{{"config", [](int h, O&) { return qm4170_config(h, 1, 10, 0, 3, 7, 0); }},
        {"read_config",
         [](int h, O& o) {
           // Each result needs a slot of its own: were two to share one, the later write would
           // hide a wrong value in the earlier.
           return qm4170_read_config(h, &o.ints[0], &o.ints[1], &o.ints[2], &o.ints[3], &o.ints[4], &o.ints[5]);
         },
         {qm4170_ERR_UNREADABLE}}}},
      {{{"config_output", [](int h, O&) { return qm4170_config_output(h, 2, 3); }},
        {"read_config_output", [](int h, O& o) { return qm4170_read_config_output(h, &o.ints[0], &o.ints[1]); }},
        {"config_analog_output", [](int h, O&) { return qm4170_config_analog_output(h, 1); }},
        {"read_config_analog_output", [](int h, O& o) { return qm4170_read_config_analog_output(h, &o.ints[0]); }},
        {"config_input", [](int h, O&) { return qm4170_config_input(h, 1, 0, 9); }},
        {"read_config_input",
         [](int h, O& o) { return qm4170_read_config_input(h, &o.ints[0], &o.ints[1], &o.ints[2]); }}}},
      {{{"comp_config", [](int h, O&) { return qm4170_comp_config(h, 0, 1); }},
        {"comp_two_limit", [](int h, O&) { return qm4170_comp_two_limit(h, -1.5, 2.25); }, {qm4170_ERR_NOT_ACCEPTED}},
        {"read_comp_two_limit", [](int h, O& o) { return qm4170_read_comp_two_limit(h, &o.reals[0], &o.reals[1]); }},
        {"comp_state", [](int h, O&) { return qm4170_comp_state(h, 1); }},
        {"read_comp_state", [](int h, O& o) { return qm4170_read_comp_state(h, &o.ints[0]); }, {qm4170_ERR_UNREADABLE}},
        {"read_comp_count", [](int h, O& o) { return qm4170_read_comp_count(h, &o.ints[0]); }, {qm4170_ERR_UNREADABLE}},
        {"read_comp_config", [](int h, O& o) { return qm4170_read_comp_config(h, &o.ints[0], &o.ints[1]); }}}},
      {{{"comp_four_limit",
         [](int h, O&) { return qm4170_comp_four_limit(h, -4.0, -1.0, 1.0, 4.0); },
         {qm4170_ERR_NOT_ACCEPTED}},
        {"read_comp_four_limit",
         [](int h, O& o) {
           return qm4170_read_comp_four_limit(h, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]);
         }}}},
      {{{"peak_detection_state", [](int h, O&) { return qm4170_peak_detection_state(h, 1); }},
        {"read_peak_detection_state",
         [](int h, O& o) { return qm4170_read_peak_detection_state(h, &o.ints[0]); },
         {qm4170_ERR_UNREADABLE}},
        {"read_peak_values",
         [](int h, O& o) { return qm4170_read_peak_values(h, &o.reals[0], &o.reals[1], &o.reals[2]); }}}},
      {{{"tare_state", [](int h, O&) { return qm4170_tare_state(h, 1); }},
        {"read_tare_state", [](int h, O& o) { return qm4170_read_tare_state(h, &o.ints[0]); }, {qm4170_ERR_UNREADABLE}},
        {"read_tare_value",
         [](int h, O& o) { return qm4170_read_tare_value(h, &o.reals[0]); },
         {qm4170_ERR_TIMEOUT},
         30.1,
         1}}},
      // After a pass that was not clean, the start wait has a clean "*ESR?"
      // confirmed by the questionable condition.
      {{{"start_measure",
         [](int h, O&) { return qm4170_start_measure(h); },
         {qm4170_ERR_VOLTAGE, qm4170_ERR_CURRENT, -3},
         15.1,
         2,
         false,
         1},
        {"read_measure",
         [](int h, O& o) { return qm4170_read_measure(h, &o.reals[0], o.text(0), o.text(1)); },
         {std::begin(kMeasureCodes), std::end(kMeasureCodes)},
         30.0,
         1},
        {"read_string_measure",
         [](int h, O& o) { return qm4170_read_string_measure(h, o.utext(0), o.utext(1)); },
         {std::begin(kMeasureCodes), std::end(kMeasureCodes)},
         30.0,
         1},
        {"stop_measure", [](int h, O&) { return qm4170_stop_measure(h); }}}},
      {{{"get_status",
         [](int h, O&) { return qm4170_get_status(h); },
         {qm4170_ERR_EXECUTION, qm4170_ERR_VOLTAGE, qm4170_ERR_CURRENT, qm4170_ERR_UNREADABLE}},
        {"system_error", [](int h, O& o) { return qm4170_system_error(h, o.text(0)); }}}},
      // Settings the instrument keeps until told to take them over, which
      // the soak never does: its address would change under the library.
      {{{"system_serial_set_para", [](int h, O&) { return qm4170_system_serial_set_para(h, 1, 5, 9, 7, 0, 0, 1, 0); }},
        {"read_system_serial_para",
         [](int h, O& o) {
           // Eight results, slots 0 to 7, are the most integers taken singly by a call in this
           // table, so Outputs::ints must hold at least eight.
           auto& i = o.ints;
           return qm4170_read_system_serial_para(h, &i[0], &i[1], &i[2], &i[3], &i[4], &i[5], &i[6], &i[7]);
         },
         {qm4170_ERR_UNREADABLE}}}},
      {{{"set_display_contrast", [](int h, O&) { return qm4170_set_display_contrast(h, 0.625); }},
        {"read_display_contrast", [](int h, O& o) { return qm4170_read_display_contrast(h, &o.reals[0]); }},
        {"system_keyboard", [](int h, O&) { return qm4170_system_keyboard(h, 0); }},
        {"system_security", [](int h, O&) { return qm4170_system_security(h, 1234); }},
        {"read_system_security",
         [](int h, O& o) { return qm4170_read_system_security(h, &o.ints[0]); },
         {qm4170_ERR_UNREADABLE}},
        {"store_memory", [](int h, O&) { return qm4170_store_memory(h, 3); }}}},
      {{{"logg_state", [](int h, O&) { return qm4170_logg_state(h, 0); }},
        {"read_logg_state", [](int h, O& o) { return qm4170_read_logg_state(h, &o.ints[0]); }, {qm4170_ERR_UNREADABLE}},
        {"clear_block", [](int h, O&) { return qm4170_clear_block(h, 3); }},
        {"select_block", [](int h, O&) { return qm4170_select_block(h, 2); }},
        {"read_selected_block",
         [](int h, O& o) { return qm4170_read_selected_block(h, &o.ints[0]); },
         {qm4170_ERR_UNREADABLE}},
        {"read_count", [](int h, O& o) { return qm4170_read_count(h, &o.ints[0], 2); }, {qm4170_ERR_UNREADABLE}},
        {"read_data", [](int h, O& o) { return qm4170_read_data(h, 2, 1, &o.floats[0]); }},
        {"read_data_block", [](int h, O& o) { return qm4170_read_data_block(h, 2, 1, o.floats.data()); }},
        {"read_eval",
         [](int h, O& o) { return qm4170_read_eval(h, 2, &o.reals[0], &o.reals[1], &o.reals[2], &o.reals[3]); }}}},
      {{{"set_block_parameter",
         [](int h, O&) { return qm4170_set_block_parameter(h, 2, 500, block_name, 3, 4, 1.5, 0.25); }},
        {"read_block_parameter",
         [](int h, O& o) {
           // The 2 is an input in the midst of the outputs. It is the number the set call above
           // passes right after the handle, and the two must be changed together for the reader to
           // follow its writer.
           return qm4170_read_block_parameter(h, &o.ints[0], 2, o.text(0), &o.ints[1], &o.ints[2], &o.reals[0],
                                              &o.reals[1]);
         },
         {qm4170_ERR_UNREADABLE}}}},
      {{{"init_all_devices",
         probe,
         {qm4170_SCAN_IN_PROGRESS, qm4170_ERR_NO_FREE_SLOT, qm4170_ERR_PORT_LOST},
         0.0,
         0,
         true}},
       8},
  };
  return kScenarios;
}

}  // namespace

// Keeps a copy, so the caller's object may go. A scan made before this call uses the defaults, and
// one made after it the new values; the table itself needs no rebuilding, because probe reads the
// variable at each call.
void set_scan_settings(const ScanSettings& settings) { scan = settings; }

// The span refers to the static table, so copying it copies no calls, and &call is the same key in
// the counting run and in the random run.
std::span<const Scenario> scenarios() { return table(); }

}  // namespace qm4170::soak
