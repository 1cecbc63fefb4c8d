#pragma once
// The host's side of carrying prefixes: IPv4 forwarding, and an nftables
// table of our own (`inet vexo`, see nftable.h) that carries only what this
// node advertises, takes from the overlay only sources it vouches for, and
// lets traffic between the overlay and the carried prefixes through. Only a
// node that advertises prefixes uses it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/policy.h"
#include "net/routes.h"

namespace vexo {

/// The tables ("FAMILY NAME") of `nft list chains` output that hold a base
/// chain at the forward hook whose policy is drop, our own left out: their
/// drop wins over our accept.
std::vector<std::string> forwardDroppers(std::string_view listing);

/// Before advertising: whether `nft` is there. Without it one line says so
/// and the node carries nothing (it advertises no prefix).
bool hostnetAvailable();

/// Once the interface is up, with the prefixes carried: turns forwarding on
/// (one line when it was off), loads the table (anew, where a policy loaded
/// it before), and says when another table's forward hook drops. Failures are
/// said and passed over.
void hostnetStart(const std::vector<Prefix>& carried);

/// Loads the whole table anew from what it was last built from, in one
/// transaction (a table gone or changed behind our back is put right by
/// calling it again). False with nft's words in `error` when it fails.
bool hostnetLoad(std::string& error);

/// The prefixes installed from peers now (after each change of the routes
/// into the interface): with the table loaded, the sources set follows them
/// in one transaction. Returns a failure line, or "".
std::string hostnetInstalled(const std::vector<Prefix>& prefixes);

/// With an access policy, before the interface is touched (and again for a
/// changed file): loads the table with `p` and the prefixes carried, in one
/// transaction. On failure the table as it was stays, and `error` says why.
bool hostnetLoadPolicy(Policy p, const std::vector<Prefix>& carried, std::string& error);

/// The peers the policy's node and group sources stand among (after each
/// peer list): their sets follow in one transaction. A failure line, or "".
std::string hostnetPolicyPeers(std::vector<PolicyPeer> peers);

/// What each of the policy's sources stands for now (policy.h: resolveTerms).
std::vector<std::vector<Prefix>> hostnetPolicyTerms();

/// The table's drops since the start, by reason (nftable.h: kDropReasons),
/// read now; nullopt without a table. The kernel's counters are read and
/// zeroed, so only these totals count.
std::optional<std::array<uint64_t, 3>> hostnetDropped();

/// Whether the table is loaded (for the self-repair: only then is it kept).
bool hostnetTableLoaded();

/// The table's name ("vexo", or "vexo-NAME" for an instance).
std::string hostnetTable();

/// At cleanup: deletes the table; nothing loads it again. Forwarding stays
/// on: other services may rely on it.
void hostnetStop();

/// Whether IPv4 forwarding is on now (for the status).
bool forwardingOn();

}  // namespace vexo
