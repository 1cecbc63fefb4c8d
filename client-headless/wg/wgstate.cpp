#include "wg/wgstate.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>

#include "base/text.h"
#include "base/tools.h"
#include "conf/settings.h"

namespace vexo {

namespace {

// Long enough for any line the protocol has (an IPv6 endpoint with a zone is
// under 80 bytes); a longer one is no reply of a WireGuard implementation.
constexpr size_t kMaxLine = 4096;

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// Hex digit values, 0xff for anything else: a table, since every peer brings
// two keys of 64 digits at every check.
struct HexTable {
  unsigned char v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = 0xff;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; ++i) v['a' + i] = v['A' + i] = static_cast<unsigned char>(10 + i);
  }
};
constexpr HexTable kHex;

// 64 hex digits: a 32-byte key. Decoded into `out` when given.
bool hexKey(std::string_view v, unsigned char* out) {
  if (v.size() != 64) return false;
  unsigned bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned hi = kHex.v[static_cast<unsigned char>(v[2 * i])], lo = kHex.v[static_cast<unsigned char>(v[2 * i + 1])];
    bad |= hi | lo;
    if (out != nullptr) out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return bad < 16;
}

void base64Key(const unsigned char* k, char* b) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t j = 0;
  for (size_t i = 0; i < 30; i += 3) {
    const unsigned v = unsigned{k[i]} << 16 | unsigned{k[i + 1]} << 8 | k[i + 2];
    b[j++] = kAlphabet[v >> 18 & 63];
    b[j++] = kAlphabet[v >> 12 & 63];
    b[j++] = kAlphabet[v >> 6 & 63];
    b[j++] = kAlphabet[v & 63];
  }
  const unsigned v = unsigned{k[30]} << 16 | unsigned{k[31]} << 8;
  b[j++] = kAlphabet[v >> 18 & 63];
  b[j++] = kAlphabet[v >> 12 & 63];
  b[j++] = kAlphabet[v >> 6 & 63];
  b[j] = '=';
}

template <class T>
bool number(std::string_view s, T& v, T max) {
  return parseDigits(s, v) && v <= max;
}

// An address as inet_ntop writes it, which is what `wg` shows; false when
// `text` is no address of that family.
bool canonicalAddress(int family, std::string_view text, std::string& out) {
  char in[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof in) return false;
  memcpy(in, text.data(), text.size());
  in[text.size()] = '\0';
  unsigned char bin[16];
  if (::inet_pton(family, in, bin) != 1) return false;
  // inet_pton takes only plain dotted quads (no leading zeros), which is just
  // what inet_ntop would write again.
  if (family == AF_INET) {
    out.append(text);
    return true;
  }
  char shown[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bin, shown, sizeof shown) == nullptr) return false;
  out += shown;
  return true;
}

// "a.b.c.d:port" or "[v6]:port", a v6 address possibly with a zone; appended
// as `wg` shows it.
bool endpoint(std::string_view v, std::string& out) {
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint16_t port;
  if (!number(v.substr(colon + 1), port, uint16_t{65535})) return false;
  std::string_view host = v.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    std::string_view zone;
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      zone = host.substr(pct + 1);
      host = host.substr(0, pct);
      if (zone.empty() || zone.size() > 64 ||
          zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
              std::string_view::npos)
        return false;
    }
    out += '[';
    if (!canonicalAddress(AF_INET6, host, out)) return false;
    if (!zone.empty()) out.append("%").append(zone);
    out += ']';
  } else if (!canonicalAddress(AF_INET, host, out)) {
    return false;
  }
  out += ':';
  out.append(v.substr(colon + 1));
  return true;
}

// "address/bits", appended as `wg` shows it.
bool allowedIP(std::string_view v, std::string& out) {
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view addr = v.substr(0, slash);
  const bool v6 = addr.find(':') != std::string_view::npos;
  unsigned bits;
  if (!number(v.substr(slash + 1), bits, v6 ? 128u : 32u)) return false;
  if (!canonicalAddress(v6 ? AF_INET6 : AF_INET, addr, out)) return false;
  out += '/';
  out.append(v.substr(slash + 1));
  return true;
}

