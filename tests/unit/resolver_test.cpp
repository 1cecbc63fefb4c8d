// Name lookups with a deadline, on reused threads, driven by a lookup function
// the test controls: one that answers at once, and one held until released.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "resolver.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Answers each name with 192.0.2.1 (or fails for "missing.test"), unless the
// name is "held.test": that one waits until release(). Remembers which threads
// asked and whether they had the stop signals blocked.
class FakeLookup {
 public:
  int operator()(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      threadsSeen_.insert(std::this_thread::get_id());
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      if (!sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM)) signalsOpen_ = true;
      if (std::string(host) == "held.test") {
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    if (std::string(host) == "missing.test") return EAI_NONAME;
    addrinfo numeric = *hints;
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    return ::getaddrinfo("192.0.2.1", service, &numeric, res);
  }
  bool waitHeld(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  size_t threadsSeen() {
    std::lock_guard<std::mutex> lock(mu_);
    return threadsSeen_.size();
  }
  bool signalsOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    return signalsOpen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  bool signalsOpen_ = false;
  std::set<std::thread::id> threadsSeen_;
};

addrinfo streamHints() {
  addrinfo h{};
  h.ai_family = AF_UNSPEC;
  h.ai_socktype = SOCK_STREAM;
  return h;
}

std::string firstAddress(const AddrList& list) {
  if (!list.head || list.head->ai_family != AF_INET) return "";
  char buf[INET_ADDRSTRLEN] = "";
  auto* sin = reinterpret_cast<const sockaddr_in*>(list.head->ai_addr);
  ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
}

class ResolverTest : public ::testing::Test {
 protected:
  int lookup(const std::string& host, std::chrono::milliseconds within, std::shared_ptr<const AddrList>& out) {
    return resolver.lookup(host, "10000", streamHints(), Steady::now() + within, out);
  }

  FakeLookup fake;
  // Last: its threads are joined before the fake they call goes away.
  Resolver resolver{[this](const char* h, const char* s, const addrinfo* hi, addrinfo** r) {
    return fake(h, s, hi, r);
  }};
};

TEST_F(ResolverTest, AnswersAndFailuresComeBackFromTheLookup) {
  std::shared_ptr<const AddrList> out;
  ASSERT_EQ(lookup("coordinator.test", 5s, out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(firstAddress(*out), "192.0.2.1:10000");

  std::shared_ptr<const AddrList> none;
  EXPECT_EQ(lookup("missing.test", 5s, none), EAI_NONAME);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ResolverTest, SequentialLookupsReuseOneThreadWithStopSignalsBlocked) {
  for (int i = 0; i < 20; ++i) {
    std::shared_ptr<const AddrList> out;
    ASSERT_EQ(lookup("coordinator.test", 5s, out), 0) << "lookup " << i;
  }
  EXPECT_EQ(resolver.threads(), 1u);
  EXPECT_EQ(fake.threadsSeen(), 1u);
  // A process-directed SIGTERM must reach the thread that waits for it, not
  // end the process from a resolver thread.
  EXPECT_FALSE(fake.signalsOpen());
}

TEST_F(ResolverTest, AHungLookupGivesUpAtTheDeadlineAndDelaysNoOther) {
  std::shared_ptr<const AddrList> held;
  const auto t0 = Steady::now();
  EXPECT_EQ(lookup("held.test", 200ms, held), EAI_AGAIN);
  EXPECT_GE(Steady::now() - t0, 200ms);
  EXPECT_EQ(held, nullptr);
  ASSERT_TRUE(fake.waitHeld(1));

  // The held thread is still inside its lookup: another one answers.
  std::shared_ptr<const AddrList> out;
  EXPECT_EQ(lookup("coordinator.test", 5s, out), 0);
  EXPECT_EQ(resolver.threads(), 2u);

  // Once the hung lookup ends, its thread serves again: no third thread.
  fake.release();
  for (int i = 0; i < 10; ++i) {
    std::shared_ptr<const AddrList> again;
    ASSERT_EQ(lookup("coordinator.test", 5s, again), 0);
  }
  EXPECT_EQ(resolver.threads(), 2u);
}

TEST_F(ResolverTest, ConcurrentLookupsEachGetAThread) {
  // Two callers at once, both held: neither waits behind the other.
  std::atomic<int> results{0};
  std::thread a([&] {
    std::shared_ptr<const AddrList> out;
    if (lookup("held.test", 10s, out) == 0 && firstAddress(*out) == "192.0.2.1:10000") ++results;
  });
  std::thread b([&] {
    std::shared_ptr<const AddrList> out;
    if (lookup("held.test", 10s, out) == 0 && firstAddress(*out) == "192.0.2.1:10000") ++results;
  });
  EXPECT_TRUE(fake.waitHeld(2)) << "the second lookup waited for the first";
  fake.release();
  a.join();
  b.join();
  EXPECT_EQ(results.load(), 2);
}

}  // namespace
}  // namespace vexo
