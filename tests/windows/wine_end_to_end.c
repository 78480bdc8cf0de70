/*
 * qm4170.dll end to end: the Win32 port backend on COM1, which
 * run-wine-tests.sh maps to a pseudo-terminal served by
 * qm4170-sim --instruments 0:3 --level 7.5 --pace. Every call goes through the
 * DLL's __stdcall exports as the public header declares them; and Winsock on
 * COM2, bound in turn to ser2net's raw port in front of one more such
 * simulator (without --pace) and to its RFC 2217 port in front of another,
 * which run-wine-tests.sh gives in QM4170_NET_PORTS as "RAW RFC2217". Prints one line per check and ends with
 * "N passed, M failed".
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "qm4170.h"

static int passed;
static int failed;

static void check(int ok, const char* what, const char* detail) {
  if (ok) {
    ++passed;
    printf("ok   %s\n", what);
  } else {
    ++failed;
    printf("FAIL %s: %s\n", what, detail);
  }
  fflush(stdout);
}

static void check_status(int got, int wanted, const char* what) {
  char detail[64];
  snprintf(detail, sizeof detail, "status %d, wanted %d", got, wanted);
  check(got == wanted, what, detail);
}

static double seconds_now(void) {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (double)count.QuadPart / (double)frequency.QuadPart;
}

/* Threads calling at once are serialised by the DLL's lock: each gets the
   whole answer to each of its own queries. */
enum { kQueryThreads = 4, kQueriesPerThread = 4 };

struct Identifier {
  int handle;
  int answered; /* answers that were the identification */
};

static DWORD WINAPI identify_repeatedly(LPVOID argument) {
  struct Identifier* self = argument;
  char answer[qm4170_MAX_CMD];
  for (int i = 0; i < kQueriesPerThread; ++i) {
    if (qm4170_receive_scpi(self->handle, "*IDN?", answer) == 0 && strcmp(answer, "QM,QM4170,SIM-G0-U3,1.0") == 0) {
      ++self->answered;
    }
  }
  return 0;
}

static DWORD WINAPI cancel_com1_soon(LPVOID unused) {
  (void)unused;
  Sleep(300);
  qm4170_cancel(1);
  return 0;
}

static void check_threads(int handle) {
  struct Identifier identifiers[kQueryThreads];
  HANDLE threads[kQueryThreads];
  int answered = 0;
  char detail[64];
  for (int t = 0; t < kQueryThreads; ++t) {
    identifiers[t].handle = handle;
    identifiers[t].answered = 0;
    threads[t] = CreateThread(NULL, 0, identify_repeatedly, &identifiers[t], 0, NULL);
  }
  WaitForMultipleObjects(kQueryThreads, threads, TRUE, INFINITE);
  for (int t = 0; t < kQueryThreads; ++t) {
    CloseHandle(threads[t]);
    answered += identifiers[t].answered;
  }
  snprintf(detail, sizeof detail, "%d of %d answers right", answered, kQueryThreads * kQueriesPerThread);
  check(answered == kQueryThreads * kQueriesPerThread, "threads querying at once each get their answers", detail);
}

/* An initialisation and a query through ser2net at 127.0.0.1:port. */
static void check_network_device(const char* scheme, int port) {
  char device[64], what[96], id[qm4170_MAX_CMD] = "", answer[qm4170_MAX_CMD] = "";
  int handle = 0;
  snprintf(device, sizeof device, "%s://127.0.0.1:%d", scheme, port);
  snprintf(what, sizeof what, "bind COM2 to %s", device);
  check_status(qm4170_set_port_device(2, device), 0, what);
  snprintf(what, sizeof what, "identify the instrument at 0:3 through %s", scheme);
  check_status(qm4170_init_device(2, 9600, 1.0, 1, 0, 3, id, 0, &handle), 0, what);
  snprintf(what, sizeof what, "identification through %s", scheme);
  check(strcmp(id, "QM,QM4170,SIM-G0-U3,1.0") == 0, what, id);
  snprintf(what, sizeof what, "query and answer through %s", scheme);
  check(qm4170_receive_scpi(handle, "*IDN?", answer) == 0 && strcmp(answer, id) == 0, what, answer);
  snprintf(what, sizeof what, "close the instrument on %s", scheme);
  check_status(qm4170_close(handle), 0, what);
  qm4170_set_port_device(2, NULL);
}

static void check_network(void) {
  const char* ports = getenv("QM4170_NET_PORTS");
  int raw = 0, rfc2217 = 0;
  check(ports != NULL && sscanf(ports, "%d %d", &raw, &rfc2217) == 2, "QM4170_NET_PORTS names ser2net's two ports",
        ports != NULL ? ports : "not set");
  if (raw == 0 || rfc2217 == 0) return;
  check_network_device("tcp", raw);
  check_network_device("rfc2217", rfc2217);
}

