/*
 * qm4170.h - driver library for the QM4170 process-measuring indicator.
 *
 * The library reaches instruments over a serial port (COM1..COM4), on RS-232
 * or on an RS-485 bus where each instrument answers to a group address and a
 * user address (0..15 each). Every function returns an int status code: 0 on
 * success, -1..-9 when the argument check of that position failed (nothing was
 * sent, no output written), -100..-109 (qm4170_ERR_PORT_...) for an error of
 * the serial port passed through by the initialisation functions, and the
 * positive codes below for the library's own failures. qm4170_status_text
 * gives the text of each.
 *
 * Codes. Every function with an instrumentID returns -1 for a handle outside
 * 1..100 and, at the first exchange that fails, that exchange's link code:
 * qm4170_ERR_SERIAL_IO (231), qm4170_ERR_RETRIES_EXHAUSTED (300) or
 * qm4170_ERR_NO_ANSWER (301). Its later commands and queries are then not sent;
 * those sent before stay sent, and outputs written before stay written. The
 * comment of each function names its argument checks, each with the code of
 * its position, and every other code it returns. A real argument (double)
 * that is NaN or infinite fails its check; nothing is sent.
 *
 * Readers write each output from its answer as soon as it arrives, and never
 * through a NULL pointer. An answer that holds no number of the form expected
 * gives a double or float output NaN, and the call goes on; it leaves an int
 * output as it was and ends the call there with qm4170_ERR_UNREADABLE (302),
 * as a failing exchange would (an output passed as NULL asks for nothing and
 * cannot fail). A value read back as a selector from an answer word never
 * gives 302: each reader names the value that a word it does not know gives.
 *
 * Threads. Any thread may call the library. Calls on different ports run in
 * parallel. Calls on one port take turns per message: a command with its
 * reply, or a query with its answer (its select frame and the poll that
 * fetches the answer), holds the port's line, so the frames of two callers
 * never interleave on a bus and each query gets its own answer; between two
 * messages, and during the waits between polls (the start wait, the tare
 * wait, the fetch loop), the line is free. The port is handed over in the
 * order the calls asked for it: two threads on two instruments of one bus
 * both progress, and a call waits for at most one message of each call
 * queued ahead of it (a fetch loop that polls back to back lets a waiting
 * neighbour in between two of its polls). A call keeps the instrument it
 * began with: when another thread closes the handle during the call, or its
 * slot goes to another instrument (or to the same address on another port),
 * the call ends at its next message with qm4170_ERR_CLOSED_DURING_CALL (233)
 * and never talks to the other instrument.
 * Shared by all threads: the handles (the instrument table), the link
 * settings (block check, character time and mode of the latest
 * initialisation, the RS-485 direction control: each call takes them as
 * they are when it begins) and each port's bus-scan position (one scan per
 * port: each qm4170_init_all_devices call probes one address). Each call's
 * own: its status, its buffers and its answer. A function of several
 * messages is not atomic: two threads on one handle each get their messages
 * out whole and each query its own answer, but their messages may alternate
 * (one thread's setting may come between another's setting and its reading
 * back); give each instrument to one thread, or serialise its calls. The trace callback may run on several threads at
 * once (one per port); it must not call the library, qm4170_status_text
 * excepted.
 * fork(): a child may call the library at once (the locks are free in it,
 * whatever the parent's threads were doing; fork() waits for the exchanges
 * in progress to end, and must not be called from the trace callback). It inherits the handles and
 * the open ports, whose devices it shares with the parent (the same open
 * descriptions, and with them the device lock): only one of the two may use
 * a port at a time. A child that is to talk on its own binds and opens its
 * ports afresh once the parent has let them go. Ports are closed across
 * exec.
 * Texts the library writes into a caller's buffer take at most 253 characters
 * and the NUL: give such buffers qm4170_MAX_CMD bytes.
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

/* Marks of pointer and array parameters, empty for the compiler: QM4170_IN, the function
   never writes through the pointer; QM4170_OUT, the function writes through it. */
#define QM4170_IN
#define QM4170_OUT

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Status codes. qm4170_status_text(code) returns the text quoted beside each:
 * the library's table of texts is written from these lines when it is built,
 * and the build fails for a code without one.
 */
#define qm4170_SUCCESS 0                 /* "success" */
#define qm4170_ERR_NO_FREE_SLOT 220      /* "the instrument table has no free slot" */
#define qm4170_ERR_SLOT_NOT_IN_USE 221   /* "a slot to be released holds no instrument" */
#define qm4170_ERR_SERIAL_IO 231         /* "writing a frame or reading the reply failed, time-out included" */
#define qm4170_ERR_NOT_OPEN 232          /* "the handle's slot holds no instrument" */
#define qm4170_ERR_CLOSED_DURING_CALL 233 /* "the instrument was closed (or its handle reused) during the call" */
#define qm4170_ERR_CANCELLED 240         /* "the call was cancelled (qm4170_cancel)" */
#define qm4170_ERR_RETRIES_EXHAUSTED 300 /* "NAK or a bad block check once more after the retry limit" */
#define qm4170_ERR_NO_ANSWER 301         /* "the instrument answered EOT instead of ACK or an answer" */
#define qm4170_ERR_UNREADABLE 302        /* "the answer held no value of the form expected" */
#define qm4170_ERR_EXECUTION 309         /* "the instrument reports an execution error" */
#define qm4170_ERR_VOLTAGE 310           /* "the instrument reports a voltage error" */
#define qm4170_ERR_CURRENT 311           /* "the instrument reports a current error" */
#define qm4170_ERR_NOT_ACCEPTED 330      /* "the instrument did not accept the limits or calibration data" */
#define qm4170_ERR_TIMEOUT 351           /* "the instrument took longer than the wait allows" */
#define qm4170_SCAN_IN_PROGRESS 360      /* "the bus scan probed one more address: call again" */

