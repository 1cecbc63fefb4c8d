// The HTTP reply reader on hostile bytes, two ways. Stream mode: the input is
// one connection's worth of replies, read one after another as over a kept-alive
// connection, here a socketpair. Request mode: whole requests against a local
// listener that answers its k-th connection with the k-th part of the input
// (parts split at "\n=next=\n"), so redirects, reuse and retries run too.
// The reader must end every time, within its limits, with a reply or a
// failure that says why; the sanitizers watch the memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conf/settings.h"
#include "coord/http.h"
#include "coord/http_wire.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t kBodyLimit = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

void streamMode(std::string_view input) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return;
  int rcv = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &rcv, sizeof rcv);
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = ::send(sv[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // more than the pair holds: the rest is cut off
    sent += static_cast<size_t>(n);
  }
  ::close(sv[1]);
  vexo::http::SocketStream stream(sv[0]);
  std::string buf;
  const vexo::http::Deadlines times = vexo::http::Deadlines::from(200ms, 1000ms);
  vexo::http::ReplyLimits limits;
  limits.body = kBodyLimit;
  for (int replies = 0; replies < 64; ++replies) {
    vexo::http::Reader rd(stream, buf, times);
    vexo::http::Response resp;
    vexo::http::Failure f;
    if (!vexo::http::readResponse(rd, resp, limits, f)) {
      check(!f.why.empty() && resp.body.empty());
      return;
    }
    check(resp.status >= 100 && resp.status <= 599 && resp.body.size() <= limits.body);
    if (resp.bodyBroken || resp.closeAfter) return;
  }
}

// One listener for the whole run; each connection gets the next part.
class Listener {
 public:
  Listener() {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void load(std::string_view input) {
    std::lock_guard<std::mutex> lock(mu_);
    parts_.clear();
    next_ = 0;
    const std::string_view sep = "\n=next=\n";
    for (;;) {
      size_t at = input.find(sep);
      parts_.emplace_back(input.substr(0, at));
      if (at == std::string_view::npos) break;
      input.remove_prefix(at + sep.size());
    }
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{0, 200000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // The request head, and the short body a POST carries.
      std::string req;
      char b[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        req.append(b, static_cast<size_t>(n));
      }
      std::string part;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!parts_.empty()) part = parts_[next_++ % parts_.size()];
      }
      for (size_t sent = 0; sent < part.size();) {
        ssize_t n = ::send(c, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> parts_;
  size_t next_ = 0;
};

void requestMode(std::string_view input, bool post) {
  static Listener* listener = new Listener;  // lives as long as the process
  listener->load(input);
  // The settings are the process's: put back as they were, so that a driver
  // replaying inputs among other tests leaves them unchanged.
  vexo::Settings& s = vexo::settings();
  const vexo::Settings saved = s;
  s.silenceLimit = 200ms;
  s.requestLimit = 2000ms;
  s.connectTimeout = 1000ms;
  s.maxReplyBytes = kBodyLimit;
  s.loopbackOnly = true;  // a Location may name any host: none is looked up or dialled
  vexo::HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/api/v1/node/heartbeat";
  const std::string body = R"({"node_id":"n","status":"online"})";
  vexo::HttpResult r = client.request(url, post ? &body : nullptr);
  s = saved;
  check(r.ok ? r.error.empty() && r.body.size() <= kBodyLimit : !r.error.empty() && r.body.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the mode; the rest is what the server sends.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      streamMode(input);
      break;
    case 1:
      requestMode(input, false);
      break;
    default:
      requestMode(input, true);
      break;
  }
  return 0;
}
