/*
 * Takes apart and builds the text pieces an HTTP client needs: URLs, host:port pairs, the Host
 * header, percent escapes and base64. parseUrl leaves host and port to splitHttpUrl and cuts
 * userinfo and request target from the same string itself. The functions share no state, so they
 * can be called in any order.
 */
#include "http_url.h"

#include <cctype>

#include "http.h"

namespace vexo::http {

// The port comes back as unchecked text and may be empty: "[::1]:80" gives "::1" and "80", while
// "h:" gives "h" and "". Brackets without a following colon are refused.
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

bool parseUrl(const std::string& url, Url& u) {
  if (!splitHttpUrl(url, u.host, u.port)) return false;
  u.scheme = "http";
  const size_t authStart = 7;  // after "http://"
  size_t end = url.find_first_of("/?#", authStart);
  std::string authority = url.substr(authStart, end == std::string::npos ? std::string::npos : end - authStart);
  // The last '@' ends the userinfo, so "a@b@host" yields "a@b".
  size_t at = authority.rfind('@');
  u.userinfo = at == std::string::npos ? "" : authority.substr(0, at);
  u.target = end == std::string::npos ? "/" : url.substr(end);
  size_t hash = u.target.find('#');
  if (hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  return u.port > 0 && u.port < 65536;
}

std::string hostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string hostHeader(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != 80) h += ":" + std::to_string(u.port);
  return h;
}

std::string lowerAscii(std::string s) {
  // The cast matters: tolower on a negative char is undefined.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// An incomplete or non-hex escape is copied through unchanged, so "%4" stays "%4" while "%41"
// becomes "A".
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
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
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One byte left over gives two symbols and two pads: "A" (0x41) becomes "QQ==".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace vexo::http
