/* Stands in for a service manager's notification socket in the end-to-end
 * tests: binds SOCKET (a path) and, for every datagram, appends
 * "MESSAGE<TAB>LAST LINE OF WATCH" to OUT, so a test can tell what the client
 * had printed when each message arrived. Runs until killed. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void lastLine(const char* path, char* out, size_t size) {
  static char buf[1 << 16];
  out[0] = '\0';
  FILE* f = fopen(path, "rb");
  if (f == NULL) return;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  while (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  char* start = strrchr(buf, '\n');
  start = start ? start + 1 : buf;
  snprintf(out, size, "%s", start);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SOCKET WATCH OUT\n", argv[0]);
    return 2;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("bind");
    return 1;
  }
  for (;;) {
    char msg[4096], line[4096];
    ssize_t n = recv(fd, msg, sizeof msg - 1, 0);
    if (n < 0) continue;
    msg[n] = '\0';
    lastLine(argv[2], line, sizeof line);
    FILE* out = fopen(argv[3], "ab");
    if (out == NULL) return 1;
    fprintf(out, "%s\t%s\n", msg, line);
    fclose(out);
  }
}