/* Errors of the serial port, passed through by qm4170_init_device and qm4170_init_all_devices. */
#define qm4170_ERR_PORT_BAD_NUMBER -100    /* "the port number names no port" */
#define qm4170_ERR_PORT_NOT_OPEN -101      /* "the port is not open" */
#define qm4170_ERR_PORT_OPEN_FAILED -102   /* "the device could not be opened" */
#define qm4170_ERR_PORT_CONFIG_FAILED -103 /* "the port rejected its settings" */
#define qm4170_ERR_PORT_WRITE_FAILED -104  /* "writing to the port failed" */
#define qm4170_ERR_PORT_READ_FAILED -105   /* "reading from the port failed" */
#define qm4170_ERR_PORT_TIMEOUT -106       /* "the port did not finish in time" */
#define qm4170_ERR_PORT_NO_SUCH_LINE -107  /* "the port has no such line (RTS/DTR) or escape code" */
#define qm4170_ERR_PORT_BUSY -108          /* "another program holds the port" */
#define qm4170_ERR_PORT_LOST -109          /* "the device has gone (unplugged or hung up): the next call reopens it" */

/*
 * Argument checks: -n when the check of position n failed; nothing was sent
 * and no output written. The comment of each function names its checks.
 * qm4170_start_measure has one argument, checked as -1; it returns -3 when no
 * clean status came in time. A text depends on the code alone, so the text of
 * -3 names both meanings; the function that returned it tells which.
 */
#define qm4170_ERR_ARGUMENT(n) (-(n)) /* "argument check <n> failed (nothing was sent)" for n 1..9 */
#define qm4170_ERR_START_TIMEOUT -3   /* "argument check 3 failed (nothing was sent), or qm4170_start_measure
                                         saw no clean status within 15 s" */

/*
 * Control characters of the link protocol, as QM4170_ACK ... QM4170_NUL and
 * by their short names ACK ... NUL. A program whose own names collide with
 * the short ones (a C++ enum class Reply { ACK, NAK }) defines
 * QM4170_NO_SHORT_NAMES before including this header to leave them out.
 */
#define QM4170_ACK 6
#define QM4170_NAK 21
#define QM4170_EOT 4
#define QM4170_ENQ 5
#define QM4170_STX 2
#define QM4170_ETX 3
#define QM4170_CR 13
#define QM4170_NUL 0
#if !defined(QM4170_NO_SHORT_NAMES)
#define ACK 6
#define NAK 21
#define EOT 4
#define ENQ 5
#define STX 2
#define ETX 3
#define CR 13
#define NUL 0
#endif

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
 * handle again; if that opening fails, the handle stays open for the calls
 * that use it. Opening the pair on another port moves it there (the calls
 * running on the old port end with qm4170_ERR_CLOSED_DURING_CALL), and
 * if that fails the slot is free. A NULL output pointer is not written.
 * Checks: COMPort 1..4 (-1), baudRate 1200..38400 (-2), timeout_seconds
 * 0.0..72000.0 (-3), blockCheck 0/1 (-4), groupAddress 0..15 (-5),
 * userAddress 0..15 (-6), resetDevice 0/1 (-7).
 */
QM4170_API int QM4170_CALL qm4170_init_device(int COMPort, int baudRate, double timeout_seconds, int blockCheck,
                                              int groupAddress, int userAddress, QM4170_OUT char *instrumentIDString,
                                              int resetDevice, QM4170_OUT int *instrumentID);

/*
 * Scans the bus on COMPort, one address per call in the order 0:0, 0:1, ..
 * 0:15, 1:0, .. 15:15: call it again while it returns qm4170_SCAN_IN_PROGRESS
 * (360), with the same arrays. Each instrument that answers keeps its slot;
 * its handle, group and user address go into the arrays (qm4170_MAX_INSTR
 * entries suffice) at the index of the count so far. The call after the last
 * probe restores timeout_seconds on the port, writes the count through
 * instrNumbers and returns 0 (also when the port has gone meanwhile: its next
 * use reports that). Probes wait timeout_seconds / 10 + 0.1 s. The block
 * check is taken at the first call. A call returns a serial error when the
 * port cannot be opened and qm4170_ERR_NO_FREE_SLOT when the table is full;
 * the address then counts as probed and the next call goes on. A device that
 * goes (qm4170_ERR_PORT_LOST) ends the scan: the next call reports the count.
 * A probe that qm4170_cancel ends returns qm4170_ERR_CANCELLED and sets the
 * port's time-out back to the one it had when the scan's first call ran (the
 * one the latest qm4170_init_device or finished scan on the port gave it, 1 s
 * on a port that had none); the next call probes that address again. So call again on every status but 0,
 * qm4170_ERR_CANCELLED and an argument check; the scan always ends. A scan
 * left unfinished resumes where it stopped: qm4170_reset_scan starts afresh.
 * Each port has its own scan: four ports may be scanned at once.
 * Checks, which leave the scan where it was: COMPort 1..4 (-1), baudRate
 * 1200..38400 (-2), timeout_seconds 0.0..72000.0 (-3), blockCheck 0/1 (-4).
 */
QM4170_API int QM4170_CALL qm4170_init_all_devices(int COMPort, int baudRate, double timeout_seconds, int blockCheck,
                                                   QM4170_OUT int instrumentID[], QM4170_OUT int groupAddresses[],
                                                   QM4170_OUT int userAddresses[], QM4170_OUT int *instrNumbers);

/*
 * RS-485 mode for every port and instrument: the transmitter is switched by
 * RS485CtrlBit (qm4170_RS485_CTRL_RTS 0, qm4170_RS485_CTRL_DTR 1, else -1),
 * active low or high (qm4170_RS485_CTRL_LOWACTIVE 0, _HIGHACTIVE 1, else -2),
 * around every write once its bytes have left the port. qm4170_init_device
 * sets RS-232 mode again, so call this after the last of them. On a device
 * without modem lines (a pseudo-terminal) every exchange in RS-485 mode fails
 * with qm4170_ERR_SERIAL_IO. With RTS, a port whose driver has an RS-485 mode
 * (Linux TIOCSRS485) hands the switching to the driver instead, with RTS kept
 * for one character time after the last byte; qm4170_rs485_mode tells which.
 */
QM4170_API int QM4170_CALL qm4170_init_rs485(int RS485CtrlBit, int ctrlBitState);

/* ---- Calibrate ----------------------------------------------------------- */

/* Setting calibration-state, formerly cal-state (calibration_state): state of qm4170_cal_state,
   sent as its number. */
#define qm4170_CALIBRATION_OFF 0 /* "off" */
#define qm4170_CALIBRATION_ON 1  /* "on" */

/* Setting calibration-unit, formerly cal-unit (calibration_unit): calibrationUnit of
   qm4170_cal_set_unit. */
