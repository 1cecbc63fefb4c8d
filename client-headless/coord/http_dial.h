#pragma once
// Name lookup and TCP connection, both within one deadline.
#include <netdb.h>

#include <string>

#include "coord/http_stream.h"

namespace vexo::http {

/// Opens a TCP connection to host:port by `deadline` (lookup included),
/// trying each address in turn. The socket is non-blocking; -1 with `error`
/// set on failure.
int dial(const std::string& host, int port, Clock::time_point deadline, std::string& error);

/// Connects to the first of `list` that answers. Each address gets an equal
/// share of the time left, so one that never answers cannot use it all up.
int dialAddresses(const addrinfo* list, int port, Clock::time_point deadline, std::string& error);

}  // namespace vexo::http
