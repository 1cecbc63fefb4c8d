#pragma once
// Name lookup and TCP connection, both within one deadline.
#include <string>

#include "http_wire.h"

namespace vexo::http {

/// Opens a TCP connection to host:port within `timeout` (lookup included),
/// trying each address in turn. The socket is non-blocking; -1 with `error`
/// set on failure.
int dial(const std::string& host, int port, milliseconds timeout, std::string& error);

}  // namespace vexo::http
