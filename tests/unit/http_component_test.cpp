// The HTTP client against in-process servers that misbehave on purpose, and
// the proxy choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../support/local_servers.h"
#include "conf/settings.h"
#include "coord/http.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexo::HttpClient;
using vexo::HttpResult;
using vexo::ProxyEnv;
using vexo::settings;
using vexo::testsupport::EnvGuard;
using vexo::testsupport::HttpServer;
using vexo::testsupport::RawServer;
using vexo::testsupport::SettingsGuard;

// Only guards against a hang; never a measure of speed.
constexpr auto kHangGuard = 10s;

// A null body asks for a GET; the tests that pass a pointer to a body get a POST. Both go through
// the one shared client, so its connections and state carry over from one test to the next.
HttpResult get(const std::string& url) { return HttpClient::shared().request(url, nullptr); }

// A port nobody listens on: bound once to learn a free number, then released.
int closedPort() {
  // The socket is bound but never put into listening state, and it is closed before the number is
  // used, so a connect to that port is refused at once instead of hanging.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves sin_port at 0, which asks the kernel to choose a free port.
  // getsockname then reads the chosen number back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname takes the length as input and output, so it must hold the size of the buffer
  // before the call.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order; URLs need it in host order.
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------
// Proxy choice

struct ProxyCase {
  // Printed when an expectation fails, since the cases share one line of checking code.
  const char* name;
  // The variables are handed over as a value, so the proxyFor tests neither read nor change the
  // real environment of the process.
  ProxyEnv env;
  std::string host;
  int port;
  std::string want;  // "" for a direct connection
};

// The proxy variables alone, with both no-proxy lists left as ProxyEnv makes them. With cgi set
// the upper-case variable is expected to be ignored, as the cases below and the REQUEST_METHOD
// cases of the routing test show.
ProxyEnv proxies(std::string upper, std::string lower, bool cgi = false) {
  ProxyEnv e;
  e.httpProxyUpper = std::move(upper);
  e.httpProxyLower = std::move(lower);
  e.cgi = cgi;
  return e;
}

ProxyEnv noProxy(std::string upper, std::string lower = "") {
  ProxyEnv e = proxies("http://proxy:3128", "");
  e.noProxyUpper = std::move(upper);
  e.noProxyLower = std::move(lower);
  return e;
}

// No no-proxy list is given here, so the direct answers for loopback hosts come from the host
// alone. That rule covers 127/8, ::1, the IPv4-mapped form and localhost in any case, but not
// coord.localhost, which ProxyRoutingTest relies on to get a name that is proxied.
TEST(ProxyFor, PicksTheVariableByCaseAndCgi) {
  const std::vector<ProxyCase> cases = {
      {"none set", proxies("", ""), "coord.example", 10000, ""},
      {"upper only", proxies("http://up:1", ""), "coord.example", 10000, "http://up:1"},
      {"lower only", proxies("", "http://low:2"), "coord.example", 10000, "http://low:2"},
      {"upper wins over lower", proxies("http://up:1", "http://low:2"), "coord.example", 10000, "http://up:1"},
      {"cgi ignores upper", proxies("http://up:1", "", true), "coord.example", 10000, ""},
      {"cgi falls back to lower", proxies("http://up:1", "http://low:2", true), "coord.example", 10000,
       "http://low:2"},
      {"scheme-less gets http", proxies("proxy.lan:3128", ""), "coord.example", 10000, "http://proxy.lan:3128"},
      {"scheme kept", proxies("socks5://proxy.lan:1080", ""), "coord.example", 10000,
       "socks5://proxy.lan:1080"},
      {"localhost never", proxies("http://up:1", ""), "localhost", 10000, ""},
      {"LOCALHOST never", proxies("http://up:1", ""), "LocalHost", 10000, ""},
      {"127.0.0.1 never", proxies("http://up:1", ""), "127.0.0.1", 10000, ""},
      {"127/8 never", proxies("http://up:1", ""), "127.45.6.7", 10000, ""},
      {"::1 never", proxies("http://up:1", ""), "::1", 10000, ""},
      {"mapped loopback never", proxies("http://up:1", ""), "::ffff:127.0.0.1", 10000, ""},
      {"subdomain of localhost is a name", proxies("http://up:1", ""), "coord.localhost", 10000, "http://up:1"},
      {"other address proxied", proxies("http://up:1", ""), "10.1.2.3", 10000, "http://up:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexo::proxyFor(c.host, c.port, c.env), c.want) << c.name;
  }
}

// Pins how one entry is matched: by whole labels for names, by value for addresses, by prefix for
// CIDR blocks, and by an optional port. A plain domain covers itself and its subdomains, while a
// leading dot or "*." covers subdomains only.
TEST(ProxyFor, NoProxyEntries) {
  // Must stay the same text as the proxy set in noProxy(), since it is the expected answer
  // wherever no entry matches.
  const std::string P = "http://proxy:3128";
  const std::vector<ProxyCase> cases = {
      {"star", noProxy("*"), "coord.example", 10000, ""},
      {"domain itself", noProxy("example.com"), "example.com", 10000, ""},
      {"domain covers subdomain", noProxy("example.com"), "api.example.com", 10000, ""},
      {"domain is not a suffix of a longer label", noProxy("example.com"), "badexample.com", 10000, P},
      {"dot domain: subdomain", noProxy(".example.com"), "api.example.com", 10000, ""},
      {"dot domain: not itself", noProxy(".example.com"), "example.com", 10000, P},
      {"star dot domain: subdomain", noProxy("*.example.com"), "a.b.example.com", 10000, ""},
      {"star dot domain: not itself", noProxy("*.example.com"), "example.com", 10000, P},
      {"case folded", noProxy("EXAMPLE.com"), "Api.Example.COM", 10000, ""},
      {"list with blanks", noProxy(" other.org , example.com "), "example.com", 10000, ""},
      {"empty entries skipped", noProxy(",,"), "example.com", 10000, P},
      {"IP equal", noProxy("10.1.2.3"), "10.1.2.3", 10000, ""},
      {"IP different", noProxy("10.1.2.3"), "10.1.2.4", 10000, P},
      {"IP entry does not match a name", noProxy("10.1.2.3"), "host.example", 10000, P},
      {"CIDR inside", noProxy("10.0.0.0/8"), "10.200.1.1", 10000, ""},
      {"CIDR outside", noProxy("10.0.0.0/8"), "11.0.0.1", 10000, P},
      {"CIDR odd prefix inside", noProxy("192.168.64.0/18"), "192.168.127.255", 10000, ""},
      {"CIDR odd prefix outside", noProxy("192.168.64.0/18"), "192.168.128.0", 10000, P},
      {"CIDR v6", noProxy("fd00::/8"), "fd12:3456::1", 10000, ""},
      {"CIDR v6 outside", noProxy("fd00::/8"), "fe80::1", 10000, P},
      {"CIDR never matches a name", noProxy("10.0.0.0/8"), "ten.example", 10000, P},
      {"host:port same port", noProxy("example.com:10000"), "example.com", 10000, ""},
      {"host:port other port", noProxy("example.com:8080"), "example.com", 10000, P},
      {"IP:port", noProxy("10.1.2.3:10000"), "10.1.2.3", 10000, ""},
      {"[v6]:port", noProxy("[fd00::1]:10000"), "fd00::1", 10000, ""},
      {"[v6]:port other port", noProxy("[fd00::1]:80"), "fd00::1", 10000, P},
      {"lower-case variable", noProxy("", "example.com"), "example.com", 10000, ""},
      {"upper NO_PROXY hides the lower one", noProxy("other.org", "example.com"), "example.com", 10000, P},
  };
  // EXPECT rather than ASSERT, so one broken rule does not hide the results of the remaining
  // cases.
  for (const auto& c : cases) {
    EXPECT_EQ(vexo::proxyFor(c.host, c.port, c.env), c.want) << c.name;
  }
}

// The split gives proxyFor's kind of host: IPv6 brackets and user:pw@ are removed, and a missing
// port becomes 80. A query may follow the port directly, without a slash. Another scheme, an empty
// host or a port that is not a number makes the split fail.
TEST(SplitHttpUrl, HostAndPort) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"http://vexo-coordinator:10000/api/v1", true, "vexo-coordinator", 10000},
      {"http://example.com/api", true, "example.com", 80},
      {"http://example.com", true, "example.com", 80},
      {"http://10.0.0.1:8080?x=1", true, "10.0.0.1", 8080},
      {"http://[fd00::1]:10000/api/v1", true, "fd00::1", 10000},
      {"http://[fd00::1]/api/v1", true, "fd00::1", 80},
      {"http://user:pw@example.com:81/", true, "example.com", 81},
      {"https://example.com/", false, "", 0},
      {"http://:10000/", false, "", 0},
      {"http://example.com:port/", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    // Starts at a value that no case expects, so a successful split that forgot to write the port
    // would be noticed.
    int port = -1;
    ASSERT_EQ(vexo::splitHttpUrl(c.url, host, port), c.ok) << c.url;
    // The outputs are compared on success only; what a refused URL leaves in them is not part of
    // the contract tested here.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
    }
  }
}