#define qm4170_CALIBRATION_UNIT_LOWEST 0
#define qm4170_CALIBRATION_UNIT_HIGHEST 1

/* "CAL:STAT <state>"; state qm4170_CALIBRATION_OFF..ON (-2). */
QM4170_API int QM4170_CALL qm4170_cal_state(int instrumentID, int state);
/* "CAL:STAT?"; 302 without an integer. */
QM4170_API int QM4170_CALL qm4170_read_cal_state(int instrumentID, QM4170_OUT int *state);
/* "CAL:MATH:EXPR 0|1"; calibrationUnit qm4170_CALIBRATION_UNIT_LOWEST..HIGHEST (-2). */
QM4170_API int QM4170_CALL qm4170_cal_set_unit(int instrumentID, int calibrationUnit);
/* "CAL:MATH:EXPR?"; 302 without an integer. */
QM4170_API int QM4170_CALL qm4170_read_cal_unit(int instrumentID, QM4170_OUT int *calibrationUnit);
/* The two input calibration points: sensor values, then scale values; each must be finite,
   lowCalValue (-2), highCalValue (-3), lowScaleValue (-4), highScaleValue (-5). */
QM4170_API int QM4170_CALL qm4170_cal_input(int instrumentID, double lowCalValue, double highCalValue,
                                            double lowScaleValue, double highScaleValue);
QM4170_API int QM4170_CALL qm4170_read_cal_input(int instrumentID, QM4170_OUT double *lowCalValue,
                                                 QM4170_OUT double *highCalValue, QM4170_OUT double *lowScaleValue,
                                                 QM4170_OUT double *highScaleValue);
/* The two analogue-output calibration points, each sent scale first; each must be finite,
   lowValue (-2), low_Scale (-3), highValue (-4), high_Scale (-5). */
QM4170_API int QM4170_CALL qm4170_cal_analogue_output(int instrumentID, double lowValue, double low_Scale,
                                                      double highValue, double high_Scale);
/* Each answer holds the scale, then the value: a missing one is NaN. */
QM4170_API int QM4170_CALL qm4170_read_cal_analogue_output(int instrumentID, QM4170_OUT double *lowValue,
                                                           QM4170_OUT double *low_Scale, QM4170_OUT double *highValue,
                                                           QM4170_OUT double *high_Scale);
/* Measures the low (0) or the high (1) input calibration point (-2). */
QM4170_API int QM4170_CALL qm4170_cal_input_meas(int instrumentID, int measure);
QM4170_API int QM4170_CALL qm4170_read_cal_input_meas(int instrumentID, QM4170_OUT double *kal1,
                                                      QM4170_OUT double *kal2);
/* qm4170_ERR_NOT_ACCEPTED (330) when the instrument cannot use the calibration data (it answers
   1); an answer without an integer confirms nothing and gives 330 too. */
QM4170_API int QM4170_CALL qm4170_cal_accept_datas(int instrumentID);

/* ---- Configure ----------------------------------------------------------- */

/* The configuration's values. Each block is one setting: the tool's name for it, the
   binding's field in parentheses, and the argument that takes it. A selector's values are
   numbered from 0; beside each stands its name in quotes and, after the colon, the word the
   instrument is sent for it and answers with (or, after "answered", the word it answers with
   instead); a selector without words is sent as its number. A range is sent as its name without the blank,
   in capitals ("1.25MV"), and answers as its name filled with blanks to eight characters
   ("1.25 mV "). A number's values lie in LOWEST..HIGHEST. */

/* Setting averaging (configuration.averaging): averageControl of qm4170_config. */
#define qm4170_AVERAGING_MOVING 0 /* "moving": MOV */
#define qm4170_AVERAGING_REPEAT 1 /* "repeat": REP */

/* Setting average-count (configuration.count): averageCounts of qm4170_config, readings of
   10 ms each. */
#define qm4170_AVERAGE_COUNT_LOWEST 1
#define qm4170_AVERAGE_COUNT_HIGHEST 9999

/* Setting measurement-mode (configuration.mode): measurementMode of qm4170_config. */
#define qm4170_MEASUREMENT_SINGLE 0     /* "single" */
#define qm4170_MEASUREMENT_CONTINUOUS 1 /* "continuous" */

/* Setting decimals, formerly display-format (configuration.decimals): displayFormat of
   qm4170_config. */
#define qm4170_DECIMALS_LOWEST 0
#define qm4170_DECIMALS_HIGHEST 6

/* Setting unit (configuration.unit): deviceUnit of qm4170_config; the name is the text that
   follows a measured value. */
#define qm4170_UNIT_MV 0         /* "mV" */
#define qm4170_UNIT_V 1          /* "V" */
#define qm4170_UNIT_MV_PER_V 2   /* "mV/V" */
#define qm4170_UNIT_G 3          /* "g" */
#define qm4170_UNIT_KG 4         /* "kg" */
#define qm4170_UNIT_T 5          /* "t" */
#define qm4170_UNIT_LB 6         /* "lb" */
#define qm4170_UNIT_N 7          /* "N" */
#define qm4170_UNIT_KN 8         /* "kN" */
#define qm4170_UNIT_MN 9         /* "MN" */
#define qm4170_UNIT_NM 10        /* "Nm" */
#define qm4170_UNIT_KNM 11       /* "kNm" */
#define qm4170_UNIT_MBAR 12      /* "mbar" */
#define qm4170_UNIT_BAR 13       /* "bar" */
#define qm4170_UNIT_PA 14        /* "Pa" */
#define qm4170_UNIT_KPA 15       /* "kPa" */
#define qm4170_UNIT_MPA 16       /* "MPa" */
#define qm4170_UNIT_PSI 17       /* "psi" */
#define qm4170_UNIT_UM 18        /* "um" */
#define qm4170_UNIT_MM 19        /* "mm" */
#define qm4170_UNIT_CM 20        /* "cm" */
#define qm4170_UNIT_M 21         /* "m" */
#define qm4170_UNIT_KM 22        /* "km" */
#define qm4170_UNIT_IN 23        /* "in" */
#define qm4170_UNIT_FT 24        /* "ft" */
#define qm4170_UNIT_ML 25        /* "ml" */
#define qm4170_UNIT_L 26         /* "l" */
#define qm4170_UNIT_M3 27        /* "m3" */
#define qm4170_UNIT_L_PER_S 28   /* "l/s" */
#define qm4170_UNIT_L_PER_MIN 29 /* "l/min" */
#define qm4170_UNIT_M3_PER_H 30  /* "m3/h" */
#define qm4170_UNIT_S 31         /* "s" */
#define qm4170_UNIT_MIN 32       /* "min" */
#define qm4170_UNIT_H 33         /* "h" */
#define qm4170_UNIT_HZ 34        /* "Hz" */
#define qm4170_UNIT_RPM 35       /* "rpm" */
#define qm4170_UNIT_DEGC 36      /* "degC" */
#define qm4170_UNIT_DEGF 37      /* "degF" */
#define qm4170_UNIT_K 38         /* "K" */
#define qm4170_UNIT_PERCENT 39   /* "%" */
#define qm4170_UNIT_PPM 40       /* "ppm" */
#define qm4170_UNIT_MA 41        /* "mA" */
#define qm4170_UNIT_A 42         /* "A" */
#define qm4170_UNIT_W 43         /* "W" */

