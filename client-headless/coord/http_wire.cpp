#include "coord/http_wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "coord/http_url.h"

namespace vexo::http {

size_t Reader::readInto(char* dst, size_t n, Failure& f) {
  ssize_t r = s_.read(dst, n, d_.next(), f.why);
  if (r == Stream::kTimeout) {
    d_.timedOut(f, "no data from the coordinator for ");
    return 0;
  }
  if (r <= 0) {
    f.cause = r == 0 ? Cause::Closed : Cause::Io;
    if (r == 0) f.why = received == 0 ? "connection closed before any reply" : "connection closed inside the reply";
    f.beforeReply = received == 0;
    return 0;
  }
  received += static_cast<size_t>(r);
  return static_cast<size_t>(r);
}

bool Reader::fill(Failure& f) {
  // One page: a thread keeps every stack page it has ever touched, and a
  // buffer on the heap would wander and take fresh pages as it goes.
  char chunk[4096];
  size_t n = readInto(chunk, sizeof chunk, f);
  buf_.append(chunk, n);
  return n > 0;
}

bool Reader::line(std::string& out, Failure& f, size_t limit) {
  size_t searched = 0;
  for (;;) {
    size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos && nl <= limit + 1) {
      out.assign(buf_, 0, nl);
      if (!out.empty() && out.back() == '\r') out.pop_back();
      buf_.erase(0, nl + 1);
      return true;
    }
    if (nl != std::string::npos || buf_.size() > limit + 1) {
      f.cause = Cause::Malformed;
      f.why = "malformed reply: line longer than " + std::to_string(limit) + " bytes";
      return false;
    }
    searched = buf_.size();
    if (!fill(f)) return false;
  }
}

