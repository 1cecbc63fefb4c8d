#include "wg/endpoints.h"

#include <algorithm>

namespace vexo {

const char* candidateKindName(CandidateKind k) {
  switch (k) {
    case CandidateKind::Lan:
      return "lan";
    case CandidateKind::Private:
      return "private";
    case CandidateKind::Other:
      return "local";
    case CandidateKind::Listed:
      return "listed";
  }
  return "listed";
}

const char* pathKindOf(bool relayed, const std::string& via, const std::string& listed) {
  if (relayed) return "hub";
  return !via.empty() && via != listed ? "lan" : "listed";
}

std::vector<Candidate> orderCandidates(const std::vector<std::string>& endpoints, const std::string& listed,
                                       const std::vector<Prefix>& connected) {
  static constexpr Prefix kPrivate[] = {{0x0A000000u, 8}, {0xAC100000u, 12}, {0xC0A80000u, 16}};
  std::vector<Candidate> out;
  for (const std::string& e : endpoints) {
    if (e == listed) continue;
    auto addr = parseIPv4Strict(std::string_view(e).substr(0, e.rfind(':')));
    if (!addr) continue;  // checked before: only addresses reach here
    auto inside = [&](Prefix p) { return prefixContains(p, *addr); };
    CandidateKind k = CandidateKind::Other;
    if (std::any_of(connected.begin(), connected.end(), inside)) {
      k = CandidateKind::Lan;
    } else if (std::any_of(std::begin(kPrivate), std::end(kPrivate), inside)) {
      k = CandidateKind::Private;
    }
    if (std::none_of(out.begin(), out.end(), [&](const Candidate& c) { return c.endpoint == e; }))
      out.push_back({e, k});
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.kind < b.kind; });
  if (!listed.empty()) out.push_back({listed, CandidateKind::Listed});
  return out;
}

}  // namespace vexo
