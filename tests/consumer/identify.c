/* A program of another project, built against an installed qm4170: binds COM1
 * to DEVICE, opens the instrument GROUP:USER on it, prints its identification
 * and closes it. Usage: identify DEVICE GROUP USER */
#include <stdio.h>
#include <stdlib.h>

#include <qm4170.h>

int main(int argc, char** argv) {
  char id[qm4170_MAX_CMD];
  int instrument = 0;
  int status;

  if (argc != 4) {
    fprintf(stderr, "usage: %s DEVICE GROUP USER\n", argv[0]);
    return 2;
  }
  status = qm4170_set_port_device(1, argv[1]);
  if (status == qm4170_SUCCESS)
    status = qm4170_init_device(1, 9600, 1.0, 1, atoi(argv[2]), atoi(argv[3]), id, 0, &instrument);
  if (status != qm4170_SUCCESS) {
    fprintf(stderr, "identify: %s:%s on %s: status %d\n", argv[2], argv[3], argv[1], status);
    return 1;
  }
  printf("%s:%s %s\n", argv[2], argv[3], id);
  return qm4170_close(instrument) == qm4170_SUCCESS ? 0 : 1;
}
