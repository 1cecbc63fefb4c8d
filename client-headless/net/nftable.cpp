#include "net/nftable.h"

#include <algorithm>

#include "net/echomark.h"

namespace vexo {

namespace {

std::string elements(const std::vector<Prefix>& v) {
  std::string s = "{ ";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + (v[i].len == 32 ? ipv4Text(v[i].net) : prefixText(v[i]));
  return s + " }";
}

std::string intervalSet(const std::string& name, const std::vector<Prefix>& v) {
  std::string s = "\tset " + name + " {\n\t\ttype ipv4_addr; flags interval;\n";
  if (!v.empty()) s += "\t\telements = " + elements(v) + "\n";
  return s + "\t}\n";
}

std::string termSet(size_t i) { return "term_" + std::to_string(i); }

std::string ports(const std::vector<PortRange>& r) {
  std::string s = "{ ";
  for (size_t i = 0; i < r.size(); ++i) {
    s += (i ? ", " : "") + std::to_string(r[i].first);
    if (r[i].last != r[i].first) s += "-" + std::to_string(r[i].last);
  }
  return s + " }";
}

std::string protoMatch(const PolicyRule& r) {
  switch (r.proto) {
    case PolicyRule::Any: return "";
    case PolicyRule::Icmp: return "meta l4proto icmp ";
    case PolicyRule::Tcp: return r.ports.empty() ? "meta l4proto tcp " : "tcp dport " + ports(r.ports) + " ";
    case PolicyRule::Udp: return r.ports.empty() ? "meta l4proto udp " : "udp dport " + ports(r.ports) + " ";
  }
  return "";
}

// One line per source of the rule (its fixed addresses together, each term on
// its own: a set each), with `to` in front.
void ruleLines(std::string& out, const PolicyRule& r, const std::string& to) {
  const std::string tail = protoMatch(r) + "accept\n";
  if (r.fromAny) {
    out += "\t\t" + to + tail;
    return;
  }
  if (!r.fromPrefixes.empty()) out += "\t\t" + to + "ip saddr " + elements(r.fromPrefixes) + " " + tail;
  for (size_t t : r.fromTerms) out += "\t\t" + to + "ip saddr @" + termSet(t) + " " + tail;
}

std::string markHex() {
  static const char* digits = "0123456789abcdef";
  std::string s = "0x";
  for (unsigned char c : kEchoMark) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

bool quotable(const std::string& s) { return !s.empty() && s.find_first_of("\"\\\n") == std::string::npos; }

void setChange(std::string& out, const std::string& table, const std::string& name, const std::vector<Prefix>& before,
               const std::vector<Prefix>& after) {
  if (before == after) return;
  std::vector<Prefix> gone, added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  const std::string set = "inet " + table + " " + name + " ";
  // nft checks a new interval against the set as it stands before the
  // transaction: one that overlaps an element removed in it is refused.
  const bool overlaps = std::any_of(added.begin(), added.end(), [&](Prefix a) {
    return std::any_of(gone.begin(), gone.end(), [&](Prefix g) { return prefixesOverlap(a, g); });
  });
  if (overlaps) {
    out += "flush set inet " + table + " " + name + "\n";
    if (!after.empty()) out += "add element " + set + elements(after) + "\n";
    return;
  }
  if (!gone.empty()) out += "delete element " + set + elements(gone) + "\n";
  if (!added.empty()) out += "add element " + set + elements(added) + "\n";
}

}  // namespace

const char* dropReasonName(DropReason r) {
  switch (r) {
    case DropReason::NotCarried: return "not_carried";
    case DropReason::BadSource: return "bad_source";
    case DropReason::NoRule: return "no_rule";
  }
  return "";
}

std::string tableName(const std::string& instance) { return instance.empty() ? "vexo" : "vexo-" + instance; }

std::vector<Prefix> sourcePrefixes(std::optional<Prefix> overlay, const std::vector<Prefix>& installed) {
  std::vector<Prefix> v = installed;
  if (overlay) v.push_back(*overlay);
  return disjointPrefixes(std::move(v));
}

std::string tableText(const TablePlan& plan, const TableSets& sets) {
  if (!quotable(plan.iface) || !quotable(plan.table)) return "";
  const std::string in = "iifname \"" + plan.iface + "\" ", out = "oifname \"" + plan.iface + "\" ";
  const std::string t = "inet " + plan.table;
  const std::vector<Prefix> carried = disjointPrefixes(plan.carried);
  auto drop = [](DropReason r) { return std::string("counter name \"") + dropReasonName(r) + "\" drop\n"; };
  // "table" then "delete table": the first makes sure there is one to delete,
  // so the same text replaces a stale table or makes the first, atomically.
  std::string r = "table " + t + "\ndelete table " + t + "\ntable " + t + " {\n";
  for (DropReason reason : kDropReasons) r += std::string("\tcounter ") + dropReasonName(reason) + " {\n\t}\n";
  r += intervalSet("carried", carried);
  r += intervalSet("sources", sets.sources);
  if (plan.policy != nullptr) {
    for (size_t i = 0; i < plan.policy->terms.size(); ++i) {
      r += intervalSet(termSet(i), i < sets.terms.size() ? sets.terms[i] : std::vector<Prefix>{});
    }
  }
  // Only IPv4 travels the overlay: anything else on it is a source nobody vouched for.
  const std::string sourceCheck = "\t\t" + in + "ip saddr != @sources " + drop(DropReason::BadSource) + "\t\t" + in +
                                  "meta nfproto ipv6 " + drop(DropReason::BadSource);
  r += "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n" + sourceCheck;
  if (plan.policy != nullptr) r += "\t\t" + in + "jump inbound_self\n";
  r += "\t}\n";
  r += "\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n" + sourceCheck;
  // A peer may route anything to this node (its allowed IPs are its own
  // business): only what this node carries goes on, in and out.
  r += "\t\t" + in + "ip daddr != @carried " + drop(DropReason::NotCarried);
  r += "\t\t" + out + "ip saddr != @carried ";
  if (plan.self) r += "ip saddr != " + ipv4Text(*plan.self) + " ";
  r += drop(DropReason::NotCarried);
  // The overlay's MTU is below the LAN's: a LAN host would otherwise offer a
  // segment size whose packets no longer fit once wrapped.
  r += "\t\t" + in + "tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n";
  r += "\t\t" + out + "tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n";
  if (plan.policy != nullptr) r += "\t\t" + in + "jump inbound_forward\n";
  // Accepted here so that a host whose own forward policy drops still carries
  // what this node advertises (a drop in another table wins all the same).
  r += "\t\t" + in + "accept\n\t\t" + out + "accept\n\t}\n";
  if (plan.policy != nullptr) {
    const std::string replies = "\t\tct state established,related accept\n";
    std::string self = "\tchain inbound_self {\n" + replies;
    // The path watch's echoes from the peers, told by the mark they carry.
    self += "\t\tip saddr @sources icmp type { echo-request, echo-reply } @th,64,64 " + markHex() + " counter accept\n";
    std::string fwd = "\tchain inbound_forward {\n" + replies;
    for (const PolicyRule& rule : plan.policy->inbound) {
      if (rule.toSelf) ruleLines(self, rule, "");
      if (!rule.toPrefixes.empty()) ruleLines(fwd, rule, "ip daddr " + elements(rule.toPrefixes) + " ");
    }
    r += self + "\t\t" + drop(DropReason::NoRule) + "\t}\n";
    r += fwd + "\t\t" + drop(DropReason::NoRule) + "\t}\n";
  }
  if (plan.snat && !carried.empty()) {
    r += "\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
    r += "\t\t" + in + "ip daddr @carried masquerade\n";
    r += "\t}\n";
  }
  return r + "}\n";
}

std::array<uint64_t, 3> parseDropCounters(std::string_view listing) {
  std::array<uint64_t, 3> out{};
  size_t current = out.size();  // the counter whose block this is; none yet
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("counter ")) {
      current = out.size();
      for (size_t i = 0; i < kDropReasons.size(); ++i) {
        if (line == std::string("counter ") + dropReasonName(kDropReasons[i]) + " {") current = i;
      }
    } else if (line.starts_with("packets ") && current < out.size()) {
      uint64_t v = 0;
      for (char c : line.substr(8)) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      out[current] = v;
      current = out.size();
    }
  }
  return out;
}

std::string setsUpdateText(const std::string& table, const TableSets& before, const TableSets& after) {
  std::string out;
  setChange(out, table, "sources", before.sources, after.sources);
  for (size_t i = 0; i < after.terms.size(); ++i) {
    setChange(out, table, termSet(i), i < before.terms.size() ? before.terms[i] : std::vector<Prefix>{}, after.terms[i]);
  }
  return out;
}

}  // namespace vexo