/* Setting start-mode (configuration.start_mode): startMode of qm4170_config. */
#define qm4170_START_MODE_LOWEST 0
#define qm4170_START_MODE_HIGHEST 1

/* Setting output-shape (output_configuration.shape): outputShape of qm4170_config_output. */
#define qm4170_OUTPUT_SHAPE_DC 0   /* "DC": DC */
#define qm4170_OUTPUT_SHAPE_LOW 1  /* "LOW": LOW */
#define qm4170_OUTPUT_SHAPE_DCR 2  /* "DCR": DCR */
#define qm4170_OUTPUT_SHAPE_ACR 3  /* "ACR": ACR */
#define qm4170_OUTPUT_SHAPE_ALTR 4 /* "ALTR": ALTR */

/* Setting output-supply (output_configuration.supply): outputSupply of qm4170_config_output,
   the output type and voltage in one; there is no balanced 2.5 V and no unbalanced 20 V. */
#define qm4170_OUTPUT_SUPPLY_UNBALANCED_2_5V 0 /* "unbalanced 2.5 V" */
#define qm4170_OUTPUT_SUPPLY_UNBALANCED_5V 1   /* "unbalanced 5 V" */
#define qm4170_OUTPUT_SUPPLY_UNBALANCED_10V 2  /* "unbalanced 10 V" */
#define qm4170_OUTPUT_SUPPLY_BALANCED_5V 3     /* "balanced 5 V" */
#define qm4170_OUTPUT_SUPPLY_BALANCED_10V 4    /* "balanced 10 V" */
#define qm4170_OUTPUT_SUPPLY_BALANCED_20V 5    /* "balanced 20 V" */

/* Setting analog-output (analog_output): analogOutputType of qm4170_config_analog_output. */
#define qm4170_ANALOG_OUTPUT_CURRENT 0 /* "current": CURR */
#define qm4170_ANALOG_OUTPUT_VOLTAGE 1 /* "voltage": VOLT */

/* Setting input-reference, formerly input-type (input_configuration.reference): referencePoint
   of qm4170_config_input. */
#define qm4170_REFERENCE_UNBALANCED 0 /* "unbalanced": UNB */
#define qm4170_REFERENCE_BALANCED 1   /* "balanced": BAL */

/* Setting input-filter (input_configuration.filter): inputFilter of qm4170_config_input. */
#define qm4170_INPUT_FILTER_OFF 0 /* "off": OFF */
#define qm4170_INPUT_FILTER_ON 1  /* "on": ON */

/* Setting range (input_configuration.range): voltageRange of qm4170_config_input, the
   input's full scale. */
#define qm4170_RANGE_MV1_25 0 /* "1.25 mV": 1.25MV */
#define qm4170_RANGE_MV2_5 1  /* "2.5 mV": 2.5MV */
#define qm4170_RANGE_MV5 2    /* "5 mV": 5MV */
#define qm4170_RANGE_MV10 3   /* "10 mV": 10MV */
#define qm4170_RANGE_MV12_5 4 /* "12.5 mV": 12.5MV */
#define qm4170_RANGE_MV25 5   /* "25 mV": 25MV */
#define qm4170_RANGE_MV50 6   /* "50 mV": 50MV */
#define qm4170_RANGE_MV100 7  /* "100 mV": 100MV */
#define qm4170_RANGE_MV125 8  /* "125 mV": 125MV */
#define qm4170_RANGE_MV250 9  /* "250 mV": 250MV */
#define qm4170_RANGE_MV500 10 /* "500 mV": 500MV */
#define qm4170_RANGE_V1 11    /* "1 V": 1V */
#define qm4170_RANGE_V1_25 12 /* "1.25 V": 1.25V */
#define qm4170_RANGE_V2_5 13  /* "2.5 V": 2.5V */
#define qm4170_RANGE_V5 14    /* "5 V": 5V */
#define qm4170_RANGE_V10 15   /* "10 V": 10V */
#define qm4170_RANGE_V12 16   /* "12 V": 12V */

/* Checks: averageControl a qm4170_AVERAGING_ value (-2), averageCounts
   qm4170_AVERAGE_COUNT_LOWEST..HIGHEST (-3), measurementMode a qm4170_MEASUREMENT_ value (-4),
   displayFormat qm4170_DECIMALS_LOWEST..HIGHEST (-5), deviceUnit a qm4170_UNIT_ value (-5),
   startMode qm4170_START_MODE_LOWEST..HIGHEST (-6). */
QM4170_API int QM4170_CALL qm4170_config(int instrumentID, int averageControl, int averageCounts,
                                         int measurementMode, int displayFormat, int deviceUnit, int startMode);
/* averageControl is 0 for the answer word "MOV", else 1; displayFormat is the integer behind
   "ASC,"; 302 at the first of the five numbers without an integer. */
QM4170_API int QM4170_CALL qm4170_read_config(int instrumentID, QM4170_OUT int *averageControl,
                                              QM4170_OUT int *averageCounts, QM4170_OUT int *measurementMode,
                                              QM4170_OUT int *displayFormat, QM4170_OUT int *deviceUnit,
                                              QM4170_OUT int *start_mode);
/* outputShape a qm4170_OUTPUT_SHAPE_ value (-2); outputSupply a qm4170_OUTPUT_SUPPLY_ value (-3). */
QM4170_API int QM4170_CALL qm4170_config_output(int instrumentID, int outputShape, int outputSupply);
/* The output type (0 for "UNB", else 1) goes into outputShape and stays there unless the shape
   word is one of the five; a voltage and type the selector does not offer give outputSupply 0. */
