// vexo-client: brings this host into the overlay network. Takes no arguments.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "client.h"
#include "conf/settings.h"

int main() {
#ifdef VEXO_TESTING_PERIODS
  // Test build only: timer periods and the settle delay from the environment.
  auto ms = [](const char* name, std::chrono::milliseconds& into) {
    if (const char* v = ::getenv(name); v != nullptr && *v != '\0') into = std::chrono::milliseconds(std::stoll(v));
  };
  auto& s = vexo::settings();
  ms("VEXO_TEST_HEARTBEAT_MS", s.heartbeatPeriod);
  ms("VEXO_TEST_REFRESH_MS", s.refreshPeriod);
  ms("VEXO_TEST_PATH_CHECK_MS", s.pathTiming.check);
  ms("VEXO_TEST_PATH_SILENCE_MS", s.pathTiming.silence);
  ms("VEXO_TEST_PATH_FIRST_MS", s.pathTiming.firstContact);
  ms("VEXO_TEST_PATH_HOLD_MS", s.pathTiming.relayHold);
  ms("VEXO_TEST_PATH_STABLE_MS", s.pathTiming.stable);
  // The slack for a late clock reading scales with the check period.
  s.pathTiming.lateness = std::min(s.pathTiming.lateness, s.pathTiming.check / 5);
  ms("VEXO_TEST_SETTLE_MS", s.settleDelay);
  ms("VEXO_TEST_SILENCE_MS", s.silenceLimit);
  ms("VEXO_TEST_REJOIN_FIRST_MS", s.rejoinFirst);
  ms("VEXO_TEST_REJOIN_MAX_MS", s.rejoinMax);
  ms("VEXO_TEST_LOCAL_ENDPOINTS_MS", s.localEndpointsPeriod);
  ms("VEXO_TEST_WATCH_WAIT_MS", s.watchWait);
#endif
  return vexo::runClient();
}
