/*
 * Takes URLs apart, resolves references against a base, and formats hosts and encoded text for
 * HTTP. parseUrl and splitHttpUrl share splitAbsolute, which finds the authority, and
 * splitAuthority, which breaks it into user info, host and port. Hosts are held without IPv6
 * brackets, so hostPort and hostHeader put them back on output. resolveReference works apart from
 * these, on the looser pieces from splitRef, because a reference may lack a scheme or a host.
 */
#include "coord/http_url.h"

#include <algorithm>
#include <cctype>

#include "build_constants.h"

namespace vexo::http {

// Splits "[::1]:80" into "::1" and "80", and "example.com:80" likewise. False means no port
// separator was found and leaves both outputs untouched. The port is not checked here and may be
// empty, as in "example.com:".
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

namespace {

// The default port of a scheme this client speaks, or 0.
int defaultPort(const std::string& scheme) {
  if (scheme == "http") return 80;
#if VEXO_COORDINATOR_TLS
  if (scheme == "https") return 443;
#endif
  return 0;
}

// Splits "SCHEME://authority..." of a scheme we speak into its parts.
bool splitAbsolute(const std::string& url, std::string& scheme, std::string& authority, size_t& end) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  scheme = lowerAscii(url.substr(0, sep));
  if (defaultPort(scheme) == 0) return false;
  // end stays npos when nothing follows the authority; parseUrl then uses "/" as the target.
  end = url.find_first_of("/?#", sep + 3);
  authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  return true;
}

bool splitAuthority(std::string authority, int defPort, std::string& host, int& port, std::string* userinfo) {
  // The last '@' separates user info from host, so an earlier '@' stays part of the user info.
  const size_t at = authority.rfind('@');
  if (userinfo) *userinfo = at == std::string::npos ? "" : authority.substr(0, at);
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string p;
  if (splitHostPort(authority, host, p)) {
    // Five digits at most keep stoi from overflowing. Values such as 0 or 70000 still pass here,
    // and parseUrl rejects them by range.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(p);
  } else {
    host = authority;
    // "[::1]" without a port is not split above, so its brackets come off here.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = defPort;
  }
  return !host.empty();
}

}  // namespace

bool parseUrl(const std::string& url, Url& u) {
  // Nothing that could end or split the request line or a header.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string authority;
  size_t end;
  if (!splitAbsolute(url, u.scheme, authority, end) ||
      !splitAuthority(authority, defaultPort(u.scheme), u.host, u.port, &u.userinfo))
    return false;
  u.target = end == std::string::npos ? "/" : url.substr(end);
  size_t hash = u.target.find('#');
  // A fragment is for the client alone and is not part of what a request asks for.
  if (hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  return u.port > 0 && u.port < 65536;
}

namespace {

// The five parts of a URI reference (RFC 3986 appendix B), each with a flag
// for "present", since an empty query differs from none.
struct Ref {
  std::string scheme, authority, path, query;
  bool hasScheme = false, hasAuthority = false, hasQuery = false;
};

Ref splitRef(const std::string& s) {
  Ref r;
  size_t i = 0;
  const size_t colon = s.find_first_of(":/?#");
  // The colon must come before any '/', '?' or '#', so "a/b:c" is a path and not a reference with
  // scheme "a/b".
  if (colon != std::string::npos && colon > 0 && s[colon] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    r.hasScheme = true;
    r.scheme = lowerAscii(s.substr(0, colon));
    i = colon + 1;
  }
  if (s.compare(i, 2, "//") == 0) {
    r.hasAuthority = true;
    const size_t end = s.find_first_of("/?#", i + 2);
    r.authority = s.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
    i = end == std::string::npos ? s.size() : end;
  }
  // find_first_of gives npos when there is no query or fragment; min turns that into the end of
  // the string.
  const size_t pathEnd = std::min(s.find_first_of("?#", i), s.size());
  r.path = s.substr(i, pathEnd - i);
  i = pathEnd;
  if (i < s.size() && s[i] == '?') {
    r.hasQuery = true;
    // The query stops at '#'. The fragment is not stored, so resolved references come out without
    // one.
    const size_t end = std::min(s.find('#', i), s.size());
    r.query = s.substr(i + 1, end - i - 1);
  }
  return r;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
  // Moves one segment at a time from in to out. For "/a/b/../c", out grows to "/a/b", the ".."
  // cuts it back to "/a", and "/c" makes it "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      // Drops the last segment together with its slash. With out already empty nothing is removed,
      // so extra ".." steps stop at the root.
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts at 1 to step over the segment's own leading slash; the next slash stays
      // in the input for the following round.
      const size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

std::string resolveReference(const std::string& base, const std::string& ref) {
  const Ref b = splitRef(base);
  const Ref r = splitRef(ref);
  Ref t;
  if (r.hasScheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    t.hasScheme = true;
    t.scheme = b.scheme;
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        // An empty path means the same document, so the base's query survives unless the reference
        // has its own, even an empty one.
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = removeDotSegments(r.path);
        } else if (b.hasAuthority && b.path.empty()) {
          t.path = removeDotSegments("/" + r.path);
        } else {
          const size_t slash = b.path.rfind('/');
          // Everything after the base path's last slash is replaced, so "/a/b" contributes "/a/".
          t.path = removeDotSegments((slash == std::string::npos ? "" : b.path.substr(0, slash + 1)) + r.path);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
  }
  std::string out = t.scheme + ":";
  if (t.hasAuthority) out += "//" + t.authority;
  out += t.path;
  if (t.hasQuery) out += "?" + t.query;
  return out;
}

std::string hostPort(const std::string& host, int port) {
  // Only an IPv6 address contains a colon; brackets keep its colons apart from the port's.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string hostHeader(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  // The port is left out when the scheme implies it: 80 is dropped for http, 8080 is kept.
  if (u.port != defaultPort(u.scheme)) h += ":" + std::to_string(u.port);
  return h;
}

std::string lowerAscii(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 0x7f can be where char is signed.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so malformed input does not
    // fail. Decoding is done once: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes forms 24 bits, read out as four 6-bit indexes from the top:
  // "Man" becomes "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    // One byte left over fills two characters and the rest is padding: "M" is 77, giving indexes
    // 19 and 16, so "TQ==".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over fill three characters and need one pad: "Ma" becomes "TWE=".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace vexo::http

namespace vexo {

bool splitHttpUrl(const std::string& url, std::string& host, int& port) {
  // Tested first because splitAbsolute also accepts https in a TLS build, where the default port
  // of 80 used below would be wrong.
  if (http::lowerAscii(url.substr(0, 7)) != "http://") return false;
  std::string scheme, authority;
  size_t end;
  return http::splitAbsolute(url, scheme, authority, end) && http::splitAuthority(authority, 80, host, port, nullptr);
}

}  // namespace vexo
