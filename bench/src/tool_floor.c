/* The floor for a client start-up: the same tool command lines the client
 * runs, back to back, with nothing else. No HTTP, no JSON, no output capture:
 * posix_spawn and waitpid per command, tools' stdout and stderr to /dev/null,
 * and at the end the client's report line, so the same watcher times both.
 *
 *   tool_floor COMMAND_FILE
 *
 * COMMAND_FILE holds one command per line, words separated by single spaces;
 * a line "@sleep MS" waits MS milliseconds there (the client's settle delay);
 * a line "@stdin FILE" gives the next command FILE as its standard input (what
 * the client writes to a tool, such as the routes of an `ip -batch -`).
 * Each program is looked up in PATH once, before the first command runs.
 * Exit status: the number of commands that failed (capped at 100). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct Cmd {
  char **argv;  /* NULL for a pause */
  const char *path;
  long sleepMs;
  const char *input; /* NULL: the floor's own stdin */
};

static void die(const char *what) {
  perror(what);
  exit(200);
}

/* The first PATH entry holding an executable file of that name. */
static const char *lookup(const char *name) {
  if (strchr(name, '/')) return name;
  const char *p = getenv("PATH");
  if (!p) return NULL;
  char buf[4096];
  while (*p) {
    const char *colon = strchrnul(p, ':');
    int n = snprintf(buf, sizeof buf, "%.*s/%s", (int)(colon - p), p, name);
    struct stat st;
    if (n > 0 && (size_t)n < sizeof buf && stat(buf, &st) == 0 && S_ISREG(st.st_mode) &&
        access(buf, X_OK) == 0)
      return strdup(buf);
    p = *colon ? colon + 1 : colon;
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s COMMAND_FILE\n", argv[0]);
    return 200;
  }
  FILE *f = fopen(argv[1], "re");
  if (!f) die(argv[1]);
  size_t cap = 64, count = 0;
  struct Cmd *cmds = malloc(cap * sizeof *cmds);
  char *line = NULL;
  size_t lineCap = 0;
  ssize_t len;
  /* Looked-up programs, so each name is searched for once. */
  const char *names[16], *paths[16];
  size_t known = 0;
  const char *input = NULL; /* for the next command */
  while ((len = getline(&line, &lineCap, f)) > 0) {
    if (line[len - 1] == '\n') line[--len] = '\0';
    if (len == 0) continue;
    if (strncmp(line, "@stdin ", 7) == 0) {
      input = strdup(line + 7);
      continue;
    }
    if (count == cap) cmds = realloc(cmds, (cap *= 2) * sizeof *cmds);
    struct Cmd *c = &cmds[count++];
    c->input = NULL;
    if (strncmp(line, "@sleep ", 7) == 0) {
      c->argv = NULL;
      c->sleepMs = atol(line + 7);
      continue;
    }
    size_t words = 1;
    for (char *s = line; *s; ++s) words += *s == ' ';
    c->argv = malloc((words + 1) * sizeof *c->argv);
    char *copy = strdup(line), *save = NULL;
    size_t w = 0;
    for (char *tok = strtok_r(copy, " ", &save); tok; tok = strtok_r(NULL, " ", &save)) c->argv[w++] = tok;
    c->argv[w] = NULL;
    size_t k;
    for (k = 0; k < known && strcmp(names[k], c->argv[0]) != 0; ++k) {
    }
    if (k == known) {
      if (known == 16) die("too many programs");
      names[k] = c->argv[0];
      paths[k] = lookup(c->argv[0]);
      if (!paths[k]) {
        fprintf(stderr, "%s: not found in PATH\n", c->argv[0]);
        return 200;
      }
      ++known;
    }
    c->path = paths[k];
    c->input = input;
    input = NULL;
  }
  fclose(f);

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) die("/dev/null");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);

  int failed = 0;
  for (size_t i = 0; i < count; ++i) {
    struct Cmd *c = &cmds[i];
    if (!c->argv) {
      struct timespec ts = {c->sleepMs / 1000, (c->sleepMs % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      continue;
    }
    pid_t pid;
    posix_spawn_file_actions_t withInput;
    if (c->input) {
      posix_spawn_file_actions_init(&withInput);
      posix_spawn_file_actions_adddup2(&withInput, devnull, 1);
      posix_spawn_file_actions_adddup2(&withInput, devnull, 2);
      posix_spawn_file_actions_addopen(&withInput, 0, c->input, O_RDONLY, 0);
    }
    int rc = posix_spawn(&pid, c->path, c->input ? &withInput : &fa, NULL, c->argv, environ);
    if (c->input) posix_spawn_file_actions_destroy(&withInput);
    if (rc != 0) {
      ++failed;
      continue;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      /* The first command removes a leftover interface and may fail. */
      if (i != 0) ++failed;
    }
  }
  static const char report[] = "✅ 客户端启动完成\n";
  if (write(1, report, sizeof report - 1) < 0) return 200;
  if (failed) fprintf(stderr, "tool_floor: %d commands failed\n", failed);
  return failed > 100 ? 100 : failed;
}
