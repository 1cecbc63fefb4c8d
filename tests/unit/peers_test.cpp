// What a coordinator peer entry must look like before any of it reaches a `wg`
// command line, and the command line it then gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "wg/peers.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Public keys made by `wg genkey | wg pubkey`.
const std::string kKey1 = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=";
// Holds both '+' and '/', so the alphabet cases of IsWireGuardKey are made from this key by
// swapping those characters for '-', '_', a blank or a comma.
const std::string kKey2 = "Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=";
const std::string kKey3 = "IO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=";
// Stands for the hub's key in one case further down. checkEntry is given no hub key, so such an
// entry has to come out Valid with nothing special done to it.
const std::string kKey4 = "Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw=";
// check() passes this to checkEntry as the hub's own endpoint. An entry with exactly this text
// keeps its key and address but comes back with an empty endpoint.
const std::string kServerEndpoint = "vexo-coordinator:10005";

// One row of the three text tables below: the input and whether the predicate accepts it.
struct TextCase {
  std::string in;
  bool ok;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. PrintToString quotes and escapes the text, which keeps a trailing blank or newline
// visible in a failure message.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.in) << (c.ok ? " ok" : " bad");
}

class IsIPv4 : public ::testing::TestWithParam<TextCase> {};
TEST_P(IsIPv4, Table) { EXPECT_EQ(isIPv4(GetParam().in), GetParam().ok); }
INSTANTIATE_TEST_SUITE_P(
    Table, IsIPv4,
    ::testing::Values(TextCase{"100.64.0.5", true}, TextCase{"0.0.0.0", true},
                      TextCase{"255.255.255.255", true}, TextCase{"256.1.1.1", false},
                      TextCase{"1.2.3", false}, TextCase{"1.2.3.4.5", false},
                      TextCase{"100.64.0.5/32", false}, TextCase{"100.64.0.5/32,0.0.0.0/0", false},
                      TextCase{"100.64.0.5,10.0.0.1", false}, TextCase{" 1.2.3.4", false},
                      TextCase{"1.2.3.4 ", false}, TextCase{"1.2.3.4\n", false},
                      TextCase{"", false}, TextCase{"::1", false},
                      TextCase{"::ffff:1.2.3.4", false},
                      TextCase{"1.2.3.-4", false}, TextCase{"0x1.2.3.4", false},
                      TextCase{"localhost", false}));

class IsWireGuardKey : public ::testing::TestWithParam<TextCase> {};
TEST_P(IsWireGuardKey, Table) { EXPECT_EQ(isWireGuardKey(GetParam().in), GetParam().ok); }
// A key is 32 bytes, 256 bits, while 43 base64 characters carry 258, so the two lowest bits of the
// 43rd must be zero. 'w' is 48 (110000) and passes; 'B' is 1 (000001), 'z' is 51 (110011), '1' is
// 53 (110101) and '/' is 63 (111111), and these fail although they belong to the alphabet.
INSTANTIATE_TEST_SUITE_P(
    Table, IsWireGuardKey,
    ::testing::Values(
        TextCase{kKey1, true}, TextCase{kKey2, true}, TextCase{kKey3, true}, TextCase{kKey4, true},
        TextCase{std::string(43, 'A') + "=", true}, TextCase{std::string(42, '/') + "w=", true},
        TextCase{"", false}, TextCase{kKey1.substr(0, 43), false}, TextCase{kKey1 + "=", false},
        TextCase{"A" + kKey1, false}, TextCase{kKey1.substr(0, 43) + "A", false},
        // 43rd character carrying bits past the 32nd byte
        TextCase{kKey1.substr(0, 42) + "B=", false}, TextCase{kKey1.substr(0, 42) + "z=", false},
        TextCase{kKey1.substr(0, 42) + "1=", false}, TextCase{kKey1.substr(0, 42) + "/=", false},
        TextCase{kKey1.substr(0, 42) + "==", false},  // 31 bytes
        // URL-safe alphabet, blanks and separators
        TextCase{"Bm0cXUWHfO-BcAt_8CCa15Hjwpzg54LSS0hbW6NIais=", false},
        TextCase{"Bm0cXUWHfO BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=", false},
        TextCase{"Bm0cXUWHfO,BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=", false},
        TextCase{std::string(44, '='), false}));