int main(void) {
  char id[qm4170_MAX_CMD] = "kept";
  char detail[3 * qm4170_MAX_CMD];
  int handle = -7;

  /* A bound device name that no port has: the port cannot be opened. */
  check_status(qm4170_set_port_device(4, "\\\\.\\COM77"), 0, "bind COM4 to \\\\.\\COM77");
  check_status(qm4170_init_device(4, 9600, 0.2, 1, 0, 3, id, 0, &handle), -102, "open a device that is not there");
  check(handle == -7 && strcmp(id, "kept") == 0, "nothing written after a failed open", id);

  /* No instrument answers at 0:9: the read waits out its time-out, no longer. */
  {
    const double start = seconds_now();
    const int status = qm4170_init_device(1, 9600, 0.3, 1, 0, 9, id, 0, &handle);
    const double elapsed = seconds_now() - start;
    check_status(status, qm4170_ERR_SERIAL_IO, "silent address fails");
    snprintf(detail, sizeof detail, "took %.3f s with a 0.3 s time-out", elapsed);
    check(elapsed >= 0.29 && elapsed < 3.0, "silent address waits out the time-out", detail);
  }

  /* Another thread cancels a read that waits for a silent address: it ends
     within one read slice, not at its time-out. */
  {
    HANDLE canceller = CreateThread(NULL, 0, cancel_com1_soon, NULL, 0, NULL);
    const double start = seconds_now();
    const int status = qm4170_init_device(1, 9600, 5.0, 1, 0, 9, id, 0, &handle);
    const double elapsed = seconds_now() - start;
    WaitForSingleObject(canceller, INFINITE);
    CloseHandle(canceller);
    check_status(status, qm4170_ERR_CANCELLED, "a cancel from another thread ends the call");
    snprintf(detail, sizeof detail, "took %.3f s with a 5 s time-out, cancelled after 0.3 s", elapsed);
    check(elapsed >= 0.29 && elapsed < 1.0, "the cancelled read ends at once", detail);
  }

  /* Reads return as soon as their bytes are in: the long time-out costs nothing. */
  {
    const double start = seconds_now();
    const int status = qm4170_init_device(1, 9600, 5.0, 1, 0, 3, id, 0, &handle);
    const double elapsed = seconds_now() - start;
    check_status(status, 0, "identify the instrument at 0:3 on COM1");
    snprintf(detail, sizeof detail, "took %.3f s with a 5 s time-out", elapsed);
    check(elapsed < 2.5, "the answer is taken when it is in, not at the time-out", detail);
  }
  check(strcmp(id, "QM,QM4170,SIM-G0-U3,1.0") == 0, "identification", id);
  snprintf(detail, sizeof detail, "handle %d", handle);
  check(handle >= 1 && handle <= 99, "handle handed out", detail);
  check_threads(handle);

  {
    int reference = -1, filter = -1, range = -1;
    double lower = 0.0, upper = 0.0;
    int state = -1;
    check_status(qm4170_config_input(handle, 1, 1, 3), 0, "configure the input: balanced, filter on, 10 mV");
    check_status(qm4170_read_config_input(handle, &reference, &filter, &range), 0, "read the input back");
    snprintf(detail, sizeof detail, "%d, %d, %d", reference, filter, range);
    check(reference == 1 && filter == 1 && range == 3, "input as configured", detail);
    /* Doubles on the stack of a __stdcall call, there and back. */
    check_status(qm4170_comp_two_limit(handle, 1.25, 9.5), 0, "set the comparator limits 1.25 .. 9.5");
    check_status(qm4170_read_comp_two_limit(handle, &lower, &upper), 0, "read the limits back");
    snprintf(detail, sizeof detail, "%.17g .. %.17g", lower, upper);
    check(lower == 1.25 && upper == 9.5, "limits as set", detail);
    check_status(qm4170_comp_state(handle, 1), 0, "comparator on");
    check_status(qm4170_read_comp_state(handle, &state), 0, "read the comparator state");
    snprintf(detail, sizeof detail, "%d", state);
    check(state == 1, "comparator state as set", detail);
  }

  {
    double value = 0.0;
    char unit[qm4170_MAX_CMD] = "", comparator[qm4170_MAX_CMD] = "";
    check_status(qm4170_start_measure(handle), 0, "start a measurement");
    check_status(qm4170_read_measure(handle, &value, unit, comparator), 0, "read the measurement");
    snprintf(detail, sizeof detail, "%.17g %s, %s", value, unit, comparator);
    check(fabs(value - 7.5) < 1e-9 && strcmp(unit, "mV") == 0 && strcmp(comparator, "GO") == 0,
          "7.5 mV, within the limits", detail);
    check_status(qm4170_stop_measure(handle), 0, "stop measuring");
  }

  /* A pseudo-terminal has no modem lines: EscapeCommFunction fails, so does
     every write in RS-485 mode; a new initialisation sets RS-232 mode again. */
  check_status(qm4170_init_rs485(qm4170_RS485_CTRL_RTS, qm4170_RS485_CTRL_HIGHACTIVE), 0, "RS-485 mode, RTS");
  check_status(qm4170_send_scpi(handle, "*CLS"), qm4170_ERR_SERIAL_IO, "direction control fails without RTS");
  check_status(qm4170_init_device(1, 9600, 5.0, 1, 0, 3, id, 0, &handle), 0, "RS-232 mode again");
  check_status(qm4170_send_scpi(handle, "*CLS"), 0, "send after RS-232 mode");

  check_status(qm4170_close(handle), 0, "close");
  check_status(qm4170_close(handle), qm4170_ERR_NOT_OPEN, "close again");

  check_network();

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