// ---------------------------------------------------------------------------
// Transfers

class HttpClientTest : public ::testing::Test {
 protected:
  // The transfer tests write to settings(), which the client reads as shared state. googletest
  // builds a fresh fixture for each test, so the guard's lifetime is exactly one test.
  SettingsGuard settingsGuard_;
};

// r.ok says that a reply arrived, not that the server was pleased. A 418 is therefore ok, with its
// status and its JSON message kept for the caller to judge.
TEST_F(HttpClientTest, ReplyIsReadWholeWhateverTheStatus) {
  HttpServer srv;
  srv.http.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_content(R"({"success":false,"message":"short and stout"})", "application/json");
  });
  srv.start();
  HttpResult r = get(srv.base() + "/teapot");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, R"({"success":false,"message":"short and stout"})");
}

// The head arrived complete, so this is a reply; its broken body is dropped
// rather than decoded in part.
TEST_F(HttpClientTest, BodyThatBreaksOffGivesAnEmptyBody) {
  struct Case {
    const char* name;
    std::string reply;
    bool reset;  // end with a TCP reset instead of an orderly close
  };
  const std::vector<Case> cases = {
      {"shorter than Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"success\":fal",
       false},
      {"a whole object, but shorter than announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":false}", false},
      {"nothing of an announced body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n{\"success\":false}\r\n", false},
      {"reset mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":false}", true},
  };
  for (const auto& c : cases) {
    RawServer srv([&](RawServer&, int fd) {
      // The request is read before replying because closing a socket with unread input can send a
      // reset, which would turn the orderly cases into reset ones.
      RawServer::readRequest(fd);
      RawServer::writeAll(fd, c.reply);
      if (c.reset) {
        // Let the client read what was sent before the reset discards it.
        std::this_thread::sleep_for(100ms);
        // Linger switched on with a time of zero makes the later close send a reset instead of the
        // normal FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    });
    HttpResult r = get(srv.base() + "/cut");
    // The complete head decides: the request counts as answered with status 200, and the empty
    // body is the one sign that something broke off.
    EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_EQ(r.status, 200) << c.name;
  }
}

// The counterpart of the broken-body test: here the head never completes, so there is no status to
// report and the request fails with the method, the URL and a cause in the error.
TEST_F(HttpClientTest, NoReplyAtAllIsATransportFailure) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"closed without a byte", ""},
      {"closed inside the status line", "HTTP/1.1 20"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Ty"},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n"},
  };
  for (const auto& c : cases) {
    RawServer srv([&](RawServer&, int fd) {
      RawServer::readRequest(fd);
      RawServer::writeAll(fd, c.reply);
    });
    const std::string url = srv.base() + "/api/v1/node/heartbeat";
    // A non-null body is what makes this a POST, hence the "Post" in the expected error text.
    const std::string body = "{}";
    HttpResult r = HttpClient::shared().request(url, &body);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_THAT(r.error, StartsWith("Post \"" + url + "\": ")) << c.name;
    // The prefix takes nine characters beyond the URL: six for the word Post, a space and the
    // opening quote, three for the closing quote, colon and space. More than size + 10 thus
    // requires at least two characters of actual cause.
    EXPECT_GT(r.error.size(), url.size() + 10) << c.name << ": the cause is missing";
    EXPECT_EQ(r.body, "") << c.name;
  }
}

