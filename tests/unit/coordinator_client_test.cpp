// The coordinator's request and reply layer and the peer list, against
// in-process servers standing in for the coordinator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../support/local_servers.h"
#include "base/console.h"
#include "base/json.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexo::CoordinatorReply;
using vexo::Json;
using vexo::settings;
using vexo::testsupport::HttpServer;
using vexo::testsupport::SettingsGuard;

// One canned reply, and what the server saw of the request that got it.
struct Seen {
  // target is the request target as it was sent, its query still percent-encoded, while path and
  // params are what httplib decoded from it. The query test needs both views.
  std::string method, target, path, contentType, body;
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;
};

class CoordinatorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // config and nodeID are globals that the tests overwrite, so their values are kept here and
    // put back in TearDown; otherwise one test's network or node id would reach the next.
    savedConfig_ = vexo::config;
    savedNodeId_ = vexo::nodeID;
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread changes the canned reply or
      // reads seen_, so both sides take mu_.
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded before the reply is filled in, so once a client call has returned
      // its reply, last() already shows the request that got it.
      seen_.push_back({req.method, req.target, req.path, req.get_header_value("Content-Type"), req.body,
                       {req.params.begin(), req.params.end()}, req.headers});
      res.status = status_;
      res.set_content(body_, contentType_);
    };
    // The pattern matches whatever path is asked for, so a wrong path still gets the canned reply
    // and shows up in the recorded target instead of as a 404.
    srv_.http.Get(".*", handler);
    srv_.http.Post(".*", handler);
    srv_.start();
    // The client appends its paths to this URL: "/node/register" is recorded with the target
    // "/api/v1/node/register".
    settings().coordinatorURL = srv_.base() + "/api/v1";
  }
  void TearDown() override {
    vexo::config = savedConfig_;
    vexo::nodeID = savedNodeId_;
  }

  // The reply stays in force for later requests until the next call, so a loop may ask several
  // times after setting it once. Status, body and type change under one lock, so a handler cannot
  // send a mix of two replies.
  void reply(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }
  // Returns a copy, so the caller can read it without the lock. With no request recorded it is an
  // empty Seen, whose fields then fail the comparison, where back() on an empty vector would be
  // undefined.
  Seen last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

  SettingsGuard settingsGuard_;
  vexo::Config savedConfig_;
  std::string savedNodeId_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}", contentType_ = "application/json";
  std::vector<Seen> seen_;
  // Last, so it stops (and its handler threads end) before what they touch goes.
  HttpServer srv_;
};

// ---------------------------------------------------------------------------
// Replies

TEST_F(CoordinatorClientTest, ReplyIsDecodedWhateverItsStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::map<std::string, Json> present;  // keys with their decoded values
    // Keys for which get() must give a null pointer. A key sent with the value null belongs here
    // as well as one that was not sent.
    std::vector<std::string> absent;
  };
  // The table separates three things: the HTTP status and content type do not affect decoding, a
  // body that is no whole JSON object gives a reply without keys, and numbers match by value, so a
  // sent 3 equals 3.0.
  const std::vector<Case> cases = {
      {"refusal with 500", 500, R"({"success":false,"message":"bad api key"})", "application/json",
       {{"success", false}, {"message", "bad api key"}}, {"ip_assigned"}},
      {"404 still decoded", 404, R"({"success":true,"ip_assigned":"10.8.0.2"})", "application/json",
       {{"success", true}, {"ip_assigned", "10.8.0.2"}}, {}},
      {"content type not looked at", 200, R"({"success":true})", "text/html", {{"success", true}}, {}},
      {"null counts as absent", 200, R"({"success":true,"message":null,"gateway":null})", "application/json",
       {{"success", true}}, {"message", "gateway", "never-sent"}},
      {"values keep their JSON type", 200, R"({"message":{"b":[1,2.5]},"dns":"8.8.8.8","n":3})",
       "application/json",
       {{"message", Json::parse(R"({"b":[1.0,2.5]})")}, {"dns", "8.8.8.8"}, {"n", 3.0}},
       {"success"}},
      {"text body", 200, "<html>502 Bad Gateway</html>", "text/html", {}, {"success", "message"}},
      {"empty body", 200, "", "application/json", {}, {"success"}},
      {"a list", 200, R"([{"success":true}])", "application/json", {}, {"success"}},
      {"a text", 200, R"("success")", "application/json", {}, {"success"}},
      {"a number", 200, "1", "application/json", {}, {"success"}},
      {"null", 200, "null", "application/json", {}, {"success"}},
      {"malformed object", 502, R"({"success":true,)", "application/json", {}, {"success"}},
  };
  for (const auto& c : cases) {
    // Each body goes through both calls, since POST and GET must decode a reply alike.
    for (bool post : {true, false}) {
      reply(c.status, c.body, c.contentType);
      std::string error;
      // A reply with a value only means that the exchange took place, even for a 500 or an HTML
      // page. An empty optional is kept for transport failures, with the reason in error.
      std::optional<CoordinatorReply> r =
          post ? vexo::postCoordinator("/node/register", {{"node_id", "n1"}}, error)
               : vexo::getCoordinator("/network/peers?network_id=x", error);
      const std::string label = std::string(c.name) + (post ? " (POST)" : " (GET)");
      ASSERT_TRUE(r.has_value()) << label << ": " << error;
      for (const auto& [key, value] : c.present) {
        const Json* got = r->get(key);
        // This is an ASSERT because the next check dereferences got.
        ASSERT_NE(got, nullptr) << label << ": " << key;
        EXPECT_EQ(*got, value) << label << ": " << key;
      }
      for (const auto& key : c.absent) EXPECT_EQ(r->get(key), nullptr) << label << ": " << key;
    }
  }
}

