/*
 * qm4170.h - driver library for the QM4170 process-measuring indicator.
 *
 * The library reaches instruments over a serial port (COM1..COM4), on RS-232
 * or on an RS-485 bus where each instrument answers to a group address and a
 * user address (0..15 each). Every function returns an int status code: 0 on
 * success, -1..-9 when the argument check of that position failed (nothing was
 * sent, no output written), another negative value for an error of the serial
 * port passed through by the initialisation functions, and the positive codes
 * below for the library's own failures.
 *
 * Calls must come from one thread at a time. Texts the library writes into a
 * caller's buffer take at most 253 characters and the NUL: give such buffers
 * qm4170_MAX_CMD bytes.
 *
 * Serial errors (negative, passed through by qm4170_init_device):
 *   -100 the port number names no port      -104 writing to the port failed
 *   -101 the port is not open               -105 reading from the port failed
 *   -102 the device could not be opened     -106 the operation timed out
 *   -103 the port rejected its settings     -107 the port has no such line
 *                                                (RTS/DTR) or escape code
 */
#ifndef QM4170_H
#define QM4170_H

#if defined(_WIN32) && !defined(_WIN64)
#define QM4170_CALL __stdcall
#else
#define QM4170_CALL
#endif

#if defined(_WIN32)
#if defined(QM4170_BUILDING)
#define QM4170_API __declspec(dllexport)
#else
#define QM4170_API
#endif
#else
#define QM4170_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define qm4170_SUCCESS 0
#define qm4170_ERR_NO_FREE_SLOT 220      /* the instrument table has no free slot */
#define qm4170_ERR_SLOT_NOT_IN_USE 221   /* a slot to be released holds no instrument */
#define qm4170_ERR_SERIAL_IO 231         /* writing a frame or reading the reply failed, time-out included */
#define qm4170_ERR_NOT_OPEN 232          /* the handle's slot holds no instrument */
#define qm4170_ERR_RETRIES_EXHAUSTED 300 /* NAK or a bad block check once more after the retry limit */
#define qm4170_ERR_NO_ANSWER 301         /* the instrument answered EOT instead of ACK or an answer */
#define qm4170_ERR_EXECUTION 309         /* the instrument reports an execution error */
#define qm4170_ERR_VOLTAGE 310           /* the instrument reports a voltage error */
#define qm4170_ERR_CURRENT 311           /* the instrument reports a current error */
#define qm4170_ERR_NOT_ACCEPTED 330      /* the instrument did not accept the limits or calibration data */
#define qm4170_ERR_TIMEOUT 351           /* the instrument took longer than the wait allows */
#define qm4170_SCAN_IN_PROGRESS 360      /* the bus scan probed one more address: call again */

/* Control characters of the link protocol. */
#define ACK 6
#define NAK 21
#define EOT 4
#define ENQ 5
#define STX 2
#define ETX 3
#define CR 13
#define NUL 0

/* Interface modes and RS-485 direction control. */
#define qm4170_RS232 1
#define qm4170_RS48X 2
#define qm4170_RS485_CTRL_RTS 0
#define qm4170_RS485_CTRL_DTR 1
#define qm4170_RS485_CTRL_LOWACTIVE 0
#define qm4170_RS485_CTRL_HIGHACTIVE 1

/* Sizes. */
#define qm4170_MAX_INSTR 100 /* handles are checked against 1..100; 1..99 are handed out */
#define qm4170_MAX_CMD 256   /* size of a caller's text buffer */

/* Bits of the operation status condition. */
#define qm4170_DEVICE_CALIBRATION 1
#define qm4170_DEVICE_MEASURING 16
#define qm4170_DEVICE_EOC 256
#define qm4170_DEVICE_TARE 512
/* Bits of the standard event status register ("*ESR?"). */
#define qm4170_DEVICE_DEPT_ERROR 8
#define qm4170_EXECUTION_ERROR 16
/* Bits of the questionable status condition ("STAT:QUES:COND?"). */
#define qm4170_VOLTAGE_ERROR 1
#define qm4170_CURRENT_ERROR 2

/* ---- Initialize ---------------------------------------------------------- */

/*
 * Opens the instrument at groupAddress:userAddress on COMPort, sets the link
 * settings for all instruments (rate, time-out, block check; RS-232 mode),
 * reads its identification into instrumentIDString (qm4170_MAX_CMD bytes),
 * sends "*RST" when resetDevice is 1, and writes the handle (1..99) through
 * instrumentID. Opening an address pair that is already open returns its
 * handle again. A NULL output pointer is not written.
 * Checks: COMPort 1..4 (-1), baudRate 1200..38400 (-2), timeout_seconds
 * 0.0..72000.0 (-3), blockCheck 0/1 (-4), groupAddress 0..15 (-5),
 * userAddress 0..15 (-6), resetDevice 0/1 (-7).
 */
QM4170_API int QM4170_CALL qm4170_init_device(int COMPort, int baudRate, double timeout_seconds,
                                              int blockCheck, int groupAddress, int userAddress,
                                              char *instrumentIDString, int resetDevice,
                                              int *instrumentID);

/* ---- System -------------------------------------------------------------- */

/*
 * Sends one command text (without line feed; the library appends it).
 * Returns 0, -1 for a handle outside 1..100, -2 for a NULL message or one
 * longer than 248 characters (it would not fit a frame; nothing is sent),
 * or 231, 300, 301 from the link.
 */
QM4170_API int QM4170_CALL qm4170_send_scpi(int instrumentID, char *sendSCPIMessage);

/*
 * Sends a query and reads the answer into instrumentAnswers (qm4170_MAX_CMD
 * bytes; at most 253 characters and the NUL, without the answer's closing
 * CR LF). The buffer is written only on success; a NULL buffer is not
 * written. Results as qm4170_send_scpi.
 */
QM4170_API int QM4170_CALL qm4170_receive_scpi(int instrumentID, char *sendSCPIMessage,
                                               char *instrumentAnswers);

/* ---- Close --------------------------------------------------------------- */

/*
 * Frees the instrument's slot; nothing is sent and the port stays open.
 * Returns 0, -1 for a handle outside 1..100, 232 when the slot holds no
 * instrument.
 */
QM4170_API int QM4170_CALL qm4170_close(int instrumentID);

/* ---- Extensions (not in the type library) -------------------------------- */

/*
 * Binds COM port COMPort (1..4) to a device path, effective at the next
 * opening of that port. NULL or "" restores the default, /dev/ttyS<n-1> on
 * Linux and \\.\COM<n> on Windows. Returns 0, -1 for a port outside 1..4,
 * -2 for a path longer than 255 bytes.
 */
QM4170_API int QM4170_CALL qm4170_set_port_device(int COMPort, const char *deviceName);

#ifdef __cplusplus
}
#endif

#endif /* QM4170_H */
