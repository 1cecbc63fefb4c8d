#include "wg/uplinkproof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexo {

UplinkProver::~UplinkProver() { close(); }

void UplinkProver::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UplinkProver::start(const std::string& endpoint, int port, time_point now) {
  close();
  if (port < 1 || port > 65535) return false;
  // Only a numeric address: a name to resolve could block, or ask the very
  // uplink in doubt.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = endpoint.substr(0, colon);
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    toLen = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    toLen = sizeof *a;
  }
  fd_ = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return false;
  began_ = now;
  ready_.reset();
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), toLen) == 0) {
    ready_ = PathWatch::Uplink::Up;
  } else if (errno != EINPROGRESS) {
    // Refused at once still answered; no route, or no address of this
    // host's own to send from, is its uplink failing.
    ready_ = errno == ECONNREFUSED ? PathWatch::Uplink::Up : PathWatch::Uplink::Down;
  }
  return true;
}

std::optional<PathWatch::time_point> UplinkProver::deadline() const {
  if (fd_ < 0) return std::nullopt;
  return ready_ ? began_ : began_ + wait_;
}

std::optional<PathWatch::Uplink> UplinkProver::service(time_point now) {
  if (fd_ < 0) return std::nullopt;
  if (ready_) {
    close();
    return ready_;
  }
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    close();
    return err == 0 || err == ECONNREFUSED ? PathWatch::Uplink::Up : PathWatch::Uplink::Down;
  }
  if (now < began_ + wait_) return std::nullopt;
  close();
  return PathWatch::Uplink::Down;
}

}  // namespace vexo
