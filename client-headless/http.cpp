/*
 * Sends plain-HTTP GET and POST requests over its own TCP sockets, directly or through a proxy
 * picked from the environment. Each hop of request() parses the URL, asks proxyFor() for the
 * route, takes an idle socket or dials one, then runs sendAll(), parseHead() and readBody() in
 * that order. The three report trouble through one Failure, whose flags decide between a second
 * attempt and an error. Reader gathers received bytes in Conn::buf, and the parsers take from its
 * front just what belongs to the current reply. A socket goes back to the idle list, guarded by
 * mu_, when the reply allows it and buf is empty.
 */
#include "http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "settings.h"

namespace vexo {

namespace {

// An unset variable and an empty one give the same result, so callers test with empty() alone.
std::string envOr(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

// The lambda takes an unsigned char because tolower() is undefined for negative values, which a
// plain char above 0x7f can have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// An IPv4 address uses the first 4 bytes, an IPv6 address all 16.
struct Ip {
  int family = 0;  // AF_INET, AF_INET6, or 0 when not an address
  unsigned char bytes[16] = {};
};

Ip parseIp(const std::string& s) {
  Ip ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (::inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped IPv6 address is the IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      ip.family = AF_INET;
    }
  }
  return ip;
}

bool isLoopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.family == AF_INET6 && std::memcmp(ip.bytes, kOne, 16) == 0;
}

// Compares whole bytes first, then the bits left over: for /20, full is 2, rest is 4 and the mask
// is 0xf0. The caller must keep bits within the family's length.
bool prefixMatch(const Ip& net, int bits, const Ip& ip) {
  if (net.family != ip.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(net.bytes, ip.bytes, static_cast<size_t>(full)) != 0) return false;
  // Besides saving work, this keeps a /128 from reading bytes[16], one past the array.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(const std::string& s, std::string& host, std::string& port) {
  // "[::1]:80" gives host "::1" and port "80". On false neither output has been written, and on
  // true the port may still be empty, as in "host:".
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return false;  // none, or bare IPv6
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// Walks the comma-separated list until an entry covers the host. An entry may be "*", a CIDR
// block, an address or a domain, the last two with an optional port; malformed CIDR entries are
// skipped.
bool noProxyMatches(const std::string& rawHost, int portNum, const std::string& noProxy) {
  const std::string host = lower(rawHost);
  const std::string port = std::to_string(portNum);
  const Ip ip = parseIp(host);
  size_t start = 0;
  // The test is <= so that the end of the list is handled like a comma: the last entry sets start
  // to size + 1, which ends the loop. An empty list yields one empty entry and no match.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = lower(trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {  // CIDR
      Ip net = parseIp(entry.substr(0, slash));
      const std::string bitsText = entry.substr(slash + 1);
      // At most 3 digits get through, so stoi below cannot overflow or throw.
      if (net.family == 0 || bitsText.empty() ||
          bitsText.find_first_not_of("0123456789") != std::string::npos || bitsText.size() > 3)
        continue;
      int bits = std::stoi(bitsText);
      if (bits > (net.family == AF_INET ? 32 : 128)) continue;
      // A block matches only a host written as an address; names are not looked up for this test.
      if (ip.family != 0 && prefixMatch(net, bits, ip)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (!splitHostPort(entry, ehost, eport)) {
      ehost = entry;
      eport.clear();
    }
    if (ehost.empty()) continue;
    // "example.com:8080" exempts the host on port 8080 alone, while an entry without a port covers
    // every port.
    if (!eport.empty() && eport != port) continue;
    Ip eip = parseIp(ehost);
    if (eip.family != 0) {
      // Comparing parsed bytes rather than text lets "::1" match "0:0:0:0:0:0:0:1".
      if (ip.family == eip.family && std::memcmp(ip.bytes, eip.bytes, 16) == 0) return true;
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    bool matchSelf = true;
    // Only the star goes, so "*.example.com" continues as ".example.com" and is treated the same.
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    if (ehost[0] == '.') matchSelf = false;
    else ehost = "." + ehost;
    // The suffix is compared with its leading dot: "a.example.com" ends in ".example.com", but
    // "badexample.com" does not. The second test drops the dot to match the domain itself.
    if ((host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0) ||
        (matchSelf && host == ehost.substr(1)))
      return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv e;
  e.httpProxyUpper = envOr("HTTP_PROXY");
  e.httpProxyLower = envOr("http_proxy");
  e.noProxyUpper = envOr("NO_PROXY");
  e.noProxyLower = envOr("no_proxy");
  // A CGI server passes a request's "Proxy" header on as HTTP_PROXY, so under CGI that variable
  // may come from the client and proxyFor() ignores it.
  e.cgi = !envOr("REQUEST_METHOD").empty();
  return e;
}

// Returns the proxy URL for a destination, or "" for a direct connection. The upper-case variable
// wins over the lower-case one, and loopback destinations go direct whatever the variables say.
std::string proxyFor(const std::string& host, int port, const ProxyEnv& env) {
  std::string proxy = env.cgi ? "" : env.httpProxyUpper;
  if (proxy.empty()) proxy = env.httpProxyLower;
  if (proxy.empty()) return "";
  const std::string lh = lower(host);
  if (lh == "localhost" || isLoopback(parseIp(lh))) return "";
  // The two lists are not merged: a non-empty NO_PROXY hides no_proxy entirely.
  const std::string& noProxy = env.noProxyUpper.empty() ? env.noProxyLower : env.noProxyUpper;
  if (noProxyMatches(host, port, noProxy)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

bool splitHttpUrl(const std::string& url, std::string& host, int& port) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  size_t end = url.find_first_of("/?#", scheme.size());
  std::string authority = url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  // The last '@' ends the user part, so an '@' within a password does not cut the host short.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string p;
  if (splitHostPort(authority, host, p)) {
    // Five digits keep stoi in range, but 99999 still passes here; parseUrl() checks the upper
    // bound.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(p);
  } else {
    host = authority;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = 80;
  }
  return !host.empty();
}

// ---------------------------------------------------------------------------
// The HTTP/1.1 client. Small on purpose: plain HTTP to one coordinator, with
// keep-alive, redirects, an HTTP proxy, and hard limits on waiting and size.

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Url {
  std::string host;    // without brackets
  int port = 80;
  std::string target;  // path and query, at least "/"
  // Still percent-encoded, as it stood in the URL; request() decodes it for the proxy's Basic
  // header.
  std::string userinfo;
};

// Adds to splitHttpUrl() the parts a request needs: the user part, the target, and the check that
// the port lies in 1 to 65535.
bool parseUrl(const std::string& url, Url& u) {
  if (!splitHttpUrl(url, u.host, u.port)) return false;
  const size_t authStart = 7;  // after "http://"
  size_t end = url.find_first_of("/?#", authStart);
  std::string authority = url.substr(authStart, end == std::string::npos ? std::string::npos : end - authStart);
  size_t at = authority.rfind('@');
  u.userinfo = at == std::string::npos ? "" : authority.substr(0, at);
  u.target = end == std::string::npos ? "/" : url.substr(end);
  // The fragment is for the client's own use and is not sent to a server.
  size_t hash = u.target.find('#');
  if (hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  return u.port > 0 && u.port < 65536;
}

// Brackets an IPv6 host so that its colons cannot be confused with the one before the port. The
// result serves both as the idle-connection key and in error texts.
std::string hostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string hostHeader(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != 80) h += ":" + std::to_string(u.port);
  return h;
}

// A '%' without two hex digits after it is copied unchanged, so malformed input never fails.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Packs 3 bytes into 24 bits and emits them as four 6-bit indexes, from the top down. A tail of
// one or two bytes is padded with '=': "M" (77) gives indexes 19 and 16, hence "TQ==".
std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string describeDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Never negative, because poll() takes a negative timeout as "wait forever". The cap keeps the
// value within an int.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Name resolution with a deadline. getaddrinfo cannot be interrupted, so it
// runs on a thread of its own, which we simply stop waiting for when time is up.
struct Lookup {
  // Guards done, rc and res, which the lookup thread writes and the waiting caller reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  // Runs when the last owner lets go. If the caller gave up waiting, that is the thread, so a late
  // result is still freed.
  ~Lookup() {
    if (res) ::freeaddrinfo(res);
  }
};

// Returns 0 with `out` set, or an EAI_ code with `out` untouched. The caller must hold `out` for
// as long as it walks the address list.
int resolve(const std::string& host, int port, Clock::time_point deadline, std::shared_ptr<Lookup>& out) {
  auto lookup = std::make_shared<Lookup>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  // Address literals need no lookup and no thread, and names under
  // "localhost" are loopback by definition (RFC 6761): no resolver is asked.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string lh = lower(host);
  // ".localhost" has 10 characters, so the size test demands a label in front of it.
  const bool loopbackName = lh == "localhost" || (lh.size() > 10 && lh.ends_with(".localhost"));
  // With AI_NUMERICHOST a real name fails here at once, without any query, and goes on to the
  // thread below.
  if (::getaddrinfo(loopbackName ? "127.0.0.1" : host.c_str(), service.c_str(), &hints, &lookup->res) == 0) {
    out = lookup;
    return 0;
  }
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  // Everything is captured by value, since the detached thread may outlive this call and its
  // arguments.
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
  // Running out of time gives the same code as a resolver's temporary failure; dial() tells them
  // apart by the clock.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return EAI_AGAIN;
  if (lookup->rc != 0) return lookup->rc;
  out = lookup;
  return 0;
}

struct Failure {
  std::string why;
  bool beforeReply = false;  // nothing of a reply arrived: safe to retry on a fresh connection
  bool silence = false;      // the silence limit ran out (as opposed to the peer going away)
};

// Opens a TCP connection to host:port within the connect timeout (lookup
// included), trying each address in turn.
int dial(const std::string& host, int port, milliseconds timeout, std::string& error) {
  // One deadline covers the lookup and all addresses, so a slow lookup leaves less time to
  // connect.
  const auto deadline = Clock::now() + timeout;
  const std::string where = hostPort(host, port);
  std::shared_ptr<Lookup> lookup;
  int rc = resolve(host, port, deadline, lookup);
  if (rc == EAI_AGAIN && Clock::now() >= deadline) {
    error = "dial tcp " + where + ": lookup " + host + ": i/o timeout";
    return -1;
  }
  if (rc != 0) {
    error = "dial tcp: lookup " + host + ": " + (rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
    return -1;
  }
  error.clear();
  for (addrinfo* ai = lookup->res; ai != nullptr; ai = ai->ai_next) {
    char addr[INET6_ADDRSTRLEN] = "?";
    const void* raw = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    ::inet_ntop(ai->ai_family, raw, addr, sizeof addr);
    const std::string target = "dial tcp " + hostPort(addr, port) + ": ";
    // Non-blocking, so connect() returns at once and poll() bounds the wait. The socket stays that
    // way, and sendAll() and Reader rely on it.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = target + "socket: " + ::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        // The time left is worked out afresh after each signal, so interruptions cannot stretch
        // the deadline.
        while ((n = ::poll(&p, 1, remainingMs(deadline))) < 0 && errno == EINTR) {
        }
        if (n == 0) {
          ::close(fd);
          error = target + "i/o timeout";
          return -1;  // the whole connect timeout is spent
        }
        // Writability only says that the attempt is over; SO_ERROR says how it ended, with 0 for
        // connected.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      // Small requests leave at once instead of waiting for earlier data to be acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    // Each failed address overwrites this text, so the caller sees the reason of the last one
    // tried.
    error = target + "connect: " + ::strerror(err);
  }
  if (error.empty()) error = "dial tcp " + where + ": no address";
  return -1;
}

// One connection and whatever of the next reply was read along with the last.
struct Conn {
  int fd = -1;
  std::string key;  // where it goes: host:port of the server or the proxy
  std::string buf;
  bool reused = false;
};

class Reader {
 public:
  // Borrows the connection, which must outlive the reader; closing the socket stays with
  // request().
  Reader(Conn& c, milliseconds silence) : c_(c), silence_(silence) {}
  size_t received = 0;  // bytes of reply seen so far

  // Appends at least one byte to c_.buf; false at end of stream or on failure.
  bool fill(Failure& f, bool& eof) {
    // Lets the caller tell an orderly end of stream, where f.why is not filled in, from a failure.
    eof = false;
    for (;;) {
      pollfd p{c_.fd, POLLIN, 0};
      // Each wait gets the full silence limit again: it bounds the gap between two arrivals, not
      // the length of the whole reply.
      int n = ::poll(&p, 1, static_cast<int>(silence_.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        f.why = "no data from the coordinator for " + describeDuration(silence_);
        // A silent server may be working on the request, so this must not lead to a second
        // attempt.
        f.beforeReply = false;
        f.silence = true;
        return false;
      }
      // One page: a thread keeps every stack page it has ever touched, and a
      // buffer on the heap would wander and take fresh pages as it goes.
      char chunk[4096];
      ssize_t r = ::recv(c_.fd, chunk, sizeof chunk, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) {
        f.why = std::string("read: ") + ::strerror(errno);
        f.beforeReply = received == 0;
        return false;
      }
      if (r == 0) {
        eof = true;
        return false;
      }
      c_.buf.append(chunk, static_cast<size_t>(r));
      received += static_cast<size_t>(r);
      return true;
    }
  }

  // A line ending in CRLF (or LF), without the ending.
  bool line(std::string& out, Failure& f, size_t limit) {
    for (;;) {
      size_t nl = c_.buf.find('\n');
      if (nl != std::string::npos) {
        out = c_.buf.substr(0, nl);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        c_.buf.erase(0, nl + 1);
        return true;
      }
      // Reached only while no line end is in the buffer, so a peer that never sends one cannot
      // make it grow without bound.
      if (c_.buf.size() > limit) {
        f.why = "malformed reply: line too long";
        return false;
      }
      bool eof;
      if (!fill(f, eof)) {
        if (eof) {
          f.why = received == 0 ? "connection closed before any reply" : "connection closed inside the reply head";
          f.beforeReply = received == 0;
        }
        return false;
      }
    }
  }

 private:
  Conn& c_;
  milliseconds silence_;
};

// Loops over partial writes until all is sent. Running out of time leaves beforeReply false, so
// such a request is not sent again.
bool sendAll(Conn& c, const std::string& data, milliseconds silence, Failure& f) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(c.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{c.fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(silence.count()));
      if (r == 0) {
        f.why = "no progress sending the request for " + describeDuration(silence);
        return false;
      }
      continue;
    }
    f.why = std::string("write: ") + ::strerror(errno);
    // No reply is read until the whole request is out, so a write error always comes before one.
    // This is what permits another attempt when the server dropped an idle connection.
    f.beforeReply = true;
    return false;
  }
  return true;
}

std::string lowerAscii(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

struct Response {
  int status = 0;
  bool http11 = false;
  std::string location;
  bool chunked = false;
  long long length = -1;  // Content-Length, or -1
  bool closeAfter = false;
  std::string body;
  bool bodyBroken = false;  // the body broke off after a whole head
};

// Reads up to the blank line that ends the head and leaves what follows in the buffer for
// readBody(). False means f.why is set.
bool parseHead(Reader& rd, Response& resp, Failure& f) {
  for (;;) {  // skips interim 1xx replies
    std::string statusLine;
    if (!rd.line(statusLine, f, 64 << 10)) return false;
    if (statusLine.empty()) continue;  // stray blank line between replies
    // "HTTP/1.1 200" is exactly 12 characters, with the space at index 8 and the code at 9 to 11;
    // the reason phrase may be absent.
    if (statusLine.compare(0, 5, "HTTP/") != 0 || statusLine.size() < 12 || statusLine[8] != ' ') {
      f.why = "malformed reply: not HTTP";
      return false;
    }
    // Starts afresh for each head, so that headers of an interim reply do not carry over to the
    // final one.
    resp = Response{};
    resp.http11 = statusLine.compare(0, 8, "HTTP/1.0") != 0;
    const std::string code = statusLine.substr(9, 3);
    if (code.find_first_not_of("0123456789") != std::string::npos) {
      f.why = "malformed reply: bad status code";
      return false;
    }
    resp.status = std::stoi(code);
    // HTTP/1.0 closes by default, and a "Connection: keep-alive" below can undo that.
    resp.closeAfter = !resp.http11;
    std::string te;
    size_t headBytes = 0;
    for (;;) {
      std::string h;
      if (!rd.line(h, f, 64 << 10)) return false;
      if (h.empty()) break;
      headBytes += h.size();
      // The line limit alone would still allow endless headers; this bounds their sum to 1 MiB.
      if (headBytes > (1u << 20)) {
        f.why = "malformed reply: head too large";
        return false;
      }
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lowerAscii(h.substr(0, colon));
      std::string value = h.substr(colon + 1);
      // For a blank value the search gives npos and erase() clears the string; the next line then
      // computes npos + 1 = 0, which is harmless on an empty string.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      if (name == "content-length") {
        // 18 digits fit in a long long, so stoll cannot throw.
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
          f.why = "malformed reply: bad Content-Length";
          return false;
        }
        resp.length = std::stoll(value);
      } else if (name == "transfer-encoding") {
        te = lowerAscii(value);
      } else if (name == "connection") {
        const std::string v = lowerAscii(value);
        if (v.find("close") != std::string::npos) resp.closeAfter = true;
        if (v.find("keep-alive") != std::string::npos && !resp.http11) resp.closeAfter = false;
      } else if (name == "location") {
        resp.location = value;
      }
    }
    if (!te.empty() && te != "identity") {
      if (te != "chunked") {
        f.why = "unsupported transfer encoding \"" + te + "\"";
        return false;
      }
      resp.chunked = true;
      // Chunked framing overrides any Content-Length, whichever header came first.
      resp.length = -1;
    }
    // 101 is not skipped: after it the connection no longer carries a further HTTP reply to wait
    // for.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    return true;
  }
}

// Reads the body into resp.body. A body that breaks off after the head (end of
// stream or a reset) is not a failure but an empty body: a part of a document
// is never decoded. Silence past the limit is a failure.
bool readBody(Reader& rd, Conn& c, Response& resp, size_t limit, Failure& f) {
  auto tooLarge = [&] {
    f.why = "reply body larger than " + std::to_string(limit >> 20) + " MiB";
    return false;
  };
  // Returns true on purpose: the caller gets the status with an empty body, and the connection is
  // not used again.
  auto broken = [&] {
    resp.body.clear();
    resp.bodyBroken = true;
    resp.closeAfter = true;
    return true;
  };
  // These statuses carry no body whatever the headers say, so waiting for one would run into the
  // silence limit.
  if (resp.status == 204 || resp.status == 304) return true;
  bool eof;
  if (resp.chunked) {
    for (;;) {
      std::string sizeLine;
      if (!rd.line(sizeLine, f, 4096)) return f.silence ? false : broken();
      size_t semi = sizeLine.find(';');
      // Whatever follows ';' is a chunk extension and is ignored; without one, substr(0, npos)
      // keeps the whole line.
      std::string hex = sizeLine.substr(0, semi);
      hex.erase(hex.find_last_not_of(" \t") + 1);
      // 15 hex digits hold at most 60 bits, so stoull cannot overflow.
      if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        f.why = "malformed reply: bad chunk size";
        return false;
      }
      const size_t n = std::stoull(hex, nullptr, 16);
      if (n == 0) break;
      if (resp.body.size() + n > limit) return tooLarge();
      // The 2 extra bytes are the CRLF after the data: for "5", CRLF, "hello", CRLF it waits for 7
      // bytes, keeps 5 and erases 7.
      while (c.buf.size() < n + 2) {
        if (!rd.fill(f, eof)) return f.silence ? false : broken();
      }
      resp.body.append(c.buf, 0, n);
      c.buf.erase(0, n + 2);
    }
    // Trailers are dropped but must be read, or they would stay in the buffer and cost the
    // connection its reuse.
    for (;;) {  // trailers up to the blank line
      std::string t;
      if (!rd.line(t, f, 64 << 10)) return f.silence ? false : broken();
      if (t.empty()) return true;
    }
  }
  if (resp.length >= 0) {
    // Checked before reading, so an oversized reply is refused without buffering it.
    if (static_cast<unsigned long long>(resp.length) > limit) return tooLarge();
    const size_t n = static_cast<size_t>(resp.length);
    while (c.buf.size() < n) {
      if (!rd.fill(f, eof)) return f.silence ? false : broken();
    }
    resp.body = c.buf.substr(0, n);
    c.buf.erase(0, n);
    return true;
  }
  // No length: the body runs to the end of the connection.
  resp.closeAfter = true;
  for (;;) {
    if (c.buf.size() > limit) return tooLarge();
    if (!rd.fill(f, eof)) {
      // Only an orderly close marks the body as complete here; a reset means it may be cut off, so
      // it is discarded.
      if (!eof) return f.silence ? false : broken();
      resp.body = std::move(c.buf);
      c.buf.clear();
      return true;
    }
  }
}

}  // namespace

// Built on first use, once even when several threads arrive together, and destroyed at exit, which
// closes the idle sockets.
HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() {
  for (const IdleConn& c : idle_) ::close(c.fd);
}

// Removes the entry under the lock, so no two requests get the same socket. The caller owns the
// returned descriptor; -1 means that none is usable.
int HttpClient::takeIdle(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  while (true) {
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const IdleConn& c) { return c.key == key; });
    if (it == idle_.end()) return -1;
    const int fd = it->fd;
    idle_.erase(it);
    // An idle connection the server has closed (or sent anything on) is no use.
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only asks. Readable covers an end of stream too, so such a socket is closed
    // and the search goes on to the next with this key.
    if (::poll(&p, 1, 0) == 0) return fd;
    ::close(fd);
  }
}

