#include "status/statuswatch.h"

#include "base/json.h"

namespace vexo {

namespace {

constexpr const char* kStates[] = {"watching", "retrying", "not holding", "unsupported"};

}  // namespace

std::string encodeWatchStatus(const WatchStatus& w) {
  return "{\"state\": " + quoteJson(w.state) + ", \"revision\": " + quoteJson(w.revision) +
         ", \"since\": " + (w.since > 0 ? quoteJson(formatUtc(w.since)) : std::string("null")) +
         ", \"updates\": " + std::to_string(w.updates) + ", \"error\": " + quoteJson(w.error) + "}";
}

bool decodeWatchStatus(const Json& v, WatchStatus& out, std::string& error) {
  auto bad = [&](const char* what) {
    error = std::string("\"watch\": ") + what;
    return false;
  };
  if (!v.is_object()) return bad("not an object");
  auto text = [&](const char* key, std::string& into) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("state", out.state) || !text("revision", out.revision) || !text("error", out.error))
    return bad("\"state\", \"revision\" or \"error\" is not a text");
  auto since = v.find("since");
  out.since = 0;
  if (since != v.end() && !since->is_null()) {
    if (!since->is_string() || !parseUtc(since->get<std::string>(), out.since)) return bad("\"since\" is not a time");
  }
  auto updates = v.find("updates");
  // Numbers read back through their double value, as everywhere in the file.
  const double n = updates != v.end() && updates->is_number() ? updates->get<double>() : -1;
  if (!(n >= 0 && n < 9.007199254740992e15) || n != static_cast<double>(static_cast<uint64_t>(n)))
    return bad("\"updates\" is not a count");
  out.updates = static_cast<uint64_t>(n);
  return true;
}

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
    o += "vexo_watch_state" + network + ",state=\"" + state + "\"} " + (s.watch->state == state ? "1" : "0") + "\n";
  }
}

}  // namespace vexo
