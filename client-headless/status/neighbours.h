#pragma once
// The other clients running on this host, as their status files tell: the
// plain client's RUN_DIR/status.json and each instance's RUN_DIR/NAME/status.json.
#include <string>
#include <vector>

#include "conf/instance.h"
#include "status/statusdoc.h"

namespace vexo {

/// Whether the process that wrote `s` still runs. Its start time tells a
/// reused pid apart; where /proc hides other users' processes (hidepid), only
/// the kernel can say whether the pid is in use at all.
bool statusWriterAlive(const Status& s);

/// The instance names with a status directory under `runDir`, sorted.
std::vector<std::string> instanceNames(const std::string& runDir);

/// What each other client running on this host holds: status files whose
/// writer still runs, this process's own left out. Unreadable ones are skipped.
std::vector<Holding> runningHoldings(const std::string& runDir);

/// The ports bound to UDP sockets on this host (its network namespace).
std::vector<int> boundUdpPorts();

}  // namespace vexo

namespace vexo {

/// The file in an instance's state directory that keeps its port between
/// starts, as "VEXO_LISTEN_PORT=N" (the template unit reads it).
std::string keptPortFile(const std::string& stateDir);

/// Where an instance's port came from.
enum class PortFrom { Given, Kept, Picked };

/// The port of instance `s.instance`: VEXO_LISTEN_PORT when the environment
/// gave one (already in `s`, `given` true), else the one kept in `stateDir`,
/// else the first from 51821 up that no other instance keeps or holds and no
/// UDP socket of the host is bound to, which is then kept when `keep` is true
/// (the service's start) and only reported otherwise (a check by hand, which
/// writes nothing). `stateRoot` holds every instance's state directory. Sets
/// `s.listenPort` and `from`; false with `why`.
bool settleInstancePort(Settings& s, bool given, bool keep, const std::string& stateDir,
                        const std::string& stateRoot, PortFrom& from, std::string& why);

}  // namespace vexo
