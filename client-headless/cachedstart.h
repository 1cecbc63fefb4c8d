#pragma once
// A start from the cache, and what follows it: while the coordinator gives no
// decision on the join, the node comes up from the network it last joined
// (cache.h), and joins again in the background until the coordinator answers.
#include <chrono>
#include <cstdint>
#include <vector>

#include "cache.h"

namespace vexo {

/// After a join that got no decision, with the cached start on: loads the
/// cache for this configuration and, when it fits, prints the line that says
/// the node starts from it, sets config.AssignedIP and wgIface from it and
/// fills `peers` with its peer list. Otherwise prints why it cannot serve and
/// returns false (the start-up then ends as without a cache).
bool startFromCache(std::vector<PeerEntry>& peers, int64_t& savedAt);

/// The wait before background join attempt `attempt` (0 for the first):
/// `first` doubled per attempt, at most `max`, scaled by a jitter factor from
/// 0.8 to 1.2 taken from `unit` (0 to 1), and never above `max`.
std::chrono::milliseconds rejoinDelay(int attempt, std::chrono::milliseconds first, std::chrono::milliseconds max,
                                      double unit);

/// The background join of a node that started from its cache: attempts on the
/// schedule of rejoinDelay until the coordinator takes the join; then the
/// interface gets the address it assigned (when that changed), one line says
/// the node is back in touch, and the peer list is fetched and applied. A
/// refusal is reported once and tried again on the same schedule. Ends there.
void rejoinLoop();

/// Holds off the background join and the cache writes for good: no command
/// runs, nothing is printed or written after it.
void stopRejoin();

}  // namespace vexo
