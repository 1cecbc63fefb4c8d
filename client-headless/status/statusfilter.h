#pragma once
// The nftables table in the status file, `vexoctl status` and the metrics:
// its drop counts by reason and the access policy in force. The key, the rows
// and the family appear only while the table is loaded.
#include <optional>
#include <string>

#include "base/json.h"
#include "status/model.h"

namespace vexo {

/// The table's counts and the policy, as now; nullopt without a table. Runs
/// `nft` once.
std::optional<FilterStatus> currentFilterStatus();

/// The value of the status file's "filter" key, and back.
std::string encodeFilterStatus(const FilterStatus& f);
bool decodeFilterStatus(const Json& v, FilterStatus& out, std::string& error);

/// `vexoctl status`: the rows "Policy" (with one) and "Dropped".
std::string filterRows(const FilterStatus& f, int64_t now, std::string (*printable)(const std::string&),
                       std::string (*when)(int64_t, int64_t));

/// The metric vexo_overlay_dropped_packets_total, by reason, when s.filter is set.
void appendFilterMetrics(std::string& o, const Status& s, const std::string& network);

}  // namespace vexo