TEST_F(CoordinatorClientTest, SuccessMeansOnlyTheBoolean) {
  struct Case {
    std::string body;
    // Both are false when the key is missing, null or of another type, so a refusal that was
    // really sent can be told from a reply that says nothing usable.
    bool isTrue, isFalse;
  };
  const std::vector<Case> cases = {
      {R"({"success":true})", true, false},      {R"({"success":false})", false, true},
      {R"({"success":"true"})", false, false},   {R"({"success":"false"})", false, false},
      {R"({"success":1})", false, false},        {R"({"success":0})", false, false},
      {R"({"success":null})", false, false},     {R"({})", false, false},
  };
  for (const auto& c : cases) {
    reply(200, c.body);
    std::string error;
    auto r = vexo::getCoordinator("/x", error);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << error;
    // isBool holds when the value is a JSON boolean equal to the second argument. The text "true"
    // and the number 1 therefore match neither question, with no conversion between types.
    EXPECT_EQ(r->isBool("success", true), c.isTrue) << c.body;
    EXPECT_EQ(r->isBool("success", false), c.isFalse) << c.body;
  }
}

// Even a whole refusal at the front of a body that then breaks off is not
// taken as a refusal: only a whole body is decoded.
TEST_F(CoordinatorClientTest, ReplyCutOffMidBodyIsEmpty) {
  // A raw server is used because the reply has to contradict its own header: it promises 64 bytes,
  // but the body written has 32. Those 32 form a whole JSON object, so decoding whatever arrived
  // would wrongly yield success=false.
  vexo::testsupport::RawServer raw([](vexo::testsupport::RawServer&, int fd) {
    vexo::testsupport::RawServer::readRequest(fd);
    vexo::testsupport::RawServer::writeAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n{\"success\":false,\"message\":\"no\"}");
  });
  settings().coordinatorURL = raw.base() + "/api/v1";
  std::string error;
  auto r = vexo::postCoordinator("/node/register", {{"node_id", "n1"}}, error);
  // A body that is cut off does not count as a transport failure here: the call still returns a
  // reply, one in which no key is found.
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_EQ(r->get("success"), nullptr);
  EXPECT_EQ(r->get("message"), nullptr);
}

TEST_F(CoordinatorClientTest, TransportFailureNamesTheRequest) {
  // With the server stopped, its address still forms a valid URL but nobody answers there, which
  // makes both calls below fail in transport.
  srv_.stop();
  std::string error;
  auto posted = vexo::postCoordinator("/node/register", {{"node_id", "n1"}}, error);
  EXPECT_FALSE(posted.has_value());
  // The error begins with the method, written "Post" or "Get", and the full quoted URL including
  // the query. Only this prefix is checked, because the reason after it depends on the system.
  EXPECT_THAT(error, StartsWith("Post \"" + srv_.base() + "/api/v1/node/register\": "));
  // Emptied so that the text checked next can only come from the GET.
  error.clear();
  auto got = vexo::getCoordinator("/network/peers?network_id=a", error);
  EXPECT_FALSE(got.has_value());
  EXPECT_THAT(error, StartsWith("Get \"" + srv_.base() + "/api/v1/network/peers?network_id=a\": "));
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(CoordinatorClientTest, PostCarriesCompactSortedJson) {
  std::string error;
  // The keys are given out of order on purpose, version first and public_key last, so that sorting
  // shows in the recorded body.
  ASSERT_TRUE(vexo::postCoordinator("/node/register",
                                    {{"version", "7.55-headless"},
                                     {"api_key", "k-1"},
                                     {"os", "debian"},
                                     {"node_id", "n1"},
                                     {"name", "a \"quoted\" <name> & more"},
                                     {"public_key", "Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw="}},
                                    error)
                  .has_value())
      << error;
  Seen s = last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/v1/node/register");
  EXPECT_EQ(s.contentType, "application/json");
  EXPECT_EQ(s.body,
            R"({"api_key":"k-1","name":"a \"quoted\" \u003cname\u003e \u0026 more","node_id":"n1","os":"debian",)"
            R"("public_key":"Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw=","version":"7.55-headless"})");
  // The API key travels in the body only, and the body goes at once.
  EXPECT_EQ(s.headers.count("Authorization"), 0u);
  // With an Expect: 100-continue header the client would hold the body back until the server
  // answers or a wait runs out.
  EXPECT_EQ(s.headers.count("Expect"), 0u);
}

