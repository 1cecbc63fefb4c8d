// TLS to the coordinator (TLS build only), against local HTTPS servers whose
// certificates come from a CA made for the test.
#include "conf/settings.h"
#if VEXO_COORDINATOR_TLS
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../support/local_servers.h"
#include "../support/test_ca.h"
#include "coord/http.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexo::HttpClient;
using vexo::HttpResult;
using vexo::settings;
using vexo::testsupport::EnvGuard;
using vexo::testsupport::RawServer;
using vexo::testsupport::SettingsGuard;
using vexo::testsupport::TempDir;
using vexo::testsupport::TestCa;

// An httplib HTTPS server on a loopback port, answering every GET with the
// port the client connected from; `extra` adds handlers before that one.
class TlsServer {
 public:
  explicit TlsServer(const TestCa::Issued& id, const std::function<void(httplib::SSLServer&)>& extra = {})
      : https(id.cert.c_str(), id.key.c_str()) {
    vexo::testsupport::ignoreSigpipeLikeTheClient();
    // httplib tries handlers in the order they were added, so `extra` has to run before the
    // pattern below, which matches every path.
    if (extra) extra(https);
    https.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"port\":" + std::to_string(req.remote_port) + "}", "application/json");
    });
    https.set_keep_alive_timeout(1);
    port_ = https.bind_to_any_port("127.0.0.1");
    // Throwing here is still simple, as the thread has not started and there is nothing to join.
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    // listen_after_bind blocks until the server stops, so it gets its own thread. Binding was done
    // before, so the port is known by the time the constructor returns.
    thread_ = std::thread([this] { https.listen_after_bind(); });
    // Waits in steps of 1 ms for the server to run, 5000 at most, so that a server that fails to
    // start does not hang the constructor.
    for (int i = 0; i < 5000 && !https.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsServer() {
    // stop() makes the listening call return, which the join needs. Destroying a thread that is
    // still joinable would end the process.
    https.stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::SSLServer https;

 private:
  int port_ = 0;
  std::thread thread_;
};

class HttpTlsTest : public ::testing::Test {
 protected:
  // Proxy and certificate variables from the environment of whoever runs the tests could change
  // the route or the trust store, so they are removed first. Tests that need one set it
  // themselves.
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                          "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env_.unset(v);
    settings().tlsCaFile = ca_.certPath();
  }
  SettingsGuard settingsGuard_;
  EnvGuard env_;
  TempDir dir_;
  // It must stay below dir_: members are built in the order of declaration, and this one uses the
  // directory's path.
  TestCa ca_{dir_.path(), "test-ca"};
};

HttpResult get(const std::string& url) { return HttpClient::shared().request(url, nullptr); }

TEST_F(HttpTlsTest, CertificateIsCheckedForChainNameAndTime) {
  TestCa stranger(dir_.path(), "stranger-ca");
  const auto good = ca_.issue("good", "DNS:localhost,IP:127.0.0.1");
  const auto otherName = ca_.issue("other", "DNS:coordinator.example,IP:192.0.2.1");
  // The two numbers bound the validity in seconds from now: this certificate ran from two days ago
  // until yesterday, the next one starts tomorrow.
  const auto expired = ca_.issue("expired", "DNS:localhost,IP:127.0.0.1", -2 * 86400, -86400);
  const auto notYet = ca_.issue("future", "DNS:localhost,IP:127.0.0.1", 86400, 2 * 86400);
  struct Case {
    const char* name;
    // This is a reference, so the issued certificates have to be locals that outlive the table.
    const TestCa::Issued& id;
    std::string host;
    std::string caFile;    // "" for the default paths, with SSL_CERT_FILE set to the test CA
    std::string error;     // "" when the request succeeds
  };
  const std::string ours = ca_.certPath();
  // The rows with a wrong name and a wrong address share one certificate, which lists a DNS name
  // and an IP address that both differ from the server's. A host given as a name is compared with
  // the DNS entries, an address with the IP entries, hence the two messages.
  const std::vector<Case> cases = {
      {"name", good, "localhost", ours, ""},
      {"address", good, "127.0.0.1", ours, ""},
      {"trust store through SSL_CERT_FILE", good, "localhost", "", ""},
      {"unknown issuer", good, "localhost", stranger.certPath(), "unable to get local issuer certificate"},
      {"wrong host name", otherName, "localhost", ours, "hostname mismatch"},
      {"wrong address", otherName, "127.0.0.1", ours, "IP address mismatch"},
      {"expired", expired, "localhost", ours, "certificate has expired"},
      {"not yet valid", notYet, "localhost", ours, "certificate is not yet valid"},
      {"missing CA file", good, "localhost", (dir_.path() / "none.pem").string(), "cannot load the CA file"},
  };
  for (const auto& c : cases) {
    // A server for each case forces a new handshake. A connection kept from an earlier request
    // would not have its certificate checked again.
    TlsServer srv(c.id);
    settings().tlsCaFile = c.caFile;
    EnvGuard caseEnv;
    if (c.caFile.empty()) caseEnv.set("SSL_CERT_FILE", ours);
    const std::string url = "https://" + c.host + ":" + std::to_string(srv.port()) + "/api/v1/network/peers";
    HttpResult r = get(url);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
      EXPECT_THAT(r.body, StartsWith("{\"port\":")) << c.name;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_THAT(r.error, StartsWith("Get \"" + url + "\": ")) << c.name;
      EXPECT_THAT(r.error, HasSubstr(c.error)) << c.name << ": " << r.error;
    }
  }
}

