// The table's counts and the policy in the status file, `vexoctl status` and
// the metrics.
#include <gtest/gtest.h>

#include <string>

#include "status/metrics.h"
#include "status/statusfilter.h"

namespace vexo {
namespace {

// Follows a FilterStatus on its way out: into JSON and back, into the text rows, and into the
// metrics. Both tests start from one filled sample and change single fields to reach other cases.
// The helpers handed to filterRows keep its output predictable, leaving text unchanged and turning
// a time into its distance from now.
std::string plain(const std::string& s) { return s; }
std::string ago(int64_t t, int64_t now) { return std::to_string(now - t) + "s ago"; }

FilterStatus withPolicy() {
  FilterStatus f;
  f.table = "vexo-site";
  // In order: not carried, bad source, no rule. The values differ, so a swapped pair shows up in
  // the expected texts.
  f.dropped = {3, 0, 12};
  f.policy = true;
  f.file = "/etc/vexo/policy.json";
  f.rules = 2;
  f.loadedAt = 1800000000;
  f.lastLoad = "loaded";
  return f;
}

TEST(StatusFilter, RoundTripsThroughTheStatusFile) {
  for (FilterStatus f : {withPolicy(), FilterStatus{"vexo", {1, 2, 0}, false, "", 0, 0, ""}}) {
    const std::string text = encodeFilterStatus(f);
    Json v;
    ASSERT_TRUE(decodeJsonValue(text, v)) << text;
    FilterStatus back;
    std::string error;
    ASSERT_TRUE(decodeFilterStatus(v, back, error)) << error;
    EXPECT_EQ(back, f) << text;
  }
  // The struct holds the bare table name but the file text puts "inet " in front, so decoding has
  // to take it off again for the round trip to match.
  EXPECT_EQ(encodeFilterStatus(withPolicy()),
            "{\"table\": \"inet vexo-site\", \"dropped\": {\"not_carried\": 3, \"bad_source\": 0, \"no_rule\": 12}, "
            "\"policy\": {\"file\": \"/etc/vexo/policy.json\", \"rules\": 2, \"loaded_at\": 1800000000, "
            "\"last_load\": \"loaded\"}}");
  // In turn: not an object, no table, two counts missing, a negative count, and a policy with only
  // its file.
  for (const char* bad : {R"([])", R"({"dropped": {}})", R"({"table": "inet vexo", "dropped": {"not_carried": 1}})",
                          R"({"table": "inet vexo", "dropped": {"not_carried": 1, "bad_source": 0, "no_rule": -1}})",
                          R"({"table": "inet vexo", "dropped": {"not_carried": 1, "bad_source": 0, "no_rule": 0},
                              "policy": {"file": "f"}})"}) {
    Json v = Json::parse(bad);
    FilterStatus f;
    std::string error;
    EXPECT_FALSE(decodeFilterStatus(v, f, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(StatusFilter, RowsAndMetrics) {
  FilterStatus f = withPolicy();
  EXPECT_EQ(filterRows(f, 1800000060, plain, ago),
            "Policy      /etc/vexo/policy.json, 2 rules, loaded 60s ago\n"
            "Dropped     not carried 3, bad source 0, no rule 12 (table inet vexo-site)\n");
  f.lastLoad = "inbound[0].proto: \"x\" is not tcp, udp, icmp or any";
  f.policy = true;
  // The 96 characters end right after "inbound", so the rest of the reason is not checked here.
  EXPECT_EQ(filterRows(f, 1800000060, plain, ago).substr(0, 96),
            "Policy      /etc/vexo/policy.json, 2 rules, loaded 60s ago; the last change was refused: inbound");
  // The file, rules and load time stay set; the flag alone must remove the Policy row.
  f.policy = false;
  EXPECT_EQ(filterRows(f, 0, plain, ago), "Dropped     not carried 3, bad source 0, no rule 12 (table inet vexo-site)\n");

  Status s;
  s.instance = "site";
  const std::string without = encodeMetrics(s);
  EXPECT_EQ(without.find("vexo_overlay_dropped_packets_total"), std::string::npos);
  s.filter = withPolicy();
  const std::string with = encodeMetrics(s);
  // One unbroken match pins the order of the samples and keeps the zero count present.
  EXPECT_NE(with.find("# TYPE vexo_overlay_dropped_packets_total counter\n"
                      "vexo_overlay_dropped_packets_total{network=\"site\",reason=\"not_carried\"} 3\n"
                      "vexo_overlay_dropped_packets_total{network=\"site\",reason=\"bad_source\"} 0\n"
                      "vexo_overlay_dropped_packets_total{network=\"site\",reason=\"no_rule\"} 12\n"),
            std::string::npos)
      << with;
}

}  // namespace
}  // namespace vexo