// The known keys, one bit each, so that one given twice is caught.
enum : unsigned {
  kPrivateKey = 1, kListenPort = 2, kFwmark = 4,
  kPresharedKey = 1, kProtocolVersion = 2, kEndpoint = 4, kHandshakeSec = 8, kHandshakeNsec = 16,
  kTxBytes = 32, kRxBytes = 64, kKeepalive = 128,
};

}  // namespace

WgReplyParser::WgReplyParser(size_t maxBytes, size_t expectRows) : maxBytes_(maxBytes) {
  // Room for the longest line from the start: a line split between two reads
  // (the private key's too) never moves, so no copy of it is freed unwiped.
  partial_.reserve(kMaxLine + 1);
  out_.rows.reserve(expectRows);
  out_.text.reserve(expectRows * 80);  // a key, an IPv4 endpoint, a /32
}

WgReplyParser::~WgReplyParser() { wipe(partial_); }

WgReplyParser::Result WgReplyParser::fail(std::string why) {
  error_ = std::move(why);
  wipe(partial_);
  return state_ = Result::Failed;
}

WgReplyParser::Result WgReplyParser::feed(std::string_view bytes) {
  // Counted by whole lines, so that what follows the reply's end (read with
  // it, and dropped) counts for nothing.
  auto tooLong = [&](size_t lineBytes) { return lineBytes > maxBytes_ - seen_; };
  const std::string longReply = "the reply is longer than ";
  while (state_ == Result::More && !bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const size_t lineBytes = partial_.size() + (nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (tooLong(lineBytes)) return fail(longReply + std::to_string(maxBytes_) + " bytes");
    if (lineBytes > kMaxLine + 1) return fail("a line is longer than " + std::to_string(kMaxLine) + " bytes");
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    seen_ += lineBytes;
    if (partial_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      line(partial_);
      wipe(partial_);
    }
    bytes.remove_prefix(nl + 1);
  }
  return state_;
}

// The rows point into the text as it grows; when it moves, they move with it.
void WgReplyParser::appendRowText(std::string_view t) {
  std::string& text = out_.text;
  if (text.size() + t.size() > text.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(2 * text.capacity(), text.size() + t.size()));
    bigger.append(text);
    const char* from = text.data();
    auto moved = [&](std::string_view v) { return std::string_view(bigger.data() + (v.data() - from), v.size()); };
    for (DumpRow& r : out_.rows) {
      r.key = moved(r.key);
      r.endpoint = moved(r.endpoint);
      r.allowedIPs = moved(r.allowedIPs);
    }
    text.swap(bigger);
  }
  text.append(t);
}

void WgReplyParser::finishPeer() {
  if (!inPeer_) return;
  const std::string_view endpoint = endpoint_.empty() ? std::string_view("(none)") : std::string_view(endpoint_);
  const std::string_view ips = ips_.empty() ? std::string_view("(none)") : std::string_view(ips_);
  const size_t at = out_.text.size();
  appendRowText(std::string_view(key_, sizeof key_));
  appendRowText(endpoint);
  appendRowText(ips);
  const std::string_view t(out_.text);
  cur_.key = t.substr(at, sizeof key_);
  cur_.endpoint = t.substr(at + sizeof key_, endpoint.size());
  cur_.allowedIPs = t.substr(at + sizeof key_ + endpoint.size(), ips.size());
  out_.rows.push_back(cur_);
  cur_ = {};
  endpoint_.clear();
  ips_.clear();
  inPeer_ = false;
}

