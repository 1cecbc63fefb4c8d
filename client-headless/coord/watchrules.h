#pragma once
// The decisions of the peer-list watch, without I/O: how long to wait before
// the next watch request, when a coordinator is not holding requests at all,
// and what a reply means. The watch loop (watch.h) makes the requests.
#include <chrono>
#include <deque>
#include <string>

#include "coord/coordinator.h"

namespace vexo {

/// What one watch reply means.
enum class WatchVerdict {
  Changed,      // a peer list whose revision differs from the one asked with
  Same,         // a peer list with the revision asked with
  Failure,      // no usable reply (a transport failure, a broken or refused
                // reply, a revision that is not a text): try again later
  Unsupported,  // the coordinator has no watch (404, or a reply without a
                // revision): stop watching until the next join
};

/// Judges a reply that arrived (`status` and decoded `body`) to a watch asked
/// with `sent`; on Changed or Same, `revision` gets the reply's revision and
/// otherwise `why` says what was wrong with it.
WatchVerdict judgeWatchReply(long status, const CoordinatorReply& body, const std::string& sent, std::string& revision,
                             std::string& why);

/// When the next watch request goes out. Times are passed in, so that it can
/// be tested with any clock.
class WatchSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  static constexpr Duration kFirstBackoff{1000};
  static constexpr Duration kMaxBackoff{30000};
  /// Replies with the same revision that come sooner than this after their
  /// request were not held.
  static constexpr Duration kAtOnce{1000};
  /// This many such replies within the window: the coordinator is not holding.
  static constexpr int kNotHoldingReplies = 3;
  static constexpr Duration kNotHoldingWindow{10000};
  /// Between two requests to a coordinator that is not holding.
  static constexpr Duration kNotHoldingPause{30000};
  /// The least time from one request to the next: a coordinator whose
  /// revision changes with every reply, answered at once, would otherwise
  /// have the client decode and apply its list in a tight loop.
  static constexpr Duration kMinSpacing{250};

  /// After a request that failed: the wait before the next one, which doubles
  /// with every failure in a row from kFirstBackoff up to kMaxBackoff; the
  /// second half of each wait is random (`unit`, from 0 to 1), so that nodes
  /// that lost the coordinator together do not come back together.
  Duration failed(double unit);

  /// After a reply that was a peer list, sent at `sentAt` and come at `now`,
  /// with the revision asked with (`same`) or not: the wait before the next
  /// request: none, kNotHoldingPause while the coordinator is not holding,
  /// and never sooner than kMinSpacing after `sentAt`.
  Duration answered(Clock::time_point sentAt, Clock::time_point now, bool same);

  /// True once each time the coordinator was found not holding, for the one
  /// line that says so.
  bool takeNotHoldingNotice();
  bool notHolding() const { return notHolding_; }
  int failuresInARow() const { return failures_; }

 private:
  int failures_ = 0;
  bool notHolding_ = false;
  bool notice_ = false;
  std::deque<Clock::time_point> quick_;  // recent unheld replies
};

}  // namespace vexo
