#pragma once
// The status as Prometheus metrics, in the text exposition format (0.0.4) that
// node_exporter's textfile collector reads: `vexoctl metrics` prints it from the
// status file, and the client writes the same text to VEXO_METRICS_TEXTFILE
// whenever it writes the status. No listening socket: the exporter serves it.
#include <string>

#include "status/model.h"

namespace vexo {

/// Every family with its HELP and TYPE lines, each family's samples together;
/// per-peer samples carry the labels peer (overlay address) and public_key.
/// Unknown per-peer values (nothing read of the peer yet) are 0.
std::string encodeMetrics(const Status& s);

}  // namespace vexo
