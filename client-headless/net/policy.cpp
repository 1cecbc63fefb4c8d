/*
 * Turns the JSON text of an access policy into checked, normalised rules, and works out which
 * prefixes their node and group sources stand for. Parsing stops at the first error with a message
 * that names its place, whereas the check of a peer's groups keeps the good names and lists the
 * refused ones. Each distinct node or group source gets one position in the policy's terms; rules
 * store that position and the resolved lists use it too, so the order of the terms must not change
 * between the two. Prefix lists leave here sorted and without overlaps, which the set texts and
 * set differences in nftable.cpp build on.
 */
#include "net/policy.h"

#include <algorithm>
#include <map>

namespace vexo {

namespace {

inline constexpr size_t kMaxRules = 10000;
inline constexpr size_t kMaxNodeIdBytes = 256;

// at(2, "from") gives "inbound[2].from"; the overload with `i` adds the item, as in
// "inbound[2].from[0]". Counting starts at 0.
std::string at(size_t rule, const char* key) { return "inbound[" + std::to_string(rule) + "]." + key; }
std::string at(size_t rule, const char* key, size_t i) { return at(rule, key) + "[" + std::to_string(i) + "]"; }

// A value as an error names it: a text quoted, anything else by its JSON form.
std::string shown(const Json& v) {
  if (v.is_string()) return quoteJson(v.get_ref<const std::string&>());
  if (v.is_number()) return formatNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// The result is false in every case, so that a caller can set the error and leave in one return
// statement.
bool fault(std::string& error, const std::string& where, const std::string& why) {
  error = where + ": " + why;
  return false;
}

// An address (a /32) or a prefix without host bits; `why` otherwise, where
// `expected` says what else the key would take.
std::optional<Prefix> addressOrPrefix(std::string_view s, const char* expected, std::string& why) {
  if (s.find('/') == std::string_view::npos) {
    if (auto a = parseIPv4Strict(s)) return Prefix{*a, 32};
    why = std::string("is not ") + expected;
    return std::nullopt;
  }
  auto p = parsePrefix(s);
  if (!p) {
    why = std::string("is not ") + expected;
  } else if (hasHostBits(*p)) {
    why = "has host bits set (the prefix is " + prefixText({p->net & prefixMask(p->len), p->len}) + ")";
    p.reset();
  }
  return p;
}

std::optional<uint16_t> port(std::string_view s) {
  // Five digits at most keep the sum below 100000, far from overflow. The test for a leading zero
  // refuses port 0 as well as forms like "080".
  if (s.empty() || s.size() > 5 || s[0] == '0') return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<PortRange> portRange(std::string_view s) {
  const size_t dash = s.find('-');
  // Without a dash substr takes the whole text, and the single port serves as both ends: "80"
  // becomes 80-80. "80-" and "-80" fail on their empty half, "90-80" on the order.
  auto first = port(s.substr(0, dash));
  auto last = dash == std::string_view::npos ? first : port(s.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return PortRange{*first, *last};
}

std::vector<PortRange> mergedPorts(std::vector<PortRange> r) {
  std::sort(r.begin(), r.end());
  std::vector<PortRange> out;
  for (const PortRange& p : r) {
    // Ranges that touch are joined as well as those that overlap: 80-90 and 91-100 become 80-100.
    // The sum is done in 32 bits, so 65535 + 1 does not wrap to 0.
    if (!out.empty() && uint32_t{p.first} <= uint32_t{out.back().last} + 1) {
      // The max matters when a range lies inside the one before: 80-100 followed by 85-90 must
      // stay 80-100.
      out.back().last = std::max(out.back().last, p.last);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

bool validNodeId(std::string_view id) {
  if (id.empty() || id.size() > kMaxNodeIdBytes) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters, which would refuse ids with UTF-8 letters.
  return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A list of texts that must be given and hold something.
bool textList(const Json& rule, const char* key, size_t index, const Json*& out, std::string& error) {
  // A null `out` with a true result means that the key is absent. What that stands for is the
  // caller's choice: an error for "from", this node itself for "to", no port limit for "ports".
  out = nullptr;
  if (!rule.contains(key)) return true;
  const Json& v = rule.at(key);
  if (!v.is_array()) return fault(error, at(index, key), "must be a list of texts");
  if (v.empty()) return fault(error, at(index, key), "must not be empty");
  size_t i = 0;
  for (const Json& e : v) {
    if (!e.is_string()) return fault(error, at(index, key, i), shown(e) + " is not a text");
    ++i;
  }
  // Points into `rule`, so it is valid only as long as the rule's JSON is.
  out = &v;
  return true;
}

// Checks one rule and appends it to `policy`. Terms may be added before a later key of the same
// rule fails, so after a false result `policy` is half filled and must be thrown away, as
// parsePolicy does.
bool parseRule(const Json& rule, size_t index, const std::vector<Prefix>& carried, Policy& policy,
               std::map<PolicyTerm, size_t>& termIndex, std::string& error) {
  const std::string where = "inbound[" + std::to_string(index) + "]";
  if (!rule.is_object()) return fault(error, where, "must be an object");
  // Unknown keys are errors because a misspelt one would otherwise widen the rule: "port" for
  // "ports" would open every port.
  for (const auto& [key, value] : rule.items()) {
    if (key != "from" && key != "to" && key != "proto" && key != "ports") {
      return fault(error, where, "unknown key " + quoteJson(key));
    }
  }
  PolicyRule r;
  const Json* from = nullptr;
  if (!textList(rule, "from", index, from, error)) return false;
  if (from == nullptr) return fault(error, at(index, "from"), "missing (a list of sources, or [\"any\"])");
  for (size_t i = 0; i < from->size(); ++i) {
    const std::string& s = (*from)[i].get_ref<const std::string&>();
    if (s == "any") {
      // The other sources of the list are still parsed and checked, though ruleLines in
      // nftable.cpp writes a single line without a source match once this is set.
      r.fromAny = true;
    } else if (s.starts_with("node:") || s.starts_with("group:")) {
      PolicyTerm t;
      t.kind = s[0] == 'n' ? PolicyTerm::Node : PolicyTerm::Group;
      // Cuts at the first colon only, so a node id may itself hold colons: "node:a:b" names "a:b".
      t.name = s.substr(s.find(':') + 1);
      if (t.kind == PolicyTerm::Node ? !validNodeId(t.name) : !validGroupName(t.name)) {
        return fault(error, at(index, "from", i),
                     quoteJson(s) + (t.kind == PolicyTerm::Node ? " names no node id"
                                                                : " is no group name (1 to 64 letters, digits, '-', '_', '.')"));
      }
      // emplace keeps an entry that is already there, so a source named in several rules shares
      // one index. If group:web is the first term it gets 0, and a later rule that names it gets 0
      // again without a new term.
      auto [it, fresh] = termIndex.emplace(t, policy.terms.size());
      if (fresh) policy.terms.push_back(t);
      if (std::find(r.fromTerms.begin(), r.fromTerms.end(), it->second) == r.fromTerms.end()) {
        r.fromTerms.push_back(it->second);
      }
    } else {
      std::string why;
      auto p = addressOrPrefix(s, "any, an IPv4 address or prefix, node:ID or group:NAME", why);
      if (!p) return fault(error, at(index, "from", i), quoteJson(s) + " " + why);
      r.fromPrefixes.push_back(*p);
    }
  }
  r.fromPrefixes = disjointPrefixes(std::move(r.fromPrefixes));

  const Json* to = nullptr;
  if (!textList(rule, "to", index, to, error)) return false;
  // Only an absent "to" means this node by default. A list with nothing but prefixes leaves toSelf
  // false, so the rule then opens nothing on the node itself.
  if (to == nullptr) r.toSelf = true;
  for (size_t i = 0; to != nullptr && i < to->size(); ++i) {
    const std::string& s = (*to)[i].get_ref<const std::string&>();
    if (s == "self") {
      r.toSelf = true;
      continue;
    }
    std::string why;
    auto p = addressOrPrefix(s, "self or an IPv4 address or prefix", why);
    if (!p) return fault(error, at(index, "to", i), quoteJson(s) + " " + why);
    const bool inside = std::any_of(carried.begin(), carried.end(),
                                    [&](Prefix c) { return c.len <= p->len && prefixContains(c, p->net); });
    if (!inside) return fault(error, at(index, "to", i), quoteJson(s) + " is not inside a prefix this node advertises");
    r.toPrefixes.push_back(*p);
  }
  r.toPrefixes = disjointPrefixes(std::move(r.toPrefixes));

  if (auto it = rule.find("proto"); it != rule.end()) {
    // A value that is not a text becomes "" here and ends in the error below, where shown() names
    // the original value. "any" leaves r.proto as it was, the same as an absent key.
    const std::string p = it->is_string() ? it->get<std::string>() : "";
    if (p == "tcp") {
      r.proto = PolicyRule::Tcp;
    } else if (p == "udp") {
      r.proto = PolicyRule::Udp;
    } else if (p == "icmp") {
      r.proto = PolicyRule::Icmp;
    } else if (p != "any") {
      return fault(error, at(index, "proto"), shown(*it) + " is not tcp, udp, icmp or any");
    }
  }
  const Json* ports = nullptr;
  if (!textList(rule, "ports", index, ports, error)) return false;
  // Has to follow the reading of "proto", since ports have no meaning for icmp or for any
  // protocol.
  if (ports != nullptr && r.proto != PolicyRule::Tcp && r.proto != PolicyRule::Udp) {
    return fault(error, at(index, "ports"), "only with proto tcp or udp");
  }
  for (size_t i = 0; ports != nullptr && i < ports->size(); ++i) {
    const std::string& s = (*ports)[i].get_ref<const std::string&>();
    auto range = portRange(s);
    if (!range) return fault(error, at(index, "ports", i), quoteJson(s) + " is not a port N or range N-M of 1 to 65535");
    r.ports.push_back(*range);
  }
  r.ports = mergedPorts(std::move(r.ports));
  policy.inbound.push_back(std::move(r));
  return true;
}

}  // namespace

bool validGroupName(std::string_view name) {
  if (name.empty() || name.size() > kMaxGroupNameBytes) return false;
  // The ranges are written out, so the result does not depend on the locale. Colons, blanks and
  // quotes are refused along with everything else outside the list.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

std::string termText(const PolicyTerm& t) { return (t.kind == PolicyTerm::Node ? "node:" : "group:") + t.name; }

bool parsePolicy(std::string_view text, const std::vector<Prefix>& carried, Policy& out, std::string& error) {
  // `out` is emptied first and filled only at the very end, so a failure leaves an empty policy,
  // not the previous one. A caller that wants to keep its policy in force must parse into another
  // object.
  out = {};
  if (text.starts_with("\xEF\xBB\xBF")) return fault(error, "the file", "starts with a byte-order mark");
  Json doc;
  std::string why;
  if (!decodeJsonValue(text, doc, &why, /*strict=*/true)) return fault(error, "the file", "not JSON: " + why);
  if (!doc.is_object()) return fault(error, "the file", "must be an object {\"inbound\": [...]}");
  for (const auto& [key, value] : doc.items()) {
    if (key != "inbound") return fault(error, "the file", "unknown key " + quoteJson(key));
  }
  auto inbound = doc.find("inbound");
  if (inbound == doc.end()) return fault(error, "inbound", "missing (a list of rules)");
  if (!inbound->is_array()) return fault(error, "inbound", "must be a list of rules");
  if (inbound->size() > kMaxRules) return fault(error, "inbound", "more than " + std::to_string(kMaxRules) + " rules");
  Policy p;
  // Shared by the rules of this policy, so that equal sources in different rules end up as one
  // term.
  std::map<PolicyTerm, size_t> termIndex;
  for (size_t i = 0; i < inbound->size(); ++i) {
    if (!parseRule((*inbound)[i], i, carried, p, termIndex, error)) return false;
  }
  out = std::move(p);
  return true;
}

GroupCheck checkGroups(const Json* groups) {
  GroupCheck c;
  // A missing list, or a value that is not a list, counts as no groups and is not reported as
  // refused.
  if (groups == nullptr || !groups->is_array()) return c;
  for (const Json& g : *groups) {
    if (!g.is_string()) {
      c.refused.push_back(shown(g) + ": not a text");
    } else if (!validGroupName(g.get_ref<const std::string&>())) {
      c.refused.push_back(shown(g) + ": not a group name (1 to 64 letters, digits, '-', '_', '.')");
    } else if (std::find(c.groups.begin(), c.groups.end(), g.get_ref<const std::string&>()) != c.groups.end()) {
      continue;  // named twice: the same group
    } else if (c.groups.size() == kMaxGroupsPerPeer) {
      // The limit is tested after the duplicates, so repeating a name already kept is no refusal
      // even when the list is full.
      c.refused.push_back(shown(g) + ": more than " + std::to_string(kMaxGroupsPerPeer) + " groups");
    } else {
      c.groups.push_back(g.get<std::string>());
    }
  }
  return c;
}

std::vector<Prefix> disjointPrefixes(std::vector<Prefix> prefixes) {
  for (Prefix& p : prefixes) p.net &= prefixMask(p.len);
  // Ordered by start, and for one start the widest first: whatever lies inside
  // the last one kept follows it directly.
  std::sort(prefixes.begin(), prefixes.end(), [](Prefix a, Prefix b) { return a.net != b.net ? a.net < b.net : a.len < b.len; });
  std::vector<Prefix> out;
  for (Prefix p : prefixes) {
    if (!out.empty() && out.back().len <= p.len && prefixContains(out.back(), p.net)) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<std::vector<Prefix>> resolveTerms(const Policy& policy, const std::vector<PolicyPeer>& peers) {
  // One list per term, in the order of policy.terms. A term that fits no peer keeps an empty list,
  // so its set matches no source.
  std::vector<std::vector<Prefix>> out(policy.terms.size());
  // The keys are views into the names in policy.terms, which outlive both maps. Nodes and groups
  // are kept apart so that a group spelt like a node id does not pick up that node's term.
  std::map<std::string_view, std::vector<size_t>> byNode, byGroup;
  for (size_t i = 0; i < policy.terms.size(); ++i) {
    (policy.terms[i].kind == PolicyTerm::Node ? byNode : byGroup)[policy.terms[i].name].push_back(i);
  }
  auto add = [&](const std::vector<size_t>& terms, const PolicyPeer& p) {
    for (size_t t : terms) {
      out[t].push_back({p.ip, 32});
      out[t].insert(out[t].end(), p.routed.begin(), p.routed.end());
    }
  };
  for (const PolicyPeer& p : peers) {
    if (auto it = byNode.find(p.nodeId); it != byNode.end()) add(it->second, p);
    for (const std::string& g : p.groups) {
      if (auto it = byGroup.find(g); it != byGroup.end()) add(it->second, p);
    }
  }
  // Peers of one group can bring the same or nested prefixes, so the lists are cleaned once they
  // are complete.
  for (auto& v : out) v = disjointPrefixes(std::move(v));
  return out;
}

}  // namespace vexo