TEST_F(CoordinatorClientTest, HeartbeatPostsItsTwoKeys) {
  vexo::nodeID = "node-\xE4\xB8\xAD";
  // Nothing comes back to the test from this call, so what the server recorded is the only
  // evidence of it.
  vexo::sendHeartbeat();
  Seen s = last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/v1/node/heartbeat");
  EXPECT_EQ(s.contentType, "application/json");
  EXPECT_EQ(s.body, "{\"node_id\":\"node-\xE4\xB8\xAD\",\"status\":\"online\"}");
}

TEST_F(CoordinatorClientTest, PeerListQueryCarriesTheNetworkIdIntact) {
  // One successful reply with an empty list serves the whole loop; it lets ok be true, so the
  // cases differ only in the request.
  reply(200, R"({"success":true,"peers":[]})");
  // Plain ids go as they are; anything else is percent-encoded so that the
  // server decodes exactly what the configuration holds.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"office", true},
      {"net-01_A.b~c", true},
      {"a&b=c", false},
      {"x#frag", false},
      {"1+1", false},
      {"100%", false},
      {"%41", false},
      {"with space", false},
      {"\xE7\xBD\x91\xE7\xBB\x9C", false},
      {"a/b?c", false},
      {"", true},
  };
  for (const auto& [id, plain] : cases) {
    vexo::config.NetworkID = id;
    bool ok = false;
    vexo::fetchPeers(ok);
    EXPECT_TRUE(ok) << id;
    Seen s = last();
    EXPECT_EQ(s.method, "GET") << id;
    EXPECT_EQ(s.path, "/api/v1/network/peers") << id;
    const std::string prefix = "/api/v1/network/peers?network_id=";
    ASSERT_THAT(s.target, StartsWith(prefix)) << id;
    // The part after the prefix is the id as it travelled, before the server decoded anything.
    const std::string raw = s.target.substr(prefix.size());
    // Decoding would hide needless encoding: "net%2D01" and "net-01" give the same parameter.
    // Plain ids are therefore compared in their raw form too.
    if (plain) {
      EXPECT_EQ(raw, id);
    }
    // Besides unreserved characters only % may appear. A bare + fails here, which matters because
    // a query decoder reads it as a space.
    EXPECT_EQ(raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~%"),
              std::string::npos)
        << "raw query " << raw;
    // An id that is not escaped would break into several parameters: "a&b=c" would arrive as
    // network_id=a and b=c, two instead of one. The ASSERT also guards the begin() calls below
    // against an empty map.
    ASSERT_EQ(s.params.size(), 1u) << id;
    EXPECT_EQ(s.params.begin()->first, "network_id") << id;
    // The round trip shows that escaping happens exactly once: "%41" must come back as "%41" and
    // not as "A", and "1+1" not as "1 1".
    EXPECT_EQ(s.params.begin()->second, id) << id;
  }
}

TEST(QueryEscape, EncodesAllButUnreservedBytes) {
  // Escapes use upper-case hex and work byte by byte, so a two-byte character gives two of them. A
  // space becomes %20, not +. The last input is built with an explicit length of 3, since its
  // leading zero byte would otherwise end the string at once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"&=#?/%", "%26%3D%23%3F%2F%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vexo::queryEscape(in), want) << in;
}

// ---------------------------------------------------------------------------
// The peer list