QM4170_API int QM4170_CALL qm4170_read_config_output(int instrumentID, QM4170_OUT int *outputShape,
                                                     QM4170_OUT int *outputSupply);
/* analogOutputType a qm4170_ANALOG_OUTPUT_ value (-2). */
QM4170_API int QM4170_CALL qm4170_config_analog_output(int instrumentID, int analogOutputType);
/* 0 for the answer word "CURR", else 1. */
QM4170_API int QM4170_CALL qm4170_read_config_analog_output(int instrumentID, QM4170_OUT int *analogOutputType);
/* referencePoint a qm4170_REFERENCE_ value (-2); inputFilter a qm4170_INPUT_FILTER_ value (-3);
   voltageRange a qm4170_RANGE_ value (-4). */
QM4170_API int QM4170_CALL qm4170_config_input(int instrumentID, int referencePoint, int inputFilter,
                                               int voltageRange);
/* referencePoint is 1 for "BAL", else 0; inputFilter 0 for "OFF", else 1; voltageRange the last
   range for an answer that is none of the other ranges' eight-character texts. */
QM4170_API int QM4170_CALL qm4170_read_config_input(int instrumentID, QM4170_OUT int *referencePoint,
                                                    QM4170_OUT int *inputFilter, QM4170_OUT int *voltageRange);

/* ---- Comparator ---------------------------------------------------------- */

/* Setting comparator-state, formerly comparator (comparator_state): state of qm4170_comp_state,
   sent as its number. */
#define qm4170_COMPARATOR_STATE_OFF 0 /* "off" */
#define qm4170_COMPARATOR_STATE_ON 1  /* "on" */

/* Setting comparator-type (comparator_configuration.type): comparatorType of qm4170_comp_config. */
#define qm4170_COMPARATOR_TYPE_DYNAMIC 0 /* "dynamic": DYN */
#define qm4170_COMPARATOR_TYPE_STATIC 1  /* "static": STAT */

/* Setting comparator-control (comparator_configuration.control): comparatorControl of
   qm4170_comp_config, the value the limits judge; the instrument answers the long words. */
#define qm4170_COMPARATOR_CONTROL_SINGLE 0  /* "single": SINGLE */
#define qm4170_COMPARATOR_CONTROL_AVERAGE 1 /* "average": AVER, answered AVERAGE */
#define qm4170_COMPARATOR_CONTROL_MINIMUM 2 /* "minimum": MIN, answered MINIMUM */
#define qm4170_COMPARATOR_CONTROL_MAXIMUM 3 /* "maximum": MAX, answered MAXIMUM */

/* state qm4170_COMPARATOR_STATE_OFF..ON (-2). */
QM4170_API int QM4170_CALL qm4170_comp_state(int instrumentID, int state);
/* Both return 302 for an answer without an integer. */
QM4170_API int QM4170_CALL qm4170_read_comp_state(int instrumentID, QM4170_OUT int *state);
QM4170_API int QM4170_CALL qm4170_read_comp_count(int instrumentID, QM4170_OUT int *count);
/* comparatorType a qm4170_COMPARATOR_TYPE_ (-2); comparatorControl a qm4170_COMPARATOR_CONTROL_
   (-3). */
QM4170_API int QM4170_CALL qm4170_comp_config(int instrumentID, int comparatorType, int comparatorControl);
/* comparatorType is STATIC for "STAT", else DYNAMIC. comparatorControl is read from the long
   words the instrument answers ("SINGLE", "AVERAGE", "MINIMUM", "MAXIMUM"); any other word leaves
   it as it was, and the call still returns 0. */
QM4170_API int QM4170_CALL qm4170_read_comp_config(int instrumentID, QM4170_OUT int *comparatorType,
                                                   QM4170_OUT int *comparatorControl);
/* The limit setters return qm4170_ERR_NOT_ACCEPTED (330) when the instrument does not
   acknowledge the limits (it answers 0, or no integer). The instrument keeps what it refused:
   after 330, and after a failure partway through a write, some or all of the new limits may be
   in force (and the count switched to this setter's); read the limits beforehand and write them
   back to undo it. Each limit must be finite: lowerLimit
   (-2), upperLimit (-3); lowerLimit1 (-2), lowerLimit2 (-3), upperLimit1 (-4), upperLimit2 (-5). */
QM4170_API int QM4170_CALL qm4170_comp_two_limit(int instrumentID, double lowerLimit, double upperLimit);
QM4170_API int QM4170_CALL qm4170_read_comp_two_limit(int instrumentID, QM4170_OUT double *lowerLimit,
                                                      QM4170_OUT double *upperLimit);
QM4170_API int QM4170_CALL qm4170_comp_four_limit(int instrumentID, double lowerLimit1, double lowerLimit2,
                                                  double upperLimit1, double upperLimit2);
QM4170_API int QM4170_CALL qm4170_read_comp_four_limit(int instrumentID, QM4170_OUT double *lowerLimit1,
                                                       QM4170_OUT double *lowerLimit2, QM4170_OUT double *upperLimit1,
                                                       QM4170_OUT double *upperLimit2);

/* ---- PeakDetection ------------------------------------------------------- */

/* Setting peak-detection-state, formerly peak-detection (peak_detection_state): state of
   qm4170_peak_detection_state, sent as its number. */
#define qm4170_PEAK_DETECTION_OFF 0 /* "off" */
#define qm4170_PEAK_DETECTION_ON 1  /* "on" */

/* state qm4170_PEAK_DETECTION_OFF..ON (-2). */
QM4170_API int QM4170_CALL qm4170_peak_detection_state(int instrumentID, int state);
/* 302 without an integer. */
QM4170_API int QM4170_CALL qm4170_read_peak_detection_state(int instrumentID, QM4170_OUT int *state);
/* One answer of three reals: each the answer lacks is NaN. */
QM4170_API int QM4170_CALL qm4170_read_peak_values(int instrumentID, QM4170_OUT double *minValue,
                                                   QM4170_OUT double *maxValue, QM4170_OUT double *diffValue);

/* ---- Tare ---------------------------------------------------------------- */

/* Setting tare-state, formerly tare (tare_state): state of qm4170_tare_state, sent as its
   number. */
