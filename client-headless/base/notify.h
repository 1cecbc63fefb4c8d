#pragma once
// Readiness messages for a service manager that started us with NOTIFY_SOCKET
// set (a Type=notify unit): one datagram per message on a Unix socket.
#include <string>

namespace vexo {

/// Sends `state` (for example "READY=1") to the socket named by NOTIFY_SOCKET:
/// an absolute path, or an abstract name written with a leading '@'. Returns
/// true when it was sent; false, doing nothing, when the variable is unset or
/// empty, names no usable socket, or the send fails. Never prints.
bool notifyServiceManager(const std::string& state);

}  // namespace vexo
