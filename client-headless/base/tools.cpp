#include "base/tools.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

extern char** environ;

namespace vexo {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One started child and the pipes we hold to it.
struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin, or -1
  int out = -1;  // our end of its stdout (and stderr when merged), or -1
  std::string startError;
};

enum class Stderr { Merge, Discard };

// /dev/null, opened once for reading and once for writing: each child's empty
// stdin and discarded output are these duplicated, not a path each child
// looks up again. -1 when it could not be opened: the child then opens it.
int nullIn() {
  static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}
int nullOut() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The attributes every child starts with: an empty signal mask, and SIGPIPE
// back to its default (we ignore it for ourselves only). The same for every
// child, so made once.
const posix_spawnattr_t& childAttributes() {
  static const posix_spawnattr_t attr = [] {
    posix_spawnattr_t a;
    posix_spawnattr_init(&a);
    sigset_t empty, deflt;
    sigemptyset(&empty);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigmask(&a, &empty);
    posix_spawnattr_setsigdefault(&a, &deflt);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return a;
  }();
  return attr;
}

// What a child's descriptors 0, 1 and 2 are made of: a descriptor of ours each
// (-1: open /dev/null there), and nothing else kept.
struct ChildFds {
  int in, out, err;
  bool operator==(const ChildFds&) const = default;
};

// The file actions for `fds`, kept for the next child of this thread: tools
// run one after another get the same descriptor numbers, and building the
// actions costs the C library two system calls per descriptor it checks.
class FileActions {
 public:
  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (built_) posix_spawn_file_actions_destroy(&fa_);
  }
  const posix_spawn_file_actions_t* get(const ChildFds& fds) {
    if (built_ && fds == fds_) return &fa_;
    if (built_) posix_spawn_file_actions_destroy(&fa_);
    posix_spawn_file_actions_init(&fa_);
    built_ = true;
    fds_ = fds;
    const int targets[3] = {fds.in, fds.out, fds.err};
    for (int target = 0; target < 3; ++target) {
      if (targets[target] >= 0) {
        posix_spawn_file_actions_adddup2(&fa_, targets[target], target);
      } else {
        posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    // Other threads may hold descriptors without CLOEXEC (sockets of the HTTP
    // library, say); none of them belongs in a tool.
    posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
    return &fa_;
  }

 private:
  posix_spawn_file_actions_t fa_;
  ChildFds fds_{};
  bool built_ = false;
};

// The program this thread found last. Tools run one after another are mostly
// the same one (a `wg` per peer), and the search costs two system calls per
// directory it looks in, so what it found is taken again for the same name
// and PATH within a second; a program that is gone by then is looked for again.
struct FoundProgram {
  std::string name, pathEnv, path;
  std::chrono::steady_clock::time_point at;
};
thread_local FoundProgram lastFound;
constexpr std::chrono::seconds kFoundFor{1};

std::optional<std::string> findProgram(const std::string& name, std::string* error, bool& recent) {
  const char* env = ::getenv("PATH");
  const auto now = std::chrono::steady_clock::now();
  recent = !lastFound.path.empty() && now - lastFound.at < kFoundFor && lastFound.name == name &&
           env != nullptr && lastFound.pathEnv == env;
  if (recent) return lastFound.path;
  auto path = lookPath(name, error);
  if (path && env != nullptr) {
    lastFound = {name, env, *path, now};
  } else {
    lastFound = {};
  }
  return path;
}
void forgetProgram() { lastFound = {}; }

// `outFile` >= 0: the child's output goes there instead of into a pipe.
Child spawn(const std::string& program, const std::vector<std::string>& args, bool wantStdin,
            bool captureStdout, Stderr err, int outFile = -1) {
  Child c;
  std::string lookErr;
  bool recent = false;
  auto path = findProgram(program, &lookErr, recent);
  if (!path) {
    c.startError = lookErr;
    return c;
  }
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (wantStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    c.startError = std::string("pipe: ") + ::strerror(errno);
    return c;
  }
  if (captureStdout && outFile < 0 && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    c.startError = std::string("pipe: ") + ::strerror(errno);
    closeFd(inPipe[0]);
    closeFd(inPipe[1]);
    return c;
  }

  const int outFd = outFile >= 0 ? outFile : outPipe[1];
  ChildFds fds{wantStdin ? inPipe[0] : nullIn(), captureStdout ? outFd : nullOut(),
               err == Stderr::Merge && captureStdout ? outFd : nullOut()};
  thread_local FileActions actions;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int rc = ::posix_spawn(&c.pid, path->c_str(), actions.get(fds), &childAttributes(), argv.data(), environ);
  if (rc != 0 && recent) {
    // Gone or changed since it was found: look again, and say what that finds.
    forgetProgram();
    path = lookPath(program, &lookErr);
    if (!path) {
      c.startError = lookErr;
      closeFd(inPipe[0]);
      closeFd(inPipe[1]);
      closeFd(outPipe[0]);
      closeFd(outPipe[1]);
      c.pid = -1;
      return c;
    }
    rc = ::posix_spawn(&c.pid, path->c_str(), actions.get(fds), &childAttributes(), argv.data(), environ);
  }
  // Only the child holds the other ends now: once it and whatever it leaves
  // behind are done with them, the output pipe reaches end of file.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  if (rc != 0) {
    c.pid = -1;
    c.startError = "fork/exec " + *path + ": " + ::strerror(rc);
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    return c;
  }
  c.in = inPipe[1];
  c.out = outPipe[0];
  return c;
}

