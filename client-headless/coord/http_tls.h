#pragma once
// TLS to the coordinator, in the TLS build only: OpenSSL on the connected
// socket, the chain checked against the configured CA bundle or the system's
// trust store, the host name or address checked, TLS 1.2 at least.
#include <memory>
#include <string>

#include "coord/http_stream.h"

namespace vexo::http {

/// Runs the TLS handshake on connected socket `fd` for `host` (a name or an
/// IP address), within `times`. Takes `fd` in every case. nullptr with
/// `error` naming the cause (an unknown issuer, a name mismatch, an expired
/// certificate, ...) on failure.
std::unique_ptr<Stream> startTls(int fd, const std::string& host, const Deadlines& times, std::string& error);

}  // namespace vexo::http
