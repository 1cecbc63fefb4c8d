/*
 * Decides what a watch reply means and how long to wait before the next request. judgeWatchReply
 * keeps no state; WatchSchedule carries the run of failures and the recent quick replies from call
 * to call. Each finished request should go to either failed or answered, as answered ends the
 * backoff.
 */
#include "coord/watchrules.h"

#include <algorithm>

namespace vexo {

// Each early return sets `why` and then yields the verdict through the comma operator. `sent` and
// `revision` must be different strings: `revision` is written before the two are compared, so a
// shared one would always give Same.
WatchVerdict judgeWatchReply(long status, const CoordinatorReply& body, const std::string& sent, std::string& revision,
                             std::string& why) {
  if (status == 404) return why = "the coordinator has no watch (status 404)", WatchVerdict::Unsupported;
  if (status < 200 || status > 299) {
    return why = "the coordinator answered with status " + std::to_string(status), WatchVerdict::Failure;
  }
  const Json* rev = body.get("revision");
  // A peer list without a revision (or any other object without one) comes
  // from a coordinator that does not know the request: asking again would
  // only repeat it.
  if (rev == nullptr) {
    if (body.get("success") == nullptr && body.get("peers") == nullptr) {
      return why = "the reply is not a JSON object of the coordinator's", WatchVerdict::Failure;
    }
    return why = "the coordinator's reply carries no revision", WatchVerdict::Unsupported;
  }
  if (!rev->is_string()) return why = "the reply's revision is not a text", WatchVerdict::Failure;
  if (!body.isBool("success", true)) {
    return why = "the coordinator did not report success: " + textForm(body.get("message")), WatchVerdict::Failure;
  }
  const Json* peers = body.get("peers");
  if (peers == nullptr || !peers->is_array()) return why = "the reply holds no peer list", WatchVerdict::Failure;
  revision = rev->get<std::string>();
  return revision == sent ? WatchVerdict::Same : WatchVerdict::Changed;
}

WatchSchedule::Duration WatchSchedule::failed(double unit) {
  unit = std::clamp(unit, 0.0, 1.0);
  Duration base = kMaxBackoff;
  // Failures in a row give 1, 2, 4, 8 and 16 s, then 30 s. The test also keeps the shift small
  // however long the run gets.
  if (failures_ < 5) base = std::min(kMaxBackoff, kFirstBackoff * (1 << failures_));
  ++failures_;
  // With a base of 4000 ms, `unit` 0 gives 2000, 0.5 gives 3000 and 1 gives 4000.
  return Duration(static_cast<Duration::rep>(base.count() / 2 + unit * static_cast<double>(base.count() / 2)));
}

WatchSchedule::Duration WatchSchedule::answered(Clock::time_point sentAt, Clock::time_point now, bool same) {
  failures_ = 0;
  const bool atOnce = now - sentAt < kAtOnce;
  if (!atOnce) {
    // A reply that was held shows the coordinator holds again.
    notHolding_ = false;
    quick_.clear();
  } else if (same) {
    quick_.push_back(now);
    while (!quick_.empty() && now - quick_.front() > kNotHoldingWindow) quick_.pop_front();
    // The notice is raised only on the change to not holding, not again while that state lasts.
    if (!notHolding_ && static_cast<int>(quick_.size()) >= kNotHoldingReplies) notHolding_ = notice_ = true;
    if (quick_.size() > static_cast<size_t>(kNotHoldingReplies)) quick_.pop_front();
  }
  if (notHolding_) return kNotHoldingPause;
  // A reply after 100 ms leaves 150 ms to wait; one held for 250 ms or longer leaves none.
  const auto spaced = kMinSpacing - std::chrono::duration_cast<Duration>(now - sentAt);
  return spaced > Duration::zero() ? spaced : Duration::zero();
}

bool WatchSchedule::takeNotHoldingNotice() {
  const bool n = notice_;
  notice_ = false;
  return n;
}

}  // namespace vexo
