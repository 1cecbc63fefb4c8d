#pragma once
// Name lookups with a deadline. getaddrinfo cannot be interrupted, so lookups
// run on threads of their own and a caller simply stops waiting when its time
// is up. The threads are kept and reused: a client that reconnects for every
// heartbeat would otherwise start (and leave a cached stack and allocator
// state behind for) a thread per request.
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo {

/// The addresses of one finished lookup; freed with it.
struct AddrList {
  addrinfo* head = nullptr;
  AddrList() = default;
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

class Resolver {
 public:
  using LookupFn = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** res)>;

  /// The process's resolver; never destroyed, so a lookup still running at
  /// exit has somewhere to finish.
  static Resolver& shared();

  explicit Resolver(LookupFn fn = ::getaddrinfo);
  /// Joins every thread: only for a resolver whose lookups all end.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  /// getaddrinfo's result code, or EAI_AGAIN when `deadline` came first (the
  /// lookup then finishes unwatched). On 0, `out` holds the addresses.
  int lookup(const std::string& host, const std::string& service, const addrinfo& hints,
             std::chrono::steady_clock::time_point deadline, std::shared_ptr<const AddrList>& out);

  /// Threads started so far (each stays for the next lookups).
  size_t threads();

 private:
  struct Job;
  void work();

  LookupFn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vexo
