/* First steps with the library: open an instrument, identify it, send a
 * command and read answers, close it. Usage: first_steps DEVICE [GROUP USER]
 * (the instrument at 0:0 unless GROUP and USER are given) */
#include <stdio.h>
#include <stdlib.h>

#include "qm4170.h"

/* Runs one session in a straight line: it maps the device to port 1, opens the instrument, then
   sends and queries through the handle that the open filled in. Each status from the open onwards
   goes through `check`, which prints it and hands it back for testing in the same expression. Once
   a device is given, only a failed open ends the run early. */
static int check(const char* what, int status) {
  printf("%-44s -> %d\n", what, status);
  return status;
}

int main(int argc, char** argv) {
  char id[qm4170_MAX_CMD];
  char answer[qm4170_MAX_CMD];
  int instrument = 0;
  int group = argc > 3 ? atoi(argv[2]) : 0;
  int user = argc > 3 ? atoi(argv[3]) : 0;

  if (argc < 2) {
    fprintf(stderr, "usage: %s DEVICE [GROUP USER] (default 0 0)\n", argv[0]);
    return 2;
  }
  printf("COM1 is %s\n", argv[1]);
  qm4170_set_port_device(1, argv[1]);

  if (check("open COM1 at 9600 baud, block check on",
            qm4170_init_device(1, 9600, 1.0, 1, group, user, id, 1, &instrument)) != 0)
    return 1;
  printf("instrument %d:%d has handle %d and says \"%s\"\n", group, user, instrument, id);

  check("send \"SENS:VOLT:RANG 10V\"", qm4170_send_scpi(instrument, "SENS:VOLT:RANG 10V"));
  if (check("query \"SENS:VOLT:RANG?\"", qm4170_receive_scpi(instrument, "SENS:VOLT:RANG?", answer)) == 0)
    printf("  the range is \"%s\"\n", answer);
  check("send \"INIT\" (start a measurement)", qm4170_send_scpi(instrument, "INIT"));
  /* The instrument answers EOT (qm4170_ERR_NO_ANSWER) until the result is ready. */
  int status = qm4170_ERR_NO_ANSWER;
  for (int poll = 0; poll < 200 && status == qm4170_ERR_NO_ANSWER; ++poll)
    status = qm4170_receive_scpi(instrument, "fetch?", answer);
  if (check("query \"fetch?\"", status) == 0) printf("  value, unit and comparator: \"%s\"\n", answer);
  check("send \"ABORT\"", qm4170_send_scpi(instrument, "ABORT"));
  if (check("query \"SYST:ERR?\"", qm4170_receive_scpi(instrument, "SYST:ERR?", answer)) == 0)
    printf("  error queue: \"%s\"\n", answer);
  check("close the instrument", qm4170_close(instrument));
  return 0;
}
