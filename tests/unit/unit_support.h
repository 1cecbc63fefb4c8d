#pragma once
// Small fixtures shared by the unit tests: a private temporary directory, an
// environment variable set for one test, and a console capture that keeps the
// boundaries of every write(2) the client makes.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "base/console.h"

namespace vexo::testing {

using vexo::testsupport::TempDir;

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// Sets (or, with nullopt, unsets) an environment variable until destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Points the console at a pipe in packet mode (O_DIRECT), in which every
/// write(2) arrives as one packet: a line split over two writes would show up
/// as two entries of writes().
class ConsoleCapture {
 public:
  ConsoleCapture() {
    if (::pipe2(fds_, O_DIRECT | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Room for many packets, so a test printing a few dozen lines never blocks.
    (void)::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    setConsoleFd(fds_[1]);
  }
  ~ConsoleCapture() {
    setConsoleFd(STDOUT_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  /// Every write made since the last call, one entry per write(2).
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(fds_[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }

  /// Everything written since the last call, concatenated.
  std::string text() {
    std::string all;
    for (const auto& w : writes()) all += w;
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace vexo::testing
