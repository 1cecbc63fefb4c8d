#pragma once
// The wire side of the HTTP client: a byte stream with deadlines (a plain
// socket, or TLS over one), and the reader of HTTP/1.1 replies on top of it.
// The reader knows nothing of sockets, so it can run over any stream, and be
// fuzzed on its own.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::http {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// "60 s", or "1500 ms" when not whole seconds.
std::string describeDuration(milliseconds d);

/// Milliseconds left until `deadline` (0 once it has passed), for poll().
int remainingMs(Clock::time_point deadline);

/// Waits for `events` on `fd` until `deadline`; an interrupted wait goes on
/// towards the same deadline. 1 when ready, 0 at the deadline, -1 on failure.
int waitFor(int fd, short events, Clock::time_point deadline);

/// A connected byte stream. Reads and writes wait at most until the deadline
/// they are given.
class Stream {
 public:
  static constexpr ssize_t kTimeout = -2;
  virtual ~Stream() = default;
  /// Bytes read (> 0), 0 at the end of the stream, -1 on failure (`error`
  /// says why) or kTimeout when nothing came before `deadline`.
  virtual ssize_t read(char* buf, size_t n, Clock::time_point deadline, std::string& error) = 0;
  /// Bytes written (> 0), -1 on failure or kTimeout.
  virtual ssize_t write(const char* buf, size_t n, Clock::time_point deadline, std::string& error) = 0;
  /// Whether a kept-alive connection can take another request: the peer has
  /// neither closed it nor sent anything unasked.
  virtual bool idleUsable() = 0;
};

/// A stream over a socket, which it closes at the end.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ssize_t read(char* buf, size_t n, Clock::time_point deadline, std::string& error) override;
  ssize_t write(const char* buf, size_t n, Clock::time_point deadline, std::string& error) override;
  bool idleUsable() override;
  /// Hands the socket over (to TLS); the stream then closes nothing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/// Why a transfer stopped. Only `Closed` and `Io` after a whole head leave a
/// reply (with an empty body); the rest are transport failures.
enum class Cause { None, Closed, Io, Timeout, Malformed, TooLarge };

struct Failure {
  std::string why;
  Cause cause = Cause::None;
  bool beforeReply = false;  // nothing of a reply arrived: safe to retry on a fresh connection
};

/// How long a transfer may wait: `silence` for any one byte, and never past
/// `deadline`, the end of the whole request (`whole` long from its start).
struct Deadlines {
  milliseconds silence{60000};
  Clock::time_point deadline = Clock::time_point::max();
  milliseconds whole{300000};
  static Deadlines from(milliseconds silence, milliseconds whole);
  /// The time one wait may last, from now.
  Clock::time_point next() const;
  /// The failure for a wait that ran out at `next()`.
  void timedOut(Failure& f, const char* what) const;
};

/// Writes all of `data`.
bool sendAll(Stream& s, std::string_view data, const Deadlines& d, Failure& f);

struct Response {
  int status = 0;
  bool http11 = false;
  std::string location;
  bool chunked = false;
  long long length = -1;  // Content-Length, or -1
  bool closeAfter = false;
  std::string body;
  bool bodyBroken = false;  // the body broke off after a whole head
};

/// Caps on what one reply may hold besides its body, so that no server can
/// keep a reader busy with endless framing.
struct ReplyLimits {
  size_t body = size_t{64} << 20;
  static constexpr size_t kHeadLine = 64 << 10;       // a status or header line
  static constexpr size_t kHead = 1 << 20;            // all header lines of one reply
  static constexpr int kHeaderLines = 1000;
  static constexpr int kInterim = 10;                 // 1xx replies before the final one
  static constexpr int kBlankLines = 16;              // stray blank lines before a status line
  static constexpr size_t kChunkLine = 4096;          // a chunk-size line, extensions included
  static constexpr size_t kChunkFraming = 1 << 20;    // all chunk-size lines of one body
  static constexpr int kTrailerLines = 64;
};

/// Reads replies from a stream. `buf` holds what was read past the last reply;
/// it belongs to the connection, which can only be reused when it is empty.
class Reader {
 public:
  Reader(Stream& s, std::string& buf, const Deadlines& d) : s_(s), buf_(buf), d_(d) {}
  size_t received = 0;  // bytes of reply seen so far

  /// Appends at least one byte to the buffer; false at end of stream or on failure.
  bool fill(Failure& f);
  /// Reads at least one and at most `n` bytes straight into `dst`, past
  /// whatever is buffered; 0 at end of stream or on failure.
  size_t readInto(char* dst, size_t n, Failure& f);
  /// A line ending in CRLF (or LF), without the ending; a line longer than
  /// `limit` is malformed.
  bool line(std::string& out, Failure& f, size_t limit);
  std::string& buffer() { return buf_; }

 private:
  Stream& s_;
  std::string& buf_;
  const Deadlines& d_;
};

/// The status line and headers of the next final reply (interim 1xx skipped).
bool parseHead(Reader& rd, Response& resp, Failure& f);

/// The body of `resp` into resp.body. A body that breaks off after the head is
/// an empty body, not a failure; malformed framing is a failure.
bool readBody(Reader& rd, Response& resp, const ReplyLimits& limits, Failure& f);

/// A whole reply: parseHead, then readBody.
bool readResponse(Reader& rd, Response& resp, const ReplyLimits& limits, Failure& f);

/// `s` with control characters, spaces and non-ASCII bytes as \xNN, for an
/// error message that quotes what a server sent.
std::string printable(std::string_view s);

}  // namespace vexo::http
