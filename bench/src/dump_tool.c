/* A stand-in for `wg` whose `wg show IFACE dump` shows N live peers: the keys
 * and addresses of bench/run's peer lists, a handshake ten seconds ago and a
 * receive counter that grows every 5 s, as keep-alives make it grow. Every
 * other command succeeds and does nothing. Each dump appends one byte to the
 * file DUMP_TOOL_COUNT names, so the caller can count the reads.
 *
 *   DUMP_TOOL_PEERS=N DUMP_TOOL_COUNT=FILE dump_tool show wg0 dump */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4 || strcmp(argv[1], "show") != 0 || strcmp(argv[3], "dump") != 0) return 0;
  const char *count = getenv("DUMP_TOOL_COUNT");
  if (count != NULL) {
    int fd = open(count, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, "x", 1);
      close(fd);
    }
  }
  const char *n_text = getenv("DUMP_TOOL_PEERS");
  int n = n_text != NULL ? atoi(n_text) : 0;
  long now = (long)time(NULL);
  printf("cHJpdmF0ZQ==\tbWVudGlvbmVkIG9ubHkgaW4gdGhlIGJlbmNobWFyaw==\t51820\toff\n");
  for (int i = 1; i <= n; i++) {
    printf("A%041dA=\t(none)\t198.51.100.%d:51820\t100.65.%d.%d/32\t%ld\t%ld\t%ld\t5\n", i, i % 250 + 1,
           i / 250, i % 250 + 1, now - 10, 148 + 32 * (now / 5), 148 + 32 * (now / 5));
  }
  return 0;
}