WgReplyParser::Result WgReplyParser::line(std::string_view l) {
  if (errnoSeen_) {
    if (!l.empty()) return fail("a line after errno: the reply does not end there");
    finishPeer();
    return state_ = Result::Done;
  }
  if (l.empty()) return fail("the reply ended without errno");
  const size_t eq = l.find('=');
  if (eq == 0 || eq == std::string_view::npos) return fail("a line that is not key=value");
  const std::string_view key = l.substr(0, eq), v = l.substr(eq + 1);
  // The known keys' values are checked by their own rules, which take no
  // control character; only a key this parser does not know needs this look.
  auto unknown = [&] {
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return fail("a line that is not key=value");
    }
    for (char c : v) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("a control character in the value of " + std::string(key));
    }
    return state_;
  };
  auto once = [&](unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  auto bad = [&](const char* what) { return fail(std::string(key) + " is not " + what); };
  auto twice = [&] { return fail(std::string(key) + " given twice"); };

  if (key == "errno") {
    unsigned long n;
    if (!number(v, n, 4095ul)) return bad("an error number");
    if (n != 0) return fail("the interface answered errno " + std::string(v) + " (" + ::strerrordesc_np(static_cast<int>(n)) + ")");
    errnoSeen_ = true;
    return state_;
  }
  if (key == "public_key") {
    unsigned char k[32];
    if (!hexKey(v, k)) return bad("a 64-digit hex key");
    finishPeer();
    inPeer_ = true;
    peerSeen_ = 0;
    base64Key(k, key_);
    return state_;
  }
  if (!inPeer_) {
    if (key == "private_key") {
      if (!once(ifaceSeen_, kPrivateKey)) return twice();
      if (expectKey_ == nullptr) {
        if (!hexKey(v, nullptr)) return bad("a 64-digit hex key");
      } else {
        unsigned char k[32];
        const bool ok = hexKey(v, k);
        unsigned diff = 0;
        for (size_t i = 0; i < sizeof k; ++i) diff |= unsigned{k[i]} ^ expectKey_[i];
        ::explicit_bzero(k, sizeof k);
        if (!ok) return bad("a 64-digit hex key");
        out_.privateKeyIsExpected = diff == 0;
      }
    } else if (key == "listen_port") {
      uint16_t port;
      if (!once(ifaceSeen_, kListenPort)) return twice();
      if (!number(v, port, uint16_t{65535})) return bad("a port");
      out_.listenPort = port;
    } else if (key == "fwmark") {
      uint32_t mark;
      if (!once(ifaceSeen_, kFwmark)) return twice();
      if (!number(v, mark, UINT32_MAX)) return bad("a 32-bit number");
    } else {
      return unknown();
    }
    return state_;
  }
  if (key == "allowed_ip") {
    if (!ips_.empty()) ips_ += ',';
    if (!allowedIP(v, ips_)) return bad("an address/bits");
  } else if (key == "endpoint") {
    if (!once(peerSeen_, kEndpoint)) return twice();
    if (!endpoint(v, endpoint_)) return bad("an address:port");
  } else if (key == "last_handshake_time_sec") {
    if (!once(peerSeen_, kHandshakeSec)) return twice();
    if (!number(v, cur_.latestHandshake, INT64_MAX)) return bad("a number of seconds");
  } else if (key == "last_handshake_time_nsec") {
    uint32_t ns;
    if (!once(peerSeen_, kHandshakeNsec)) return twice();
    if (!number(v, ns, uint32_t{999999999})) return bad("a number of nanoseconds");
  } else if (key == "rx_bytes") {
    if (!once(peerSeen_, kRxBytes)) return twice();
    if (!number(v, cur_.rx, UINT64_MAX)) return bad("a 64-bit count");
  } else if (key == "tx_bytes") {
    if (!once(peerSeen_, kTxBytes)) return twice();
    if (!number(v, cur_.tx, UINT64_MAX)) return bad("a 64-bit count");
  } else if (key == "preshared_key") {
    if (!once(peerSeen_, kPresharedKey)) return twice();
    if (!hexKey(v, nullptr)) return bad("a 64-digit hex key");
  } else if (key == "persistent_keepalive_interval") {
    uint16_t s;
    if (!once(peerSeen_, kKeepalive)) return twice();
    if (!number(v, s, uint16_t{65535})) return bad("a number of seconds up to 65535");
    cur_.keepalive = s;
  } else if (key == "protocol_version") {
    unsigned pv;
    if (!once(peerSeen_, kProtocolVersion)) return twice();
    if (!number(v, pv, UINT32_MAX)) return bad("a number");
  } else if (key == "private_key" || key == "listen_port" || key == "fwmark") {
    return fail(std::string(key) + " inside a peer");
  } else {
    return unknown();
  }
  return state_;
}

WgState WgReplyParser::take() {
  // A moved string keeps its buffer (rows make it too long to be kept inside
  // the object), so the rows still point into it.
  WgState s = std::move(out_);
  out_ = {};
  return s;
}

