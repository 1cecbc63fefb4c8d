#pragma once
// The HTTP client shared by every task: HTTP/1.1 with connection reuse (and
// TLS in the TLS build), several requests at once (each on its own
// connection), proxy choice by the usual environment variables. Our own, rather than a general library's: the
// client needs one small corner of HTTP, and a library that also speaks TLS,
// LDAP, SSH and the rest costs several megabytes of memory on a small box.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coord/http_url.h"

namespace vexo {

namespace http {
class Stream;
}

struct HttpResult {
  bool ok = false;     // a reply arrived and was read to its end, or its body
                       // broke off after a whole head (the body is then empty)
  long status = 0;     // HTTP status (never examined by the operations)
  std::string body;
  std::string error;   // transport failure: names the request and the cause
};

/// The proxy environment, captured so that the choice can be tested.
struct ProxyEnv {
  std::string httpProxyUpper, httpProxyLower, noProxyUpper, noProxyLower;
  std::string httpsProxyUpper, httpsProxyLower;
  bool cgi = false;  // REQUEST_METHOD set: HTTP_PROXY may be attacker-set there
  static ProxyEnv fromEnvironment();
};

/// The proxy URL to use for a request to host:port ("" for a direct
/// connection): HTTP_PROXY/http_proxy for http, HTTPS_PROXY/https_proxy for
/// https. Loopback and "localhost" are never proxied.
std::string proxyFor(const std::string& host, int port, const ProxyEnv& env, bool https = false);

/// Limits of one request in place of the settings' silence and request limits.
struct RequestLimits {
  std::chrono::milliseconds silence, whole;
};

class HttpClient {
 public:
  static HttpClient& shared();
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// POST with a JSON body, or GET when `jsonBody` is null. Follows up to 10
  /// redirects; gives up connecting after settings().connectTimeout and
  /// waiting for data after settings().silenceLimit.
  HttpResult request(const std::string& url, const std::string* jsonBody, const RequestLimits* limits = nullptr);

 private:
  struct IdleConn {
    std::string key;  // host:port it is connected to
    std::unique_ptr<http::Stream> stream;
  };
  std::unique_ptr<http::Stream> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::unique_ptr<http::Stream> stream);
  std::mutex mu_;
  std::vector<IdleConn> idle_;  // kept-alive connections, free for any task
};

}  // namespace vexo