class IsEndpoint : public ::testing::TestWithParam<TextCase> {};
TEST_P(IsEndpoint, Table) { EXPECT_EQ(isEndpoint(GetParam().in), GetParam().ok); }
// An IPv6 host counts only in brackets, since in "fd00::1:80" nothing tells the port from the last
// group. A host that looks like an IPv4 address must be a whole one, so "1.2.3:80" does not pass
// as a name. The port is plain digits from 1 to 65535, and a name label of 64 characters is one
// over the DNS limit of 63.
INSTANTIATE_TEST_SUITE_P(
    Table, IsEndpoint,
    ::testing::Values(
        TextCase{"203.0.113.7:51820", true}, TextCase{"1.2.3.4:1", true},
        TextCase{"1.2.3.4:65535", true}, TextCase{"[fd00::1]:51820", true},
        TextCase{"[::1]:1", true}, TextCase{"[2001:db8::8a2e:370:7334]:443", true},
        TextCase{"vexo-coordinator:10005", true}, TextCase{"node-1.example.com:51820", true},
        TextCase{"a:1", true},
        // ports
        TextCase{"1.2.3.4:0", false}, TextCase{"1.2.3.4:65536", false},
        TextCase{"1.2.3.4:99999", false}, TextCase{"1.2.3.4:123456", false},
        TextCase{"1.2.3.4:+80", false}, TextCase{"1.2.3.4:-1", false}, TextCase{"1.2.3.4:", false},
        TextCase{"1.2.3.4:80a", false}, TextCase{"1.2.3.4: 80", false},
        TextCase{"1.2.3.4:80 ", false}, TextCase{"1.2.3.4", false}, TextCase{"host", false},
        // hosts
        TextCase{":80", false}, TextCase{"", false}, TextCase{"1.2.3.256:80", false},
        TextCase{"999.1.1.1:80", false}, TextCase{"1.2.3:80", false},
        TextCase{"fd00::1:80", false}, TextCase{"::1:80", false}, TextCase{"[fd00::1]", false},
        TextCase{"[]:80", false}, TextCase{"[1.2.3.4]:80", false}, TextCase{"[fd00::1:80", false},
        TextCase{"fd00::1]:80", false}, TextCase{"host name:80", false},
        TextCase{" host:80", false},
        TextCase{"a,b:80", false}, TextCase{"1.2.3.4:80,5.6.7.8:80", false},
        TextCase{"-bad.example:80", false}, TextCase{"bad-.example:80", false},
        TextCase{"a..b:80", false}, TextCase{"a/b:80", false}, TextCase{"a\nb:80", false},
        TextCase{std::string(64, 'a') + ".com:80", false}));

// Runs checkEntry with a fixed hub endpoint. The default identifier "me" differs from the "n1"
// that entryJson writes, so entries built there are never taken for this node.
EntryCheck check(const std::string& json, const std::string& self = "me") {
  return checkEntry(Json::parse(json), self, kServerEndpoint);
}

// The arguments are pasted in without escaping, so they must not need any. `extra` follows the
// closing quote of the address directly and therefore has to start with its own comma.
std::string entryJson(const std::string& key, const std::string& ip,
                      const std::string& extra = "") {
  return R"({"node_id":"n1","public_key":")" + key + R"(","ip":")" + ip + "\"" + extra + "}";
}

TEST(CheckEntry, ThisNodeIsRecognisedByItsTextId) {
  EXPECT_EQ(check(R"({"node_id":"me","public_key":")" + kKey1 + R"(","ip":"100.64.0.5"})").kind,
            EntryCheck::Self);
  // The identifier is compared before the key and address are looked at: an entry without either
  // is still Self, and so is the next one with a malformed address. In the other order this node's
  // own entry would be reported as a bad peer.
  EXPECT_EQ(check(R"({"node_id":"me"})").kind, EntryCheck::Self);
  EXPECT_EQ(check(R"({"node_id":"me","ip":"bad, bad"})").kind, EntryCheck::Self);
  // Only a text equal to the identifier is this node.
  EXPECT_EQ(check(R"({"node_id":5,"public_key":")" + kKey1 + R"(","ip":"100.64.0.5"})", "5").kind,
            EntryCheck::Valid);
  // The comparison is case-sensitive.
  EXPECT_EQ(check(R"({"node_id":"ME","public_key":")" + kKey1 + R"(","ip":"100.64.0.5"})").kind,
            EntryCheck::Valid);
  // A missing node_id is not the same as an empty one: even with an empty identifier of its own,
  // the node does not take this entry for itself.
  EXPECT_EQ(check(R"({"public_key":")" + kKey1 + R"(","ip":"100.64.0.5"})", "").kind,
            EntryCheck::Valid);
}

