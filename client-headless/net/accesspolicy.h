#pragma once
// The access policy on this host (VEXO_POLICY=FILE): read and put in force
// before the interface is touched, its node and group sources kept in line
// with every peer list, and the file watched for changes. The rules
// themselves are policy.h's, their table nftable.h's, loaded by hostnet.
// Everything here does nothing unless VEXO_POLICY is set.
#include <cstdint>
#include <string>
#include <vector>

#include "coord/coordinator.h"
#include "net/routes.h"

namespace vexo {

/// Reads VEXO_POLICY. Called once, first thing.
void readPolicySetting();
bool policyEnabled();

/// Before the interface is touched, with the prefixes this node carries: the
/// file read, checked and loaded. A fault (no nft, a file missing, unreadable
/// or invalid, a load refused) prints one line naming the file and gives
/// false: the start then ends, and nothing was left open.
bool policyStart(const std::vector<Prefix>& carried);

/// A peer list (the start-up's or a refresh's), after the routes took it in:
/// the peers' groups checked, the sources' sets brought in line. Returns the
/// lines to print: refused groups not said before, and a source that now
/// matches a peer or no longer matches any (at the first list: each that
/// matches none).
std::vector<std::string> policyListed(const std::vector<PeerEntry>& list);

/// The file's watch, on a thread of its own: a change is noticed within a few
/// seconds and applied in one transaction (one line); a file that no longer
/// reads or checks leaves the policy in force (one line). Returns once
/// policyStopWatch() was called, and prints nothing after it.
void policyWatchLoop();
void policyStopWatch();

/// For the status.
struct PolicyView {
  bool enabled = false;
  std::string file;
  size_t rules = 0;
  int64_t loadedAt = 0;  ///< unix seconds of the load in force
  std::string lastOutcome;  ///< "loaded", or why the last change was refused
};
PolicyView policyView();

}  // namespace vexo