TEST_F(HttpClientTest, SilentServerFailsAfterTheSilenceLimit) {
  // The error text quotes this limit in seconds, so 1000ms here and "for 1 s" in the last
  // expectation must change together.
  settings().silenceLimit = 1000ms;
  struct Case {
    const char* name;
    std::string before;  // sent before falling silent
  };
  // One case for each stage at which a server can stall. The silence must be caught in all of
  // them, not just while waiting for the first byte.
  const std::vector<Case> cases = {
      {"silent from the start", ""},
      {"silent after the head", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"},
      {"silent inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"success\":"},
  };
  for (const auto& c : cases) {
    RawServer srv([&](RawServer& self, int fd) {
      RawServer::readRequest(fd);
      RawServer::writeAll(fd, c.before);
      // Keeps the connection open without sending. Returning here would let it close, and the case
      // would test a cut reply instead of silence.
      self.waitForStop();
    });
    const std::string url = srv.base() + "/api/v1/network/peers?network_id=n";
    // Run on its own thread so that the wait can be bounded. The future of std::async blocks in
    // its destructor until the request ends, which is why the timeout branch has to stop the
    // server before it leaves the iteration.
    auto pending = std::async(std::launch::async, [&] { return get(url); });
    if (pending.wait_for(kHangGuard) != std::future_status::ready) {
      srv.stop();  // closes the connection, which lets the request end
      ADD_FAILURE() << c.name << ": still waiting after " << kHangGuard.count() << " s";
      continue;
    }
    HttpResult r = pending.get();
    // Unlike a body that breaks off, silence is a failure even when the head has already arrived,
    // as it has in the last two cases.
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_THAT(r.error, StartsWith("Get \"" + url + "\": ")) << c.name;
    EXPECT_THAT(r.error, HasSubstr("no data from the coordinator for 1 s")) << c.name;
  }
}

// The limit is on silence, not on the whole reply: a reply that keeps coming,
// however slowly, is waited for.
TEST_F(HttpClientTest, SlowButSteadyReplyIsNotSilence) {
  // The body has 16 characters at 100 ms each, so with the two 400 ms pauses the reply takes about
  // 2.4 s, more than twice the limit, while no single gap exceeds roughly half of it. Longer
  // pauses would bring the gaps close to the limit and make the test depend on machine load.
  settings().silenceLimit = 1000ms;
  RawServer srv([](RawServer&, int fd) {
    RawServer::readRequest(fd);
    std::this_thread::sleep_for(400ms);  // thinking before the head
    const std::string body = R"({"success":true})";
    // Ends after one complete header line but before the blank line, so the next pause falls
    // inside the head.
    RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
    std::this_thread::sleep_for(400ms);  // between header lines
    RawServer::writeAll(fd, "Content-Type: application/json\r\n\r\n");
    for (char c : body) {  // well past the limit in all, never silent for long
      std::this_thread::sleep_for(100ms);
      RawServer::writeAll(fd, std::string(1, c));
    }
  });
  auto pending = std::async(std::launch::async, [&] { return get(srv.base() + "/slow"); });
  ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
  HttpResult r = pending.get();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, R"({"success":true})");
}