std::vector<std::string> nodeIds(const std::vector<vexo::PeerEntry>& peers) {
  std::vector<std::string> ids;
  for (const auto& p : peers) {
    // find by key is meant for objects; for another kind of entry the iterator is set to end() and
    // the is_object() test below keeps it from being used.
    auto it = p.is_object() ? p.find("node_id") : p.end();
    // An entry without a textual node_id is represented by its JSON text. Such entries thus stay
    // visible in the comparison, {} as "{}", instead of vanishing from it.
    ids.push_back(p.is_object() && it != p.end() && it->is_string() ? it->get<std::string>() : p.dump());
  }
  return ids;
}

TEST_F(CoordinatorClientTest, FetchPeersAdmitsOnlySuccessTrueWithAList) {
  vexo::config.NetworkID = "office";
  // The ids run c, a, b, so a list that had been sorted on the way would not match. The entries
  // also carry different sets of fields, none of which is a condition for being returned.
  const std::string three =
      R"([{"node_id":"c","public_key":"k3","ip":"10.8.0.4"},{"node_id":"a","ip":"10.8.0.2"},)"
      R"({"node_id":"b","endpoint":"198.51.100.7:51820"}])";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::vector<std::string> ids;
  };
  // A list is accepted when success is the boolean true and peers is a JSON array. The status
  // plays no part, and entries are passed on unjudged, the node's own and the empty object
  // included.
  const std::vector<Case> cases = {
      {"empty list", 200, R"({"success":true,"peers":[]})", true, {}},
      {"order kept", 200, R"({"success":true,"peers":)" + three + "}", true, {"c", "a", "b"}},
      {"status ignored", 503, R"({"peers":)" + three + R"(,"success":true})", true, {"c", "a", "b"}},
      {"entries not filtered", 200, R"({"success":true,"peers":[{"node_id":"self"},{},{"node_id":"x"}]})", true,
       {"self", "{}", "x"}},
      {"success absent", 200, R"({"peers":)" + three + "}", false, {}},
      {"success null", 200, R"({"success":null,"peers":)" + three + "}", false, {}},
      {"success false", 200, R"({"success":false,"peers":)" + three + "}", false, {}},
      {"success as text", 200, R"({"success":"true","peers":)" + three + "}", false, {}},
      {"success as number", 200, R"({"success":1,"peers":)" + three + "}", false, {}},
      {"peers absent", 200, R"({"success":true})", false, {}},
      {"peers null", 200, R"({"success":true,"peers":null})", false, {}},
      {"peers as object", 200, R"({"success":true,"peers":{"a":{"node_id":"a"}}})", false, {}},
      {"peers as text", 200, R"({"success":true,"peers":"[]"})", false, {}},
      {"not JSON", 200, "Service Unavailable", false, {}},
      {"a list", 200, "[" + three + "]", false, {}},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    // ok starts as the opposite of what is expected, so the check below cannot pass unless
    // fetchPeers sets it.
    bool ok = !c.ok;
    std::vector<vexo::PeerEntry> fetched = vexo::fetchPeers(ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_THAT(nodeIds(fetched), ElementsAreArray(c.ids)) << c.name;
    // getPeers has no flag to report through: for the same reply it must give the same list, and a
    // failure looks just like an empty network.
    EXPECT_THAT(nodeIds(vexo::getPeers()), ElementsAreArray(c.ids)) << c.name;
  }
}

