#include "base/console.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace vexo {

namespace {
std::atomic<int> consoleFd{STDOUT_FILENO};
}

void setConsoleFd(int fd) { consoleFd = fd; }

void consoleWrite(std::string_view text) {
  const int fd = consoleFd;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        // SIGPIPE is ignored process-wide so that a tool closing its stdin
        // cannot kill us; a reader of our own output going away still should.
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
      }
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string formatTemplate(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto next = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd')) {
      if (next != args.end()) out += *next++;
      ++i;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

}  // namespace vexo