// Where a child's output goes as it is read.
struct Sink {
  std::string* out = nullptr;  // nullptr: thrown away
  bool inFirstField = false;   // dropping the output's first field still
  void put(const char* p, size_t n) {
    if (out == nullptr) return;
    if (inFirstField) {
      size_t i = 0;
      while (i < n && p[i] != '\t' && p[i] != '\n') ++i;
      if (i == n) return;
      inFirstField = false;
      p += i;
      n -= i;
    }
    out->append(p, n);
  }
  // Appends the first `size` bytes of the file `fd` (never with inFirstField).
  void putFile(int fd, size_t size) {
    if (out == nullptr) return;
    const size_t at = out->size();
    out->resize(at + size);
    size_t got = 0;
    while (got < size) {
      ssize_t r = ::pread(fd, out->data() + at + got, size - got, static_cast<off_t>(got));
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
    out->resize(at + got);
  }
};

// The last process ID handed out in our PID namespace, or -1 when this host
// does not say.
pid_t lastPid() {
  static const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[24];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return end != text && v > 0 ? static_cast<pid_t>(v) : -1;
}

// A tool's output taken in a file of our own instead of a pipe, for the tools
// that get no input: then nothing has to be read while the tool runs, waiting
// for its exit is all, and one file serves one tool after another (a pipe made
// for each tool costs a measurable share of a start-up with thousands of
// peers). A daemon the tool left behind could still write into the file, or
// read what the next tool writes there, so the file is kept for the next tool
// only when no process or thread at all was started in our PID namespace since
// the tool itself: its ID is still the last one handed out. A file given up is
// sealed empty, as a pipe would refuse a writer once we stopped reading. Each
// thread has a file of its own.
class CaptureFile {
 public:
  CaptureFile() = default;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() { closeFd(fd_); }

