#include "http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "settings.h"

namespace vexo {

namespace {

std::string envOr(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

struct Ip {
  int family = 0;  // AF_INET, AF_INET6, or 0 when not an address
  unsigned char bytes[16] = {};
};

Ip parseIp(const std::string& s) {
  Ip ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (::inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped IPv6 address is the IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      ip.family = AF_INET;
    }
  }
  return ip;
}

bool isLoopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.family == AF_INET6 && std::memcmp(ip.bytes, kOne, 16) == 0;
}

bool prefixMatch(const Ip& net, int bits, const Ip& ip) {
  if (net.family != ip.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(net.bytes, ip.bytes, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return false;  // none, or bare IPv6
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

bool noProxyMatches(const std::string& rawHost, int portNum, const std::string& noProxy) {
  const std::string host = lower(rawHost);
  const std::string port = std::to_string(portNum);
  const Ip ip = parseIp(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = lower(trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {  // CIDR
      Ip net = parseIp(entry.substr(0, slash));
      const std::string bitsText = entry.substr(slash + 1);
      if (net.family == 0 || bitsText.empty() ||
          bitsText.find_first_not_of("0123456789") != std::string::npos || bitsText.size() > 3)
        continue;
      int bits = std::stoi(bitsText);
      if (bits > (net.family == AF_INET ? 32 : 128)) continue;
      if (ip.family != 0 && prefixMatch(net, bits, ip)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (!splitHostPort(entry, ehost, eport)) {
      ehost = entry;
      eport.clear();
    }
    if (ehost.empty()) continue;
    if (!eport.empty() && eport != port) continue;
    Ip eip = parseIp(ehost);
    if (eip.family != 0) {
      if (ip.family == eip.family && std::memcmp(ip.bytes, eip.bytes, 16) == 0) return true;
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    bool matchSelf = true;
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    if (ehost[0] == '.') matchSelf = false;
    else ehost = "." + ehost;
    if ((host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0) ||
        (matchSelf && host == ehost.substr(1)))
      return true;
  }
  return false;
}

struct Transfer {
  std::string* body;
  size_t limit;
  std::chrono::milliseconds silenceLimit;
  bool tooLarge = false;
  bool headDone = false;  // the head of the latest response arrived whole
  bool connected = false;
  bool silent = false;
  curl_off_t sent = 0;
  std::chrono::steady_clock::time_point lastActivity{};  // set on connecting
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = std::chrono::steady_clock::now();
  if (t->body->size() + n > t->limit) {
    t->tooLarge = true;
    return 0;  // makes libcurl abandon the transfer
  }
  t->body->append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = std::chrono::steady_clock::now();
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) t->headDone = false;  // a new response (after a redirect, say)
  else if (line == "\r\n" || line == "\n") t->headDone = true;
  return n;
}

int onConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->lastActivity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl's own low-speed check averages over a window of several seconds, so
// a few bytes followed by silence would outlast the limit by that window; the
// limit is on silence itself, measured from the last byte either way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (ulnow != t->sent) {
    t->sent = ulnow;
    t->lastActivity = now;
  }
  if (t->connected && now - t->lastActivity >= t->silenceLimit) {
    t->silent = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

std::string describeDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv e;
  e.httpProxyUpper = envOr("HTTP_PROXY");
  e.httpProxyLower = envOr("http_proxy");
  e.noProxyUpper = envOr("NO_PROXY");
  e.noProxyLower = envOr("no_proxy");
  e.cgi = !envOr("REQUEST_METHOD").empty();
  return e;
}

std::string proxyFor(const std::string& host, int port, const ProxyEnv& env) {
  std::string proxy = env.cgi ? "" : env.httpProxyUpper;
  if (proxy.empty()) proxy = env.httpProxyLower;
  if (proxy.empty()) return "";
  const std::string lh = lower(host);
  if (lh == "localhost" || isLoopback(parseIp(lh))) return "";
  const std::string& noProxy = env.noProxyUpper.empty() ? env.noProxyLower : env.noProxyUpper;
  if (noProxyMatches(host, port, noProxy)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

bool splitHttpUrl(const std::string& url, std::string& host, int& port) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  size_t end = url.find_first_of("/?#", scheme.size());
  std::string authority = url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string p;
  if (splitHostPort(authority, host, p)) {
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(p);
  } else {
    host = authority;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = 80;
  }
  return !host.empty();
}

HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}

HttpClient::HttpClient() { static GlobalInit init; }

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::release(void* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(handle);
}

HttpResult HttpClient::request(const std::string& url, const std::string* jsonBody) {
  HttpResult r;
  const char* verb = jsonBody ? "Post" : "Get";
  auto fail = [&](const std::string& why) {
    r.ok = false;
    r.body.clear();
    r.error = std::string(verb) + " \"" + url + "\": " + why;
    return r;
  };
  std::string host;
  int port = 80;
  if (!splitHttpUrl(url, host, port)) return fail("not an http URL");

  CURL* h = static_cast<CURL*>(acquire());
  if (h == nullptr) return fail("cannot create an HTTP handle");
  curl_easy_reset(h);  // drops the last request's options, keeps its connections

  const Settings& s = settings();
  Transfer t{&r.body, s.maxReplyBytes, std::max(s.silenceLimit, std::chrono::milliseconds(1))};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  const std::string proxy = proxyFor(host, port, ProxyEnv::fromEnvironment());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.maxReplyBytes));
  // We decide about proxies ourselves (libcurl ignores HTTP_PROXY in upper case).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string("vexo-client/") + CLIENT_VERSION).c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (jsonBody) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, jsonBody->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonBody->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  // A body that breaks off after a whole head still makes a reply, an empty
  // one: a part of a document is never decoded as if it were all of it.
  if ((rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) && t.headDone && !t.silent) {
    release(h);
    r.body.clear();
    r.ok = true;
    return r;
  }
  if (rc != CURLE_OK) {
    std::string why;
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      why = "reply body larger than " + std::to_string(s.maxReplyBytes >> 20) + " MiB";
    } else if (t.silent) {
      why = "no data from the coordinator for " + describeDuration(t.silenceLimit);
    } else {
      why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      // "Couldn't connect to server" alone does not say whether the port was
      // closed, the host unreachable or the attempt timed out.
      long osErrno = 0;
      if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK &&
          osErrno != 0) {
        why += std::string(" (") + ::strerror(static_cast<int>(osErrno)) + ")";
      }
    }
    // A handle whose transfer broke may hold a half-used connection; libcurl
    // closes such connections itself, so the handle is still fit to reuse.
    release(h);
    return fail(why);
  }
  release(h);
  r.ok = true;
  return r;
}

}  // namespace vexo