TEST_F(HttpTlsTest, PlainServerAtAnHttpsUrlIsATransportFailure) {
  // It answers at once, as the client's hello is no request it can read.
  RawServer plain([](RawServer&, int fd) {
    RawServer::writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  HttpResult r = get(url);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("Get \"" + url + "\": "));
  // The server's 400 must not come out as an HTTP status, because no HTTP was exchanged: the
  // failure belongs to the handshake.
  EXPECT_THAT(r.error, HasSubstr("tls"));
}

TEST_F(HttpTlsTest, SequentialRequestsReuseOneConnection) {
  TlsServer srv(ca_.issue("good", "DNS:localhost"));
  const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/api/v1/network/peers";
  // The body holds the client's port, so three requests over one connection give three equal
  // bodies and a set of size 1.
  std::set<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    HttpResult r = get(url);
    ASSERT_TRUE(r.ok) << r.error;
    ports.insert(r.body);
  }
  EXPECT_EQ(ports.size(), 1u) << "each request opened a connection of its own";
}

// A CONNECT proxy that records what it was asked for and pipes bytes both ways
// to the loopback port asked for.
class ConnectProxy {
 public:
  ConnectProxy()
      : srv_([this](RawServer&, int fd) { tunnel(fd); }) {}
  int port() const { return srv_.port(); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  void tunnel(int fd) {
    const std::string head = RawServer::readRequest(fd);
    // Only the request line is recorded, without its CRLF, so a test can compare it as a whole.
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(line);
    }
    const size_t colon = line.rfind(':');
    if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) {
      RawServer::writeAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // stoi stops at the first character that is no digit, so "4433 HTTP/1.1" gives 4433. The host
    // name is not looked up; the address below is loopback whatever was asked for.
    const int port = std::stoi(line.substr(colon + 1));
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      RawServer::writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(up);
      return;
    }
    // This is sent only once the upstream connection stands. After its blank line the bytes belong
    // to the tunnel and are passed on unread.
    RawServer::writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    // The tunnel also ends after 5 s without traffic in either direction.
    while (::poll(p, 2, 5000) > 0) {
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        // Testing all of revents, not just POLLIN, lets a hang-up or an error reach recv, which
        // then returns 0 or less and ends the tunnel.
        if (!p[i].revents) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) open = false;
        else RawServer::writeAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (!open) break;
    }
    ::close(up);
  }
  // The mutex and the list stand before srv_, since its handler uses both: they are built first
  // and destroyed last.
  std::mutex mu_;
  std::vector<std::string> asked_;
  RawServer srv_;
};

TEST_F(HttpTlsTest, HttpsGoesThroughTheProxyWithConnect) {
  // Loopback is never proxied: the server has a name that only the proxy
  // resolves (to loopback), which the client maps to loopback by itself when
  // it goes direct.
  TlsServer srv(ca_.issue("named", "DNS:vexo-coord.localhost"));
  const std::string authority = "vexo-coord.localhost:" + std::to_string(srv.port());
  struct Case {
    const char* name;
    const char* variable;
    bool viaProxy;
  };
  // The last row succeeds without the proxy, which shows that an https URL ignores HTTP_PROXY.
  // Each round has its own proxy, so its record starts empty.
  for (const Case& c : {Case{"HTTPS_PROXY", "HTTPS_PROXY", true}, Case{"https_proxy", "https_proxy", true},
                        Case{"HTTP_PROXY is for http only", "HTTP_PROXY", false}}) {
    ConnectProxy proxy;
    EnvGuard caseEnv;
    caseEnv.set(c.variable, "127.0.0.1:" + std::to_string(proxy.port()));
    HttpResult r = get("https://" + authority + "/api/v1/network/peers");
    EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    if (c.viaProxy) {
      // The proxy must be asked once, and by name: the client passes the host on unresolved,
      // together with the port.
      EXPECT_EQ(proxy.asked(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"}) << c.name;
    } else {
      EXPECT_TRUE(proxy.asked().empty()) << c.name;
    }
  }
}

TEST_F(HttpTlsTest, RedirectNeverLeavesTls) {
  TlsServer srv(ca_.issue("good", "DNS:localhost"), [](httplib::SSLServer& https) {
    https.Get("/down", [](const httplib::Request&, httplib::Response& res) {
      // Nothing needs to listen at the target. The error has to be the refusal itself, where a
      // client that followed the redirect would report a failed connection or a reply.
      res.set_redirect("http://localhost:1/plain", 302);
    });
  });
  HttpResult r = get("https://localhost:" + std::to_string(srv.port()) + "/down");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, HasSubstr("redirect from https to http refused"));
}

}  // namespace
#endif
