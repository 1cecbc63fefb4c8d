#pragma once
// The peer-list watch in the status file, `vexoctl status` and the metrics.
// Every key, row and family here appears only while VEXO_WATCH=1.
#include <string>

#include "status/status.h"

namespace vexo {

/// The value of the status file's "watch" key.
std::string encodeWatchStatus(const WatchStatus& w);
bool decodeWatchStatus(const Json& v, WatchStatus& out, std::string& error);

/// `vexoctl status`: the "Watch" row's value; `when` formats a Unix time.
std::string watchRow(const WatchStatus& w, std::string (*printable)(const std::string&),
                     const std::string& came);

/// The metrics vexo_watch_updates_total and vexo_watch_state (one sample a
/// state, 1 for the current one), when s.watch is set.
void appendWatchMetrics(std::string& o, const Status& s, const std::string& network);

}  // namespace vexo
