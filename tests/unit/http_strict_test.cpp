// The HTTP reader against hostile servers: each reply below is raw bytes on
// the wire, with the outcome the client must give for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/local_servers.h"
#include "conf/settings.h"
#include "coord/http.h"
#include "coord/http_dial.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexo::HttpClient;
using vexo::HttpResult;
using vexo::settings;
using vexo::testsupport::RawServer;
using vexo::testsupport::SettingsGuard;

// Only guards against a hang; never a measure of speed.
constexpr auto kHangGuard = 10s;

// Tests below overwrite fields of the process-wide settings() and do not put the old values back
// by hand, so a new test that changes a setting belongs on this fixture, which holds the guard for
// them.
class HttpStrictTest : public ::testing::Test {
 protected:
  SettingsGuard settingsGuard_;
};

// The request, run aside so that a hang fails the test instead of stalling it.
HttpResult getWithin(RawServer& srv, const std::string& url, const std::string* body = nullptr) {
  // The launch::async policy matters: a deferred task would make wait_for return at once with a
  // status other than ready. The lambda holds url and body by reference, which works because this
  // function does not return before the task has ended.
  auto pending = std::async(std::launch::async, [&] { return HttpClient::shared().request(url, body); });
  if (pending.wait_for(kHangGuard) != std::future_status::ready) {
    // The stop has to come before get() below, which blocks until the request ends; without it a
    // hung request would hang the test as well.
    srv.stop();  // closes the connections, which lets the request end
    ADD_FAILURE() << url << ": still waiting after " << kHangGuard.count() << " s";
  }
  // After a timeout the result is still returned, so the caller's own checks run too and show what
  // the request ended with.
  return pending.get();
}

// `ok` picks the check that applies: the body must match exactly, while the error only has to
// contain the given text.
struct ReplyCase {
  const char* name;
  std::string reply;  // everything the server sends, then it closes
  bool ok;
  std::string body;   // when ok
  std::string error;  // part of the error when not
};

// This ends after the status line, so a case adds its own headers and the blank line. kChunked
// below already includes the blank line, and what is appended to it is chunk framing.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";

