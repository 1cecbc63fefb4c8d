/*
 * Moves HTTP bytes over a socket under deadlines and turns them into a parsed reply. sendAll
 * pushes a request out through a Stream; parseHead and then readBody pull the reply in through a
 * Reader, which refills one shared buffer whenever it lacks the bytes they need. parseHead must
 * run first, because readBody picks its framing from the status, chunked flag and length stored
 * there. Failures travel up in a Failure, whose silence flag lets readBody tell a stalled peer
 * from a broken connection.
 */
#include "http_wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "http_url.h"

namespace vexo::http {

std::string describeDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // The cap of 1 << 30 ms, about 12 days, keeps the value inside poll's int. A longer wait is
  // still honoured, because waitFor polls again until the deadline itself has passed.
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    // Readiness includes a hang-up or socket error, which poll reports unasked; the recv or send
    // that follows brings out the actual error.
    if (n > 0) return 1;
    if (n == 0) {
      // poll() may wake a little early; only the deadline itself ends the wait.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

// After release() the descriptor is -1, and close then merely fails without touching the socket
// handed over.
SocketStream::~SocketStream() { ::close(fd_); }

ssize_t SocketStream::read(char* buf, size_t n, Clock::time_point deadline, std::string& error) {
  for (;;) {
    int w = waitFor(fd_, POLLIN, deadline);
    if (w == 0) return kTimeout;
    // When the wait itself failed, recv is skipped so that errno still holds poll's error for the
    // message below.
    ssize_t r = w < 0 ? -1 : ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    // Readiness can prove false on a non-blocking socket, so EAGAIN goes back to waiting, against
    // the same deadline.
    if (errno == EINTR || errno == EAGAIN) continue;
    error = std::string("read: ") + ::strerror(errno);
    return -1;
  }
}

// Tries to send first and waits only when the socket buffer is full. n must be above zero, since a
// send that returns 0 is simply repeated; sendAll keeps to this by stopping once everything is
// written.
ssize_t SocketStream::write(const char* buf, size_t n, Clock::time_point deadline, std::string& error) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r > 0) return r;
    if (r < 0 && errno != EINTR && errno != EAGAIN) {
      error = std::string("write: ") + ::strerror(errno);
      return -1;
    }
    if (r < 0 && errno == EAGAIN && waitFor(fd_, POLLOUT, deadline) == 0) return kTimeout;
  }
}

bool SocketStream::idleUsable() {
  // An idle connection the server has closed (or sent anything on) is no use.
  pollfd p{fd_, POLLIN, 0};
  // The zero timeout makes this a check that never blocks. A hang-up or a poll error also gives a
  // non-zero result and so counts as unusable.
  return ::poll(&p, 1, 0) == 0;
}