  /// The descriptor for the next tool's output, or -1 when this host offers
  /// none (the tool then gets a pipe).
  int get() {
    static const bool usable = lastPid() > 0;
    if (fd_ < 0 && usable) {
      fd_ = ::memfd_create("vexo-tool-output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      // Every write lands at the end, and the next tool writes from the start
      // again once the file is emptied.
      if (fd_ >= 0 && ::fcntl(fd_, F_SETFL, O_APPEND) != 0) closeFd(fd_);
    }
    return fd_;
  }

  /// Once the tool `pid` is reaped: hands what it wrote to `sink`, and empties
  /// the file for the next tool, or gives it up.
  void collect(pid_t pid, Sink& sink) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      closeFd(fd_);
      return;
    }
    if (st.st_size > 0) {
      sink.putFile(fd_, static_cast<size_t>(st.st_size));
      if (::ftruncate(fd_, 0) != 0) closeFd(fd_);
    }
    if (fd_ >= 0 && lastPid() != pid) {
      // Given up: sealed empty first, so that whatever still holds it can
      // neither write into it (memory nobody reads) nor find anything there.
      (void)::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
      closeFd(fd_);
    }
  }

 private:
  int fd_ = -1;
};

CaptureFile& captureFile() {
  thread_local CaptureFile file;
  return file;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// How long the output may stay quiet before we also watch for the child's exit.
constexpr int kQuietMs = 10;

// Feeds `input` to the child, collects its output, and reaps it. Reading stops
// at end of file, or once the child itself has exited and the pipe is drained:
// a daemon it left behind may keep the pipe open for ever. A tool that is done
// closes its end as it exits, so end of file is the one event we wake for;
// only output that stays quiet for a while makes us watch the exit itself
// (a pidfd), in case something else holds the pipe.
int communicate(Child& c, const std::string& input, Sink& output) {
  size_t written = 0;
  if (c.in >= 0 && input.empty()) closeFd(c.in);
  // Our own pipe ends, with no other status flag to keep.
  if (c.in >= 0) ::fcntl(c.in, F_SETFL, O_NONBLOCK);
  bool outNonBlocking = false;
  int pidfd = -1;
  bool watchExit = false;  // pidfd, or (without one) a look at each quiet spell
  bool exited = false;
  // One page: a thread keeps every stack page it has ever touched, and a
  // buffer on the heap would wander and take fresh pages as it goes.
  char buf[4096];
  size_t touched = 0;  // how much of buf has held output: wiped at the end
  // Reads what the pipe holds now, without waiting; false at end of file or
  // on an error.
  auto drain = [&]() -> bool {
    if (!outNonBlocking) {
      ::fcntl(c.out, F_SETFL, O_NONBLOCK);
      outNonBlocking = true;
    }
    for (;;) {
      ssize_t r = ::read(c.out, buf, sizeof buf);
      if (r > 0) {
        touched = std::max(touched, static_cast<size_t>(r));
        output.put(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      return r < 0 && errno == EAGAIN;
    }
  };
  while (c.in >= 0 || c.out >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, pidIdx = -1;
    if (c.in >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {c.in, POLLOUT, 0};
    }
    if (c.out >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {c.out, POLLIN, 0};
    }
    if (pidfd >= 0 && !exited) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidfd, POLLIN, 0};
    }
    const int ready = ::poll(fds, n, pidfd >= 0 ? -1 : kQuietMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      watchExit = true;
      if (pidfd < 0) pidfd = pidfdOpen(c.pid);
      if (pidfd < 0) {
        // No pidfd here: look whether it has exited, leaving it to be reaped.
        siginfo_t info{};
        exited = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == c.pid;
      }
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t w = ::write(c.in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() ||
          (fds[inIdx].revents & (POLLERR | POLLHUP))) {
        closeFd(c.in);
      }
    }
    bool outDone = false;
    if (outIdx >= 0 && fds[outIdx].revents) {
      if (outNonBlocking) {
        outDone = !drain();
      } else {
        // One read cannot wait here: poll said there is data or an end.
        ssize_t r = ::read(c.out, buf, sizeof buf);
        if (r > 0) {
          touched = std::max(touched, static_cast<size_t>(r));
          output.put(buf, static_cast<size_t>(r));
          // A full page: more may wait, so read on without a poll per page.
          if (static_cast<size_t>(r) == sizeof buf) outDone = !drain();
        } else if (r == 0 || errno != EINTR) {
          outDone = true;
        }
      }
    }
    if (pidIdx >= 0 && fds[pidIdx].revents) exited = true;
    if (exited && watchExit) {
      // The child is gone: take what it wrote and stop, whoever else holds the pipe.
      if (c.out >= 0) (void)drain();
      outDone = true;
      closeFd(c.in);
    }
    if (outDone) closeFd(c.out);
  }
  // What passed through here may have been a secret the sink dropped.
  ::explicit_bzero(buf, touched);
  closeFd(c.in);
  closeFd(c.out);
  if (pidfd >= 0) ::close(pidfd);
  return reap(c.pid);
}

// Runs a tool that gets no input with its output in the thread's capture file,
// or through a pipe where there is none; returns its wait status, or nullopt
// with `startError` set when it could not start.
std::optional<int> runCaptured(const std::string& program, const std::vector<std::string>& args, Stderr err,
                               Sink& sink, std::string* startError = nullptr) {
  CaptureFile& file = captureFile();
  const int fd = file.get();
  Child c = spawn(program, args, /*wantStdin=*/false, /*captureStdout=*/true, err, fd);
  if (c.pid < 0) {
    if (startError) *startError = c.startError;
    return std::nullopt;
  }
  if (fd < 0) return communicate(c, "", sink);
  const int status = reap(c.pid);
  file.collect(c.pid, sink);
  return status;
}

}  // namespace