// A reply byte for byte the one last applied is recognised without decoding;
// any other, one byte apart, is decoded and judged exactly as ever.
TEST_F(CoordinatorClientTest, FetchPeersRecognisesOnlyTheSameBytes) {
  vexo::config.NetworkID = "office";
  const std::string body =
      R"({"success":true,"peers":[{"node_id":"c","public_key":"k3","ip":"10.8.0.4"},{"node_id":"a","ip":"10.8.0.2"}]})";
  reply(200, body);
  // Both flags start with the wrong value, so the checks prove that the call wrote them.
  bool ok = false, unchanged = true;
  vexo::ReplyDigest known;
  // The third argument is the digest to compare with. Passing null means there is nothing to
  // compare, so the body is decoded, and its digest comes out through the fourth argument for use
  // next time.
  EXPECT_THAT(nodeIds(vexo::fetchPeers(ok, nullptr, nullptr, known, unchanged)), ::testing::ElementsAre("c", "a"));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(unchanged);
  EXPECT_EQ(known, vexo::digestReply(body));
  vexo::ReplyDigest digest;
  // For the same bytes the call succeeds yet returns no entries. A caller must look at unchanged
  // before reading the empty list as "no peers left".
  EXPECT_TRUE(vexo::fetchPeers(ok, nullptr, &known, digest, unchanged).empty());
  EXPECT_TRUE(ok && unchanged);
  EXPECT_EQ(digest, known);

  // Swaps the first occurrence of a text for one of equal length, so that the body's size cannot
  // give the change away. The text must occur in the body; otherwise replace would throw.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    b.replace(b.find(from), from.size(), to);
    EXPECT_EQ(b.size(), body.size()) << to;
    return b;
  };
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::string> ids;
  };
  // The first two changes still give a valid list, the next three must fail just as they would
  // without a known digest, and the last repeats the original bytes.
  const std::vector<Case> cases = {
      {"another node", changed("\"c\"", "\"d\""), true, {"d", "a"}},
      {"another address", changed("10.8.0.4", "10.8.0.5"), true, {"c", "a"}},
      {"success false", changed("true,", "0,   "), false, {}},
      {"not JSON", changed("}]}", "}] "), false, {}},
      {"no list", changed("\"peers\"", "\"peerz\""), false, {}},
      {"error status, same bytes", body, true, {}},
  };
  for (const auto& c : cases) {
    // The last case is served with 503 and still counts as unchanged, because the bytes alone
    // decide.
    reply(std::string(c.name).starts_with("error") ? 503 : 200, c.body);
    std::string error;
    const bool same = c.body == body;
    // known stays the digest of the original body throughout, so a case is compared with that and
    // not with the case before it.
    std::vector<vexo::PeerEntry> fetched = vexo::fetchPeers(ok, &error, &known, digest, unchanged);
    EXPECT_EQ(unchanged, same) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    // The error text must be filled exactly when ok is false; recognising the same bytes is a
    // success and leaves it empty.
    EXPECT_EQ(ok, error.empty()) << c.name << ": " << error;
    EXPECT_THAT(nodeIds(fetched), ElementsAreArray(c.ids)) << c.name;
    EXPECT_EQ(digest == known, same) << c.name;
  }
}

// Bodies that differ by a byte, a bit, their length or the order of their
// words have different digests.
TEST(ReplyDigest, TellsApartBodiesThatDiffer) {
  // The pairs aim at typical gaps in a hash that works on whole words: zero padding without the
  // length would make "" equal to one zero byte, adding words up would ignore that two halves
  // changed places, and a skipped tail would miss the 17th byte.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", std::string(1, '\0')},
      {"a", std::string("a\0", 2)},
      {"AAAAAAAABBBBBBBB", "BBBBBBBBAAAAAAAA"},
      {"AAAAAAAABBBBBBBBC", "AAAAAAAABBBBBBBBD"},
      {std::string(64, 'x'), std::string(65, 'x')},
  };
  for (const auto& [x, y] : pairs) {
    EXPECT_NE(vexo::digestReply(x), vexo::digestReply(y)) << x;
    // Hashes a copy held elsewhere in memory, to show that the result depends on the bytes and not
    // on where they lie.
    EXPECT_EQ(vexo::digestReply(x), vexo::digestReply(std::string(x))) << x;
  }
  // 100 bytes with 8 bits each give 800 variants, each with a single bit flipped. The length is no
  // multiple of 8, so the flips also reach a tail shorter than an eight-byte word.
  std::string body(100, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const vexo::ReplyDigest base = vexo::digestReply(body);
  for (size_t i = 0; i < body.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string b = body;
      b[i] = static_cast<char>(b[i] ^ (1 << bit));
      EXPECT_NE(vexo::digestReply(b), base) << i << ":" << bit;
    }
  }
}

TEST_F(CoordinatorClientTest, PeerListFailuresAreSilent) {
  // An anonymous file in memory takes the console's place; its size at the end tells whether
  // anything was written.
  int capture = ::memfd_create("console", MFD_CLOEXEC);
  ASSERT_GE(capture, 0);
  // Set only after the ASSERT on the descriptor, so that a failed creation does not leave the
  // console redirected for later tests.
  vexo::setConsoleFd(capture);
  vexo::config.NetworkID = "office";

  reply(200, R"({"success":false,"message":"no such network"})");
  EXPECT_TRUE(vexo::getPeers().empty());
  reply(500, "oops", "text/plain");
  EXPECT_TRUE(vexo::getPeers().empty());
  srv_.stop();
  // Starts as true, so that the false below must come from the call.
  bool ok = true;
  EXPECT_TRUE(vexo::fetchPeers(ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(vexo::getPeers().empty());
  vexo::sendHeartbeat();

  // The console goes back to stdout before the descriptor is closed; in the other order, later
  // output would go to a closed number or to whatever file reuses it.
  vexo::setConsoleFd(STDOUT_FILENO);
  struct stat st {};
  ::fstat(capture, &st);
  ::close(capture);
  EXPECT_EQ(st.st_size, 0) << "the peer list and the heartbeat printed something";
}

}  // namespace
