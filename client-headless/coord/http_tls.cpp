#include "coord/http_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "conf/settings.h"

namespace vexo::http {

namespace {

std::string lastSslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : text;
}

// One context while its trust settings stay the same. Loading a trust store
// parses every certificate in it, so it is not done for each connection; it
// is done again when the CA file or SSL_CERT_FILE/SSL_CERT_DIR change (tests
// do that; the shipped client never does).
class Contexts {
 public:
  SSL_CTX* get(std::string& error) {
    const char* file = ::getenv("SSL_CERT_FILE");
    const char* dir = ::getenv("SSL_CERT_DIR");
    const std::string key = settings().tlsCaFile + '\n' + (file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard<std::mutex> lock(mu_);
    if (ctx_ && key == key_) return ctx_;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      error = "tls: " + lastSslError();
      return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const std::string& ca = settings().tlsCaFile;
    if (!ca.empty() ? SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1
                    : SSL_CTX_set_default_verify_paths(ctx) != 1) {
      error = ca.empty() ? "tls: cannot load the system's trust store: " + lastSslError()
                         : "tls: cannot load the CA file \"" + ca + "\": " + lastSslError();
      SSL_CTX_free(ctx);
      return nullptr;
    }
    // Connections still open keep the old context alive through their own reference.
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = ctx;
    key_ = key;
    return ctx_;
  }

 private:
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  std::string key_;
};

Contexts& contexts() {
  static Contexts* c = new Contexts;  // never freed: connections may outlive static destruction
  return *c;
}

class TlsStream : public Stream {
 public:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TlsStream() override {
    SSL_free(ssl_);
    ::close(fd_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  ssize_t read(char* buf, size_t n, Clock::time_point deadline, std::string& error) override {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return r;
      const int e = SSL_get_error(ssl_, r);
      // A peer that closes without close_notify has still ended the stream;
      // a body cut short that way is caught by its framing.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0))
        return 0;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        error = "tls read: " + describe(e);
        return -1;
      }
      const int w = waitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (w == 0) return kTimeout;
    }
  }

  ssize_t write(const char* buf, size_t n, Clock::time_point deadline, std::string& error) override {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return r;
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        error = "tls write: " + describe(e);
        return -1;
      }
      if (waitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) == 0) return kTimeout;
    }
  }

  bool idleUsable() override {
    if (SSL_pending(ssl_) > 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    // Something arrived: session tickets are fine, anything else (data, an
    // alert, the end of the stream) is not.
    char c;
    ERR_clear_error();
    const int r = SSL_peek(ssl_, &c, 1);
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
  }

  std::string describe(int e) {
    if (e == SSL_ERROR_SYSCALL) {
      const std::string s = lastSslError();
      return s.empty() ? std::string(errno ? ::strerror(errno) : "connection closed") : s;
    }
    const std::string s = lastSslError();
    return s.empty() ? "error " + std::to_string(e) : s;
  }

 private:
  SSL* ssl_;
  int fd_;
};

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::unique_ptr<Stream> startTls(int fd, const std::string& host, const Deadlines& times, std::string& error) {
  SSL_CTX* ctx = contexts().get(error);
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    if (ctx) error = "tls: " + lastSslError();
    ::close(fd);
    return nullptr;
  }
  auto stream = std::make_unique<TlsStream>(ssl, fd);
  SSL_set_fd(ssl, fd);
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ip = isIpLiteral(host);
  // A name is sent (SNI) and checked against the certificate's names; an
  // address is checked against its IP entries, and never sent as a name.
  if (ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1
         : SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    error = "tls: cannot check the name \"" + host + "\": " + lastSslError();
    return nullptr;
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) return stream;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, times.next()) == 0) {
        Failure f;
        times.timedOut(f, "no progress in the TLS handshake for ");
        error = "tls handshake: " + f.why;
        return nullptr;
      }
      continue;
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      error = "tls: certificate of " + host + " not trusted: " + X509_verify_cert_error_string(verify);
    } else {
      error = "tls handshake: " + stream->describe(e);
    }
    return nullptr;
  }
}

}  // namespace vexo::http
