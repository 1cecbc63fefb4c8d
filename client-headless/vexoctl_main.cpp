// vexoctl: shows what the running vexo-client is doing.
#include <unistd.h>

#include <string>
#include <vector>

#include "conf/settings.h"
#include "status/ctl.h"

namespace {

// A short write resumes at done; an error or a zero return gives up on the rest, leaving the exit
// status unchanged.
void writeFd(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name; argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out, err;
  const int rc = vexo::runVexoctl(args, vexo::settings().statusPath, out, err);
  writeFd(STDOUT_FILENO, out);
  writeFd(STDERR_FILENO, err);
  return rc;
}
