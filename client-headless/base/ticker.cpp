#include "base/ticker.h"

#include <thread>

namespace vexo {

Clock::time_point SteadyClock::now() { return std::chrono::steady_clock::now(); }

void SteadyClock::sleepUntil(time_point t) { std::this_thread::sleep_until(t); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Ticker::Ticker(std::chrono::nanoseconds period, Clock& clock)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), clock_(clock),
      start_(clock.now()) {}

void Ticker::wait() {
  const auto due = start_ + next_ * period_;
  if (clock_.now() < due) clock_.sleepUntil(due);
  // The tick is consumed now; every tick already due by now merges into it,
  // and the one after this moment is the next to serve.
  const auto elapsed = clock_.now() - start_;
  next_ = elapsed / period_ + 1;
}

}  // namespace vexo
