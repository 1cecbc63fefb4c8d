/*
 * Turns JSON entries of the peer list into typed verdicts: checkEntry classifies a whole entry,
 * and checkEndpoints filters its `endpoints` array. Both rest on isEndpoint, which splits off the
 * port and passes the host to isIPv4, inet_pton or isDnsName according to its shape. Nothing is
 * kept between calls and no name is looked up, so a DNS name is judged by its form alone. Neither
 * check calls the other, so a caller that wants both verdicts has to make both calls.
 */
#include "coord/peerentry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/json.h"

namespace vexo {

bool isIPv4(const std::string& s) {
  unsigned char buf[4];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool isWireGuardKey(std::string_view s) {
  if (s.size() != 44 || s[43] != '=') return false;
  auto isB64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  for (size_t i = 0; i < 43; ++i) {
    if (!isB64(s[i])) return false;
  }
  // 43 characters carry 258 bits; the last two must be zero for 32 bytes.
  constexpr std::string_view lastAllowed = "AEIMQUYcgkosw048";
  // The last character's value must be a multiple of 4: 'E' is 4 (000100) and passes, 'B' is 1
  // (000001) and would leave a stray bit set.
  return lastAllowed.find(s[42]) != std::string_view::npos;
}

namespace {

bool isDnsName(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);  // a fully qualified name
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    if (dot == std::string_view::npos) dot = h.size();
    // The empty-label test comes first, so "a..b" is refused before h[dot - 1] could look at the
    // wrong label.
    if (dot == start || dot - start > 63 || h[start] == '-' || h[dot - 1] == '-') return false;
    for (size_t i = start; i < dot; ++i) {
      const char c = h[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        return false;
    }
    if (dot == h.size()) return true;
    start = dot + 1;
  }
}

}  // namespace

bool isEndpoint(const std::string& s) {
  // The last colon is the one before the port, even in "[::1]:51820", where the address has colons
  // of its own.
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string_view host = std::string_view(s).substr(0, colon), port = std::string_view(s).substr(colon + 1);
  // Five digits at most keep the value at 99999 or below, so from_chars cannot overflow and its
  // result needs no check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  unsigned p = 0;
  std::from_chars(port.data(), port.data() + port.size(), p);
  if (p < 1 || p > 65535) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), buf) == 1;
  }
  if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return isIPv4(std::string(host));
  return isDnsName(host);
}

EntryCheck checkEntry(const PeerEntry& e, const std::string& self, const std::string& serverEndpoint) {
  EntryCheck c;
  auto field = [&](const char* k) -> const Json* {
    if (!e.is_object()) return nullptr;
    auto it = e.find(k);
    return (it == e.end() || it->is_null()) ? nullptr : &*it;
  };
  // This node's own entry is recognised before the key and address are required, so it counts as
  // Self even when it lacks them.
  const Json* id = field("node_id");
  if (id && id->is_string() && id->get_ref<const std::string&>() == self) {
    c.kind = EntryCheck::Self;
    return c;
  }
  const Json* key = field("public_key");
  const Json* ip = field("ip");
  if (key == nullptr || ip == nullptr) {
    c.kind = EntryCheck::Incomplete;
    return c;
  }
  const Json* ep = field("endpoint");
  // Call this only after the null checks above, since it reads `ip`; it fills `c` and returns a
  // copy.
  auto invalid = [&](std::string reason) {
    c.kind = EntryCheck::Invalid;
    c.shownIP = textForm(ip);
    c.reason = std::move(reason);
    return c;
  };
  if (!ip->is_string() || !isIPv4(ip->get_ref<const std::string&>())) {
    return invalid("invalid peer address \"" + textForm(ip) + "\": not a plain IPv4 address");
  }
  if (!key->is_string() || !isWireGuardKey(key->get_ref<const std::string&>())) {
    return invalid("invalid public key: not a 44-character base64 WireGuard key");
  }
  std::string endpoint;
  if (ep != nullptr) {
    if (!ep->is_string()) return invalid("invalid endpoint \"" + textForm(ep) + "\": not a text");
    endpoint = ep->get_ref<const std::string&>();
    if (!endpoint.empty() && !isEndpoint(endpoint)) {
      return invalid("invalid endpoint \"" + endpoint + "\": not host:port");
    }
  }
  // The hub's own endpoint would make WireGuard send this peer's packets to the
  // hub; without an endpoint the peer's address is learnt when it calls first.
  if (endpoint == serverEndpoint) endpoint.clear();
  c.kind = EntryCheck::Valid;
  c.peer = {key->get_ref<const std::string&>(), ip->get_ref<const std::string&>(), std::move(endpoint)};
  return c;
}

namespace {

uint32_t hostOrder(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

// Why one element of `endpoints` is no candidate; "" when it is one.
std::string endpointRefusal(const Json& v, const EndpointFacts& f) {
  if (!v.is_string()) return "not a text";
  const std::string& s = v.get_ref<const std::string&>();
  if (!isEndpoint(s)) return "not host:port";
  const std::string host = s.substr(0, s.rfind(':'));
  if (!isIPv4(host)) return "not an IPv4 address";
  if (s == f.serverEndpoint) return "the hub's endpoint";
  // From here on the port no longer counts: a hub or own address is refused on every port.
  const uint32_t a = hostOrder(host);
  if (std::find(f.hubHosts.begin(), f.hubHosts.end(), a) != f.hubHosts.end()) return "the hub's or coordinator's address";
  if (std::find(f.ownHosts.begin(), f.ownHosts.end(), a) != f.ownHosts.end()) return "an address of this host";
  if ((a >> 24) == 0 || (a >> 24) == 127) return "not a host address";
  if (a >= 0xE0000000u) return "a multicast or broadcast address";
  return "";
}

}  // namespace

EndpointsCheck checkEndpoints(const PeerEntry& e, const EndpointFacts& facts, size_t limit) {
  EndpointsCheck c;
  if (!e.is_object()) return c;
  auto it = e.find("endpoints");
  if (it == e.end() || it->is_null()) return c;
  auto refuse = [&](const std::string& shown, const std::string& why) {
    // Every refusal is counted, but only the first kNamedEndpointRefusals get a text. A shown
    // value over 64 characters is cut to 61 plus "...".
    if (++c.refused <= kNamedEndpointRefusals) {
      c.reasons.push_back((shown.size() > 64 ? shown.substr(0, 61) + "..." : shown) + ": " + why);
    }
  };
  if (!it->is_array()) {
    refuse(textForm(&*it), "not a list");
    return c;
  }
  for (const Json& v : *it) {
    std::string why = endpointRefusal(v, facts);
    if (!why.empty()) {
      refuse(v.is_string() ? "\"" + v.get_ref<const std::string&>() + "\"" : textForm(&v), why);
      continue;
    }
    const std::string& s = v.get_ref<const std::string&>();
    // Repeats are dropped before the limit is tested, so a second copy of a kept endpoint adds
    // nothing to `over`.
    if (std::find(c.kept.begin(), c.kept.end(), s) != c.kept.end()) continue;
    if (c.kept.size() >= limit) {
      ++c.over;
      continue;
    }
    c.kept.push_back(s);
  }
  return c;
}

}  // namespace vexo
