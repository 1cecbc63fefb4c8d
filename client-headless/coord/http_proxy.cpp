// Which proxy, if any, carries a request: the usual environment variables,
// NO_PROXY's hosts, domains, addresses and networks, and never for loopback.
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "coord/http.h"
#include "coord/http_url.h"

namespace vexo {

using http::splitHostPort;

namespace {

// An unset variable and an empty one look the same to callers.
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
  // Besides saving work, this keeps a /128 from reading bytes[16], one past the end.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}


// Walks the comma-separated list and stops at the first entry that matches. Malformed entries are
// skipped, so one bad item does not disable the others.
bool noProxyMatches(const std::string& rawHost, int portNum, const std::string& noProxy) {
  const std::string host = lower(rawHost);
  const std::string port = std::to_string(portNum);
  const Ip ip = parseIp(host);
  size_t start = 0;
  // start may equal the size after a trailing comma or for an empty list. That pass sees an empty
  // entry and moves start past the end, which ends the loop.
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
      // At most three digits reach stoi, so it can neither throw nor overflow; the range is
      // checked after it.
      if (net.family == 0 || bitsText.empty() ||
          bitsText.find_first_not_of("0123456789") != std::string::npos || bitsText.size() > 3)
        continue;
      int bits = std::stoi(bitsText);
      if (bits > (net.family == AF_INET ? 32 : 128)) continue;
      if (ip.family != 0 && prefixMatch(net, bits, ip)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    // Without a port, or with a bare IPv6 address, the split fails and the whole entry is the
    // host.
    if (!splitHostPort(entry, ehost, eport)) {
      ehost = entry;
      eport.clear();
    }
    if (ehost.empty()) continue;
    // An entry with a port covers that port alone: "example.com:8080" does not apply to port 443.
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
    // The leading dot keeps the suffix on a label boundary: ".example.com" matches
    // "api.example.com" but not "badexample.com".
    if ((host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0) ||
        (matchSelf && host == ehost.substr(1)))
      return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv e;
  e.httpProxyUpper = envOr("HTTP_PROXY");
  e.httpProxyLower = envOr("http_proxy");
  e.httpsProxyUpper = envOr("HTTPS_PROXY");
  e.httpsProxyLower = envOr("https_proxy");
  e.noProxyUpper = envOr("NO_PROXY");
  e.noProxyLower = envOr("no_proxy");
  e.cgi = !envOr("REQUEST_METHOD").empty();
  return e;
}

// Returns the proxy's URL, or an empty string for a direct connection. The upper-case variable
// wins over the lower-case one.
std::string proxyFor(const std::string& host, int port, const ProxyEnv& env, bool https) {
  // A CGI server puts a request's "Proxy:" header into HTTP_PROXY; no header
  // becomes HTTPS_PROXY.
  std::string proxy = https ? env.httpsProxyUpper : env.cgi ? "" : env.httpProxyUpper;
  // Under CGI a plain http request still gets its proxy from the lower-case variable.
  if (proxy.empty()) proxy = https ? env.httpsProxyLower : env.httpProxyLower;
  if (proxy.empty()) return "";
  const std::string lh = lower(host);
  if (lh == "localhost" || isLoopback(parseIp(lh))) return "";
  // One list is used, not both merged: a non-empty NO_PROXY hides no_proxy completely.
  const std::string& noProxy = env.noProxyUpper.empty() ? env.noProxyLower : env.noProxyUpper;
  if (noProxyMatches(host, port, noProxy)) return "";
  // A bare "host:port" value is taken as an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}


}  // namespace vexo
