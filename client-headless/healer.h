#pragma once
// The self-repair: after every reading the path watch makes, the interface is
// compared with what the client built (heal.h), and whatever drifted is put
// back, the smallest step first, with one "🩹" line each. A lost interface is
// built again as at start-up, without the start-up's lines; when that fails 3
// times within 2 minutes the client says why and ends through its normal
// cleanup with status 1, so that a service manager starts it afresh.
// VEXO_REPAIR=0 only reports drift, once per kind.
#include <cstdint>
#include <string>
#include <vector>

#include "wgstate.h"

namespace vexo {

/// Reads VEXO_REPAIR (repairs are on unless it is "0").
void configureRepair();
bool repairEnabled();

/// The hub peer is on the interface (start-up): it is wanted from now on.
void healHubInstalled();

/// One reading of the interface for the path watch and the repair; while
/// `idle` (no peer watched) only from a control socket, which costs no process.
/// The caller holds the peer table.
bool healRead(bool idle, WgState& out);

/// After a reading (nullptr when none could be made): compares and repairs.
/// True when it built the interface again: the reading is then stale.
bool healAfterReading(const WgState* state);

/// The repairs made, by kind, in kind order.
struct RepairCount {
  std::string kind;
  uint64_t count = 0;
  int64_t last = 0;  ///< Unix seconds
  bool operator==(const RepairCount&) const = default;
};
std::vector<RepairCount> repairCounts();

/// The interface could not be built again: the shutdown under way ends with
/// status 1.
bool repairGaveUp();

}  // namespace vexo
