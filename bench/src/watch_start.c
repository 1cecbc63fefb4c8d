/* Times a client start-up: from just before the program is spawned to the
 * moment its report line "✅ 客户端启动完成" arrives on the pipe that is its
 * stdout, and reads its memory figures at that moment.
 *
 *   watch_start [-o FILE] [-e FILE] [-t SECONDS] [-k] -- PROGRAM [ARG...]
 *
 *   -o FILE     keep the program's stdout in FILE
 *   -e FILE     the program's stderr goes to FILE (default: inherited)
 *   -t SECONDS  give up when the line has not come by then (default 300)
 *   -k          after the line, stop the program with SIGTERM once its main
 *               thread waits for it in sigwait
 *
 * PROGRAM is a path (no PATH search: that would be timed too). The program
 * gets stdin from /dev/null, an empty signal mask and the default action for
 * SIGINT, SIGTERM and SIGPIPE. Whatever happens, its output is read to the end
 * and it is reaped. Prints one line:
 *
 *   start_ms=T hwm_kb=H rss_kb=R idle_rss_kb=I cpu_ms=C status=S
 *
 * with T "-" when the line never came, H and R the VmHWM and VmRSS read right
 * after it, I the VmRSS once it waits for a signal (-k only, else -1), C the
 * main thread's CPU time (not its tools') up to the line, and
 * S the exit status (128+N for signal N). Exit status 0 when the
 * line came, 1 when not, 2 for bad usage. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static const char kLine[] = "✅ 客户端启动完成\n";

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static long statusField(const char *text, const char *name) {
  const char *p = strstr(text, name);
  return p ? strtol(p + strlen(name), NULL, 10) : -1;
}

/* Reads /proc/PID/NAME into buf as a string; false when it cannot be read. */
static int readProc(pid_t pid, const char *name, char *buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t s = read(fd, buf, size - 1);
  close(fd);
  if (s <= 0) return 0;
  buf[s] = '\0';
  return 1;
}

/* CPU time of the program's main thread so far (its tools' not included), in
 * milliseconds, from the scheduler's own account (nanoseconds, where utime and
 * stime are sampled per tick); -1 when it cannot be read. During start-up the
 * main thread does all the work. */
static double ownCpuMs(pid_t pid) {
  char text[256];
  return readProc(pid, "schedstat", text, sizeof text) ? strtod(text, NULL) / 1e6 : -1;
}

static long readStatus(pid_t pid, const char *name) {
  char status[4096];
  return readProc(pid, "status", status, sizeof status) ? statusField(status, name) : -1;
}

static long idleRss = -1;

/* Sends SIGTERM once the main thread sits in sigwait, so the client's own
 * shutdown runs (before that, the inherited default action would just kill
 * it); SIGKILL when that does not happen within 10 s. While it waits the
 * kernel shows the signals unblocked, so SigBlk cannot tell; the system call
 * it sleeps in can. */
static void stopWhenWaiting(pid_t pid) {
  char text[256];
  for (int i = 0; i < 10000; ++i) {
    if (!readProc(pid, "syscall", text, sizeof text)) return;
    if (strtol(text, NULL, 10) == SYS_rt_sigtimedwait) {
      idleRss = readStatus(pid, "VmRSS:");
      kill(pid, SIGTERM);
      return;
    }
    usleep(1000);
  }
  kill(pid, SIGKILL);
}

/* The line must start a line of the output. */
static int hasLine(const char *buf, size_t len, size_t from) {
  const size_t n = sizeof kLine - 1;
  if (from > 0) --from;  /* the newline before it may be in the older part */
  for (const char *p = buf + from; (p = memmem(p, len - (size_t)(p - buf), kLine, n)) != NULL; ++p) {
    if (p == buf || p[-1] == '\n') return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  const char *outFile = NULL, *errFile = NULL;
  double limitMs = 300e3;
  int stop = 0, opt;
  while ((opt = getopt(argc, argv, "+o:e:t:k")) != -1) {
    switch (opt) {
      case 'o': outFile = optarg; break;
      case 'e': errFile = optarg; break;
      case 't': limitMs = atof(optarg) * 1e3; break;
      case 'k': stop = 1; break;
      default: return 2;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, "usage: watch_start [-o FILE] [-e FILE] [-t SECONDS] [-k] -- PROGRAM [ARG...]\n");
    return 2;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return perror("pipe"), 2;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  if (errFile) posix_spawn_file_actions_addopen(&fa, 2, errFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  size_t cap = 1 << 16, len = 0;
  char *buf = malloc(cap);
  pid_t pid;
  const double t0 = nowMs();
  int rc = posix_spawn(&pid, argv[optind], &fa, &attr, argv + optind, environ);
  if (rc != 0) {
    fprintf(stderr, "watch_start: %s: %s\n", argv[optind], strerror(rc));
    return 2;
  }
  close(pipeFds[1]);

  double startMs = -1;
  long hwm = -1, rss = -1;
  double cpuMs = -1;
  int killed = 0;
  for (;;) {
    const double left = t0 + limitMs - nowMs();
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = 1;
    }
    struct pollfd p = {pipeFds[0], POLLIN, 0};
    int n = poll(&p, 1, killed ? 5000 : (int)left + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (killed) break;  /* a grandchild holds the pipe; the program itself is gone */
      continue;
    }
    if (len + 4096 > cap) buf = realloc(buf, cap *= 2);
    ssize_t r = read(pipeFds[0], buf + len, cap - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const size_t from = len;
    len += (size_t)r;
    if (startMs < 0 && hasLine(buf, len, from)) {
      startMs = nowMs() - t0;
      cpuMs = ownCpuMs(pid);
      hwm = readStatus(pid, "VmHWM:");
      rss = readStatus(pid, "VmRSS:");
      if (stop) stopWhenWaiting(pid);
    }
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (outFile) {
    FILE *f = fopen(outFile, "we");
    if (f) {
      fwrite(buf, 1, len, f);
      fclose(f);
    }
  }
  const int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (startMs < 0) {
    printf("start_ms=- hwm_kb=- rss_kb=- idle_rss_kb=- cpu_ms=- status=%d\n", code);
    return 1;
  }
  printf("start_ms=%.3f hwm_kb=%ld rss_kb=%ld idle_rss_kb=%ld cpu_ms=%.1f status=%d\n", startMs, hwm, rss, idleRss,
         cpuMs, code);
  return 0;
}
