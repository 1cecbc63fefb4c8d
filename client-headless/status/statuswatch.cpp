/*
 * Renders the state of the peer-list watch, as a row of text and as metrics.
 */
#include "status/statuswatch.h"

namespace vexo {

namespace {

// These texts are compared with WatchStatus::state, so a new or renamed state must be changed here
// too; an unlisted one makes every gauge 0.
constexpr const char* kStates[] = {"watching", "retrying", "not holding", "unsupported"};

}  // namespace

// `came` is used only when `since` is positive. State "watching", revision "7", `came` "5s ago"
// and one update give "on, watching, revision 7 came 5s ago, 1 update".
std::string watchRow(const WatchStatus& w, std::string (*printable)(const std::string&), const std::string& came) {
  std::string o = "on, " + printable(w.state);
  if (!w.error.empty()) o += " (" + printable(w.error) + ")";
  o += w.revision.empty() ? std::string(", no revision yet") : ", revision " + printable(w.revision);
  if (w.since > 0) o += " came " + came;
  return o + ", " + std::to_string(w.updates) + (w.updates == 1 ? " update" : " updates");
}

void appendWatchMetrics(std::string& o, const Status& s, const std::string& network) {
  if (!s.watch) return;
  o += "# HELP vexo_watch_updates_total New peer-list revisions the watch applied since the client started.\n"
       "# TYPE vexo_watch_updates_total counter\n";
  o += "vexo_watch_updates_total" + network + "} " + std::to_string(s.watch->updates) + "\n";
  o += "# HELP vexo_watch_state The peer-list watch's state: 1 for the current one, else 0.\n"
       "# TYPE vexo_watch_state gauge\n";
  for (const char* state : kStates) {
    // Every state gets a line, so a state that has ended drops to 0.
    o += "vexo_watch_state" + network + ",state=\"" + state + "\"} " + (s.watch->state == state ? "1" : "0") + "\n";
  }
}

}  // namespace vexo