// Nothing answers at all, so the cause must come from the connect itself. The text is the one
// callers show to the user, which is why both the URL and the reason are required.
TEST_F(HttpClientTest, ConnectionRefusedNamesTheUrlAndTheCause) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/v1/node/register";
  const std::string body = R"({"node_id":"n"})";
  HttpResult r = HttpClient::shared().request(url, &body);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(r.error, HasSubstr("Connection refused"));
}

// Covers two foreign schemes and a URL with no scheme. The refusal uses the same error form as a
// failed transfer, so callers need no separate handling.
TEST_F(HttpClientTest, NotAnHttpUrlIsRefusedBeforeAnyTransfer) {
  for (const std::string url : {"https://127.0.0.1:1/x", "ftp://127.0.0.1/x", "127.0.0.1:1/x"}) {
    HttpResult r = get(url);
    EXPECT_FALSE(r.ok) << url;
    EXPECT_THAT(r.error, StartsWith("Get \"" + url + "\": ")) << url;
  }
}

// /hop/n takes n redirects to arrive, because each answer points to n - 1 until 0 is reached. Ten
// hops is the last count that succeeds; eleven is the first that fails.
TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  HttpServer srv;
  srv.http.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content(R"({"arrived":true})", "application/json");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  srv.start();
  struct Case {
    int hops;
    bool ok;
  };
  for (const Case& c : {Case{1, true}, Case{3, true}, Case{10, true}, Case{11, false}, Case{25, false}}) {
    const std::string url = srv.base() + "/hop/" + std::to_string(c.hops);
    HttpResult r = get(url);
    EXPECT_EQ(r.ok, c.ok) << c.hops << " hops: " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.body, R"({"arrived":true})") << c.hops << " hops";
    } else {
      // The error names the URL that was asked for, not the hop at which the client gave up.
      EXPECT_THAT(r.error, StartsWith("Get \"" + url + "\": ")) << c.hops << " hops";
      EXPECT_THAT(r.error, HasSubstr("redirects")) << c.hops << " hops";
    }
  }
}

