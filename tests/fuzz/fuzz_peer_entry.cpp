// Peer entries: whatever the coordinator sends, nothing that reaches a `wg`
// command line can be more than one plain key, one /32 and one host:port,
// and of its `routes` nothing but whole IPv4 networks, each refusal with a reason.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "net/routes.h"
#include "wg/peers.h"

namespace {
bool plainArg(const std::string& s) {
  return !s.empty() && s.find_first_of(" ,\t\n\r\f\v") == std::string::npos && s[0] != '-';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  vexo::Json entry;
  if (!vexo::decodeJsonValue(body, entry)) return 0;
  vexo::EntryCheck c = vexo::checkEntry(entry, "self-node", "hub.example:10005");
  if (c.kind == vexo::EntryCheck::Invalid && c.reason.empty()) std::abort();
  size_t budget = vexo::kMaxRoutesInAll;
  const vexo::Json* routes = nullptr;
  if (entry.is_object()) {
    if (auto it = entry.find("routes"); it != entry.end()) routes = &*it;
  }
  const vexo::PeerRouteCheck rc = vexo::checkPeerRoutes(routes, vexo::HostFacts{}, budget);
  if (rc.accepted.size() > vexo::kMaxRoutesPerPeer) std::abort();
  for (vexo::Prefix p : rc.accepted) {
    auto back = vexo::parsePrefix(vexo::prefixText(p));
    if (!back || *back != p || vexo::hasHostBits(p) || p.len == 0) std::abort();
  }
  for (const vexo::RefusedRoute& r : rc.refused) {
    if (r.reason.empty()) std::abort();
  }
  if (c.kind != vexo::EntryCheck::Valid) return 0;
  if (!vexo::isIPv4(c.peer.ip) || !vexo::isWireGuardKey(c.peer.key)) std::abort();
  if (!c.peer.endpoint.empty() && !vexo::isEndpoint(c.peer.endpoint)) std::abort();
  for (const std::string& arg : vexo::addPeerArgs("wg0", c.peer)) {
    if (!plainArg(arg)) std::abort();
  }
  return 0;
}
