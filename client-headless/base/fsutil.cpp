#include "base/fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vexo {

std::string describeErrno(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ::strerror(err);
}

namespace {

// Writes the pieces in order, up to IOV_MAX of them per call; a short write
// goes on from where it stopped.
bool writeAll(int fd, std::vector<std::string_view> pieces) {
  size_t first = 0;
  while (first < pieces.size()) {
    iovec iov[IOV_MAX];
    int count = 0;
    for (size_t i = first; i < pieces.size() && count < IOV_MAX; ++i) {
      iov[count++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    }
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto done = static_cast<size_t>(n);
    while (first < pieces.size() && done >= pieces[first].size()) done -= pieces[first++].size();
    if (done > 0) pieces[first].remove_prefix(done);
  }
  return true;
}

bool writeAll(int fd, const std::string& data) { return writeAll(fd, std::vector<std::string_view>{data}); }

std::string dirName(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Follows symlinks on the last component only, so that replacing the result
// replaces what the configured path points at. A dangling link resolves to its
// (missing) target, which is then created, as writing through the link would.
bool resolveFinalLinks(const std::string& path, std::string& out, std::string& error) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = cur;
      return true;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      error = describeErrno("readlink", cur, errno);
      return false;
    }
    std::string target(buf, static_cast<size_t>(n));
    cur = (target[0] == '/') ? target : dirName(cur) + "/" + target;
  }
  error = describeErrno("open", path, ELOOP);
  return false;
}

mode_t currentUmask() {
  // Only called before any other thread exists (saves happen during start-up).
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

ReadStatus readWholeFile(const std::string& path, std::string& out, std::string& error,
                         size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = describeErrno("open", path, errno);
    return ReadStatus::Failed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = describeErrno("stat", path, errno);
    ::close(fd);
    return ReadStatus::Failed;
  }
  if (S_ISDIR(st.st_mode)) {
    error = describeErrno("read", path, EISDIR);
    ::close(fd);
    return ReadStatus::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "read " + path + ": not a regular file";
    ::close(fd);
    return ReadStatus::Failed;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    error = "read " + path + ": file is larger than " + std::to_string(limit >> 20) + " MiB";
    ::close(fd);
    return ReadStatus::TooLarge;
  }
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = describeErrno("read", path, errno);
      ::close(fd);
      out.clear();
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {  // grew while we read it
      error = "read " + path + ": file is larger than " + std::to_string(limit >> 20) + " MiB";
      ::close(fd);
      out.clear();
      return ReadStatus::TooLarge;
    }
  }
  ::close(fd);
  return ReadStatus::Ok;
}

bool writeFileAtomically(const std::string& path, const std::string& data, std::string& error,
                         std::optional<mode_t> exactMode, std::optional<gid_t> group) {
  return writeFileAtomically(path, std::vector<std::string_view>{data}, error, exactMode, group);
}

bool writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces, std::string& error,
                         std::optional<mode_t> exactMode, std::optional<gid_t> group) {
  return writeFileAtomicallyWith(path, [&](int fd) { return writeAll(fd, pieces); }, error, exactMode, group);
}

bool writeWhole(int fd, std::string_view data) { return writeAll(fd, std::vector<std::string_view>{data}); }

bool writeFileAtomicallyWith(const std::string& path, const std::function<bool(int fd)>& writeTo,
                             std::string& error, std::optional<mode_t> exactMode, std::optional<gid_t> group) {
  std::string target;
  if (!resolveFinalLinks(path, target, error)) return false;
  const std::string dir = dirName(target);

  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    error = "write " + target + ": not a regular file";
    return false;
  }
  // The file holds the private key: whatever it allowed before, never let
  // group or others read it.
  const mode_t mode = exactMode ? *exactMode : exists ? (old.st_mode & 0700) : (0600 & ~currentUmask());

  std::string base = target.substr(target.find_last_of('/') + 1);
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  std::string tmp = tmpl;
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = describeErrno("create", tmpl, errno);
    return false;
  }
  auto fail = [&](const char* op, const std::string& p) {
    error = describeErrno(op, p, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  if (!writeTo(fd)) return fail("write", tmp);
  // The group first: a mode with group bits never applies to the wrong group.
  // A process running with that group (a service's Group=) has it already.
  struct stat made;
  if (group && (::fstat(fd, &made) != 0 || made.st_gid != *group)) {
    (void)::fchown(fd, static_cast<uid_t>(-1), *group);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", tmp);
  if (exists && (old.st_uid != ::geteuid() || (!group && old.st_gid != ::getegid()))) {
    // Keeping the owner needs privileges we may lack; the mode is already safe.
    (void)::fchown(fd, old.st_uid, group ? *group : old.st_gid);
  }
  if (::fsync(fd) != 0) return fail("sync", tmp);
  if (::close(fd) != 0) {
    error = describeErrno("close", tmp, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    error = describeErrno("rename", target, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);  // the rename is done; durability of it is best effort
    ::close(dfd);
  }
  return true;
}

bool writeSecretFile(const std::string& path, const std::string& data, mode_t mode,
                     std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = describeErrno("open", path, errno);
    return false;
  }
  // Tighten before the secret goes in, in case the file existed with wider bits.
  if (::fchmod(fd, mode) != 0) {
    error = describeErrno("chmod", path, errno);
    ::close(fd);
    return false;
  }
  if (!writeAll(fd, data)) {
    error = describeErrno("write", path, errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    error = describeErrno("close", path, errno);
    return false;
  }
  return true;
}

}  // namespace vexo