// Registration and join are POSTs: where a redirect sends them decides whether
// the coordinator ever sees their bodies.
TEST_F(HttpClientTest, RedirectedPostContinuesByTheStatusRule) {
  // What the final address received, noted by the server so that the test can look at the request
  // itself and not just at the reply.
  struct Arrival {
    std::string method, body, contentType;
  };
  // The handlers run on the server's threads while the test clears and reads the list, so both
  // sides take this lock.
  std::mutex mu;
  std::vector<Arrival> arrivals;
  HttpServer srv;
  // The status to redirect with is part of the path: /start/307 answers 307 and points to /end.
  srv.http.Post(R"(/start/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/end", std::stoi(req.matches[1]));
  });
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    arrivals.push_back({req.method, req.body, req.get_header_value("Content-Type")});
    res.set_content(R"({"arrived":true})", "application/json");
  };
  // The same recorder serves both methods, so a redirect that continues with the wrong method
  // shows up as a wrong entry instead of a 404.
  srv.http.Get("/end", record);
  srv.http.Post("/end", record);
  srv.start();
  struct Case {
    int status;
    const char* method;  // what reaches /end
    bool keepsBody;
  };
  const std::string body = R"({"node_id":"n1"})";
  // 301, 302 and 303 turn the POST into a GET and lose the body; 307 and 308 repeat it unchanged.
  // A coordinator behind one of the first three would never see a registration.
  for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                        Case{307, "POST", true}, Case{308, "POST", true}}) {
    {
      // Locked in a scope of its own: holding the lock during the request would block the
      // recording handler, and the request with it.
      std::lock_guard<std::mutex> lock(mu);
      arrivals.clear();
    }
    HttpResult r = HttpClient::shared().request(srv.base() + "/start/" + std::to_string(c.status), &body);
    ASSERT_TRUE(r.ok) << c.status << ": " << r.error;
    EXPECT_EQ(r.body, R"({"arrived":true})") << c.status;
    std::lock_guard<std::mutex> lock(mu);
    // Exactly one arrival, which also shows that the body was not sent twice. ASSERT is needed
    // because the next lines index the list.
    ASSERT_EQ(arrivals.size(), 1u) << c.status;
    EXPECT_EQ(arrivals[0].method, c.method) << c.status;
    EXPECT_EQ(arrivals[0].body, c.keepsBody ? body : "") << c.status;
    // Content-Type has to go together with the body; a GET that still announced JSON would
    // describe content it does not carry.
    EXPECT_EQ(arrivals[0].contentType, c.keepsBody ? "application/json" : "") << c.status;
  }
}

TEST_F(HttpClientTest, RedirectLeavesOnlyForHttp) {
  vexo::testsupport::TempDir dir;
  // The file really exists and holds a well-formed reply, so a client that did follow the redirect
  // would succeed and be caught by both expectations. With a missing file the test would pass for
  // the wrong reason.
  const std::string secret = (dir.path() / "secret.json").string();
  { std::ofstream(secret) << R"({"success":false,"message":"read from disk"})"; }
  HttpServer srv;
  srv.http.Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file://" + secret, 302);
  });
  srv.start();
  HttpResult r = get(srv.base() + "/to-file");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("read from disk")));
}