TEST(CheckEntry, MissingOrNullKeyOrAddressIsSkippedSilently) {
  // Each element lacks a key or an address, either absent or null, or is no object at all.
  // `{"public_key":5,"ip":null,"endpoint":7}` has two values of the wrong type, yet the null
  // address decides.
  const std::vector<std::string> entries{
      R"({"node_id":"n1","ip":"100.64.0.5"})",
      R"({"node_id":"n1","public_key":null,"ip":"100.64.0.5"})",
      R"({"node_id":"n1","public_key":")" + kKey1 + "\"}",
      R"({"node_id":"n1","public_key":")" + kKey1 + R"(","ip":null})",
      "{}",
      // missing beats malformed: nothing of it is reported
      R"({"ip":"100.64.0.5/32,0.0.0.0/0"})",
      R"({"public_key":5,"ip":null,"endpoint":7})",
      // elements that are not objects
      R"("text")", "5", "null", "true", "[]",
      R"([")" + kKey1 + R"(","100.64.0.5"])",
  };
  for (const std::string& json : entries) {
    const EntryCheck c = check(json);
    EXPECT_EQ(c.kind, EntryCheck::Incomplete) << json;
    // An empty reason is what sets a skipped entry apart from an Invalid one, which must explain
    // itself.
    EXPECT_EQ(c.reason, "") << json;
  }
}

TEST(CheckEntry, UnusableValuesAreInvalidWithTheAddressAsGivenAndAReason) {
  struct Case {
    // shownIP is compared whole, blanks included, while mention only has to occur somewhere in the
    // reason, so the wording can change without touching this table.
    std::string json, shownIP, mention;
  };
  for (const Case& c : {
           Case{entryJson(kKey1, "100.64.0.5/32,0.0.0.0/0"), "100.64.0.5/32,0.0.0.0/0",
                "100.64.0.5/32,0.0.0.0/0"},
           Case{entryJson(kKey1, "100.64.0.5 "), "100.64.0.5 ", "address"},
           Case{entryJson(kKey1, "fd00::5"), "fd00::5", "address"},
           Case{R"({"public_key":")" + kKey1 + R"(","ip":5})", "5", "address"},
           Case{R"({"public_key":")" + kKey1 + R"(","ip":["100.64.0.5"]})", "[100.64.0.5]",
                "address"},
           Case{R"({"public_key":")" + kKey1 + R"(","ip":{"a":1}})", "map[a:1]", "address"},
           Case{entryJson("not-a-key", "100.64.0.5"), "100.64.0.5", "key"},
           Case{entryJson(kKey1.substr(0, 42) + "B=", "100.64.0.5"), "100.64.0.5", "key"},
           // wrong lengths: a character short or over, two keys run together, 31 bytes
           Case{entryJson(kKey1.substr(0, 43), "100.64.0.5"), "100.64.0.5", "key"},
           Case{entryJson(kKey1 + "A", "100.64.0.5"), "100.64.0.5", "key"},
           Case{entryJson(kKey1.substr(0, 43) + kKey2, "100.64.0.5"), "100.64.0.5", "key"},
           Case{entryJson(kKey1.substr(0, 42) + "==", "100.64.0.5"), "100.64.0.5", "key"},
           Case{R"({"public_key":1234,"ip":"100.64.0.5"})", "100.64.0.5", "key"},
           Case{entryJson(kKey1, "100.64.0.5", R"(,"endpoint":51820)"), "100.64.0.5", "endpoint"},
           Case{entryJson(kKey1, "100.64.0.5", R"(,"endpoint":"1.2.3.4:0")"), "100.64.0.5",
                "1.2.3.4:0"},
           Case{entryJson(kKey1, "100.64.0.5", R"(,"endpoint":"1.2.3.4")"), "100.64.0.5",
                "endpoint"},
           Case{entryJson(kKey1, "100.64.0.5", R"(,"endpoint":"1.2.3.4:1 persistent-keepalive 0")"),
                "100.64.0.5", "endpoint"},
           Case{entryJson(kKey1, "100.64.0.5", R"(,"endpoint":"fd00::1:51820")"), "100.64.0.5",
                "endpoint"},
       }) {
    const EntryCheck e = check(c.json);
    EXPECT_EQ(e.kind, EntryCheck::Invalid) << c.json;
    EXPECT_EQ(e.shownIP, c.shownIP) << c.json;
    EXPECT_THAT(e.reason, HasSubstr(c.mention)) << c.json;
  }
}