namespace {

bool malformed(Failure& f, const std::string& what) {
  f.cause = Cause::Malformed;
  f.why = "malformed reply: " + what;
  return false;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string trimOws(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// "HTTP/1.x NNN reason"; the reason may be empty or missing.
bool parseStatusLine(const std::string& line, Response& resp, Failure& f) {
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(line[7])) ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
    return malformed(f, "not an HTTP/1.x status line: \"" + printable(line.substr(0, 40)) + "\"");
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return malformed(f, "bad status code");
  }
  resp = Response{};
  resp.http11 = line[7] != '0';
  resp.status = std::stoi(line.substr(9, 3));
  if (resp.status < 100 || resp.status > 599) return malformed(f, "bad status code");
  resp.closeAfter = !resp.http11;
  return true;
}

// One header line into `resp`; `te` and `length` gather what must agree.
bool parseHeader(const std::string& h, Response& resp, std::string& te, Failure& f) {
  if (h[0] == ' ' || h[0] == '\t') return malformed(f, "folded header line");
  const size_t colon = h.find(':');
  if (colon == std::string::npos || colon == 0) return malformed(f, "header line without a name");
  for (size_t i = 0; i < colon; ++i) {
    if (!isTokenChar(static_cast<unsigned char>(h[i]))) return malformed(f, "bad header name");
  }
  const std::string name = lowerAscii(h.substr(0, colon));
  for (size_t i = colon + 1; i < h.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(h[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return malformed(f, "control character in header \"" + name + "\"");
  }
  const std::string value = trimOws(h.substr(colon + 1));
  if (name == "content-length") {
    // A list of equal values ("5, 5") is the same length; any other is not.
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      const std::string v = trimOws(value.substr(start, comma - start));
      start = comma + 1;
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
        return malformed(f, "bad Content-Length");
      const long long n = std::stoll(v);
      if (resp.length >= 0 && resp.length != n) return malformed(f, "conflicting Content-Length values");
      resp.length = n;
    }
  } else if (name == "transfer-encoding") {
    te += (te.empty() ? "" : ", ") + lowerAscii(value);
  } else if (name == "connection") {
    const std::string v = lowerAscii(value);
    if (v.find("close") != std::string::npos) resp.closeAfter = true;
    if (v.find("keep-alive") != std::string::npos && !resp.http11) resp.closeAfter = false;
  } else if (name == "location") {
    if (!resp.location.empty() && resp.location != value) return malformed(f, "conflicting Location values");
    resp.location = value;
  }
  return true;
}

}  // namespace

std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool parseHead(Reader& rd, Response& resp, Failure& f) {
  int blanks = 0;
  for (int interim = 0;; ++interim) {
    if (interim > ReplyLimits::kInterim) {
      return malformed(f, "more than " + std::to_string(ReplyLimits::kInterim) + " interim replies");
    }
    std::string statusLine;
    do {
      if (!rd.line(statusLine, f, ReplyLimits::kHeadLine)) return false;
    } while (statusLine.empty() && ++blanks <= ReplyLimits::kBlankLines);
    if (statusLine.empty()) return malformed(f, "blank lines instead of a status line");
    if (!parseStatusLine(statusLine, resp, f)) return false;
    std::string te;
    size_t headBytes = 0;
    for (int lines = 0;; ++lines) {
      std::string h;
      if (!rd.line(h, f, ReplyLimits::kHeadLine)) return false;
      if (h.empty()) break;
      headBytes += h.size();
      if (headBytes > ReplyLimits::kHead || lines >= ReplyLimits::kHeaderLines) return malformed(f, "head too large");
      if (!parseHeader(h, resp, te, f)) return false;
    }
    if (resp.status == 101) return malformed(f, "a protocol switch that was never asked for");
    if (resp.status < 200) continue;  // interim: the final reply follows
    if (!te.empty()) {
      if (te != "chunked") {
        f.cause = Cause::Malformed;
        f.why = "unsupported transfer encoding \"" + printable(te) + "\"";
        return false;
      }
      // Both at once is how replies get smuggled past one reader and not another.
      if (resp.length >= 0) return malformed(f, "both Transfer-Encoding and Content-Length");
      resp.chunked = true;
    }
    return true;
  }
}

namespace {

// Appends up to `n` bytes of body: first what is buffered, then straight from
// the stream into the body's own storage, so the body is never copied whole.
// False when the stream ends or fails first.
bool takeBody(Reader& rd, std::string& body, size_t n, Failure& f) {
  std::string& buf = rd.buffer();
  const size_t buffered = std::min(n, buf.size());
  body.append(buf, 0, buffered);
  buf.erase(0, buffered);
  n -= buffered;
  while (n > 0) {
    const size_t at = body.size();
    const size_t step = std::min<size_t>(n, 64 << 10);
    body.resize(at + step);
    const size_t got = rd.readInto(body.data() + at, step, f);
    body.resize(at + got);
    if (got == 0) return false;
    n -= got;
  }
  return true;
}

bool readChunked(Reader& rd, Response& resp, const ReplyLimits& limits, Failure& f) {
  size_t framing = 0;
  for (;;) {
    std::string sizeLine;
    if (!rd.line(sizeLine, f, ReplyLimits::kChunkLine)) return false;
    framing += sizeLine.size() + 2;
    if (framing > ReplyLimits::kChunkFraming) return malformed(f, "chunk framing too large");
    std::string hex = sizeLine.substr(0, sizeLine.find(';'));
    hex.erase(hex.find_last_not_of(" \t") + 1);
    if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return malformed(f, "bad chunk size");
    const size_t n = std::stoull(hex, nullptr, 16);
    if (n == 0) break;
    if (resp.body.size() + n > limits.body) {
      f.cause = Cause::TooLarge;
      return false;
    }
    // An announced chunk gets its room at once, and many small ones room that
    // doubles, so the body is moved as seldom as it can be.
    if (resp.body.size() + n > resp.body.capacity())
      resp.body.reserve(std::max(resp.body.size() + n, std::min(2 * resp.body.capacity(), limits.body)));
    if (!takeBody(rd, resp.body, n, f)) return false;
    while (rd.buffer().size() < 2) {
      if (!rd.fill(f)) return false;
    }
    if (rd.buffer().compare(0, 2, "\r\n") != 0) return malformed(f, "chunk data not followed by CRLF");
    rd.buffer().erase(0, 2);
  }
  for (int lines = 0;; ++lines) {  // trailers up to the blank line
    if (lines > ReplyLimits::kTrailerLines) return malformed(f, "too many trailer lines");
    std::string t;
    if (!rd.line(t, f, ReplyLimits::kHeadLine)) return false;
    if (t.empty()) return true;
  }
}

}  // namespace

// A body that breaks off after the head (end of stream or a reset) is not a
// failure but an empty body: a part of a document is never decoded. Silence,
// the deadline, bad framing and excess size are failures.
bool readBody(Reader& rd, Response& resp, const ReplyLimits& limits, Failure& f) {
  if (resp.status == 204 || resp.status == 304) return true;
  bool ok;
  if (resp.chunked) {
    ok = readChunked(rd, resp, limits, f);
  } else if (resp.length >= 0) {
    if (static_cast<unsigned long long>(resp.length) > limits.body) {
      f.cause = Cause::TooLarge;
      ok = false;
    } else {
      // Reserved, not filled: a length that is never sent costs no memory.
      resp.body.reserve(static_cast<size_t>(resp.length));
      ok = takeBody(rd, resp.body, static_cast<size_t>(resp.length), f);
    }
  } else {
    // No length: the body runs to the end of the connection.
    resp.closeAfter = true;
    resp.body = std::move(rd.buffer());
    rd.buffer().clear();
    for (;;) {
      if (resp.body.size() > limits.body) {
        f.cause = Cause::TooLarge;
        ok = false;
        break;
      }
      if (!takeBody(rd, resp.body, std::min<size_t>(64 << 10, limits.body + 1 - resp.body.size()), f)) {
        ok = f.cause == Cause::Closed;
        break;
      }
    }
  }
  if (ok) return true;
  if (f.cause == Cause::TooLarge) {
    f.why = "reply body larger than " + std::to_string(limits.body >> 20) + " MiB";
  } else if (f.cause == Cause::Closed || f.cause == Cause::Io) {
    resp.body = std::string();
    resp.bodyBroken = true;
    resp.closeAfter = true;
    return true;
  }
  resp.body = std::string();
  return false;
}

bool readResponse(Reader& rd, Response& resp, const ReplyLimits& limits, Failure& f) {
  return parseHead(rd, resp, f) && readBody(rd, resp, limits, f);
}

}  // namespace vexo::http
