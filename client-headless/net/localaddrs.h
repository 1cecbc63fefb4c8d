#pragma once
// This host's own IPv4 addresses, as a node reports them for its peers at the
// same site to reach it over their LAN. Which addresses are worth reporting is
// decided here without I/O (usableLocalAddresses); readHostAddresses is the
// one reading of the host, through getifaddrs (no process).
//
// An address is worth reporting when a peer beside this host could send a
// handshake to it: on a link that is up, and not one a packet from the LAN
// cannot reach. Container bridges and the host side of a container's veth are
// told by name, never by link type: a node that itself runs in a container
// has a veth as its LAN link (named eth0 there).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/routes.h"

namespace vexo {

/// One IPv4 address of one interface, as the host lists it.
struct HostAddress {
  std::string iface;
  uint32_t addr = 0;   ///< host byte order
  uint8_t len = 32;    ///< the prefix length of its network
  bool up = false;     ///< IFF_UP
  bool loopback = false;
  bool tunnel = false; ///< point to point or without ARP: WireGuard, tun, GRE and the like
  bool operator==(const HostAddress&) const = default;
};

/// What the filter keeps away from besides the kinds of interface.
struct LocalAddressRules {
  std::string overlayIface;       ///< this node's own WireGuard interface
  std::optional<Prefix> overlay;  ///< the overlay's /24
  std::vector<Prefix> allow;      ///< VEXO_LOCAL_ENDPOINTS_ALLOW; empty: no further limit
};

/// Why `a` is not reported; "" when it is.
std::string localAddressRefusal(const HostAddress& a, const LocalAddressRules& rules);

/// At most this many addresses are reported, and kept of a peer's list.
inline constexpr size_t kMaxLocalEndpoints = 8;

/// The addresses worth reporting, each once, in ascending order, at most
/// kMaxLocalEndpoints (the lowest).
std::vector<uint32_t> usableLocalAddresses(const std::vector<HostAddress>& all, const LocalAddressRules& rules);

/// ADDRESS:PORT for each address, in the order given.
std::vector<std::string> localEndpointTexts(const std::vector<uint32_t>& addrs, int port);

/// The prefixes of VEXO_LOCAL_ENDPOINTS_ALLOW: comma-separated, blanks around
/// each allowed, host bits refused (a prefix written wrong). nullopt on the
/// first bad one, with `error` saying which and why; an empty text or one of
/// blanks and commas only is refused too (it would allow nothing).
std::optional<std::vector<Prefix>> parseLocalAllow(std::string_view text, std::string& error);

/// The host's IPv4 addresses now, in the order the host lists them; empty when
/// they cannot be read.
std::vector<HostAddress> readHostAddresses();

/// The networks directly connected to this host, from the same reading: the
/// network of every address but those of loopback, tunnels and `skipIface`.
std::vector<Prefix> connectedNetworks(const std::vector<HostAddress>& all, const std::string& skipIface);

}  // namespace vexo