TEST_F(HttpClientTest, ReplyPastTheSizeLimitIsATransportFailure) {
  // 1048576 bytes, which the error text is expected to print as "1 MiB".
  constexpr size_t kLimit = size_t{1} << 20;
  settings().maxReplyBytes = kLimit;
  HttpServer srv;
  // Sized replies announce their length; chunked ones only reveal it as they go.
  srv.http.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
  });
  srv.http.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The provider is called repeatedly and stored as a copyable function, so the remaining count
    // lives behind a shared pointer and goes on from call to call.
    auto left = std::make_shared<size_t>(std::stoul(req.matches[1]));
    res.set_chunked_content_provider("application/octet-stream",
                                     [left](size_t, httplib::DataSink& sink) {
                                       if (*left == 0) {
                                         // done() sends the closing chunk; without it the client
                                         // would see a chunked body that breaks off.
                                         sink.done();
                                         return true;
                                       }
                                       // Pieces are at most 16 KiB. A reply of exactly the limit
                                       // takes 64 of them, and one byte more adds a 65th piece of
                                       // a single byte, so the excess shows only at the very end.
                                       std::string piece(std::min<size_t>(*left, 16384), 'y');
                                       *left -= piece.size();
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  srv.start();
  struct Case {
    std::string path;
    size_t size;
    bool ok;
  };
  // The limit is inclusive: exactly 1 MiB passes and one byte more fails, whether the length is
  // announced up front or found out while reading.
  const std::vector<Case> cases = {
      {"/sized/", kLimit, true},
      {"/sized/", kLimit + 1, false},
      {"/sized/", 8 * kLimit, false},
      {"/chunked/", kLimit, true},
      {"/chunked/", kLimit + 1, false},
      {"/chunked/", 8 * kLimit, false},
  };
  for (const auto& c : cases) {
    const std::string url = srv.base() + c.path + std::to_string(c.size);
    HttpResult r = get(url);
    EXPECT_EQ(r.ok, c.ok) << url << ": " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.body.size(), c.size) << url;
    } else {
      EXPECT_THAT(r.error, StartsWith("Get \"" + url + "\": ")) << url;
      EXPECT_THAT(r.error, HasSubstr("larger than 1 MiB")) << url;
      // What was received before the limit was hit is thrown away, so a caller never gets a
      // truncated body to decode.
      EXPECT_EQ(r.body, "") << url;
    }
  }
  // The abandoned transfers leave the client fit for the next request.
  HttpResult after = get(srv.base() + "/sized/10");
  // The client is shared, so leftovers of a transfer given up midway could otherwise spoil an
  // unrelated request.
  EXPECT_TRUE(after.ok) << after.error;
}

TEST_F(HttpClientTest, FiftyMegabyteReplyArrivesWholeUnderTheDefaultLimit) {
  // Puts back the built-in values, since the size limit in force by default is the thing under
  // test.
  settings() = vexo::Settings{};
  constexpr size_t kSize = 50'000'000;
  // The server streams a repeating alphabet instead of holding 50 MB itself.
  static const std::string kPattern = [] {
    // The extra 26 bytes let a write start at any letter and still find 65536 bytes ahead of it.
    std::string s;
    while (s.size() < 65536 + 26) s += "abcdefghijklmnopqrstuvwxyz";
    return s;
  }();
  HttpServer srv;
  srv.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Starting at offset % 26 keeps the alphabet unbroken across
                               // writes. After a first write of 65536 bytes the next offset gives
                               // 65536 % 26 = 16, so it goes on with 'q', as the check below
                               // expects.
                               return sink.write(kPattern.data() + offset % 26, std::min<size_t>(length, 65536));
                             });
  });
  srv.start();
  HttpResult r = get(srv.base() + "/big");
  ASSERT_TRUE(r.ok) << r.error;
  // Must be an ASSERT, because the loop below indexes kSize bytes.
  ASSERT_EQ(r.body.size(), kSize);
  size_t wrong = 0;
  // Mismatches are counted and checked once; an expectation per byte would mean fifty million of
  // them and could flood the output.
  for (size_t i = 0; i < kSize; ++i) wrong += r.body[i] != static_cast<char>('a' + i % 26);
  EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------------------------
// Sharing the client

