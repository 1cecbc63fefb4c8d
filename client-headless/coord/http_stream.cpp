/*
 * Gives socket reads and writes a time limit and reports why a transfer stopped. waitFor does the
 * polling for SocketStream, whose calls return kTimeout when their deadline passes. Deadlines
 * combines a limit on silence with a limit on the whole request, and sendAll asks it for a new
 * deadline before each write, so progress restarts the first limit but not the second.
 */
#include "coord/http_stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>


namespace vexo::http {

std::string describeDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // The cap makes a far-off deadline, such as time_point::max(), fit poll's int argument.
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return 1;
    if (n == 0) {
      // poll() may wake a little early; only the deadline itself ends the wait.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t SocketStream::read(char* buf, size_t n, Clock::time_point deadline, std::string& error) {
  for (;;) {
    int w = waitFor(fd_, POLLIN, deadline);
    if (w == 0) return kTimeout;
    // When the wait itself failed, recv is skipped so that errno still holds poll's error for the
    // checks below.
    ssize_t r = w < 0 ? -1 : ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR || errno == EAGAIN) continue;
    error = std::string("read: ") + ::strerror(errno);
    return -1;
  }
}

ssize_t SocketStream::write(const char* buf, size_t n, Clock::time_point deadline, std::string& error) {
  for (;;) {
    // Sends first and waits only when the socket's buffer is full. MSG_NOSIGNAL turns a closed
    // peer into an EPIPE error instead of a SIGPIPE that could end the process.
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
  return ::poll(&p, 1, 0) == 0;
}

Deadlines Deadlines::from(milliseconds silence, milliseconds whole) {
  Deadlines d;
  d.silence = std::max(silence, milliseconds(1));
  d.whole = std::max(whole, milliseconds(1));
  d.deadline = Clock::now() + d.whole;
  return d;
}

Clock::time_point Deadlines::next() const {
  const Clock::time_point now = Clock::now();
  // With 60 s of silence allowed and 20 s of the request left, the wait ends after 20 s.
  return deadline - now < silence ? deadline : now + silence;
}

void Deadlines::timedOut(Failure& f, const char* what) const {
  f.cause = Cause::Timeout;
  // The request may already have reached the server, so a timeout is not marked as fit for a
  // retry.
  f.beforeReply = false;
  // The clock tells which of the two limits ran out, and the message quotes that one.
  if (Clock::now() >= deadline) {
    f.why = std::string("no complete reply within ") + describeDuration(whole);
  } else {
    f.why = std::string(what) + describeDuration(silence);
  }
}

bool sendAll(Stream& s, std::string_view data, const Deadlines& d, Failure& f) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = s.write(data.data() + done, data.size() - done, d.next(), f.why);
    if (n == Stream::kTimeout) {
      d.timedOut(f, "no progress sending the request for ");
      return false;
    }
    if (n < 0) {
      f.cause = Cause::Io;
      f.beforeReply = true;
      return false;
    }
    // A write may take only part of the data; the next one starts after the bytes already
    // accepted.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vexo::http
