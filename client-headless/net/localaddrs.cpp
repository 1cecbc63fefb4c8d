/*
 * Reads the host's IPv4 addresses through getifaddrs and sorts out which of them a peer on the
 * same LAN could use. The reading yields plain records in host byte order, and the functions after
 * it work on those records without keeping state, so their results depend on their arguments
 * alone. One path filters the records by a list of refusals and turns what is left into
 * ADDRESS:PORT texts; another derives the directly connected networks with a shorter filter of its
 * own. The allow list that narrows the first path is parsed here too, from a comma-separated text.
 */
#include "net/localaddrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include "base/sockaddrs.h"

namespace vexo {

namespace {

// substr cuts at the end of `s`, so a name shorter than the prefix compares unequal instead of
// reading past it.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Bridges and the host sides of veths that container and VM managers create:
// their addresses face containers on this host, never the LAN.
bool containerLink(std::string_view name) {
  if (name == "docker0") return true;
  for (std::string_view p : {"br-", "veth", "cni", "virbr", "lxcbr"}) {
    if (startsWith(name, p)) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first check that fits gives the reason, so an address that fails several is reported by the
// earliest one.
std::string localAddressRefusal(const HostAddress& a, const LocalAddressRules& rules) {
  if (!a.up) return "interface down";
  if (a.loopback || (a.addr >> 24) == 127) return "loopback";
  if (a.iface == rules.overlayIface) return "the overlay interface";
  if (a.tunnel) return "a tunnel interface";
  if (containerLink(a.iface)) return "a container bridge or veth";
  if (prefixContains({0xA9FE0000u, 16}, a.addr)) return "link-local";
  if (prefixContains({0, 8}, a.addr) || prefixContains({0xE0000000u, 3}, a.addr)) return "not a host address";
  if (rules.overlay && prefixContains(*rules.overlay, a.addr)) return "inside the overlay's network";
  if (!rules.allow.empty() &&
      std::none_of(rules.allow.begin(), rules.allow.end(), [&](Prefix p) { return prefixContains(p, a.addr); }))
    return "outside VEXO_LOCAL_ENDPOINTS_ALLOW";
  return "";
}

std::vector<uint32_t> usableLocalAddresses(const std::vector<HostAddress>& all, const LocalAddressRules& rules) {
  std::vector<uint32_t> out;
  for (const HostAddress& a : all) {
    if (localAddressRefusal(a, rules).empty()) out.push_back(a.addr);
  }
  // unique drops only neighbouring duplicates, so the sort must come first. It also makes the cut
  // below keep the lowest addresses, whatever order the host lists its interfaces in.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxLocalEndpoints) out.resize(kMaxLocalEndpoints);
  return out;
}

std::vector<std::string> localEndpointTexts(const std::vector<uint32_t>& addrs, int port) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (uint32_t a : addrs) out.push_back(ipv4Text(a) + ":" + std::to_string(port));
  return out;
}

std::optional<std::vector<Prefix>> parseLocalAllow(std::string_view text, std::string& error) {
  std::vector<Prefix> out;
  size_t start = 0;
  for (;;) {
    // Without a further comma find gives npos; the min turns that into the end of the text, which
    // is also what ends the loop below.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trimmed(text.substr(start, comma - start));
    if (!item.empty()) {
      auto p = parsePrefix(item);
      if (!p) {
        error = "\"" + std::string(item) + "\" is not an IPv4 prefix (ADDRESS/LEN)";
        return std::nullopt;
      }
      if (hasHostBits(*p)) {
        error = "\"" + std::string(item) + "\" has host bits set (did you mean " +
                prefixText({p->net & prefixMask(p->len), p->len}) + "?)";
        return std::nullopt;
      }
      out.push_back(*p);
    }
    if (comma == text.size()) break;
    start = comma + 1;
  }
  if (out.empty()) {
    error = "no prefix given";
    return std::nullopt;
  }
  return out;
}

std::vector<HostAddress> readHostAddresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs also lists interfaces without an address and entries of other families; the null
    // check must precede the look at sa_family.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
    HostAddress a;
    a.iface = i->ifa_name;
    a.addr = ntohl(addressAs<sockaddr_in>(i->ifa_addr).sin_addr.s_addr);
    if (i->ifa_netmask != nullptr) {
      const uint32_t mask = ntohl(addressAs<sockaddr_in>(i->ifa_netmask).sin_addr.s_addr);
      uint8_t len = 0;
      while (len < 32 && (mask & (uint32_t{1} << (31 - len))) != 0) ++len;
      a.len = len;
    }
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.tunnel = (i->ifa_flags & (IFF_POINTOPOINT | IFF_NOARP)) != 0;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Prefix> connectedNetworks(const std::vector<HostAddress>& all, const std::string& skipIface) {
  std::vector<Prefix> out;
  for (const HostAddress& a : all) {
    // A /32 names no network beyond the address itself. Container bridges are not left out here,
    // unlike in localAddressRefusal.
    if (!a.up || a.loopback || a.tunnel || a.iface == skipIface || a.len >= 32) continue;
    const Prefix p{a.addr & prefixMask(a.len), a.len};
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

}  // namespace vexo
