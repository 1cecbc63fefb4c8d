#pragma once
// The reader of HTTP/1.1 replies. It knows nothing of sockets: it runs over any
// Stream, so it can be fuzzed on its own and run over TLS.
#include <cstddef>
#include <string>
#include <string_view>

#include "coord/http_stream.h"

namespace vexo::http {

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
