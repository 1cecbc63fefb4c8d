#pragma once
// vexoctl: the operator's view of a running client, read from its status file.
#include <cstdint>
#include <string>
#include <vector>

#include "status/status.h"

namespace vexo {

/// The status as an English table; `now` (Unix seconds) gives the ages.
std::string renderStatusTable(const Status& s, int64_t now);

/// The whole command: `args` without the program name. Fills `out` and `err`
/// and returns the exit status: 0 done, 1 no client running (or an unreadable
/// status file), 2 a usage error.
int runVexoctl(const std::vector<std::string>& args, const std::string& statusPath, std::string& out,
               std::string& err);

}  // namespace vexo