std::optional<std::string> lookPathIn(const std::string& name, const char* pathEnv,
                                      std::string* error) {
  auto notFound = [&](const char* why) -> std::optional<std::string> {
    if (error) *error = "exec: \"" + name + "\": " + why;
    return std::nullopt;
  };
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return notFound("no such executable file");
  }
  if (pathEnv == nullptr || *pathEnv == '\0') return notFound("executable file not found in $PATH");
  std::string_view rest(pathEnv);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    const std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) {
      // Running whatever sits in the current directory would let whoever
      // controls it choose our tools.
      if (dir[0] != '/') {
        return notFound("cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return notFound("executable file not found in $PATH");
}

std::optional<std::string> lookPath(const std::string& name, std::string* error) {
  return lookPathIn(name, ::getenv("PATH"), error);
}

std::string signalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args) {
  CommandResult r;
  Sink sink{&r.output};
  const std::optional<int> status = runCaptured(program, args, Stderr::Merge, sink);
  r.ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return r;
}

CommandResult runCommandWithInput(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input) {
  CommandResult r;
  Child c = spawn(program, args, /*wantStdin=*/true, /*captureStdout=*/true, Stderr::Merge);
  if (c.pid < 0) return r;
  Sink sink{&r.output};
  int status = communicate(c, input, sink);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

namespace {

OutputResult runOutputInto(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::string>& input, bool dropFirstField) {
  OutputResult r;
  Child c = spawn(program, args, input.has_value(), /*captureStdout=*/true, Stderr::Discard);
  if (c.pid < 0) {
    r.error = c.startError;
    return r;
  }
  Sink sink{&r.output, dropFirstField};
  int status = communicate(c, input.value_or(""), sink);
  if (WIFEXITED(status)) {
    r.ok = WEXITSTATUS(status) == 0;
    if (!r.ok) r.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.error = "signal: " + signalName(WTERMSIG(status));
  } else {
    r.error = "unknown wait status " + std::to_string(status);
  }
  return r;
}

}  // namespace

OutputResult runOutput(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<std::string>& input) {
  return runOutputInto(program, args, input, false);
}

OutputResult runOutputWithoutFirstField(const std::string& program, const std::vector<std::string>& args) {
  return runOutputInto(program, args, std::nullopt, true);
}

void runQuiet(const std::string& program, const std::vector<std::string>& args) {
  Child c = spawn(program, args, false, /*captureStdout=*/false, Stderr::Discard);
  if (c.pid < 0) return;
  Sink discard;
  communicate(c, "", discard);
}

}  // namespace vexo