// Takes over the descriptor. Entries are added at the back, so the one closed to make room is the
// oldest.
void HttpClient::putIdle(const std::string& key, int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // A few idle connections are plenty for two loops and the start-up.
  if (idle_.size() >= 4) {
    ::close(idle_.front().fd);
    idle_.erase(idle_.begin());
  }
  idle_.push_back({key, fd});
}

// Performs the request and follows redirects. ok means that a reply arrived, whatever its status:
// a 404 is ok too, and the caller must look at status.
HttpResult HttpClient::request(const std::string& url, const std::string* jsonBody) {
  const Settings& s = settings();
  // At least 1 ms: poll() would give up at once on 0 and wait forever on a negative value.
  const milliseconds silence = std::max(s.silenceLimit, milliseconds(1));
  HttpResult r;
  std::string currentUrl = url;
  bool post = jsonBody != nullptr;
  // Fixed here because a redirect may clear post, while error texts keep naming the method first
  // asked for.
  const char* verb = post ? "Post" : "Get";
  // A failure names the URL that was asked for, and the hop where it failed.
  auto fail = [&](const std::string& why) {
    r = HttpResult{};
    r.error = std::string(verb) + " \"" + url + "\": ";
    if (currentUrl != url) r.error += "after a redirect to \"" + currentUrl + "\": ";
    r.error += why;
    return r;
  };

  for (int hop = 0;; ++hop) {
    Url u;
    if (!parseUrl(currentUrl, u)) {
      return fail(currentUrl.find("://") == std::string::npos || currentUrl.compare(0, 7, "http://") == 0
                      ? "not an http URL"
                      : "unsupported protocol scheme \"" + currentUrl.substr(0, currentUrl.find("://")) + "\"");
    }
    // Asked again on each hop, since a redirect may lead to a host that the no-proxy list treats
    // differently.
    const std::string proxy = proxyFor(u.host, u.port, ProxyEnv::fromEnvironment());
    // `via` is where the TCP connection goes, `u` the server the request is meant for; they differ
    // only behind a proxy.
    Url via = u;
    std::string target = u.target;
    std::string proxyAuth;
    if (!proxy.empty()) {
      if (!parseUrl(proxy, via)) return fail("proxy \"" + proxy + "\": only http:// proxies are supported");
      target = "http://" + hostHeader(u) + u.target;  // a proxy takes the absolute form
      if (!via.userinfo.empty()) proxyAuth = "Proxy-Authorization: Basic " + base64(percentDecode(via.userinfo)) + "\r\n";
    }
    // Keyed by the connection's far end, so requests to different servers through one proxy share
    // its sockets.
    const std::string key = hostPort(via.host, via.port);

    std::string req = std::string(post ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: " + hostHeader(u) +
                      "\r\nUser-Agent: vexo-client/" + CLIENT_VERSION + "\r\n" + proxyAuth;
    if (post) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody->size()) + "\r\n\r\n";
      req += *jsonBody;
    } else {
      req += "\r\n";
    }

    Response resp;
    Failure f;
    Conn c;
    bool done = false;
    // A reused connection may have been closed by the server just now; if it
    // fails before anything of a reply arrives, once more on a fresh one.
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
      c = Conn{};
      c.key = key;
      // The second attempt skips the idle list, as another idle socket could be just as stale.
      c.fd = attempt == 0 ? takeIdle(key) : -1;
      c.reused = c.fd >= 0;
      if (!c.reused) {
        std::string err;
        c.fd = dial(via.host, via.port, s.connectTimeout, err);
        if (c.fd < 0) return fail(proxy.empty() ? err : "proxy " + err);
      }
      f = Failure{};
      Reader rd(c, silence);
      // The order matters: each step runs only if the one before succeeded, and the first to fail
      // has filled in f.
      if (sendAll(c, req, silence, f) && parseHead(rd, resp, f) && readBody(rd, c, resp, s.maxReplyBytes, f)) {
        done = true;
        break;
      }
      ::close(c.fd);
      c.fd = -1;
      // Once part of a reply has arrived the server has acted on the request, and sending a POST
      // again could carry it out twice.
      if (!(c.reused && f.beforeReply)) return fail(f.why);
    }
    if (!done) return fail(f.why);

    // The idle list keeps only the descriptor, so bytes left in buf would be lost and the next
    // reply would start in the middle.
    if (resp.closeAfter || !c.buf.empty()) {
      ::close(c.fd);
    } else {
      putIdle(key, c.fd);
    }

    const bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 ||
                          resp.status == 307 || resp.status == 308;
    if (redirect && !resp.location.empty()) {
      // Hops count from 0, so ten redirects are followed and the eleventh fails.
      if (hop >= 10) {
        // Makes fail() leave out the "after a redirect to" part.
        currentUrl = url;
        return fail("stopped after 10 redirects");
      }
      std::string next = resp.location;
      if (next.compare(0, 2, "//") == 0) {
        next = "http:" + next;
      } else if (next[0] == '/') {
        next = "http://" + hostHeader(u) + next;
      } else if (next.find("://") == std::string::npos) {
        // A relative location replaces what follows the last '/' of the path: from "/a/b?q=1", "c"
        // leads to "/a/c".
        std::string base = u.target.substr(0, u.target.find('?'));
        next = "http://" + hostHeader(u) + base.substr(0, base.rfind('/') + 1) + next;
      }
      // As browsers do: 301, 302 and 303 turn a POST into a GET without body.
      if (resp.status != 307 && resp.status != 308 && post) {
        post = false;
        jsonBody = nullptr;
      }
      currentUrl = next;
      continue;
    }
    r.ok = true;
    r.status = resp.status;
    r.body = std::move(resp.body);
    return r;
  }
}

}  // namespace vexo
