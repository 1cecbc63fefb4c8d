/*
 * Collects the drop counts and policy of the nftables table, carries them through the status
 * file's JSON, and prints them as rows and metrics. currentFilterStatus fills a FilterStatus,
 * encodeFilterStatus writes it and decodeFilterStatus rebuilds it for a reader. The counts sit in
 * the order of kDropReasons, which the encoder, decoder and metrics walk alike, so an index means
 * the same reason in each.
 */
#include "status/statusfilter.h"

#include "net/accesspolicy.h"
#include "net/hostnet.h"
#include "net/nftable.h"

namespace vexo {

namespace {

// The member `key` of the object `v`, or nullptr.
const Json* field(const Json& v, const char* key) { return v.is_object() && v.contains(key) ? &v.at(key) : nullptr; }

// Reads one drop count. Negative numbers are refused before the cast, because converting a
// negative double to an unsigned integer is undefined when its whole part does not fit. A fraction
// is cut off, so 2.7 reads as 2.
bool count(const Json& v, const char* key, uint64_t& out, std::string& error) {
  const Json* n = field(v, key);
  if (n == nullptr || !n->is_number() || n->get<double>() < 0) {
    error = std::string("\"filter\": \"dropped\" has no count \"") + key + "\"";
    return false;
  }
  out = static_cast<uint64_t>(n->get<double>());
  return true;
}

}  // namespace

std::optional<FilterStatus> currentFilterStatus() {
  auto dropped = hostnetDropped();
  // No table means no status at all, so the policy is not consulted either.
  if (!dropped) return std::nullopt;
  FilterStatus f;
  f.table = hostnetTable();
  f.dropped = *dropped;
  const PolicyView p = policyView();
  f.policy = p.enabled;
  f.file = p.file;
  f.rules = static_cast<int64_t>(p.rules);
  f.loadedAt = p.loadedAt;
  f.lastLoad = p.lastOutcome;
  return f;
}

std::string encodeFilterStatus(const FilterStatus& f) {
  std::string o = "{\"table\": " + quoteJson("inet " + f.table) + ", \"dropped\": {";
  for (size_t i = 0; i < kDropReasons.size(); ++i) {
    o += std::string(i ? ", " : "") + "\"" + dropReasonName(kDropReasons[i]) + "\": " + std::to_string(f.dropped[i]);
  }
  o += "}, \"policy\": ";
  // "null}" closes the outer object here, while the branch below needs "}}" to close the policy
  // object as well.
  if (!f.policy) return o + "null}";
  return o + "{\"file\": " + quoteJson(f.file) + ", \"rules\": " + std::to_string(f.rules) +
         ", \"loaded_at\": " + std::to_string(f.loadedAt) + ", \"last_load\": " + quoteJson(f.lastLoad) + "}}";
}

bool decodeFilterStatus(const Json& v, FilterStatus& out, std::string& error) {
  // Clearing first drops values from an earlier decode. After a failure `out` may still be partly
  // filled, so callers should use it only on true.
  out = {};
  const Json* table = field(v, "table");
  if (table == nullptr || !table->is_string() || !table->get_ref<const std::string&>().starts_with("inet ")) {
    error = "\"filter\" has no \"table\"";
    return false;
  }
  // Drops the five characters of "inet " that the encoder put before the name, so "inet abc" gives
  // "abc" and encoding again does not double the prefix.
  out.table = table->get<std::string>().substr(5);
  const Json* dropped = field(v, "dropped");
  if (dropped == nullptr || !dropped->is_object()) {
    error = "\"filter\" has no \"dropped\"";
    return false;
  }
  for (size_t i = 0; i < kDropReasons.size(); ++i) {
    if (!count(*dropped, dropReasonName(kDropReasons[i]), out.dropped[i], error)) return false;
  }
  const Json* policy = field(v, "policy");
  // An absent policy reads like null: success, with `out.policy` left at its default.
  if (policy == nullptr || policy->is_null()) return true;
  const Json *file = field(*policy, "file"), *rules = field(*policy, "rules"), *loaded = field(*policy, "loaded_at"),
             *last = field(*policy, "last_load");
  if (file == nullptr || !file->is_string() || rules == nullptr || !rules->is_number() || loaded == nullptr ||
      !loaded->is_number() || last == nullptr || !last->is_string()) {
    error = "\"filter\": \"policy\" lacks \"file\", \"rules\", \"loaded_at\" or \"last_load\"";
    return false;
  }
  out.policy = true;
  out.file = file->get<std::string>();
  out.rules = static_cast<int64_t>(rules->get<double>());
  out.loadedAt = static_cast<int64_t>(loaded->get<double>());
  out.lastLoad = last->get<std::string>();
  return true;
}

std::string filterRows(const FilterStatus& f, int64_t now, std::string (*printable)(const std::string&),
                       std::string (*when)(int64_t, int64_t)) {
  std::string o;
  auto row = [&](const char* label, const std::string& value) {
    o += label;
    // Pads labels to 12 columns: "Policy" gets 6 spaces and "Dropped" 5. A label must not exceed
    // 12 characters, or the unsigned subtraction wraps.
    o += std::string(12 - std::string_view(label).size(), ' ') + value + "\n";
  };
  if (f.policy) {
    row("Policy", printable(f.file) + ", " + std::to_string(f.rules) + (f.rules == 1 ? " rule" : " rules") +
                      ", loaded " + when(f.loadedAt, now) +
                      (f.lastLoad == "loaded" ? "" : "; the last change was refused: " + printable(f.lastLoad)));
  }
  // The wording is tied to positions 0, 1 and 2, so a change to the order of kDropReasons must be
  // made here too.
  row("Dropped", "not carried " + std::to_string(f.dropped[0]) + ", bad source " + std::to_string(f.dropped[1]) +
                     ", no rule " + std::to_string(f.dropped[2]) + " (table inet " + printable(f.table) + ")");
  return o;
}

void appendFilterMetrics(std::string& o, const Status& s, const std::string& network) {
  if (!s.filter) return;
  o += "# HELP vexo_overlay_dropped_packets_total Packets from or to the overlay the client's nftables table dropped, by reason.\n";
  o += "# TYPE vexo_overlay_dropped_packets_total counter\n";
  for (size_t i = 0; i < kDropReasons.size(); ++i) {
    // `network` has to be a label set still open, with at least one label in it, since a comma,
    // the reason and the closing brace follow.
    o += "vexo_overlay_dropped_packets_total" + network + ",reason=\"" + dropReasonName(kDropReasons[i]) + "\"} " +
         std::to_string(s.filter->dropped[i]) + "\n";
  }
}

}  // namespace vexo
