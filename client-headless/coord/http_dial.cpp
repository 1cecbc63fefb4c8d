/*
 * Turns a host and port into a connected, non-blocking TCP socket before a single deadline. dial
 * gets an address list from resolve, then passes it to dialAddresses, which tries the entries in
 * order and returns the first descriptor that connects. The Lookup owns that list, so dial holds
 * its shared pointer until the attempts are over. When the loopbackOnly setting is on, it is
 * applied twice: to names before any resolver is asked, and to each address before a socket is
 * opened.
 */
#include "coord/http_dial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "conf/settings.h"
#include "coord/http_url.h"

namespace vexo::http {

namespace {

// Name resolution with a deadline. getaddrinfo cannot be interrupted, so it
// runs on a thread of its own, which we simply stop waiting for when time is up.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  // Runs when the last holder lets go. After a timeout that is the lookup thread, so a list that
  // arrives late is still freed.
  ~Lookup() {
    if (res) ::freeaddrinfo(res);
  }
};

int resolve(const std::string& host, int port, Clock::time_point deadline, std::shared_ptr<Lookup>& out) {
  auto lookup = std::make_shared<Lookup>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  // Address literals need no lookup and no thread, and names under
  // "localhost" are loopback by definition (RFC 6761): no resolver is asked.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string lh = lowerAscii(host);
  // ".localhost" is 10 characters long, so the size test demands at least one character in front
  // of it.
  const bool loopbackName = lh == "localhost" || (lh.size() > 10 && lh.ends_with(".localhost"));
  if (::getaddrinfo(loopbackName ? "127.0.0.1" : host.c_str(), service.c_str(), &hints, &lookup->res) == 0) {
    out = lookup;
    return 0;
  }
  if (settings().loopbackOnly) return EAI_NONAME;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  // Everything is captured by value because the thread may outlive this call; the shared pointer
  // keeps the mutex and condition variable alive for it.
  std::thread([lookup, host, service, hints] {
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->rc = rc;
    lookup->res = res;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  // The predicate covers spurious wakeups and an answer that came before the wait began. EAI_AGAIN
  // can also be the resolver's own result, so dial looks at the clock to tell the two apart.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return EAI_AGAIN;
  if (lookup->rc != 0) return lookup->rc;
  out = lookup;
  return 0;
}

bool isLoopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  return sa->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

}  // namespace

int dial(const std::string& host, int port, Clock::time_point deadline, std::string& error) {
  std::shared_ptr<Lookup> lookup;
  int rc = resolve(host, port, deadline, lookup);
  if (rc == EAI_AGAIN && Clock::now() >= deadline) {
    error = "dial tcp " + hostPort(host, port) + ": lookup " + host + ": i/o timeout";
    return -1;
  }
  if (rc != 0) {
    error = "dial tcp: lookup " + host + ": " + (rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
    return -1;
  }
  return dialAddresses(lookup->res, port, deadline, error);
}

int dialAddresses(const addrinfo* list, int port, Clock::time_point deadline, std::string& error) {
  error.clear();
  int left = 0;
  // Counts the addresses still to try. The loop lowers it on every pass, skipped entries included,
  // so their share goes to the rest.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++left;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next, --left) {
    char addr[INET6_ADDRSTRLEN] = "?";
    const void* raw = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    ::inet_ntop(ai->ai_family, raw, addr, sizeof addr);
    const std::string target = "dial tcp " + hostPort(addr, port) + ": ";
    if (settings().loopbackOnly && !isLoopbackAddress(ai->ai_addr)) {
      error = target + "not a loopback address";
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      // An earlier address's error says more than a plain timeout, so it is kept.
      if (error.empty()) error = target + "i/o timeout";
      break;
    }
    // With 9 s left and three addresses the first may take 3 s. If it is refused at once, the
    // second may take about 4.5 s.
    const Clock::time_point until = now + (deadline - now) / left;
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = target + "socket: " + ::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (waitFor(fd, POLLOUT, until) == 0) {
          ::close(fd);
          error = target + "i/o timeout";
          continue;
        }
        // The socket also turns writable when the connection fails, so SO_ERROR has to be read for
        // the real outcome.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    error = target + "connect: " + ::strerror(err);
  }
  if (error.empty()) error = "dial tcp: no address";
  return -1;
}

}  // namespace vexo::http
