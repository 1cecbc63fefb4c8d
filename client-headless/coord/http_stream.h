#pragma once
// Byte streams with deadlines for the HTTP client: a plain socket here, TLS
// over one in the TLS build. Every wait has a deadline, which an interrupted
// wait keeps.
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

}  // namespace vexo::http