bool parseWgReply(std::string_view reply, WgState& out, std::string& error, size_t maxBytes) {
  WgReplyParser p(maxBytes);
  switch (p.feed(reply)) {
    case WgReplyParser::Result::Done:
      out = p.take();
      return true;
    case WgReplyParser::Result::Failed:
      error = p.error();
      return false;
    case WgReplyParser::Result::More:
      break;
  }
  error = "the reply ends before errno and its blank line";
  return false;
}

namespace {

// The descriptor, closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string sysError(const char* what) { return std::string(what) + ": " + ::strerrordesc_np(errno); }

}  // namespace

bool readWgSocket(const std::string& path, std::chrono::milliseconds timeout, size_t maxBytes, WgState& out,
                  std::string& error, bool& absent, const unsigned char* expectKey) {
  absent = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "no usable socket path: " + path;
    return false;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) {
    error = sysError("socket");
    return false;
  }
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket, or one whose program has ended: not a userspace interface
    // (or none at all), which `wg` can tell.
    if (errno == ENOENT || errno == ENOTDIR || errno == ECONNREFUSED) absent = true;
    error = sysError(("connect " + path).c_str());
    return false;
  }
  const std::string_view ask = "get=1\n\n";
  for (size_t sent = 0; sent < ask.size();) {
    const ssize_t n = ::send(s.fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(s.fd, POLLOUT, deadline)) {
        error = "no room to ask " + path + " within " + std::to_string(timeout.count()) + " ms";
        return false;
      }
    } else {
      error = sysError(("send to " + path).c_str());
      return false;
    }
  }
  // Laid out for as many rows as the last reading had: the peers of an
  // interface change little from one check to the next.
  static std::atomic<size_t> lastRows{0};
  WgReplyParser parser(maxBytes, lastRows);
  parser.expectPrivateKey(expectKey);
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // The first line is the private key: whatever of the reply lands here is
  // wiped before the buffer goes back, on every path.
  struct Wipe {
    char* p;
    ~Wipe() { ::explicit_bzero(p, kChunk); }
  } wipeBuf{buf.get()};
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf.get(), kChunk, 0);
    if (n > 0) {
      switch (parser.feed(std::string_view(buf.get(), static_cast<size_t>(n)))) {
        case WgReplyParser::Result::Done:
          out = parser.take();
          lastRows = out.rows.size();
          return true;
        case WgReplyParser::Result::Failed:
          error = path + ": " + parser.error();
          return false;
        case WgReplyParser::Result::More:
          continue;
      }
    }
    if (n == 0) {
      error = path + ": the reply ends before errno and its blank line";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = sysError(("read " + path).c_str());
      return false;
    }
    if (!waitFor(s.fd, POLLIN, deadline)) {
      error = path + ": no whole reply within " + std::to_string(timeout.count()) + " ms";
      return false;
    }
  }
}

bool readInterfacePeers(const std::string& iface, WgState& out, std::string& error, const unsigned char* expectKey,
                        bool socketOnly, bool* absentOut) {
  const Settings& s = settings();
  bool absent = true;
  if (absentOut != nullptr) *absentOut = false;
  // Interface names hold no slash; one that did could not name a socket.
  if (!iface.empty() && iface.find('/') == std::string::npos && !s.wgSocketDir.empty()) {
    if (readWgSocket(s.wgSocketDir + "/" + iface + ".sock", s.wgStateTimeout, s.maxWgStateBytes, out, error, absent,
                     expectKey))
      return true;
    if (!absent) return false;
  }
  if (absentOut != nullptr) *absentOut = absent;
  if (socketOnly) {
    error = "no control socket";
    return false;
  }
  // The dump's first field is the private key: it is dropped as it is read.
  OutputResult dump = runOutputWithoutFirstField("wg", {"show", iface, "dump"});
  if (!dump.ok) {
    error = "wg show " + iface + " dump: " + dump.error;
    return false;
  }
  out.text = std::move(dump.output);
  DumpInterface line;
  std::optional<std::vector<DumpRow>> rows = parseDump(out.text, &line);
  if (!rows) {
    error = "wg show " + iface + " dump: not a dump";
    return false;
  }
  out.rows = std::move(*rows);
  out.listenPort = line.listenPort;
  out.publicKey = line.publicKey;
  return true;
}

}  // namespace vexo