#define qm4170_TARE_OFF 0 /* "off" */
#define qm4170_TARE_ON 1  /* "on" */

/* state qm4170_TARE_OFF..ON (-2). */
QM4170_API int QM4170_CALL qm4170_tare_state(int instrumentID, int state);
/* 302 without an integer. */
QM4170_API int QM4170_CALL qm4170_read_tare_state(int instrumentID, QM4170_OUT int *state);
/* Waits up to 30 s for the instrument to finish taring (qm4170_ERR_TIMEOUT, 351); a condition
   answer without an integer counts as not finished. */
QM4170_API int QM4170_CALL qm4170_read_tare_value(int instrumentID, QM4170_OUT double *tareValue);

/* ---- Measuring ----------------------------------------------------------- */

/*
 * Sends "INIT", then evaluates the status as qm4170_get_status does, 0.1 s
 * apart, until it is clean, for up to 15 s. "*ESR?" clears on reading, so
 * after an evaluation that was not clean (an error, a failed query, an
 * unreadable answer) a clean "*ESR?" counts only when "STAT:QUES:COND?", which
 * shows the condition now, confirms it; a clean "*ESR?" at the first
 * evaluation ends the wait with no other query. An execution error goes on
 * waiting like every other status that is not clean: "*ESR?" holds the events
 * of every command since it was last read, so the error may be that of an
 * earlier command that the instrument refused while the measurement runs.
 * Returns 0; -1 for a handle outside 1..100; 231, 300 or 301 when "INIT"
 * failed, or 231 at once when the port's device goes during the wait;
 * qm4170_ERR_CANCELLED (240) when qm4170_cancel ended the wait;
 * qm4170_ERR_START_TIMEOUT (-3) when no clean status came in time (an
 * execution error at every evaluation, a voltage or current error that lasts,
 * or a status that cannot be read).
 */
QM4170_API int QM4170_CALL qm4170_start_measure(int instrumentID);
/* Polls for the result up to 30 s; qm4170_ERR_TIMEOUT (351) unless it came within 10 s. The
   text outputs take a word of the answer: give them qm4170_MAX_CMD bytes. A value text that does
   not begin with a number gives value NaN and its first word as the unit ("OVFL,HI": NaN,
   "OVFL", "HI"). */
QM4170_API int QM4170_CALL qm4170_read_measure(int instrumentID, QM4170_OUT double *value, QM4170_OUT char *unit,
                                               QM4170_OUT char *comparatorValue);
/* As qm4170_read_measure, with the number and its unit as one word. */
QM4170_API int QM4170_CALL qm4170_read_string_measure(int instrumentID, QM4170_OUT unsigned char *value,
                                                      QM4170_OUT unsigned char *comp_value);
QM4170_API int QM4170_CALL qm4170_stop_measure(int instrumentID);

/* ---- SystemSerialComm ---------------------------------------------------- */

/* The instrument's own serial settings, as its codes; each is sent as its number. */

/* Setting serial-interface-type, formerly serial-interface (serial_parameters.interface_type):
   interfaceType of qm4170_system_serial_set_para. */
#define qm4170_SERIAL_INTERFACE_TYPE_LOWEST 0
#define qm4170_SERIAL_INTERFACE_TYPE_HIGHEST 2

/* Setting serial-group (serial_parameters.group): groupAddress of
   qm4170_system_serial_set_para. */
#define qm4170_SERIAL_GROUP_LOWEST 0
#define qm4170_SERIAL_GROUP_HIGHEST 15

/* Setting serial-user (serial_parameters.user): userAddress of
   qm4170_system_serial_set_para. */
#define qm4170_SERIAL_USER_LOWEST 0
#define qm4170_SERIAL_USER_HIGHEST 15

/* Setting serial-baud-code, formerly serial-baud (serial_parameters.baud_code): baudRate of
   qm4170_system_serial_set_para, a code and not a rate. */
#define qm4170_SERIAL_BAUD_CODE_LOWEST 0
#define qm4170_SERIAL_BAUD_CODE_HIGHEST 7

/* Setting serial-framing, formerly serial-bits (serial_parameters.framing): DBitsParitySBits
   of qm4170_system_serial_set_para, the data bits, parity and stop bits in one code. */
#define qm4170_SERIAL_FRAMING_LOWEST 0
#define qm4170_SERIAL_FRAMING_HIGHEST 4

/* Setting serial-parity (serial_parameters.parity): parity of
   qm4170_system_serial_set_para. */
#define qm4170_SERIAL_PARITY_LOWEST 0
#define qm4170_SERIAL_PARITY_HIGHEST 1

/* Setting serial-block-check (serial_parameters.block_check): blockCheck of
   qm4170_system_serial_set_para. */
#define qm4170_SERIAL_BLOCK_CHECK_LOWEST 0
#define qm4170_SERIAL_BLOCK_CHECK_HIGHEST 1

/* Setting serial-char-delay (serial_parameters.char_delay): charDelay of
   qm4170_system_serial_set_para. */
#define qm4170_SERIAL_CHAR_DELAY_LOWEST 0
#define qm4170_SERIAL_CHAR_DELAY_HIGHEST 1

/* Each argument within its setting's LOWEST..HIGHEST: interfaceType (-2), groupAddress (-3),
   userAddress (-4), baudRate (-5), DBitsParitySBits (-6), parity (-7), blockCheck (-8),
   charDelay (-9). */
QM4170_API int QM4170_CALL qm4170_system_serial_set_para(int instrumentID, int interfaceType, int groupAddress,
                                                         int userAddress, int baudRate, int DBitsParitySBits,
                                                         int parity, int blockCheck, int charDelay);
/* The codes as the instrument answers them, unchecked; 302 at the first without an integer. */
QM4170_API int QM4170_CALL qm4170_read_system_serial_para(int instrumentID, QM4170_OUT int *interfaceType,
                                                          QM4170_OUT int *groupAddress, QM4170_OUT int *userAddress,
                                                          QM4170_OUT int *baudRate, QM4170_OUT int *DBitsParitySBits,
                                                          QM4170_OUT int *parity, QM4170_OUT int *blockCheck,
                                                          QM4170_OUT int *charDelay);
/* The instrument takes over its new serial settings; the library keeps its own. */
QM4170_API int QM4170_CALL qm4170_system_serial_accept(int instrumentID);

