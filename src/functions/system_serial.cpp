// SystemSerialComm: the instrument's own serial settings. They change only
// the instrument; the library keeps the port and addresses it opened it with.
#include "call_lock.h"
#include "function_set.h"

using namespace qm4170::functions;

extern "C" {

QM4170_API int QM4170_CALL qm4170_system_serial_set_para(int instrumentID, int interfaceType, int groupAddress,
                                                         int userAddress, int baudRate, int DBitsParitySBits,
                                                         int parity, int blockCheck, int charDelay) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID, {{interfaceType, 0, 2, -2},
                                  {groupAddress, 0, 15, -3},
                                  {userAddress, 0, 15, -4},
                                  {baudRate, 0, 7, -5},
                                  {DBitsParitySBits, 0, 4, -6},
                                  {parity, 0, 1, -7},
                                  {blockCheck, 0, 1, -8},
                                  {charDelay, 0, 1, -9}})) {
    return last_status();
  }
  return send_integers(instrumentID, {{"SYST:COMM:SER:TYPE ", interfaceType},
                                      {"SYST:COMM:SER:ADDR:GRO ", groupAddress},
                                      {"SYST:COMM:SER:ADDR:USER ", userAddress},
                                      {"SYST:COMM:SER:TRAN:BAUD ", baudRate},
                                      {"SYST:COMM:SER:TRAN:BITS ", DBitsParitySBits},
                                      {"SYST:COMM:SER:TRAN:PAR ", parity},
                                      {"SYST:COMM:SER:BCC ", blockCheck},
                                      {"SYST:COMM:SER:CDEL ", charDelay}});
}

QM4170_API int QM4170_CALL qm4170_read_system_serial_para(int instrumentID, int* interfaceType, int* groupAddress,
                                                          int* userAddress, int* baudRate, int* DBitsParitySBits,
                                                          int* parity, int* blockCheck, int* charDelay) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID)) return last_status();
  return query_each(instrumentID, {{"SYST:COMM:SER:TYPE?", interfaceType},
                                   {"SYST:COMM:SER:ADDR:GRO?", groupAddress},
                                   {"SYST:COMM:SER:ADDR:USER?", userAddress},
                                   {"SYST:COMM:SER:TRAN:BAUD?", baudRate},
                                   {"SYST:COMM:SER:TRAN:BITS?", DBitsParitySBits},
                                   {"SYST:COMM:SER:TRAN:PAR?", parity},
                                   {"SYST:COMM:SER:BCC?", blockCheck},
                                   {"SYST:COMM:SER:CDEL?", charDelay}});
}

QM4170_API int QM4170_CALL qm4170_system_serial_accept(int instrumentID) {
  const qm4170::CallLock call_lock;
  if (!checks_pass(instrumentID)) return last_status();
  return send(instrumentID, "SYST:COMM:SER:ALL");
}

}  // extern "C"
