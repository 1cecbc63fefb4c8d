// The HTTP/1.1 client. Small on purpose: HTTP (or HTTPS, in the TLS build) to
// one coordinator, with keep-alive, redirects, a proxy, and hard limits on
// waiting and size.
// The parts live next door: proxy choice (http_proxy), URLs (http_url), name
// lookup and dialling (http_dial), streams with deadlines (http_stream, and
// http_tls in the TLS build), and the reply reader (http_wire).
#include "coord/http.h"

#include <algorithm>

#include "build_constants.h"
#include "coord/http_dial.h"
#include "coord/http_url.h"
#include "coord/http_wire.h"
#if VEXO_COORDINATOR_TLS
#include "coord/http_tls.h"
#endif
#include "conf/settings.h"

namespace vexo {

using namespace http;

HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

std::unique_ptr<Stream> HttpClient::takeIdle(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  while (true) {
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const IdleConn& c) { return c.key == key; });
    if (it == idle_.end()) return nullptr;
    std::unique_ptr<Stream> s = std::move(it->stream);
    idle_.erase(it);
    if (s->idleUsable()) return s;
  }
}

void HttpClient::putIdle(const std::string& key, std::unique_ptr<Stream> stream) {
  std::lock_guard<std::mutex> lock(mu_);
  // A few idle connections are plenty for two loops and the start-up.
  if (idle_.size() >= 4) idle_.erase(idle_.begin());
  idle_.push_back({key, std::move(stream)});
}

namespace {

// A Location a redirect may follow: no spaces or control characters (which
// would end up in the request line), and non-ASCII bytes percent-encoded.
bool cleanLocation(const std::string& location, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  for (unsigned char c : location) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return true;
}

// Where a request goes and how: the server, any proxy, and whether TLS runs
// end to end through a CONNECT tunnel.
struct Route {
  Url server;
  Url via;            // the proxy, or the server itself
  bool proxied = false;
  std::string proxyAuth;  // a Proxy-Authorization header line, or ""
  std::string key;        // kept-alive connections are shared by equal keys
};

// A connection for `route`, ready for the request: dialled, tunnelled through
// the proxy and in TLS as the route needs. nullptr with `error` on failure.
std::unique_ptr<Stream> openConnection(const Route& route, const Deadlines& times, Clock::time_point connectBy,
                                       std::string& error) {
  int fd = dial(route.via.host, route.via.port, std::min(connectBy, times.deadline), error);
  if (fd < 0) {
    if (route.proxied) error = "proxy " + error;
    return nullptr;
  }
  auto plain = std::make_unique<SocketStream>(fd);
  if (route.server.scheme != "https") return plain;
#if VEXO_COORDINATOR_TLS
  if (route.proxied) {
    const std::string authority = hostPort(route.server.host, route.server.port);
    Failure f;
    std::string buf;
    Reader rd(*plain, buf, times);
    Response resp;
    ReplyLimits limits;
    limits.body = 0;
    if (!sendAll(*plain, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + route.proxyAuth + "\r\n",
                 times, f) ||
        !parseHead(rd, resp, f)) {
      error = "proxy CONNECT " + authority + ": " + f.why;
      return nullptr;
    }
    if (resp.status / 100 != 2) {
      error = "proxy CONNECT " + authority + ": refused with status " + std::to_string(resp.status);
      return nullptr;
    }
    if (!buf.empty()) {
      error = "proxy CONNECT " + authority + ": malformed reply: bytes after the tunnel's reply";
      return nullptr;
    }
  }
  std::unique_ptr<Stream> tls = startTls(plain->release(), route.server.host, times, error);
  if (!tls) error = hostPort(route.server.host, route.server.port) + ": " + error;
  return tls;
#else
  error = "unsupported protocol scheme \"https\"";
  return nullptr;
#endif
}

}  // namespace

