#include "base/notify.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

namespace vexo {

bool notifyServiceManager(const std::string& state) {
  const char* name = ::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return false;
  const size_t len = ::strlen(name);
  if (name[0] != '/' && name[0] != '@') return false;  // not a name we can use

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len >= sizeof addr.sun_path) return false;
  ::memcpy(addr.sun_path, name, len);
  // An abstract name has no terminating zero: its length is part of it.
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    addrLen += 1;
  }

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A manager that has stopped reading must not hold up the start or the
  // shutdown for long; a few seconds is plenty for a queue to drain.
  timeval limit{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 addrLen);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace vexo