/* ---- System -------------------------------------------------------------- */

/*
 * Sends one command text (without line feed; the library appends it).
 * Returns 0, -1 for a handle outside 1..100, -2 for a NULL message or one
 * longer than 248 characters (it would not fit a frame; nothing is sent),
 * or 231, 300, 301 from the link.
 */
QM4170_API int QM4170_CALL qm4170_send_scpi(int instrumentID, QM4170_IN const char *sendSCPIMessage);

/*
 * Sends a query and reads the answer into instrumentAnswers (qm4170_MAX_CMD
 * bytes; at most 253 characters and the NUL, without the answer's closing
 * CR LF). The buffer is written only on success; a NULL buffer is not
 * written. Results as qm4170_send_scpi.
 */
QM4170_API int QM4170_CALL qm4170_receive_scpi(int instrumentID, QM4170_IN const char *sendSCPIMessage,
                                               QM4170_OUT char *instrumentAnswers);

/* memoryNo 1..16 (-2). */
QM4170_API int QM4170_CALL qm4170_store_memory(int instrumentID, int memoryNo);
/*
 * Evaluates the status registers: "*ESR?", and "STAT:QUES:COND?" when the
 * event status has its device-dependent error bit (qm4170_DEVICE_DEPT_ERROR)
 * and not its execution error bit. The event status clears on reading: a
 * second call reports only events that came since, while the questionable
 * condition shows the state at the moment of the query.
 * Returns 0 when the event status has no device-dependent error, or the
 * condition neither error bit; qm4170_ERR_EXECUTION (309);
 * qm4170_ERR_VOLTAGE (310); qm4170_ERR_CURRENT (311); qm4170_ERR_UNREADABLE
 * (302) when an answer held no decimal integer; -1 for a handle outside
 * 1..100; 231, 300 or 301 when a query failed.
 */
QM4170_API int QM4170_CALL qm4170_get_status(int instrumentID);
/* memoryNo 0..17 (-2). */
QM4170_API int QM4170_CALL qm4170_recall_memory(int instrumentID, int memoryNo);
/* contrast 0.0..1.0 (-2; NaN fails it too). */
QM4170_API int QM4170_CALL qm4170_set_display_contrast(int instrumentID, double contrast);
QM4170_API int QM4170_CALL qm4170_read_display_contrast(int instrumentID, QM4170_OUT double *contrast);
/* The instrument's error queue entry, as it answers ("SYST:ERR?"); qm4170_MAX_CMD bytes. */
QM4170_API int QM4170_CALL qm4170_system_error(int instrumentID, QM4170_OUT char *systemError);
/* Setting keyboard-locked, formerly keyboard (lock_keyboard.locked): keyboard of
   qm4170_system_keyboard; it cannot be read. */
#define qm4170_KEYBOARD_UNLOCKED 0 /* "unlocked": OFF */
#define qm4170_KEYBOARD_LOCKED 1   /* "locked": ON */

/* keyboard qm4170_KEYBOARD_UNLOCKED or LOCKED (-2), sent as "SYST:KLOC <word>". */
QM4170_API int QM4170_CALL qm4170_system_keyboard(int instrumentID, int keyboard);
/* Setting security-code (security_code): code of qm4170_system_security. */
#define qm4170_SECURITY_CODE_LOWEST 0
#define qm4170_SECURITY_CODE_HIGHEST 9999

/* code qm4170_SECURITY_CODE_LOWEST..HIGHEST (-2). */
QM4170_API int QM4170_CALL qm4170_system_security(int instrumentID, int code);
/* 302 without an integer. */
QM4170_API int QM4170_CALL qm4170_read_system_security(int instrumentID, QM4170_OUT int *code);

/* ---- Datalogger ---------------------------------------------------------- */

/* Block and value numbers are passed on unchecked. The int readers return 302 without an
   integer. */
QM4170_API int QM4170_CALL qm4170_logg_state(int instrumentID, int datenlogger);
QM4170_API int QM4170_CALL qm4170_read_logg_state(int instrumentID, QM4170_OUT int *data_logger_state);
QM4170_API int QM4170_CALL qm4170_clear_block(int instrumentID, int block);
QM4170_API int QM4170_CALL qm4170_select_block(int instrumentID, int block);
QM4170_API int QM4170_CALL qm4170_read_selected_block(int instrumentID, QM4170_OUT int *selectedBlock);
QM4170_API int QM4170_CALL qm4170_read_count(int instrument_ID, QM4170_OUT int *count, int block);
QM4170_API int QM4170_CALL qm4170_read_data(int instrumentID, int block, int number, QM4170_OUT float *value);
/* Writes twenty values into data[0..19], in the order of the answer: those after the last
   number it holds are NaN. */
QM4170_API int QM4170_CALL qm4170_read_data_block(int instrumentID, int block, int adresse, QM4170_OUT float data[20]);
/* Checks, in this order: name NULL, or too long for its command (at most 248 characters with
   "DAT:STATE:DEF ", "," and the block number) (-4); filter 0..5 (-5): all, no fail, fail,
   every X-th value, time, delta; time finite (-7); delta finite (-8). */
QM4170_API int QM4170_CALL qm4170_set_block_parameter(int instrumentID, int block, int size, QM4170_IN const char *name,
                                                      int filter, int XVal, double time, double delta);
/* Queries size, name, XVal, time, delta, filter, in this order. name receives the block's name
   (the answer up to its first ';'); give it qm4170_MAX_CMD bytes. filter is 0 for a word that
   is none of "ALL", "NOF", "FAIL", "XVAL", "YTIM", "DELT". 302 when size or XVal has no
   integer. */
QM4170_API int QM4170_CALL qm4170_read_block_parameter(int instrumentID, QM4170_OUT int *size, int block,
                                                       QM4170_OUT char *name, QM4170_OUT int *filter,
                                                       QM4170_OUT int *XVal, QM4170_OUT double *time,
                                                       QM4170_OUT double *delta);
QM4170_API int QM4170_CALL qm4170_read_eval(int instrumentID, int block, QM4170_OUT double *minimum,
                                            QM4170_OUT double *stdDeviation, QM4170_OUT double *maximum,
                                            QM4170_OUT double *meanValue);

/* ---- Close --------------------------------------------------------------- */

