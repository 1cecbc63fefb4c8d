// Site to site for operators: the status file keeps the advertised prefixes,
// forwarding and each peer's installed and refused prefixes through a round
// trip; vexoctl and the metrics show them; none of it appears when the
// feature is off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "status/ctl.h"
#include "status/metrics.h"
#include "status/status.h"
#include "status/statusroutes.h"

namespace vexo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds one status with two peers and sends it through the encoder and decoder, the vexoctl table
// and the metrics. Each test then resets the optional routes block on a copy and checks that the
// related output disappears. The peers differ on purpose: one has installed and refused prefixes,
// the other has none.
const std::string kKey = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=";

Status routedStatus() {
  Status s;
  s.pid = 7;
  s.version = "7.55-headless";
  s.started = 1765800000;
  s.routes = RoutesStatus{{"198.51.100.0/25", "203.0.113.0/24"}, true, true};
  PeerStatus p{"100.64.1.3", kKey, "198.51.100.3:51820", {}};
  p.routes = {"198.51.100.128/25"};
  // The second reason holds quotes and an escape byte, so it tests the JSON escaping in the round
  // trip and the cleaning of the table's text.
  p.refusedRoutes = {{"0.0.0.0/0", "the default route 0.0.0.0/0"}, {"7", "not a \"text\"\x1b"}};
  s.peers.push_back(p);
  s.peers.push_back({"100.64.1.4", kKey, "", {}});
  return s;
}

TEST(StatusRoutes, RoundTripAndAbsentWhenOff) {
  const Status s = routedStatus();
  Status back;
  std::string error;
  ASSERT_TRUE(decodeStatus(encodeStatus(s), back, error)) << error << "\n" << encodeStatus(s);
  EXPECT_EQ(back, s);
  EXPECT_THAT(encodeStatus(s),
              HasSubstr("\"routes\": {\"advertised\": [\"198.51.100.0/25\", \"203.0.113.0/24\"], \"accepting\": true, "
                        "\"forwarding\": true},"));
  Status off = s;
  off.routes.reset();
  // The check below searches the whole text, so the peers' own lists must be emptied as well.
  for (PeerStatus& p : off.peers) p.routes.clear(), p.refusedRoutes.clear();
  EXPECT_THAT(encodeStatus(off), Not(HasSubstr("routes")));

  // Damaged values are refused with the key named.
  for (const char* bad : {"\"routes\": 5,", "\"routes\": {\"advertised\": [1], \"accepting\": true, \"forwarding\": true},",
                          "\"routes\": {\"advertised\": [], \"accepting\": 1, \"forwarding\": true},"}) {
    std::string text = encodeStatus(off);
    // Relies on the encoder indenting "peers" by two spaces: if the text is not found, insert
    // throws. Each damaged entry brings its own trailing comma, so the document still parses and
    // the refusal comes from the value.
    text.insert(text.find("  \"peers\""), std::string("  ") + bad + "\n");
    EXPECT_FALSE(decodeStatus(text, back, error)) << bad;
    EXPECT_THAT(error, HasSubstr("routes")) << bad;
  }
}

TEST(StatusRoutes, VexoctlAndMetricsShowThem) {
  const Status s = routedStatus();
  const std::string table = renderStatusTable(s, s.started + 60);
  EXPECT_THAT(table, HasSubstr("Routes        advertised 198.51.100.0/25, 203.0.113.0/24; accepting other nodes' routes; "
                               "IPv4 forwarding on\n"));
  EXPECT_THAT(table, HasSubstr("ROUTES"));
  EXPECT_THAT(table, HasSubstr("198.51.100.128/25\n"));
  EXPECT_THAT(table, HasSubstr("\nRefused routes:\n  100.64.1.3 0.0.0.0/0: the default route 0.0.0.0/0\n"));
  EXPECT_THAT(table, Not(HasSubstr("\x1b")));  // a coordinator's text never reaches the terminal raw

  const std::string metrics = encodeMetrics(s);
  EXPECT_THAT(metrics, HasSubstr("\nvexo_routes_advertised{network=\"\"} 2\n"));
  // Only installed prefixes count: this peer has one installed and two refused, which gives 1.
  EXPECT_THAT(metrics, HasSubstr("\nvexo_peer_routes{network=\"\",peer=\"100.64.1.3\",public_key=\"" + kKey + "\"} 1\n"));
  // A peer without prefixes still gets a sample, with the value 0.
  EXPECT_THAT(metrics, HasSubstr("\nvexo_peer_routes{network=\"\",peer=\"100.64.1.4\",public_key=\"" + kKey + "\"} 0\n"));

  Status off = s;
  // Unlike the round trip test, the peers keep their lists here, so the missing block alone must
  // hide the column and the metrics.
  off.routes.reset();
  EXPECT_THAT(renderStatusTable(off, off.started), Not(HasSubstr("ROUTES")));
  EXPECT_THAT(renderStatusTable(off, off.started), Not(HasSubstr("Routes ")));
  EXPECT_THAT(encodeMetrics(off), Not(HasSubstr("routes")));
}

}  // namespace
}  // namespace vexo
