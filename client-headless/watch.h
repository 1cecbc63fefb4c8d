#pragma once
// The peer-list watch (VEXO_WATCH=1): a third loop beside the heartbeat and
// the refresh, which keeps one request to the coordinator held until its peer
// list changes, and applies each new list as the refresh would, only sooner.
// The refresh keeps its schedule; without the setting no watch request is
// ever sent. Its decisions are in watchrules.h.
#include <string>

#include "coord/http.h"

namespace vexo {

/// Reads VEXO_WATCH ("1" switches the watch on) into the settings.
void configureWatch();

/// From the start-up's list on: watches, applies what changed, backs off
/// after failures and pauses while the coordinator is not holding; stops
/// until the next join when the coordinator has no watch. Never ends.
void watchLoop();

/// One watch request asked with `revision`, on `client` (the watch keeps a
/// client of its own, so that its connection is never another loop's).
HttpResult requestWatch(HttpClient& client, const std::string& revision);

}  // namespace vexo
