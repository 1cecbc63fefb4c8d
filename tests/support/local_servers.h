#pragma once
// In-process servers on 127.0.0.1 for the component tests: an httplib server
// for well-formed HTTP, and a raw socket server for replies that no HTTP
// library would send on purpose (cut off, silent, reset).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_env.h"

namespace vexo::testsupport {

// The client ignores SIGPIPE at start-up; a test process must do the same, or
// a server writing to a connection the client abandoned would end the run.
inline void ignoreSigpipeLikeTheClient() { ::signal(SIGPIPE, SIG_IGN); }

/// An httplib server on an ephemeral loopback port, served on its own thread.
/// Register handlers on `http` before start().
class HttpServer {
 public:
  httplib::Server http;

  HttpServer() { ignoreSigpipeLikeTheClient(); }
  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// `keepAliveSeconds` is how long an idle connection stays open for the
  /// next request; a worker waits that long at stop() for an idle client.
  void start(time_t keepAliveSeconds = 0) {
    http.set_keep_alive_timeout(keepAliveSeconds);
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    for (int i = 0; i < 5000 && !http.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      http.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

/// A loopback TCP server that hands each accepted connection to `handler` on a
/// thread of its own and closes the connection when the handler returns.
class RawServer {
 public:
  using Handler = std::function<void(RawServer&, int fd)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    ignoreSigpipeLikeTheClient();
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() { stop(); }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);  // wakes the blocked accept()
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

  /// Blocks a handler until the server shuts down: a peer that never answers.
  void waitForStop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }

  /// Reads one request head (through the blank line) and any body it announces.
  static std::string readRequest(int fd) {
    std::string data;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
    }
    size_t want = 0;
    std::string lowerHead;
    for (char c : data.substr(0, headEnd)) lowerHead += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t cl = lowerHead.find("\r\ncontent-length:"); cl != std::string::npos)
      want = std::stoul(lowerHead.substr(cl + 17));
    while (data.size() < headEnd + 4 + want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  static void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      workers_.emplace_back([this, fd] {
        handler_(*this, fd);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace vexo::testsupport
