#pragma once
// The host's side of carrying prefixes: IPv4 forwarding, and an nftables
// table of our own (`inet vexo`) that lets traffic between the overlay and the
// carried prefixes through, masquerades what the overlay sends into them (so
// the hosts there need no route back), and clamps the TCP MSS of forwarded
// SYNs to the path's MTU. Only a node that advertises prefixes uses it.
#include <string>
#include <string_view>
#include <vector>

#include "net/routes.h"

namespace vexo {

/// The table as one `nft -f -` transaction: a stale table (a crash) is
/// replaced, never added to. Empty when `iface` cannot be quoted for nft.
std::string vexoRuleset(const std::string& iface, const std::vector<Prefix>& carried, bool snat);

/// The tables ("FAMILY NAME") of `nft list chains` output that hold a base
/// chain at the forward hook whose policy is drop, our own left out: their
/// drop wins over our accept.
std::vector<std::string> forwardDroppers(std::string_view listing);

/// Before advertising: whether `nft` is there. Without it one line says so
/// and the node carries nothing (it advertises no prefix).
bool hostnetAvailable();

/// Once the interface is up, with the prefixes carried: turns forwarding on
/// (one line when it was off), loads the table, and says when another table's
/// forward hook drops. Failures are said and passed over.
void hostnetStart(const std::vector<Prefix>& carried);

/// Loads the table again as hostnetStart did (a host firewall reload dropped
/// it), without a line; false with `output` set when nft refused it.
bool hostnetReload(std::string& output);
/// Whether the table is (meant to be) loaded.
bool hostnetTableLoaded();

/// At cleanup: deletes the table. Forwarding stays on: other services may
/// rely on it.
void hostnetStop();

/// Whether IPv4 forwarding is on now (for the status).
bool forwardingOn();

}  // namespace vexo
