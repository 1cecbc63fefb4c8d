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

#include "wg/heal.h"

namespace vexo {

/// Reads VEXO_REPAIR (repairs are on unless it is "0") and joins the path
/// watch's checks (onReadings in wg/peers.h). Before the loops start.
void configureRepair();
bool repairEnabled();
/// The start-up built the interface: a link the kernel shows now is the
/// client's from the first check on (its loss before that check is drift
/// too). Before the loops start.
void repairInterfaceBuilt();
/// The interface is being moved to `address` (a background join): from any
/// thread, before the move.
void repairAddressMoving(const std::string& address);

/// The repairs made, by kind, in kind order.
std::vector<RepairCount> repairCounts();

/// The interface could not be built again: the shutdown under way ends with
/// status 1.
bool repairGaveUp();

}  // namespace vexo
