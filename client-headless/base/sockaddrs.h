#pragma once

#include <sys/socket.h>

#include <cstring>

namespace vexo {

/// The address of a sockaddr whose family the caller has checked, copied out
/// as its own type (sockaddr_in, sockaddr_in6). A cast would have the compiler
/// trust a sockaddr's alignment for the wider type, which a strict-alignment
/// target (armhf) does not grant; a copy needs none.
template <class T>
T addressAs(const sockaddr* sa) {
  T out;
  std::memcpy(&out, sa, sizeof out);
  return out;
}

}  // namespace vexo
