// The table of a large network, as the client builds it, for the benchmark
// (bench/policy): PEERS peers with PREFIXES installed prefixes each, in groups,
// and a policy of RULES rules naming groups, nodes and addresses.
//   vexo-policy-table full PEERS PREFIXES RULES     the whole table, on stdout
//   vexo-policy-table refresh PEERS PREFIXES RULES  the change after one peer's
//                                                   address, prefixes and groups
//                                                   changed, on stdout
// On stderr: the microseconds (this process's CPU) to build the text, and its
// size.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/nftable.h"
#include "net/policy.h"

namespace {

using namespace vexo;

double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Peer i: address i+2 of 100.64.0.0/16 (the overlay is a /16 here, to hold
// them all), and `prefixes` /30s of its own in 198.18.0.0/15; the moved peer
// takes an address and /30s no other peer has.
PolicyPeer peer(size_t i, size_t peers, size_t prefixes, bool moved) {
  PolicyPeer p;
  p.nodeId = "node-" + std::to_string(i);
  p.ip = 0x64400000u + static_cast<uint32_t>((moved ? peers : i) + 2);
  for (size_t k = 0; k < prefixes; ++k) {
    p.routed.push_back({0xC6120000u + static_cast<uint32_t>(((moved ? peers : i) * prefixes + k) << 2), 30});
  }
  p.groups = {"g" + std::to_string(i % 50), "h" + std::to_string(i % 7)};
  if (moved) p.groups = {"g" + std::to_string((i + 1) % 50)};
  return p;
}

std::string policyText(size_t rules) {
  std::string t = "{\"inbound\": [";
  for (size_t r = 0; r < rules; ++r) {
    if (r) t += ",";
    switch (r % 4) {
      case 0: t += R"({"from": ["group:g)" + std::to_string(r % 50) + R"("], "proto": "tcp", "ports": ["22", "8000-8100"]})"; break;
      case 1: t += R"({"from": ["node:node-)" + std::to_string(r * 5) + R"("], "to": ["198.51.100.0/25"], "proto": "udp", "ports": ["53"]})"; break;
      case 2: t += R"({"from": ["100.64.)" + std::to_string(r % 250) + R"(.0/24", "group:h)" + std::to_string(r % 7) + R"("], "proto": "icmp"})"; break;
      default: t += R"({"from": ["group:g)" + std::to_string(r % 50) + R"(", "node:node-)" + std::to_string(r) + R"("], "to": ["self", "198.51.100.10"]})"; break;
    }
  }
  return t + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s full|refresh PEERS PREFIXES RULES\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const size_t peers = std::strtoul(argv[2], nullptr, 10), prefixes = std::strtoul(argv[3], nullptr, 10),
               rules = std::strtoul(argv[4], nullptr, 10);
  const std::vector<Prefix> carried{*parsePrefix("198.51.100.0/24")};
  const double start = cpuMicros();
  Policy policy;
  std::string error;
  if (!parsePolicy(policyText(rules), carried, policy, error)) {
    std::fprintf(stderr, "policy: %s\n", error.c_str());
    return 1;
  }
  std::vector<PolicyPeer> list;
  std::vector<Prefix> installed;
  for (size_t i = 0; i < peers; ++i) {
    list.push_back(peer(i, peers, prefixes, false));
    installed.insert(installed.end(), list.back().routed.begin(), list.back().routed.end());
  }
  TablePlan plan;
  plan.iface = "wg0";
  plan.self = *parseIPv4Strict("100.64.0.1");
  plan.carried = carried;
  plan.policy = &policy;
  TableSets sets;
  sets.sources = sourcePrefixes(*parsePrefix("100.64.0.0/16"), installed);
  sets.terms = resolveTerms(policy, list);
  std::string out;
  if (mode == "full") {
    out = tableText(plan, sets);
  } else {
    // One peer changes: its address, its prefixes and its groups.
    const double before = cpuMicros();
    list[peers / 2] = peer(peers / 2, peers, prefixes, true);
    installed.clear();
    for (const PolicyPeer& p : list) installed.insert(installed.end(), p.routed.begin(), p.routed.end());
    TableSets after;
    after.sources = sourcePrefixes(*parsePrefix("100.64.0.0/16"), installed);
    after.terms = resolveTerms(policy, list);
    out = setsUpdateText(plan.table, sets, after);
    std::fprintf(stderr, "refresh_cpu_us %.0f\n", cpuMicros() - before);
  }
  std::fprintf(stderr, "build_cpu_us %.0f\nbytes %zu\n", cpuMicros() - start, out.size());
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
