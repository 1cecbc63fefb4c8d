/*
 * Turns the endpoints a peer reports into the ordered list it is tried over, with one warning line
 * for those refused or over the limit, and builds the `wg set` words for a probe.
 */
#include "wg/localpeers.h"

#include "conf/settings.h"
#include "coord/peerentry.h"
#include "net/localaddrs.h"
#include "wg/endpoints.h"

namespace vexo {

std::vector<std::string> peerCandidates(const PeerEntry& e, const std::string& ip, const std::string& listed,
                                        const LocalView& view, std::string& line) {
  line.clear();
  if (!settings().localEndpoints) return {};
  const EndpointsCheck c = checkEndpoints(e, view.facts, kMaxLocalEndpoints);
  if (c.refused > 0 || c.over > 0) {
    std::string why;
    for (const std::string& r : c.reasons) why += (why.empty() ? "" : "; ") + r;
    // With 5 refused and 3 reasons given, this adds "; and 2 more".
    if (c.refused > c.reasons.size()) why += "; and " + std::to_string(c.refused - c.reasons.size()) + " more";
    if (c.over > 0) {
      why += (why.empty() ? "" : "; ") + std::to_string(c.over) + " over the limit of " +
             std::to_string(kMaxLocalEndpoints);
    }
    line = "   ⚠️  对等节点 " + ip + " 的本地地址被拒: " + why + "\n";
  }
  std::vector<std::string> out;
  for (Candidate& k : orderCandidates(c.kept, listed, view.connected)) out.push_back(std::move(k.endpoint));
  // The listed endpoint alone leaves nothing to choose between, so it counts as no candidates.
  if (out.empty() || (out.size() == 1 && out[0] == listed)) return {};
  return out;
}

std::vector<std::string> addProbeArgs(const std::string& iface, const std::string& key, const std::string& endpoint) {
  return {"set", iface, "peer", key, "endpoint", endpoint, "persistent-keepalive", "5"};
}

}  // namespace vexo