TEST_F(HttpStrictTest, FramingIsStrict) {
  // In "no CRLF after chunk data" the size 2 covers "{}", so "XY" stands where the CRLF belongs.
  // In "closed inside chunk data" the size a is hexadecimal for 10 but only 6 bytes follow; the
  // expected body is empty, not those 6 bytes.
  const std::vector<ReplyCase> cases = {
      {"sized", kOk + "Content-Length: 2\r\n\r\n{}", true, "{}", ""},
      {"status line without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}", true, "{}", ""},
      {"chunked", kChunked + "2\r\n{}\r\n0\r\n\r\n", true, "{}", ""},
      {"chunked in capitals", kOk + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true, "{}", ""},
      {"chunk extension and a trailer", kChunked + "2;x=y\r\n{}\r\n0\r\nX-Sum: 1\r\n\r\n", true, "{}", ""},
      {"equal Content-Length twice", kOk + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", true, "{}", ""},
      {"HTTP/1.0 to the end of the stream", "HTTP/1.0 200 OK\r\n\r\n{\"a\":1}", true, "{\"a\":1}", ""},
      {"no CRLF after chunk data", kChunked + "2\r\n{}XY0\r\n\r\n", false, "", "chunk data not followed by CRLF"},
      {"chunk-size line over its limit", kChunked + "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", false,
       "", "line longer than"},
      {"trailer line over its limit", kChunked + "0\r\nX: " + std::string(70000, 't') + "\r\n\r\n", false, "",
       "line longer than"},
      {"header line over its limit", kOk + "X: " + std::string(70000, 'h') + "\r\nContent-Length: 0\r\n\r\n",
       false, "", "line longer than"},
      {"bad chunk size", kChunked + "zz\r\n{}\r\n0\r\n\r\n", false, "", "bad chunk size"},
      {"conflicting Content-Length", kOk + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", false, "",
       "conflicting Content-Length"},
      {"conflicting Content-Length list", kOk + "Content-Length: 2, 3\r\n\r\n{}x", false, "",
       "conflicting Content-Length"},
      {"gzip", kOk + "Transfer-Encoding: gzip\r\n\r\n{}", false, "", "unsupported transfer encoding \"gzip\""},
      {"gzip then chunked", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false, "",
       "unsupported transfer encoding"},
      {"identity", kOk + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", false, "",
       "unsupported transfer encoding"},
      {"chunked twice", kOk + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       false, "", "unsupported transfer encoding"},
      {"chunked and a length", kOk + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       false, "", "both Transfer-Encoding and Content-Length"},
      {"header without a colon", kOk + "Content-Length 2\r\n\r\n{}", false, "", "header line without a name"},
      {"folded header", kOk + "X-A: 1\r\n folded\r\nContent-Length: 2\r\n\r\n{}", false, "", "folded"},
      {"space before the colon", kOk + "Content-Length : 2\r\n\r\n{}", false, "", "bad header name"},
      {"control character in a value", kOk + "X-A: a\x01z\r\nContent-Length: 2\r\n\r\n{}", false, "",
       "control character"},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n{}", false, "", "not an HTTP/1.x status line"},
      {"status below 100", "HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\n{}", false, "", "bad status code"},
      {"status above 599", "HTTP/1.1 600 High\r\nContent-Length: 2\r\n\r\n{}", false, "", "bad status code"},
      {"unasked protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n{}", false, "",
       "protocol switch"},
      {"two interim replies", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + kOk +
       "Content-Length: 2\r\n\r\n{}", true, "{}", ""},
      {"endless interim replies", [] {
         // A valid final reply follows the 50 interim ones, so only their number can cause the
         // failure. The case with two interim replies shows that a few are accepted.
         std::string s;
         for (int i = 0; i < 50; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s + kOk + "Content-Length: 2\r\n\r\n{}";
       }(), false, "", "interim replies"},
      {"a few blank lines first", "\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\n{}", true, "{}", ""},
      {"endless blank lines", std::string(2000, '\n') + kOk + "Content-Length: 2\r\n\r\n{}", false, "",
       "blank lines"},
      {"endless trailers", [] {
         // Each trailer is about 10 bytes long, far below the line that is refused for its length,
         // so this case is about the count of 500 lines.
         std::string s = kChunked + "2\r\n{}\r\n0\r\n";
         for (int i = 0; i < 500; ++i) s += "X-T: " + std::to_string(i) + "\r\n";
         return s + "\r\n";
       }(), false, "", "trailer lines"},
      {"1-byte chunks with long extensions", [] {
         // Each size line has 4002 characters, fewer than the 5002 refused above, so no single
         // line is at fault. The sum is: 1000 chunks cost about 4 MB on the wire to carry 1000
         // bytes of body.
         std::string s = kChunked;
         for (int i = 0; i < 1000; ++i) s += "1;" + std::string(4000, 'e') + "\r\nx\r\n";
         return s + "0\r\n\r\n";
       }(), false, "", "chunk framing"},
      // A body that merely breaks off is an empty reply, not a failure.
      {"closed inside chunk data", kChunked + "a\r\n{\"succ", true, "", ""},
      {"closed before the CRLF after chunk data", kChunked + "2\r\n{}", true, "", ""},
      {"closed inside the trailers", kChunked + "2\r\n{}\r\n0\r\nX-T: 1\r\n", true, "", ""},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the replies apart. The request is read before the reply is
    // written, because closing a socket with unread input can reset the connection and lose the
    // reply on its way.
    RawServer srv([&](RawServer&, int fd) {
      RawServer::readRequest(fd);
      RawServer::writeAll(fd, c.reply);
    });
    const std::string url = srv.base() + "/api/v1/network/peers?network_id=n";
    HttpResult r = getWithin(srv, url);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.body, c.body) << c.name;
    } else {
      // The error opens with the method and the quoted URL, then the cause, so the prefix is
      // checked apart from the case's own text.
      EXPECT_THAT(r.error, StartsWith("Get \"" + url + "\": ")) << c.name;
      EXPECT_THAT(r.error, HasSubstr(c.error)) << c.name;
      // A failed reply must not hand over what was read before the fault, such as the "{}" that
      // precedes a missing CRLF.
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
}

// However the server paces what it sends, the request ends by its deadline.
TEST_F(HttpStrictTest, NoServerHoldsARequestPastItsDeadline) {
  // The server sends something every 100 ms, so the silence limit of 1000 ms is not reached. Only
  // the limit of 1500 ms on the whole request can end it, and the expected message names that one.
  settings().silenceLimit = 1000ms;
  settings().requestLimit = 1500ms;
  struct Case {
    const char* name;
    std::string first;   // sent at once
    std::string repeat;  // then sent every 100 ms until the client leaves
  };
  // Each case stalls the reader in another part of the reply: a header line, a sized body, the
  // chunks and the status line. The sized body would need 100000 sends of 100 ms each, almost
  // three hours.
  const std::vector<Case> cases = {
      {"head a byte at a time", "HTTP/1.1 200 OK\r\nX-Slow: ", "a"},
      {"body a byte at a time", kOk + "Content-Length: 100000\r\n\r\n", "x"},
      {"chunks a byte at a time", kChunked, "1\r\nx\r\n"},
      {"the status line never ends", "HTTP/1.1 200 ", "z"},
  };
  for (const auto& c : cases) {
    RawServer srv([&](RawServer&, int fd) {
      RawServer::readRequest(fd);
      RawServer::writeAll(fd, c.first);
      // 200 rounds of 100 ms make 20 s, twice the hang guard, so the server does not end the reply
      // first and hide a client that waits too long.
      for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(100ms);
        // Without MSG_NOSIGNAL a send to a client that has left would raise SIGPIPE and kill the
        // test process. Here it returns an error and the handler ends.
        if (::send(fd, c.repeat.data(), c.repeat.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
    const std::string url = srv.base() + "/trickle";
    HttpResult r = getWithin(srv, url);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_THAT(r.error, HasSubstr("no complete reply within 1500 ms")) << c.name << ": " << r.error;
  }
}

// The place a redirect leads to, by RFC 3986 reference resolution from
// /dir/page?x=1; or the failure for a Location that must not be followed.
TEST_F(HttpStrictTest, LocationIsCheckedAndResolved) {
  // The mutex covers `arrived` and `location`, which the server's handler and the test thread
  // share. All three are declared before the server, so they outlive it.
  std::mutex mu;
  std::vector<std::string> arrived;
  std::string location;
  RawServer srv([&](RawServer&, int fd) {
    const std::string req = RawServer::readRequest(fd);
    // Cuts the target out of the request line: "GET " takes 4 characters, so for "GET
    // /dir/page?x=1 HTTP/1.1" the search finds 17 and the target is the 13 characters from
    // position 4.
    const std::string target = req.substr(4, req.find(" HTTP/1.1") - 4);
    std::lock_guard<std::mutex> lock(mu);
    // Only the start page redirects. A request for another target is recorded exactly as it was
    // spelled on the wire and gets a plain success.
    if (target == "/dir/page?x=1") {
      RawServer::writeAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    } else {
      arrived.push_back(target);
      RawServer::writeAll(fd, kOk + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    }
  });
  const std::string self = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string location;
    std::string target;  // "" when refused
    std::string error;
  };
  // "?q=1" keeps the path of the base and replaces its query, while a reference with two leading
  // slashes keeps only the scheme. In "/a/b/../../../d" the first two ".." remove b and a, the
  // third finds nothing left to remove, and "/d" remains.
  const std::vector<Case> cases = {
      {"other", "/dir/other", ""},
      {"?q=1", "/dir/page?q=1", ""},
      {"#top", "/dir/page?x=1", ""},  // the same resource: a loop, ended by the redirect limit
      {"../up", "/up", ""},
      {"./", "/dir/", ""},
      {"/a/./b/../c", "/a/c", ""},
      {"/a/b/../../../d", "/d", ""},
      {"HTTP://" + self + "/abs", "/abs", ""},
      {"Http://" + self + "/abs?q#f", "/abs?q", ""},
      {"//" + self + "/net", "/net", ""},
      {"/caf\xc3\xa9", "/caf%C3%A9", ""},
      {"/a HTTP/1.0", "", "invalid Location \"/a\\x20HTTP/1.0\""},
      {"/a\tb", "", "invalid Location"},
      {"/a\rb", "", "control character"},
      {"ftp://" + self + "/f", "", "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    {
      // The lock is released before the request starts. The handler takes the same mutex, so
      // holding it across getWithin would block the reply until the hang guard ran out.
      std::lock_guard<std::mutex> lock(mu);
      location = c.location;
      arrived.clear();
    }
    HttpResult r = getWithin(srv, srv.base() + "/dir/page?x=1");
    std::lock_guard<std::mutex> lock(mu);
    // This case has to come before the test for a non-empty target: the handler redirects that
    // target again without recording it, so `arrived` stays empty.
    if (c.location == "#top") {
      EXPECT_FALSE(r.ok);
      EXPECT_THAT(r.error, HasSubstr("stopped after 10 redirects"));
    } else if (!c.target.empty()) {
      EXPECT_TRUE(r.ok) << c.location << ": " << r.error;
      // Comparing the whole vector also shows that the redirect was followed by exactly one
      // request.
      EXPECT_EQ(arrived, std::vector<std::string>{c.target}) << c.location;
    } else {
      EXPECT_FALSE(r.ok) << c.location;
      EXPECT_THAT(r.error, HasSubstr(c.error)) << c.location;
      // A refused Location must fail before a request goes out, not after the server has answered
      // it.
      EXPECT_TRUE(arrived.empty()) << c.location;
    }
  }
}

// The fuzzer follows whatever Location it makes up; with loopbackOnly set no
// redirect leaves this machine, nor asks a resolver.
TEST_F(HttpStrictTest, LoopbackOnlyKeepsRedirectsOnThisMachine) {
  settings().loopbackOnly = true;
  std::string location;
  RawServer srv([&](RawServer&, int fd) {
    RawServer::readRequest(fd);
    RawServer::writeAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    std::string location;
    std::string error;
  };
  // The two literal addresses come from ranges reserved for documentation, so they belong to no
  // real host. The third Location is a name and must fail with an error of its own. The first
  // request passes the check because the server itself listens on loopback.
  for (const Case& c : {Case{"http://192.0.2.1:10000/x", "not a loopback address"},
                        Case{"http://[2001:db8::1]/x", "not a loopback address"},
                        Case{"http://coordinator.example/x", "no such host"}}) {
    location = c.location;
    HttpResult r = getWithin(srv, srv.base() + "/start");
    EXPECT_FALSE(r.ok) << c.location;
    EXPECT_THAT(r.error, HasSubstr(c.error)) << c.location;
  }
}

// After a 303 the request is a GET, and a failure says so; after a 307 it is
// still the POST.
TEST_F(HttpStrictTest, ErrorNamesTheMethodActuallySent) {
  struct Case {
    int status;
    const char* method;
  };
  for (const Case& c : {Case{303, "Get"}, Case{307, "Post"}}) {
    RawServer srv([&](RawServer&, int fd) {
      const std::string req = RawServer::readRequest(fd);
      // The spaces around the path make this match the request target only. For another path
      // nothing is written, which turns the redirected request into the failure the test needs.
      if (req.find(" /start ") != std::string::npos) {
        RawServer::writeAll(fd, "HTTP/1.1 " + std::to_string(c.status) +
                                    " Moved\r\nLocation: /gone\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }  // /gone: closed without a reply
    });
    const std::string url = srv.base() + "/start";
    // A body that is not null makes the first request a POST; the other tests pass none and get a
    // GET.
    const std::string body = "{}";
    HttpResult r = getWithin(srv, url, &body);
    EXPECT_FALSE(r.ok) << c.status;
    // The method is that of the last request, but the quoted URL is still the first one. After the
    // 303 the text starts with Get and the /start URL, although /start was sent as a POST.
    EXPECT_THAT(r.error, StartsWith(std::string(c.method) + " \"" + url + "\": after a redirect to")) << c.status;
  }
}

// It does nothing, but it has to exist: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt a wait.
void onSignal(int) {}

// Signals arriving all the time interrupt every wait; the silence limit still
// ends the request.
TEST_F(HttpStrictTest, InterruptedWaitsKeepTheirDeadline) {
  settings().silenceLimit = 1000ms;
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: every wait returns EINTR
  struct sigaction old {};
  // The handler must be in place before the first signal is sent. The previous action is kept in
  // `old` and put back once the requester has been joined.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  // The handler reads the request and then keeps the connection open without a byte, so the client
  // sees neither data nor a close.
  RawServer srv([](RawServer& self, int fd) {
    RawServer::readRequest(fd);
    self.waitForStop();
  });
  std::atomic<bool> done{false};
  HttpResult r;
  // getWithin does not serve here, because pthread_kill needs the handle of the very thread that
  // waits. `r` is read only after the join.
  std::thread requester([&] {
    r = HttpClient::shared().request(srv.base() + "/silent", nullptr);
    done = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  // A signal every 20 ms gives about 50 within the silence limit of 1000 ms. A wait that began its
  // full time anew after each one would not end before the guard does.
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    ::pthread_kill(requester.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  // This is read before the server stops, since stopping closes the connection and would let a
  // hung request end as well.
  const bool ended = done;
  srv.stop();
  requester.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ended) << "the request restarted its wait on every signal";
  EXPECT_THAT(r.error, HasSubstr("no data from the coordinator for 1 s"));
}

// A first address that never answers takes its share of the connect timeout,
// not all of it, and the next address is tried.
TEST(DialAddresses, EachAddressGetsItsShare) {
  // A listener whose backlog is full drops every further SYN: a black hole.
  int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind. getsockname then writes it back into
  // holeAddr, which the connect and the address list below rely on.
  sockaddr_in holeAddr{};
  holeAddr.sin_family = AF_INET;
  holeAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof holeAddr;
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&holeAddr), sizeof holeAddr), 0);
  ASSERT_EQ(::listen(hole, 0), 0);
  ASSERT_EQ(::getsockname(hole, reinterpret_cast<sockaddr*>(&holeAddr), &len), 0);
  // On Linux a backlog of 0 still leaves room for one connection. This one takes it, and as
  // nothing calls accept, the place stays taken until the test closes the sockets.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&holeAddr), sizeof holeAddr), 0);

  RawServer good([](RawServer&, int) {});
  // The copy brings the family and the loopback address along; only the port differs.
  sockaddr_in goodAddr = holeAddr;
  goodAddr.sin_port = htons(static_cast<uint16_t>(good.port()));

  // The list is built by hand on the stack, so freeaddrinfo must not be called on it. The zeroed
  // ai_next of `second` ends the list.
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_addr = reinterpret_cast<sockaddr*>(&goodAddr);
  second.ai_addrlen = sizeof goodAddr;
  addrinfo first = second;
  first.ai_addr = reinterpret_cast<sockaddr*>(&holeAddr);
  first.ai_next = &second;

  std::string error;
  // The 2 s are for both addresses together. If the first used them all, no time would be left for
  // the second and no descriptor would come back. The caller owns the descriptor and closes it.
  int fd = vexo::http::dialAddresses(&first, 0, vexo::http::Clock::now() + 2s, error);
  EXPECT_GE(fd, 0) << error;
  if (fd >= 0) ::close(fd);
  ::close(filler);
  ::close(hole);
}

// Every allocation of the process, counted, to see the peak a reply costs.
std::atomic<long long> liveBytes{0}, peakBytes{0};

}  // namespace

// Replacement operators have to be global, hence the break in the namespace. The counters are
// initialised at compile time, so they already work when the strings above allocate during
// start-up. The default array forms call this one and are counted too.
void* operator new(size_t n) {
  // malloc(0) may return null, but operator new must return a real pointer for size 0, so it asks
  // for one byte.
  void* p = ::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // This counts the usable size of the block, not n. The delete below can ask for the same figure
  // from the pointer alone, so additions and subtractions cancel out.
  long long now = liveBytes += static_cast<long long>(::malloc_usable_size(p));
  long long peak = peakBytes.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into `peak`, and the loop tests again. With now 120
  // and peak 100, if another thread stores 150 first, the exchange fails, peak becomes 150 and the
  // loop ends without lowering it.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the block is freed.
  liveBytes -= static_cast<long long>(::malloc_usable_size(p));
  ::free(p);
}
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
// The nothrow forms too (std::stable_sort's buffer takes one): left to the
// runtime, they would allocate where the delete above does not free.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  // Going through the throwing form keeps the counting in one place; the exception becomes the
  // null that nothrow callers expect.
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

// The body is read straight into its own storage, never copied whole: the
// peak is about one body, whether its length is announced or not.
TEST_F(HttpStrictTest, ReplyBodyIsHeldOnce) {
  constexpr size_t kSize = 16 << 20;
  const std::string body(kSize, 'b');
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"sized", kOk + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n"},
      {"chunked", kChunked + [] {
         std::stringstream s;
         s << std::hex << kSize;
         return s.str();
       }() + "\r\n"},
  };
  for (const auto& c : cases) {
    RawServer srv([&](RawServer&, int fd) {
      RawServer::readRequest(fd);
      RawServer::writeAll(fd, c.head);
      RawServer::writeAll(fd, body);
      if (c.head.find("chunked") != std::string::npos) RawServer::writeAll(fd, "\r\n0\r\n\r\n");
    });
    // The test's own copy of the body and the server are already allocated, so they belong to the
    // baseline. The peak is set back to it because it otherwise keeps the highest value of the
    // process so far.
    const long long before = liveBytes;
    peakBytes = before;
    HttpResult r = getWithin(srv, srv.base() + "/big");
    const long long peak = peakBytes - before;
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    ASSERT_EQ(r.body.size(), kSize) << c.name;
    // The bound is 24 MiB for a body of 16 MiB. One body with some buffers fits, but two copies
    // make 32 MiB. Growing a buffer from 8 to 16 MiB by copying would hold 24 MiB at once and fail
    // too.
    EXPECT_LT(peak, static_cast<long long>(kSize + kSize / 2)) << c.name;
  }
}

}  // namespace
