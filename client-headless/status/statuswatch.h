#pragma once
// The peer-list watch in `vexoctl status` and the metrics (its key in the
// status file is statusdoc's). Every row and family here appears only while
// VEXO_WATCH=1.
#include <string>

#include "status/model.h"

namespace vexo {

/// `vexoctl status`: the "Watch" row's value; `came` says when the last
/// revision came ("" while none did).
std::string watchRow(const WatchStatus& w, std::string (*printable)(const std::string&), const std::string& came);

/// The metrics vexo_watch_updates_total and vexo_watch_state (one sample a
/// state, 1 for the current one), when s.watch is set.
void appendWatchMetrics(std::string& o, const Status& s, const std::string& network);

}  // namespace vexo