HttpResult HttpClient::request(const std::string& url, const std::string* jsonBody, const RequestLimits* own) {
  const Settings& s = settings();
  const Deadlines times =
      own != nullptr ? Deadlines::from(own->silence, own->whole) : Deadlines::from(s.silenceLimit, s.requestLimit);
  ReplyLimits limits;
  limits.body = s.maxReplyBytes;
  HttpResult r;
  std::string currentUrl = url;
  bool post = jsonBody != nullptr;
  // A failure names the method last sent, the URL that was asked for, and the
  // hop where it failed.
  auto fail = [&](const std::string& why) {
    r = HttpResult{};
    r.error = std::string(post ? "Post" : "Get") + " \"" + url + "\": ";
    if (currentUrl != url) r.error += "after a redirect to \"" + printable(currentUrl) + "\": ";
    r.error += why;
    return r;
  };

  std::string previousScheme;
  for (int hop = 0;; ++hop) {
    Route route;
    Url& u = route.server;
    if (!parseUrl(currentUrl, u)) {
      const size_t sep = currentUrl.find("://");
      const std::string scheme = sep == std::string::npos ? "" : lowerAscii(currentUrl.substr(0, sep));
      return fail(scheme.empty() || scheme == "http" ? "not an http URL"
                                                     : "unsupported protocol scheme \"" + printable(scheme) + "\"");
    }
    // Once on TLS, a redirect never takes the request (and its body) off it.
    if (previousScheme == "https" && u.scheme != "https") return fail("redirect from https to http refused");
    previousScheme = u.scheme;
    const bool tls = u.scheme == "https";
    const std::string proxy = proxyFor(u.host, u.port, ProxyEnv::fromEnvironment(), tls);
    route.via = u;
    std::string target = u.target;
    if (!proxy.empty()) {
      if (!parseUrl(proxy, route.via) || route.via.scheme != "http")
        return fail("proxy \"" + printable(proxy) + "\": only http:// proxies are supported");
      route.proxied = true;
      if (!route.via.userinfo.empty())
        route.proxyAuth = "Proxy-Authorization: Basic " + base64(percentDecode(route.via.userinfo)) + "\r\n";
      // A plain request names its whole URL to the proxy; a tunnelled one is
      // the server's business alone.
      if (!tls) target = "http://" + hostHeader(u) + u.target;
    }
    route.key = hostPort(route.via.host, route.via.port);
    if (tls) route.key = "https://" + hostPort(u.host, u.port) + (route.proxied ? " via " + route.key : "");

    std::string req = std::string(post ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: " + hostHeader(u) +
                      "\r\nUser-Agent: vexo-client/" + CLIENT_VERSION + "\r\n" + (tls ? "" : route.proxyAuth);
    if (post) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody->size()) + "\r\n\r\n";
      req += *jsonBody;
    } else {
      req += "\r\n";
    }

    Response resp;
    Failure f;
    std::unique_ptr<Stream> conn;
    std::string buf;
    bool done = false;
    // A reused connection may have been closed by the server just now; if it
    // fails before anything of a reply arrives, once more on a fresh one.
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
      buf.clear();
      conn = attempt == 0 ? takeIdle(route.key) : nullptr;
      const bool reused = conn != nullptr;
      if (!reused) {
        std::string err;
        conn = openConnection(route, times, Clock::now() + s.connectTimeout, err);
        if (!conn) return fail(err);
      }
      f = Failure{};
      Reader rd(*conn, buf, times);
      if (sendAll(*conn, req, times, f) && readResponse(rd, resp, limits, f)) {
        done = true;
        break;
      }
      conn.reset();
      if (!(reused && f.beforeReply)) return fail(f.why);
    }
    if (!done) return fail(f.why);

    if (!resp.closeAfter && buf.empty()) putIdle(route.key, std::move(conn));
    conn.reset();
    const bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 ||
                          resp.status == 307 || resp.status == 308;
    if (redirect && !resp.location.empty()) {
      if (hop >= 10) {
        currentUrl = url;
        return fail("stopped after 10 redirects");
      }
      std::string location;
      if (!cleanLocation(resp.location, location))
        return fail("redirect to an invalid Location \"" + printable(resp.location) + "\"");
      // As browsers do: 301, 302 and 303 turn a POST into a GET without body.
      if (resp.status != 307 && resp.status != 308 && post) {
        post = false;
        jsonBody = nullptr;
      }
      currentUrl = resolveReference(currentUrl, location);
      continue;
    }
    r.ok = true;
    r.status = resp.status;
    r.body = std::move(resp.body);
    return r;
  }
}

}  // namespace vexo