bool sendAll(Stream& s, std::string_view data, milliseconds silence, Failure& f) {
  size_t done = 0;
  while (done < data.size()) {
    // The deadline is renewed for each write, so `silence` limits a stall and not the whole
    // transfer: a slow peer that keeps accepting bytes is not cut off.
    ssize_t n = s.write(data.data() + done, data.size() - done, Clock::now() + silence, f.why);
    if (n == Stream::kTimeout) {
      f.why = "no progress sending the request for " + describeDuration(silence);
      return false;
    }
    if (n < 0) {
      f.beforeReply = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Reader::fill(Failure& f, bool& eof) {
  eof = false;
  // One page: a thread keeps every stack page it has ever touched, and a
  // buffer on the heap would wander and take fresh pages as it goes.
  char chunk[4096];
  ssize_t r = s_.read(chunk, sizeof chunk, Clock::now() + silence_, f.why);
  if (r == Stream::kTimeout) {
    f.why = "no data from the coordinator for " + describeDuration(silence_);
    // A timeout is not marked as before the reply even if no byte came, unlike a read error or an
    // early close.
    f.beforeReply = false;
    f.silence = true;
    return false;
  }
  if (r < 0) {
    f.beforeReply = received == 0;
    return false;
  }
  if (r == 0) {
    eof = true;
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(r));
  received += static_cast<size_t>(r);
  return true;
}

bool Reader::line(std::string& out, Failure& f, size_t limit) {
  for (;;) {
    // Bytes after the newline stay buffered for the next call, so one fill may serve many lines.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      out = buf_.substr(0, nl);
      if (!out.empty() && out.back() == '\r') out.pop_back();
      buf_.erase(0, nl + 1);
      return true;
    }
    if (buf_.size() > limit) {
      f.why = "malformed reply: line too long";
      return false;
    }
    bool eof;
    if (!fill(f, eof)) {
      // On end of stream fill leaves no reason, so it is given here; for other failures fill has
      // already set it.
      if (eof) {
        f.why = received == 0 ? "connection closed before any reply" : "connection closed inside the reply head";
        f.beforeReply = received == 0;
      }
      return false;
    }
  }
}

bool parseHead(Reader& rd, Response& resp, Failure& f) {
  for (;;) {  // skips interim 1xx replies
    std::string statusLine;
    if (!rd.line(statusLine, f, 64 << 10)) return false;
    if (statusLine.empty()) continue;  // stray blank line between replies
    if (statusLine.compare(0, 5, "HTTP/") != 0 || statusLine.size() < 12 || statusLine[8] != ' ') {
      f.why = "malformed reply: not HTTP";
      return false;
    }
    // Each status line starts from a fresh Response, so nothing from an interim reply's headers
    // leaks into the final one.
    resp = Response{};
    resp.http11 = statusLine.compare(0, 8, "HTTP/1.0") != 0;
    const std::string code = statusLine.substr(9, 3);
    if (code.find_first_not_of("0123456789") != std::string::npos) {
      f.why = "malformed reply: bad status code";
      return false;
    }
    resp.status = std::stoi(code);
    // HTTP/1.0 closes by default and HTTP/1.1 stays open; the Connection header below can change
    // either.
    resp.closeAfter = !resp.http11;
    std::string te;
    size_t headBytes = 0;
    for (;;) {
      std::string h;
      if (!rd.line(h, f, 64 << 10)) return false;
      if (h.empty()) break;
      headBytes += h.size();
      if (headBytes > (1u << 20)) {
        f.why = "malformed reply: head too large";
        return false;
      }
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lowerAscii(h.substr(0, colon));
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // For an all-blank value find_last_not_of returns npos, and npos + 1 wraps to 0, so the
      // erase leaves an empty string.
      value.erase(value.find_last_not_of(" \t") + 1);
      if (name == "content-length") {
        // Eighteen digits always fit a long long, so stoll cannot throw for range; a sign is
        // refused by the digit check.
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
          f.why = "malformed reply: bad Content-Length";
          return false;
        }
        resp.length = std::stoll(value);
      } else if (name == "transfer-encoding") {
        te = lowerAscii(value);
      } else if (name == "connection") {
        const std::string v = lowerAscii(value);
        if (v.find("close") != std::string::npos) resp.closeAfter = true;
        if (v.find("keep-alive") != std::string::npos && !resp.http11) resp.closeAfter = false;
      } else if (name == "location") {
        resp.location = value;
      }
    }
    if (!te.empty() && te != "identity") {
      if (te != "chunked") {
        f.why = "unsupported transfer encoding \"" + te + "\"";
        return false;
      }
      resp.chunked = true;
      // Chunked framing overrides any Content-Length, whichever header came first.
      resp.length = -1;
    }
    // 101 ends the search although it is a 1xx status, because no further HTTP reply follows a
    // protocol switch.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    return true;
  }
}

// Reads the body into resp.body. A body that breaks off after the head (end of
// stream or a reset) is not a failure but an empty body: a part of a document
// is never decoded. Silence past the limit is a failure.
bool readBody(Reader& rd, Response& resp, size_t limit, Failure& f) {
  auto tooLarge = [&] {
    f.why = "reply body larger than " + std::to_string(limit >> 20) + " MiB";
    return false;
  };
  // Returns true on purpose: the caller gets the status and headers with an empty body, and
  // closeAfter bars reuse of a connection whose position in the stream is lost.
  auto broken = [&] {
    resp.body.clear();
    resp.bodyBroken = true;
    resp.closeAfter = true;
    return true;
  };
  if (resp.status == 204 || resp.status == 304) return true;
  bool eof;
  if (resp.chunked) {
    for (;;) {
      std::string sizeLine;
      if (!rd.line(sizeLine, f, 4096)) return f.silence ? false : broken();
      size_t semi = sizeLine.find(';');
      // Drops chunk extensions: "1a;x=y" leaves "1a", a chunk of 26 bytes. Without a semicolon
      // substr takes the whole line.
      std::string hex = sizeLine.substr(0, semi);
      hex.erase(hex.find_last_not_of(" \t") + 1);
      // Fifteen hex digits stay below 2^60, so neither stoull nor the sum with the body size below
      // can overflow.
      if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        f.why = "malformed reply: bad chunk size";
        return false;
      }
      const size_t n = std::stoull(hex, nullptr, 16);
      if (n == 0) break;
      if (resp.body.size() + n > limit) return tooLarge();
      // The two extra bytes are the CR LF that ends the chunk's data; they are waited for and
      // dropped with it.
      while (rd.buffer().size() < n + 2) {
        if (!rd.fill(f, eof)) return f.silence ? false : broken();
      }
      resp.body.append(rd.buffer(), 0, n);
      rd.buffer().erase(0, n + 2);
    }
    for (;;) {  // trailers up to the blank line
      std::string t;
      if (!rd.line(t, f, 64 << 10)) return f.silence ? false : broken();
      if (t.empty()) return true;
    }
  }
  if (resp.length >= 0) {
    // Checked before any body byte is awaited, so an oversized announcement fails at once.
    if (static_cast<unsigned long long>(resp.length) > limit) return tooLarge();
    const size_t n = static_cast<size_t>(resp.length);
    while (rd.buffer().size() < n) {
      if (!rd.fill(f, eof)) return f.silence ? false : broken();
    }
    resp.body = rd.buffer().substr(0, n);
    rd.buffer().erase(0, n);
    return true;
  }
  // No length: the body runs to the end of the connection.
  resp.closeAfter = true;
  for (;;) {
    // Tested before each fill, so the buffer passes the limit by at most one read of 4096 bytes.
    if (rd.buffer().size() > limit) return tooLarge();
    if (!rd.fill(f, eof)) {
      if (!eof) return f.silence ? false : broken();
      resp.body = std::move(rd.buffer());
      // A moved-from string has unspecified contents, hence the explicit clear.
      rd.buffer().clear();
      return true;
    }
  }
}

}  // namespace vexo::http
