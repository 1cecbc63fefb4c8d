#pragma once
// The text of this node's nftables table, and of the changes to its sets. The
// table guards the overlay interface:
// - what comes in on it must come from the overlay's /24 or from a prefix
//   installed from a peer (counted as "bad_source" otherwise);
// - what it brings to be forwarded must be bound for a prefix this node
//   carries, and what leaves on it forwarded must come from one ("not_carried");
// - with an access policy, what comes in must be allowed by a rule, be a reply
//   to a connection opened from here, or be a path watch echo ("no_rule").
// It also masquerades what the overlay sends into the carried prefixes (so the
// hosts there need no route back) and clamps the TCP MSS of forwarded SYNs.
//
// Addresses that change with the peer list live in named interval sets, so
// that a refresh changes set elements, not the ruleset. No I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/policy.h"
#include "net/routes.h"

namespace vexo {

/// Why the table dropped a packet; each has a named counter.
enum class DropReason { NotCarried, BadSource, NoRule };
inline constexpr std::array<DropReason, 3> kDropReasons{DropReason::NotCarried, DropReason::BadSource, DropReason::NoRule};
/// The counter's name, which is also the metrics label ("not_carried").
const char* dropReasonName(DropReason r);

/// The table's name for an instance: "vexo", or "vexo-NAME" for instance NAME,
/// so that no instance replaces another's.
std::string tableName(const std::string& instance);

/// What the table is built from.
struct TablePlan {
  std::string table = "vexo";
  std::string iface;
  std::optional<uint32_t> self;   ///< this node's overlay address
  std::vector<Prefix> carried;    ///< the prefixes this node advertises
  bool snat = true;
  const Policy* policy = nullptr; ///< none: no rules, nothing dropped for want of one
};

/// The sets' elements, which follow the peer list.
struct TableSets {
  std::vector<Prefix> sources;            ///< the overlay's /24 and the installed prefixes, disjoint
  std::vector<std::vector<Prefix>> terms; ///< per policy term (policy.h: resolveTerms), disjoint
  bool operator==(const TableSets&) const = default;
};

/// The sources set: `overlay` and the prefixes installed from peers.
std::vector<Prefix> sourcePrefixes(std::optional<Prefix> overlay, const std::vector<Prefix>& installed);

/// The whole table as one `nft -f -` transaction: a stale table (a crash) is
/// replaced, never added to. Empty when `iface` or the table name cannot be
/// given to nft.
std::string tableText(const TablePlan& plan, const TableSets& sets);

/// One transaction that turns the sets of `before` into those of `after`
/// (each set changed by its elements; one whose new elements overlap its
/// removed ones is flushed and filled in the same transaction). Empty when
/// nothing changed. The policy's terms must be the same in both.
std::string setsUpdateText(const std::string& table, const TableSets& before, const TableSets& after);

/// The packets of each drop counter in the output of `nft list counters` (or
/// `reset counters`) for the table, in kDropReasons order (0 for one not found).
std::array<uint64_t, 3> parseDropCounters(std::string_view listing);

}  // namespace vexo
