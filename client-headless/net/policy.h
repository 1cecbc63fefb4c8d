#pragma once
// The access policy (VEXO_POLICY): which traffic from the overlay this host
// lets in, to itself and to the LANs it carries. This unit only decides: it
// reads the file's text into rules, checks the groups a peer entry carries,
// and works out which addresses each named source stands for at a moment
// (nftable.h turns all of it into the table's text). No I/O.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/routes.h"

namespace vexo {

/// A source that is not a fixed address: `node:ID` or `group:NAME`. Its
/// addresses follow every refresh, so it is kept by name and resolved later.
struct PolicyTerm {
  enum Kind { Node, Group } kind = Node;
  std::string name;
  bool operator==(const PolicyTerm&) const = default;
  auto operator<=>(const PolicyTerm&) const = default;
};

struct PortRange {
  uint16_t first = 0, last = 0;
  bool operator==(const PortRange&) const = default;
  auto operator<=>(const PortRange&) const = default;
};

struct PolicyRule {
  enum Proto { Any, Tcp, Udp, Icmp };
  bool fromAny = false;
  std::vector<Prefix> fromPrefixes;  ///< addresses are /32s; nested ones dropped
  std::vector<size_t> fromTerms;     ///< indices into Policy::terms
  bool toSelf = false;
  std::vector<Prefix> toPrefixes;    ///< each inside a carried prefix
  Proto proto = Any;
  std::vector<PortRange> ports;      ///< merged and ordered; empty: every port
};

struct Policy {
  std::vector<PolicyRule> inbound;
  /// Every named source, each once, in the order the file first names it: the
  /// table's set of term i is named after i, never after what a peer sent.
  std::vector<PolicyTerm> terms;
};

/// The file's text, checked strictly: unknown keys, wrong types, repeated keys
/// and bad values are errors. `carried` are the prefixes this node advertises
/// (a `to` prefix must lie inside one). On the first fault, false and `error`
/// names where (`inbound[2].ports[0]`) and why.
bool parsePolicy(std::string_view text, const std::vector<Prefix>& carried, Policy& out, std::string& error);

inline constexpr size_t kMaxGroupsPerPeer = 32;
inline constexpr size_t kMaxGroupNameBytes = 64;

/// Whether `name` may be a group's: 1 to 64 letters, digits, '-', '_', '.'.
bool validGroupName(std::string_view name);

struct GroupCheck {
  std::vector<std::string> groups;   ///< kept, in order, each once
  std::vector<std::string> refused;  ///< for each element refused: its JSON form and why
};
/// A peer entry's `groups` (nullptr or not a list: no groups).
GroupCheck checkGroups(const Json* groups);

/// A peer as the policy sees it.
struct PolicyPeer {
  std::string nodeId;
  uint32_t ip = 0;                 ///< its overlay address
  std::vector<std::string> groups;
  std::vector<Prefix> routed;      ///< the prefixes installed from it
};

/// What each term of `policy` stands for among `peers`: the overlay address
/// and installed prefixes of each matching peer, as disjoint prefixes in
/// order (nested ones dropped). One entry per term.
std::vector<std::vector<Prefix>> resolveTerms(const Policy& policy, const std::vector<PolicyPeer>& peers);

/// `prefixes` ordered, each once, those inside another dropped: what an
/// interval set takes without conflict.
std::vector<Prefix> disjointPrefixes(std::vector<Prefix> prefixes);

/// A term as the file writes it ("group:web").
std::string termText(const PolicyTerm& t);

}  // namespace vexo
