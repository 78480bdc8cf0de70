// SystemSerialComm: the instrument's own serial settings. They change only
// the instrument; the library keeps the port and addresses it opened it with.
#include <array>

#include "call_scope.h"
#include "function_set.h"
#include "setting_facts.h"

using namespace qm4170::functions;

namespace {

// In the order of the arguments, which is also the order on the wire.
constexpr std::array<IntegerSetting, 8> kSerialSettings{{
    {"SYST:COMM:SER:TYPE ", "SYST:COMM:SER:TYPE?", facts::kSerialInterfaceType.lowest,
     facts::kSerialInterfaceType.highest, -2},
    {"SYST:COMM:SER:ADDR:GRO ", "SYST:COMM:SER:ADDR:GRO?", facts::kSerialGroup.lowest, facts::kSerialGroup.highest, -3},
    {"SYST:COMM:SER:ADDR:USER ", "SYST:COMM:SER:ADDR:USER?", facts::kSerialUser.lowest, facts::kSerialUser.highest, -4},
    {"SYST:COMM:SER:TRAN:BAUD ", "SYST:COMM:SER:TRAN:BAUD?", facts::kSerialBaudCode.lowest,
     facts::kSerialBaudCode.highest, -5},
    {"SYST:COMM:SER:TRAN:BITS ", "SYST:COMM:SER:TRAN:BITS?", facts::kSerialFraming.lowest,
     facts::kSerialFraming.highest, -6},
    {"SYST:COMM:SER:TRAN:PAR ", "SYST:COMM:SER:TRAN:PAR?", facts::kSerialParity.lowest, facts::kSerialParity.highest,
     -7},
    {"SYST:COMM:SER:BCC ", "SYST:COMM:SER:BCC?", facts::kSerialBlockCheck.lowest, facts::kSerialBlockCheck.highest, -8},
    {"SYST:COMM:SER:CDEL ", "SYST:COMM:SER:CDEL?", facts::kSerialCharDelay.lowest, facts::kSerialCharDelay.highest, -9},
}};

}  // namespace

extern "C" {

// Each value is paired by position with a row of kSerialSettings: interfaceType with the first,
// which ends in -2, and charDelay with the eighth, which ends in -9. All eight are plain int, so
// two swapped arguments would still compile but meet another row's command and bounds.
QM4170_API int QM4170_CALL qm4170_system_serial_set_para(int instrumentID, int interfaceType, int groupAddress,
                                                         int userAddress, int baudRate, int DBitsParitySBits,
                                                         int parity, int blockCheck, int charDelay) {
  // The scope needs a name: an unnamed temporary would end at once, while this one lasts until the
  // return value has been worked out.
  const qm4170::CallScope call_scope;
  // A bad handle returns here, before any of the eight values is looked at.
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return set_settings(instrumentID, kSerialSettings, interfaceType, groupAddress, userAddress, baudRate,
                      DBitsParitySBits, parity, blockCheck, charDelay);
}

// Shares the setter's table, so a row added, dropped or moved there has to be matched in the
// argument lists of both functions. The pointers follow the same order as the setter's values.
QM4170_API int QM4170_CALL qm4170_read_system_serial_para(int instrumentID, int* interfaceType, int* groupAddress,
                                                          int* userAddress, int* baudRate, int* DBitsParitySBits,
                                                          int* parity, int* blockCheck, int* charDelay) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return read_settings(instrumentID, kSerialSettings, interfaceType, groupAddress, userAddress, baudRate,
                       DBitsParitySBits, parity, blockCheck, charDelay);
}

// Carries no value, so it needs no row in the table: after the handle check one fixed command goes
// out, and the status of send is the result.
QM4170_API int QM4170_CALL qm4170_system_serial_accept(int instrumentID) {
  const qm4170::CallScope call_scope;
  if (const int s = check_arguments(instrumentID); s != 0) return s;
  return send(instrumentID, "SYST:COMM:SER:ALL");
}

}  // extern "C"
