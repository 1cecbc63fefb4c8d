#pragma once
// URLs as the HTTP client needs them: split into the parts a request is built
// from, host:port texts, and the small encodings a proxy login takes.
#include <string>

namespace vexo::http {

struct Url {
  std::string scheme;  // "http" (or "https" in a TLS build), lower case
  std::string host;    // without brackets
  int port = 80;
  std::string target;  // path and query, at least "/"
  std::string userinfo;
};

/// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(const std::string& s, std::string& host, std::string& port);

/// Parses an absolute http URL; false for anything else.
bool parseUrl(const std::string& url, Url& u);

/// `ref` (a Location value) resolved against the absolute URL `base` by the
/// rules of RFC 3986 section 5.2: relative paths, query-only and
/// fragment-only references, dot segments. The scheme comes out in lower
/// case; the fragment is dropped, as it never goes on the wire.
std::string resolveReference(const std::string& base, const std::string& ref);

/// "host:port", with brackets around an IPv6 host.
std::string hostPort(const std::string& host, int port);

/// The Host header's value: the port only when it is not the default.
std::string hostHeader(const Url& u);

/// ASCII letters in lower case, everything else unchanged.
std::string lowerAscii(std::string s);

std::string percentDecode(const std::string& s);
std::string base64(const std::string& in);

}  // namespace vexo::http

namespace vexo {

/// Splits "http://host:port/..." into host and port (80 when absent).
bool splitHttpUrl(const std::string& url, std::string& host, int& port);

}  // namespace vexo
