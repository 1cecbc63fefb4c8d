// Access policy files: whatever a file holds, it is refused with a fault that
// says where, or it compiles into a table whose only quoted texts are our own
// (no name from the file or from a peer reaches nft), with every rule sound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/nftable.h"
#include "net/policy.h"

namespace {
bool inside(vexo::Prefix p, const std::vector<vexo::Prefix>& carried) {
  for (vexo::Prefix c : carried) {
    if (c.len <= p.len && vexo::prefixContains(c, p.net)) return true;
  }
  return false;
}
void eraseAll(std::string& s, const std::string& what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<vexo::Prefix> carried{{0xC6336400, 25}, {0xCB007100, 24}};  // 198.51.100.0/25, 203.0.113.0/24
  vexo::Policy policy;
  std::string error;
  if (!vexo::parsePolicy(text, carried, policy, error)) {
    if (!(error.starts_with("the file: ") || error.starts_with("inbound")) || !policy.inbound.empty()) std::abort();
    return 0;
  }
  for (const vexo::PolicyRule& r : policy.inbound) {
    if (!r.fromAny && r.fromPrefixes.empty() && r.fromTerms.empty()) std::abort();
    if (!r.toSelf && r.toPrefixes.empty()) std::abort();
    for (vexo::Prefix p : r.toPrefixes) {
      if (!inside(p, carried) || vexo::hasHostBits(p)) std::abort();
    }
    for (size_t t : r.fromTerms) {
      if (t >= policy.terms.size()) std::abort();
    }
    for (size_t i = 0; i < r.ports.size(); ++i) {
      if (r.ports[i].first == 0 || r.ports[i].first > r.ports[i].last) std::abort();
      if (i > 0 && r.ports[i].first <= r.ports[i - 1].last + 1) std::abort();  // merged
    }
    if (!r.ports.empty() && r.proto != vexo::PolicyRule::Tcp && r.proto != vexo::PolicyRule::Udp) std::abort();
  }
  vexo::TablePlan plan;
  plan.iface = "wg0";
  plan.carried = carried;
  plan.policy = &policy;
  std::string table = vexo::tableText(plan, {});
  if (table.empty()) std::abort();
  for (const char* ours : {"\"wg0\"", "\"not_carried\"", "\"bad_source\"", "\"no_rule\""}) eraseAll(table, ours);
  if (table.find('"') != std::string::npos) std::abort();
  return 0;
}
