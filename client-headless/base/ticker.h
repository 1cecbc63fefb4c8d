#pragma once
// A periodic timer that keeps to its schedule: ticks fall due at start + k *
// period whatever a request costs, at most one due tick waits while the owner
// is busy, and the rest are dropped, so a slow coordinator never causes a burst.
#include <chrono>
#include <cstdint>

namespace vexo {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleepUntil(time_point t) = 0;
};

class SteadyClock : public Clock {
 public:
  time_point now() override;
  void sleepUntil(time_point t) override;
};

/// The wall clock in whole seconds since the epoch, for times that are shown
/// or stored; schedules keep to a Clock.
int64_t unixNow();

class Ticker {
 public:
  /// The first tick falls due one period after construction.
  Ticker(std::chrono::nanoseconds period, Clock& clock);
  /// Blocks until the next tick to serve is due, and consumes it.
  void wait();
  /// Index (1-based) of the tick the next wait() will serve.
  int64_t nextIndex() const { return next_; }
  /// When that tick falls due.
  Clock::time_point nextDue() const { return start_ + next_ * period_; }

 private:
  std::chrono::nanoseconds period_;
  Clock& clock_;
  Clock::time_point start_;
  int64_t next_ = 1;
};

}  // namespace vexo
