/* The public header compiles as C99 and its functions link and run from C. */
#include <stdio.h>
#include <string.h>

#include "qm4170.h"

/* The program runs one fixed sequence of library calls from main and passes their results to
   expect, which counts matches and reports mismatches without stopping, so one run can show
   several failures. Order matters: COM1 is bound to a missing path first, and the failed opens and
   the error text rest on that binding until the last library call passes NULL. */
static int passed;
static int failed;

static void expect(int got, int wanted, const char* what) {
  if (got == wanted) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "%s: got %d, wanted %d\n", what, got, wanted);
  }
}

int main(void) {
  char id[qm4170_MAX_CMD] = "kept";
  char answer[qm4170_MAX_CMD] = "kept";
  int handle = -7;

  expect(qm4170_set_port_device(1, "/nonexistent/qm4170-port"), 0, "bind COM1");
  expect(qm4170_set_port_device(5, ""), -1, "bind COM5");
  /* The -7 wanted here is the return value; handle merely starts at the same number and is checked
     separately below. */
  expect(qm4170_init_device(1, 9600, 0.1, 1, 0, 3, id, 2, &handle), -7, "bad resetDevice");
  expect(qm4170_init_device(1, 9600, 0.1, 1, 0, 3, id, 0, &handle), qm4170_ERR_PORT_OPEN_FAILED, "device missing");
  expect(strcmp(qm4170_status_text(qm4170_ERR_PORT_OPEN_FAILED), "the device could not be opened"), 0,
         "text of a serial error");
  expect(qm4170_port_error_text(1, answer), 0, "port error text");
  expect(strcmp(answer, "/nonexistent/qm4170-port: No such file or directory"), 0, "the path and the reason");
  expect(qm4170_port_error_text(5, answer), -1, "port error text of COM5");
  strcpy(answer, "kept");
  expect(handle, -7, "handle untouched");
  expect(strcmp(id, "kept"), 0, "identification untouched");
  /* Both initialisations failed, so slot 1 is still free: sending on it gives a serial error,
     closing it gives qm4170_ERR_NOT_OPEN. */
  expect(qm4170_send_scpi(1, "*CLS"), qm4170_ERR_SERIAL_IO, "send on a free slot");
  expect(qm4170_receive_scpi(0, "*IDN?", answer), -1, "bad handle");
  expect(qm4170_close(1), qm4170_ERR_NOT_OPEN, "close a free slot");
  expect(qm4170_close(qm4170_MAX_INSTR + 1), -1, "close past the table");
  expect(qm4170_cancel(1), 0, "cancel with no call running");
  expect(qm4170_cancel(5), -1, "cancel on COM5");
  expect(qm4170_init_device(1, 9600, 0.1, 1, 0, 3, id, 0, &handle), qm4170_ERR_PORT_OPEN_FAILED,
         "the call after a cancel runs normally");
  expect(qm4170_set_port_device(1, NULL), 0, "restore COM1");

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