TEST_F(HttpClientTest, ConcurrentRequestDoesNotWaitForAHeldOne) {
  HttpServer srv;
  // arrived tells the test that the held request is inside its handler; release lets that handler
  // finish.
  std::promise<void> arrived, release;
  // A shared future can be waited on more than once, so the handler does not use it up if it runs
  // again.
  std::shared_future<void> released = release.get_future().share();
  std::once_flag arrivedOnce;
  srv.http.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    // Setting a promise twice throws, so a second run of the handler must not reach set_value
    // again.
    std::call_once(arrivedOnce, [&] { arrived.set_value(); });
    released.wait();
    res.set_content(R"({"which":"held"})", "application/json");
  });
  srv.http.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"which":"quick"})", "application/json");
  });
  srv.start();

  std::future<HttpResult> held, quick;
  // Declared after the futures: runs first, so no path leaves the server's
  // handler (and with it the futures) blocked.
  struct Releaser {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      // The test releases by hand and the destructor does so again; the flag makes the second call
      // harmless, since a promise accepts just one value.
      if (!done) p.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } releaser{release};

  held = std::async(std::launch::async, [&] { return get(srv.base() + "/held"); });
  // The second request may start only after the first is known to be held. Otherwise it could
  // finish before there was anything to wait for, and the test would prove nothing.
  ASSERT_EQ(arrived.get_future().wait_for(kHangGuard), std::future_status::ready)
      << "the held request never reached the server";
  quick = std::async(std::launch::async, [&] { return get(srv.base() + "/quick"); });
  const bool quickDone = quick.wait_for(kHangGuard) == std::future_status::ready;
  // Sampled before the release below, because afterwards the held request may finish at any
  // moment. A wait of zero only polls the state.
  const bool heldStillOpen = held.wait_for(0s) != std::future_status::ready;
  releaser();

  EXPECT_TRUE(quickDone) << "the second request waited for the held one";
  EXPECT_TRUE(heldStillOpen);
  // get() on an unfinished future would block, so the reply is inspected only if it came in time.
  if (quickDone) {
    HttpResult q = quick.get();
    EXPECT_TRUE(q.ok) << q.error;
    EXPECT_EQ(q.body, R"({"which":"quick"})");
  }
  ASSERT_EQ(held.wait_for(kHangGuard), std::future_status::ready);
  HttpResult h = held.get();
  EXPECT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.body, R"({"which":"held"})");
}

// The client's port, as the server sees it, identifies the connection: three requests with one
// distinct port mean that one connection was used throughout. GET, POST, GET also shows that reuse
// survives a change of method.
TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  HttpServer srv;
  std::mutex mu;
  std::vector<int> clientPorts;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      clientPorts.push_back(req.remote_port);
    }
    res.set_content(R"({"success":true})", "application/json");
  };
  srv.http.Get("/api/v1/network/peers", record);
  srv.http.Post("/api/v1/node/heartbeat", record);
  // The server has to keep an idle connection open long enough for the next request, or reuse
  // would be impossible whatever the client did.
  srv.start(/*keepAliveSeconds=*/2);

  const std::string body = R"({"node_id":"n","status":"online"})";
  ASSERT_TRUE(get(srv.base() + "/api/v1/network/peers").ok);
  ASSERT_TRUE(HttpClient::shared().request(srv.base() + "/api/v1/node/heartbeat", &body).ok);
  ASSERT_TRUE(get(srv.base() + "/api/v1/network/peers").ok);

  std::lock_guard<std::mutex> lock(mu);
  // Checked first because a set of one port would also result if just one request had been
  // recorded.
  ASSERT_EQ(clientPorts.size(), 3u);
  EXPECT_EQ(std::set<int>(clientPorts.begin(), clientPorts.end()).size(), 1u)
      << "each request opened a connection of its own";
}

// ---------------------------------------------------------------------------
// Proxy, end to end

// Requests to loopback are never proxied, so the coordinator gets a name that
// only the proxy answers for; the client maps *.localhost to loopback by itself
// when it goes direct, without asking any resolver.
class ProxyRoutingTest : public HttpClientTest {
 protected:
  void SetUp() override {
    // Proxy settings of the machine running the tests would change the routes. REQUEST_METHOD is
    // cleared as well, since its presence alone hides HTTP_PROXY.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) env_.unset(v);
    // The pattern has to match anything, because a proxied request carries the full URL as its
    // target instead of a path.
    proxy_.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
    proxy_.http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
    // GET only: a POST that went direct by mistake finds no handler here and cannot produce a good
    // reply.
    direct_.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      directTargets_.push_back(req.target);
      res.set_content(R"({"via":"direct"})", "application/json");
    });
    proxy_.start();
    direct_.start();
  }

  // Answers in the coordinator's place instead of forwarding, so the "via" value in the body tells
  // which server the client reached.
  void record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    proxyTargets_.push_back(req.method + " " + req.target);
    proxyHosts_.push_back(req.get_header_value("Host"));
    res.set_content(R"({"via":"proxy"})", "application/json");
  }

  std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(proxy_.port()); }
  // Carries direct_'s port, so the same URL reaches direct_ when the client goes direct and proxy_
  // when it does not.
  std::string coordinatorHost() const { return "vexo-coord.localhost:" + std::to_string(direct_.port()); }

  EnvGuard env_;
  HttpServer proxy_, direct_;
  std::mutex mu_;
  std::vector<std::string> proxyTargets_, proxyHosts_, directTargets_;
};

