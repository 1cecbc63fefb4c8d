#include "resolver.h"

#include <signal.h>

namespace vexo {

struct Resolver::Job {
  std::string host, service;
  addrinfo hints{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::shared_ptr<AddrList> result = std::make_shared<AddrList>();
};

Resolver& Resolver::shared() {
  static Resolver* r = new Resolver();
  return *r;
}

Resolver::Resolver(LookupFn fn) : fn_(std::move(fn)) {}

Resolver::~Resolver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

size_t Resolver::threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

int Resolver::lookup(const std::string& host, const std::string& service, const addrinfo& hints,
                     std::chrono::steady_clock::time_point deadline, std::shared_ptr<const AddrList>& out) {
  auto job = std::make_shared<Job>();
  job->host = host;
  job->service = service;
  job->hints = hints;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(job);
    // Every waiting thread may already be promised to an earlier job; one
    // more thread rather than a wait behind a lookup that hangs.
    if (idle_ < queue_.size()) {
      // Signals stay with the thread that waits for them: a process-wide
      // SIGINT or SIGTERM landing here would end the client without cleanup.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &old);
      threads_.emplace_back([this] { work(); });
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  }
  cv_.notify_one();
  std::unique_lock<std::mutex> lock(job->mu);
  if (!job->cv.wait_until(lock, deadline, [&] { return job->done; })) return EAI_AGAIN;
  if (job->rc == 0) out = job->result;
  return job->rc;
}

void Resolver::work() {
  std::unique_lock<std::mutex> lock(mu_);
  ++idle_;
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to do
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    addrinfo* res = nullptr;
    int rc = fn_(job->host.c_str(), job->service.c_str(), &job->hints, &res);
    // Free again before the caller hears of it, so that a caller's next
    // lookup finds this thread waiting and starts no other.
    lock.lock();
    ++idle_;
    std::lock_guard<std::mutex> jobLock(job->mu);
    job->rc = rc;
    job->result->head = rc == 0 ? res : nullptr;
    if (rc != 0 && res) ::freeaddrinfo(res);
    job->done = true;
    job->cv.notify_all();
  }
}

}  // namespace vexo
