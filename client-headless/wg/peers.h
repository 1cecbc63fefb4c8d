#pragma once
// The table of coordinator peers installed on the interface, which the refresh
// brings in line with each new list (each entry checked first: peerentry.h).
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coord/coordinator.h"
#include "coord/peerentry.h"
#include "wg/pathwatch.h"
#include "wg/wgstate.h"

namespace vexo {

/// The `wg` arguments that install one coordinator peer; `routes`: the
/// prefixes it carries beside its /32.
std::vector<std::string> addPeerArgs(const std::string& iface, const WantedPeer& p,
                                     const std::vector<std::string>& routes = {});

/// The `wg` arguments that install the built-in hub peer.
std::vector<std::string> serverPeerArgs();

/// Installs the built-in hub peer, which takes every address no other peer
/// claims. A failure is reported and passed over.
void installServerPeer();

/// Installs every usable entry, in order; returns how many were installed.
/// The list is freed once every entry is checked, before the first is
/// installed.
int installPeers(std::vector<PeerEntry> list);

struct RefreshCounts {
  int added = 0, updated = 0, removed = 0;
  /// Every command succeeded: the same list again would change nothing.
  bool complete = false;
};

/// Brings the interface in line with a list the coordinator gave: adds new
/// peers, updates changed ones, removes vanished ones. Prints one summary line
/// when something changed, and a line for each command that failed.
RefreshCounts refreshPeers(const std::vector<PeerEntry>& list);

/// One look at the paths of the coordinator peers: reads the interface's state
/// once (wgstate.h: its control socket, or `wg show IFACE dump`) and switches
/// peers between direct and relay as the rules of pathwatch.h say, all in one
/// `wg set` command, with a line for each switch to relay or back to direct and
/// each failed one. Runs nothing while no such peer is installed; a state that
/// cannot be read or had changes nothing and prints nothing. The interface's
/// private key is never kept.
void checkPeerPaths();
/// Who hears that a check switched peers (the status, which sets itself once
/// before the loops start, and then reads peerPaths); none: nobody.
void onPathsSwitched(void (*listener)());
/// The self-repair's part in each check (wg/healer.h), set once before the
/// loops start; unset, a check reads as it always did. `read` makes the
/// check's reading (while `idle`, no peer watched, only where it costs no
/// process); `after` is given it (nullptr when none could be made) with the
/// peer table held, and says what it changed: a rebuilt interface makes the
/// reading stale, and the check ends there.
struct ReadingHooks {
  enum Outcome { Unchanged, Repaired, Rebuilt };
  bool (*read)(bool idle, WgState& out) = nullptr;
  Outcome (*after)(const WgState* reading) = nullptr;
};
void onReadings(ReadingHooks hooks);
/// Whether the hub peer was installed at start-up.
bool serverPeerInstalled();
/// Until `until` (the next check): while a peer is in use, looks at the paths
/// again every second, and sends and reads the echoes of the peers in doubt
/// (echoprobe.h), switching a peer whose echoes went unanswered at once.
/// Returns at once, doing nothing, while no peer is in use or in doubt.
void watchBetweenChecks(std::chrono::steady_clock::time_point until);

/// Every coordinator peer installed on the interface, in key order, with its
/// path ("direct" or "relay", see pathModeName) and the latest handshake and
/// byte counts of the last dump the path watch read (0 before the first).
/// A copy, safe to take from any thread at any time: it never waits for a
/// running `wg` command.
std::vector<PeerPath> peerPaths();
/// The same, only when something in it changed since the copy that set
/// `version` (which it then advances); nullopt when nothing did.
std::optional<std::vector<PeerPath>> peerPathsSince(uint64_t& version);

/// How each coordinator peer should be on the interface now (the path
/// watch's word), in key order; for the self-repair, which runs while the
/// path watch's check holds the peer table.
std::vector<PathWatch::OnInterface> peersOnInterface();
/// These peers were put on the interface anew, as peersOnInterface() said.
void peersReadded(const std::vector<std::string>& keys);
/// Prints the lines unless the shutdown has begun (then returns false).
bool printPeerLines(const std::vector<std::string>& lines);

/// Holds off the refresh and the path watch for good: no command starts and
/// nothing prints after it returns.
void stopPeerUpdates();

}  // namespace vexo
