#include "watch.h"

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "coord/replydigest.h"
#include "coord/watchrules.h"
#include "loops.h"
#include "status/status.h"

namespace vexo {

namespace {

using Steady = std::chrono::steady_clock;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds for the query, at least one.
long waitSeconds() { return std::max<long>(1, static_cast<long>((settings().watchWait.count() + 999) / 1000)); }

struct Judged {
  WatchVerdict verdict = WatchVerdict::Failure;
  std::string revision, why;
  bool changed = false;  // a new list changed the interface
};

// A reply not seen before: decoded, judged, and a new list applied.
Judged judgeAndApply(HttpResult& r, const std::string& asked, const ReplyDigest& digest) {
  Judged j;
  CoordinatorReply body = CoordinatorReply::decode(r.body);
  r.body = {};
  j.verdict = judgeWatchReply(r.status, body, asked, j.revision, j.why);
  if (j.verdict != WatchVerdict::Changed) return j;
  Json peers = body.take("peers");
  body = {};
  const std::optional<RefreshCounts> counts = applyPeerList(std::move(peers.get_ref<Json::array_t&>()), digest);
  j.changed = counts && (counts->added || counts->updated || counts->removed);
  return j;
}

// The same, on a thread that ends with it, as the refresh does (loops.cpp): a
// thread keeps a cache of the small blocks it freed last, and on the watch's
// own thread that cache would pin a scatter of the decoded list's pages for
// good. Its blocked signals are this thread's.
Judged judgeOnItsOwnThread(HttpResult& r, const std::string& asked, const ReplyDigest& digest) {
  Judged j;
  try {
    std::thread([&] { j = judgeAndApply(r, asked, digest); }).join();
  } catch (const std::system_error&) {
    j = judgeAndApply(r, asked, digest);  // no thread to be had: judged here
  }
  if (j.verdict == WatchVerdict::Changed) ::malloc_trim(0);
  return j;
}

}  // namespace

void configureWatch() {
  const char* flag = ::getenv("VEXO_WATCH");
  settings().watch = flag != nullptr && std::string_view(flag) == "1";
}

HttpResult requestWatch(HttpClient& client, const std::string& revision) {
  // A held reply is silent for its whole wait: the limits follow the wait,
  // with room for a coordinator that answers a little late, and no more.
  const auto limit = std::chrono::milliseconds(waitSeconds() * 1000) + settings().watchSlack;
  const RequestLimits limits{limit, limit};
  return client.request(settings().coordinatorURL + "/network/peers/watch?network_id=" + queryEscape(config.NetworkID) +
                            "&revision=" + queryEscape(revision) + "&wait=" + std::to_string(waitSeconds()),
                        nullptr, &limits);
}

void watchLoop() {
  // Named for `top -H` and for the benchmark, which reads this thread's CPU.
  ::pthread_setname_np(::pthread_self(), "vexo-watch");
  static HttpClient client;  // the watch's own connection
  WatchSchedule schedule;
  std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  WatchStatus shown;
  shown.revision = lastListRevision();
  statusWatch(shown, false);
  std::string revision = shown.revision;
  ReplyDigest judged;  // the last reply judged a peer list, whose revision is `revision`
  uint64_t joins = joinsTaken();
  auto show = [&](WatchStatus w, bool peersChanged) {
    if (w == shown && !peersChanged) return;
    shown = std::move(w);
    statusWatch(shown, peersChanged);
  };
  for (;;) {
    if (shuttingDown) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const auto sentAt = Steady::now();
    HttpResult r = requestWatch(client, revision);
    const auto cameAt = Steady::now();
    if (shuttingDown) continue;
    WatchStatus next = shown;
    next.error.clear();
    std::chrono::milliseconds pause{0};
    const ReplyDigest digest = r.ok ? digestReply(r.body) : ReplyDigest{};
    Judged j;
    if (!r.ok) {
      j.why = r.error;
    } else if (r.status == 200 && digest == judged) {
      // The very bytes judged last time: the same list, nothing to decode.
      j.verdict = WatchVerdict::Same;
    } else {
      j = judgeOnItsOwnThread(r, revision, digest);
    }
    switch (j.verdict) {
      case WatchVerdict::Changed:
        revision = next.revision = j.revision;
        next.since = unixNow();
        ++next.updates;
        [[fallthrough]];
      case WatchVerdict::Same:
        judged = digest;
        pause = schedule.answered(sentAt, cameAt, j.verdict == WatchVerdict::Same);
        next.state = schedule.notHolding() ? "not holding" : "watching";
        show(std::move(next), j.changed);
        break;
      case WatchVerdict::Failure:
        pause = schedule.failed(unit(random));
        next.state = "retrying";
        next.error = j.why;
        show(std::move(next), false);
        break;
      case WatchVerdict::Unsupported: {
        next.state = "unsupported";
        next.error = j.why;
        show(std::move(next), false);
        // The refresh alone serves until the node joins again.
        while (joinsTaken() == joins || shuttingDown) std::this_thread::sleep_for(std::chrono::seconds(1));
        joins = joinsTaken();
        revision = lastListRevision();
        judged = {};
        schedule = WatchSchedule{};
        WatchStatus again = shown;
        again.state = "watching";
        again.error.clear();
        show(std::move(again), false);
        continue;
      }
    }
    if (schedule.takeNotHoldingNotice() && !shuttingDown) {
      println("⚠️  协调服务器未保持监视请求，改为每 30 秒请求一次");
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

}  // namespace vexo
