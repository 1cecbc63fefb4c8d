#pragma once

namespace vexo {

/// The whole client: start-up, background loops, wait for SIGINT or SIGTERM,
/// teardown. Returns the process's exit status (never returns once the loops
/// run: the process then ends from inside).
int runClient();

}  // namespace vexo