TEST(CheckEntry, UsableEntriesGiveThePeerToInstall) {
  struct Case {
    std::string json;
    // In the order key, address, endpoint; an empty endpoint means the peer has none to install.
    WantedPeer want;
  };
  for (const Case& c : {
           // An endpoint that is absent, null or "" gives the same peer, whereas a number in its
           // place is Invalid in the test above.
           Case{entryJson(kKey1, "100.64.0.5"), {kKey1, "100.64.0.5", ""}},
           Case{entryJson(kKey1, "100.64.0.5", R"(,"endpoint":null)"), {kKey1, "100.64.0.5", ""}},
           Case{entryJson(kKey1, "100.64.0.5", R"(,"endpoint":"")"), {kKey1, "100.64.0.5", ""}},
           Case{entryJson(kKey2, "100.64.0.6", R"(,"endpoint":"203.0.113.7:51820")"),
                {kKey2, "100.64.0.6", "203.0.113.7:51820"}},
           Case{entryJson(kKey3, "100.64.0.7", R"(,"endpoint":"[fd00::7]:51820","extra":[1])"),
                {kKey3, "100.64.0.7", "[fd00::7]:51820"}},
           // the hub's own endpoint is dropped, so the peer's packets do not go to the hub
           Case{entryJson(kKey2, "100.64.0.8", R"(,"endpoint":"vexo-coordinator:10005")"),
                {kKey2, "100.64.0.8", ""}},
           // only an exact match is the hub's endpoint
           Case{entryJson(kKey2, "100.64.0.9", R"(,"endpoint":"VEXO-coordinator:10005")"),
                {kKey2, "100.64.0.9", "VEXO-coordinator:10005"}},
           // an entry carrying the hub's key is installed like any other
           Case{entryJson(kKey4, "100.64.0.10"), {kKey4, "100.64.0.10", ""}},
       }) {
    const EntryCheck e = check(c.json);
    // ASSERT rather than EXPECT, as e.peer means something only for a Valid entry. A failure here
    // ends the whole test, so the cases after it do not run.
    ASSERT_EQ(e.kind, EntryCheck::Valid) << c.json << ": " << e.reason;
    EXPECT_EQ(e.peer, c.want) << c.json;
  }
}

TEST(AddPeerArgs, ExactCommandLines) {
  // Each element is one argument, option names and values apart. Without an endpoint the
  // "endpoint" pair is left out altogether instead of being passed with an empty value.
  EXPECT_THAT(addPeerArgs("wg0", {kKey1, "100.64.0.5", ""}),
              ElementsAre("set", "wg0", "peer", kKey1, "allowed-ips", "100.64.0.5/32",
                          "persistent-keepalive", "5"));
  // The endpoint pair goes between the allowed IPs and the keepalive, which is sent with or
  // without an endpoint.
  EXPECT_THAT(addPeerArgs("vexo-relay", {kKey2, "100.64.0.6", "203.0.113.7:51820"}),
              ElementsAre("set", "vexo-relay", "peer", kKey2, "allowed-ips", "100.64.0.6/32",
                          "endpoint", "203.0.113.7:51820", "persistent-keepalive", "5"));
}

// Joins the two halves: checkEntry empties the endpoint, and addPeerArgs then builds eight
// arguments instead of ten.
TEST(AddPeerArgs, HubEndpointEntryGetsNoEndpointArgument) {
  const EntryCheck e =
      check(entryJson(kKey2, "100.64.0.8", R"(,"endpoint":"vexo-coordinator:10005")"));
  ASSERT_EQ(e.kind, EntryCheck::Valid);
  EXPECT_THAT(addPeerArgs("wg0", e.peer),
              ElementsAre("set", "wg0", "peer", kKey2, "allowed-ips", "100.64.0.8/32",
                          "persistent-keepalive", "5"));
}

}  // namespace
}  // namespace vexo
