#include "base/wallclock.h"

#include <time.h>

namespace vexo {

int64_t unixNow() {
  // Not std::chrono::system_clock: its now() is compiled into libstdc++,
  // which a 32-bit distribution may have built with a 32-bit time_t (Debian
  // 12's armhf has), where it reads nothing sound after 2038. clock_gettime
  // here takes this build's 64-bit time_t.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace vexo
