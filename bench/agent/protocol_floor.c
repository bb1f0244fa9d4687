/* The least any line protocol costs: read a line, write one fixed reply. */
#include <stdio.h>
#include <string.h>

int main(void) {
  static char line[1 << 16];
  setvbuf(stdout, NULL, _IOFBF, 0x8000);
  fputs("ready\n", stdout);
  fflush(stdout);
  while (fgets(line, sizeof line, stdin)) {
    fputs("{\"err\":\"Command not found\"}\n", stdout);
    fflush(stdout);
  }
  return 0;
}
