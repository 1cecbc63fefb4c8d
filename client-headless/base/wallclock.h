#pragma once

#include <cstdint>

namespace vexo {

/// Seconds since the Unix epoch by the system's real-time clock, right past
/// January 2038 on a 32-bit box too.
int64_t unixNow();

}  // namespace vexo