/*
 * Frees the instrument's slot; nothing is sent and the port stays open.
 * Returns 0, -1 for a handle outside 1..100, 232 when the slot holds no
 * instrument (of two threads that close one handle at once, one gets 0 and
 * the other 232). A call running on the handle meanwhile ends at its next
 * message with qm4170_ERR_CLOSED_DURING_CALL (233).
 */
QM4170_API int QM4170_CALL qm4170_close(int instrumentID);

/* ---- Extensions (not in the type library) -------------------------------- */

/*
 * Binds COM port COMPort (1..4) to a device path, effective at the next
 * opening of that port. NULL or "" restores the default, /dev/ttyS<n-1> on
 * Linux and \\.\COM<n> on Windows. A bus behind a terminal server is named
 * "tcp://HOST:PORT" (a raw TCP port: the bytes go through unchanged, at the
 * line settings the server is set to, with no RTS or DTR) or
 * "rfc2217://HOST:PORT" (Telnet with the COM port control option: each
 * initialisation sets the server's line to its rate and 8N1, and the escape
 * codes switch RTS and DTR there); HOST is an IPv4 address, a host name, or
 * an IPv6 address in brackets ("rfc2217://[::1]:4002"). The connection is
 * made at the opening, and on rfc2217:// the Telnet options and the line are
 * set up at each initialisation, each within the port's time-out but at
 * least 1 s (a scan shortens the time-out); the connection is made again
 * after it drops, as a lost device is opened again. Every wait ends at its
 * deadline whatever the server sends meanwhile. Returns 0,
 * -1 for a port outside 1..4, -2 for a path longer than 255 bytes or a
 * network name without a host, without a port, with a port outside
 * 1..65535, or with an unclosed bracket (the binding is then unchanged, and
 * qm4170_port_error_text says what is wrong: "tcp://10.0.0.5: no port after
 * the host").
 * See "Behaviour worth knowing" in docs/c-library.md for the waits and the errors.
 */
QM4170_API int QM4170_CALL qm4170_set_port_device(int COMPort, QM4170_IN const char *deviceName);

/*
 * Writes into text (qm4170_MAX_CMD bytes) the operating system's words for
 * the last failure to open or set up COM port COMPort (1..4), with the
 * device's path: "/dev/ttyUSB0: No such file or directory", "/dev/ttyS1: held
 * by another program (process 4242)", "tcp://10.0.0.5:4001: Connection
 * refused". Empty when the latest opening of the
 * port succeeded or none was tried. The words are English whatever the
 * locale. A NULL text is not written. Returns 0, -1 for a port outside 1..4.
 */
QM4170_API int QM4170_CALL qm4170_port_error_text(int COMPort, QM4170_OUT char *text);

/*
 * The English text of a status code: the one quoted beside the code above
 * ("argument check 2 failed (nothing was sent)" for -2), "unknown status" for
 * a code the library does not return. The text is static: never free it. It
 * touches no state and takes no lock: any thread may call it at any time, the
 * trace callback included.
 */
QM4170_API const char *QM4170_CALL qm4170_status_text(int status);

/*
 * Cancels the calls now running on COMPort (1..4), on any thread: their waits
 * (the start wait, the fetch loop, the tare wait, a scan probe) and their
 * reads end within one poll step, and they return qm4170_ERR_CANCELLED. A
 * call begins on a port with its first exchange there; a cancel ends the
 * calls that are on the port when it comes and no call that begins there
 * after it, even while a call it ended is still on the port. So a cancel
 * with no call on the port has no effect, nor has one that comes before the
 * call it was meant for has begun. A frame being written still goes out whole. It
 * takes no lock and is async-signal-safe: another thread or a signal handler
 * may call it at any time (the library builds what it needs as it loads).
 * Returns 0, -1 for a port outside 1..4.
 */
QM4170_API int QM4170_CALL qm4170_cancel(int COMPort);

/*
 * Abandons the bus scan of COMPort, so that the next qm4170_init_all_devices
 * on it starts afresh at 0:0 with a count of 0 (the instruments it found
 * keep their handles); the scans of other ports go on where they are. A scan
 * under way gives the port back the time-out it had when the scan's first
 * call ran, which the probes had shortened; after a finished scan the port
 * keeps the scan's timeout_seconds. Nothing is sent. Returns 0, -1 for a port
 * outside 1..4.
 */
QM4170_API int QM4170_CALL qm4170_reset_scan(int COMPort);

/*
 * Installs a trace of the line: callback(context, COMPort, direction, bytes,
 * count) is called with every block of bytes the library writes
 * (QM4170_TRACE_WRITE) and the bytes it reads (QM4170_TRACE_READ), as they
 * pass, and with its notes (QM4170_TRACE_NOTE). NULL removes it; it is off
 * by default and costs nothing then. The callback runs on the calling thread
 * inside the library's call, which holds the lock of the port it reports:
 * calls on several ports may run it at once, on their threads. It must not
 * call the library, since that call could wait for the lock for ever
 * (deadlock); only qm4170_status_text, which takes no lock, is safe there.
 * Returns 0.
 */
#define QM4170_TRACE_WRITE 0
#define QM4170_TRACE_READ 1
/* Not on the line: a text of the library's about the port, such as who
 * switches its RS-485 transmitter. A callback ignores directions it does not
 * know. */
#define QM4170_TRACE_NOTE 2
typedef void(QM4170_CALL *qm4170_trace_callback)(void *context, int COMPort, int direction,
                                                 const unsigned char *bytes, int count);
QM4170_API int QM4170_CALL qm4170_set_trace(qm4170_trace_callback callback, QM4170_IN void *context);

/*
 * Who switches the RS-485 transmitter of COMPort, into *mode:
 * QM4170_RS485_MODE_OFF in RS-232 mode, QM4170_RS485_MODE_KERNEL when the
 * port's driver does it in its own RS-485 mode (RTS only, where the driver
 * has one), else QM4170_RS485_MODE_LIBRARY: the library switches RTS or DTR
 * around every write. Returns 0, -1 for a port outside 1..4, -2 for a NULL
 * mode.
 */
#define QM4170_RS485_MODE_OFF 0
#define QM4170_RS485_MODE_LIBRARY 1
#define QM4170_RS485_MODE_KERNEL 2
QM4170_API int QM4170_CALL qm4170_rs485_mode(int COMPort, QM4170_OUT int *mode);

#ifdef __cplusplus
}
#endif

#endif /* QM4170_H */