TEST_F(ProxyRoutingTest, EnvironmentDecidesTheRoute) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    bool viaProxy;
  };
  const std::string proxyUrl = "http://" + proxyAddress();
  // In the last case HTTP_PROXY points to port 1 as a decoy: the request arrives only if
  // http_proxy is the one chosen. The port 1 in the NO_PROXY case differs from the coordinator's,
  // so that entry must not match.
  const std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxyUrl}}, true},
      {"http_proxy without a scheme", {{"http_proxy", proxyAddress()}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "vexo-coord.localhost"}}, false},
      {"no_proxy names the domain", {{"http_proxy", proxyUrl}, {"no_proxy", ".localhost"}}, false},
      {"NO_PROXY star", {{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "*"}}, false},
      {"NO_PROXY for another port",
       {{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "vexo-coord.localhost:1"}}, true},
      {"REQUEST_METHOD hides HTTP_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", proxyUrl}}, false},
      {"REQUEST_METHOD keeps http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://127.0.0.1:1"}, {"http_proxy", proxyUrl}}, true},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, matching the table, where a case lists its complete set of
    // variables and must not inherit any from the case before.
    EnvGuard caseEnv;
    for (const auto& [name, value] : c.vars) caseEnv.set(name, value);
    {
      std::lock_guard<std::mutex> lock(mu_);
      proxyTargets_.clear();
      proxyHosts_.clear();
      directTargets_.clear();
    }
    const std::string url = "http://" + coordinatorHost() + "/api/v1/network/peers?network_id=n1";
    HttpResult r = get(url);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    std::lock_guard<std::mutex> lock(mu_);
    if (c.viaProxy) {
      EXPECT_EQ(r.body, R"({"via":"proxy"})") << c.name;
      ASSERT_EQ(proxyTargets_.size(), 1u) << c.name;
      // The proxy gets the absolute URL with its query intact, which is how it learns where the
      // request should go.
      EXPECT_EQ(proxyTargets_[0], "GET " + url) << c.name;
      // The Host header still names the coordinator, not the proxy.
      EXPECT_EQ(proxyHosts_[0], coordinatorHost()) << c.name;
      EXPECT_TRUE(directTargets_.empty()) << c.name;
    } else {
      EXPECT_EQ(r.body, R"({"via":"direct"})") << c.name;
      EXPECT_TRUE(proxyTargets_.empty()) << c.name;
      ASSERT_EQ(directTargets_.size(), 1u) << c.name;
      // Going direct, the target is path and query alone, without scheme or host.
      EXPECT_EQ(directTargets_[0], "/api/v1/network/peers?network_id=n1") << c.name;
    }
  }
}

TEST_F(ProxyRoutingTest, PostGoesThroughTheProxyWithItsBody) {
  env_.set("HTTP_PROXY", "http://" + proxyAddress());
  const std::string url = "http://" + coordinatorHost() + "/api/v1/node/heartbeat";
  const std::string body = R"({"node_id":"n","status":"online"})";
  HttpResult r = HttpClient::shared().request(url, &body);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, R"({"via":"proxy"})");
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(proxyTargets_.size(), 1u);
  EXPECT_EQ(proxyTargets_[0], "POST " + url);
}

// Both spellings are set and SetUp has cleared the no-proxy lists, so nothing but the loopback
// rule can keep these requests away from the proxy.
TEST_F(ProxyRoutingTest, LoopbackCoordinatorIsNeverProxied) {
  env_.set("HTTP_PROXY", "http://" + proxyAddress());
  env_.set("http_proxy", "http://" + proxyAddress());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HttpResult r = get("http://" + host + ":" + std::to_string(direct_.port()) + "/api/v1/x");
    ASSERT_TRUE(r.ok) << host << ": " << r.error;
    EXPECT_EQ(r.body, R"({"via":"direct"})") << host;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Checks the proxy's own record too, so that a stray request to it would be noticed even though
  // the replies came from direct_.
  EXPECT_TRUE(proxyTargets_.empty());
}

}  // namespace
