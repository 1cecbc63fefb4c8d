/*
 * Drives a Coordinator directly through handle(), passing method, path, raw query, body and remote
 * address, and checks the Reply and the snapshot without opening a socket. The usual path is that
 * a node registers its id and key, joins a network to get an address, and then appears in that
 * network's peer list; a join by an unregistered node is refused, so the order matters. Fixture
 * tests each get a fresh coordinator, while the standalone tests build their own to vary the
 * configuration, control the clock or call it from several threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vexo_coordinator/coordinator.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::testKey;

Config configFrom(const char* document) { return parseConfig(json::parse(document)); }

// The networks differ in what a join reply has to carry: a gateway with a dns array, neither of
// them, and dns as a single string. The last id contains a space and a slash, so a query string
// has to encode at least the space.
const char* const kTwoNetworks = R"({
  "api_keys": ["demo-key"],
  "networks": [ {"id": "net1", "cidr": "100.64.1.0/24", "gateway": "100.64.1.1", "dns": ["192.0.2.53", "198.51.100.53"]},
                {"id": "relay", "cidr": "198.51.100.0/24"},
                {"id": "net one/2", "cidr": "203.0.113.0/24", "dns": "203.0.113.53"} ]})";

// GoogleTest constructs a new fixture object for each test, so address assignment starts again
// from the lowest free address every time.
class CoordinatorTest : public ::testing::Test {
protected:
    explicit CoordinatorTest(const char* config = kTwoNetworks) : coordinator_(configFrom(config)) {}

    Reply post(const std::string& path, const json& body, const std::string& remote = "192.0.2.10") {
        return coordinator_.handle("POST", path, "", body.dump(), remote);
    }
    // Sends a complete registration with the key that kTwoNetworks accepts. The name is derived
    // from the id, so "n2" becomes "host-n2", which the peer list test relies on.
    Reply registerNode(const std::string& id, const std::string& key, const std::string& remote = "192.0.2.10") {
        return post("/api/v1/node/register", {{"api_key", "demo-key"},
                                              {"name", "host-" + id},
                                              {"node_id", id},
                                              {"os", "linux"},
                                              {"public_key", key},
                                              {"version", "7.55"}},
                    remote);
    }
    // The id must already be registered or the reply is a 404. The key may differ from the
    // registered one, in which case the join replaces it, and remote becomes the address shown to
    // peers.
    Reply join(const std::string& network, const std::string& id, const std::string& key,
               const std::string& remote = "192.0.2.10") {
        return post("/api/v1/network/join", {{"network_id", network}, {"node_id", id}, {"public_key", key}}, remote);
    }
    // The query is handed over still encoded, so decoding is part of what gets tested.
    Reply peers(const std::string& rawQuery) {
        return coordinator_.handle("GET", "/api/v1/network/peers", rawQuery, "", "192.0.2.10");
    }

    Coordinator coordinator_;
};

TEST(CoordinatorApiKeys, OnlyConfiguredKeysRegisterUnlessNoneAreConfigured) {
    struct Case {
        const char* config;
        const char* key;
        bool accepted;
    };
    // Keys are compared with case, so "Demo-key" fails against "demo-key". An empty list and an
    // absent one behave alike: any key is accepted, even the empty string.
    const Case cases[] = {
        {R"({"api_keys": ["demo-key"]})", "demo-key", true},
        {R"({"api_keys": ["demo-key"]})", "Demo-key", false},
        {R"({"api_keys": ["demo-key"]})", "", false},
        {R"({"api_keys": ["a", "b"]})", "b", true},
        {R"({"api_keys": []})", "anything", true},
        {R"({})", "", true},
    };
    for (const auto& c : cases) {
        Coordinator coordinator(configFrom(c.config));
        json body = {{"api_key", c.key}, {"name", "n"},         {"node_id", "n1"},
                     {"os", "linux"},    {"public_key", testKey('A')}, {"version", "1"}};
        Reply reply = coordinator.handle("POST", "/api/v1/node/register", "", body.dump(), "192.0.2.1");
        EXPECT_EQ(reply.body["success"], c.accepted) << c.config << " " << c.key;
        if (!c.accepted) {
            EXPECT_EQ(reply.body["message"], "invalid api key");
            EXPECT_EQ(reply.status, 401);
        }
        // Checked for accepted and refused registrations alike, since a valid key must not end up
        // in the log record either.
        EXPECT_EQ(dumpJson(reply.log).find("demo-key"), std::string::npos);
    }
}

TEST_F(CoordinatorTest, MalformedRequestsGetAClearFailure) {
    // With n1 registered, the join cases that use it fail for their network or key, not because
    // the node is unknown.
    registerNode("n1", testKey('A'));
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        std::string body;
        int status;
        const char* mentions;
    };
    const json okJoin = {{"network_id", "net1"}, {"node_id", "n1"}, {"public_key", testKey('A')}};
    // Some rows pin the order of the checks. A body of kMaxBodyBytes + 1 spaces is not valid JSON
    // either, yet it must get 413 and not 400, so size is judged before content. The 100 nested
    // brackets are well-formed JSON and are refused for depth alone. A missing or empty network_id
    // is a 400, while a well-formed but unknown one is a 404.
    const Case cases[] = {
        {"POST", "/api/v1/node/register", "", "not json", 400, "not valid JSON"},
        {"POST", "/api/v1/node/register", "", "[1,2]", 400, "JSON object"},
        {"POST", "/api/v1/node/register", "", "\"text\"", 400, "JSON object"},
        {"POST", "/api/v1/node/register", "", "", 400, "empty"},
        {"POST", "/api/v1/node/register", "", "{\"node_id\":\"n9\"}", 400, "missing field \"api_key\""},
        {"POST", "/api/v1/node/heartbeat", "", "{\"node_id\":7,\"status\":\"online\"}", 400, "\"node_id\" must be a string"},
        {"POST", "/api/v1/node/heartbeat", "", "{\"node_id\":\"n1\"}", 400, "missing field \"status\""},
        {"POST", "/api/v1/node/heartbeat", "", "{\"node_id\":\"\",\"status\":\"online\"}", 400, "must not be empty"},
        {"POST", "/api/v1/node/heartbeat", "", "{\"node_id\":\"" + std::string(200, 'x') + "\",\"status\":\"\"}", 400,
         "longer than"},
        {"POST", "/api/v1/node/heartbeat", "", std::string(100, '[') + std::string(100, ']'), 400, "nested"},
        {"POST", "/api/v1/node/heartbeat", "", std::string(kMaxBodyBytes + 1, ' '), 413, "too large"},
        {"POST", "/api/v1/node/heartbeat", "", "{\"node_id\":\"ghost\",\"status\":\"online\"}", 404, "not registered"},
        {"GET", "/api/v1/node/register", "", "", 405, "use POST"},
        {"POST", "/api/v1/network/peers", "", "{}", 405, "use GET"},
        {"DELETE", "/api/v1/admin/state", "", "", 405, "use GET"},
        {"GET", "/api/v1/unknown", "", "", 404, "unknown path"},
        {"GET", "/api/v1/node/register/", "", "", 404, "unknown path"},
        {"GET", "/api/v1/network/peers", "", "", 400, "network_id"},
        {"GET", "/api/v1/network/peers", "network_id=", "", 400, "network_id"},
        {"GET", "/api/v1/network/peers", "network_id=nope", "", 404, "unknown network"},
        {"POST", "/api/v1/network/join", "", json{{"network_id", "nope"}, {"node_id", "n1"}, {"public_key", testKey('A')}}.dump(), 404, "unknown network"},
        {"POST", "/api/v1/network/join", "", json{{"network_id", "net1"}, {"node_id", "n9"}, {"public_key", testKey('A')}}.dump(), 404, "not registered"},
        {"POST", "/api/v1/network/join", "", json{{"network_id", "net1"}, {"node_id", "n1"}, {"public_key", "$(reboot)"}}.dump(), 400, "invalid public key"},
        {"POST", "/api/v1/network/join", "", json{{"network_id", "net1"}, {"node_id", "n1"}, {"public_key", testKey('A') + " x"}}.dump(), 400, "invalid public key"},
        {"POST", "/api/v1/admin/remove", "", "{\"node_id\":\"ghost\"}", 404, "unknown node"},
    };
    for (const auto& c : cases) {
        Reply reply = coordinator_.handle(c.method, c.path, c.query, c.body, "192.0.2.10");
        // Only the first 60 characters of the body go into the label, because one case is longer
        // than kMaxBodyBytes.
        std::string label = std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60);
        EXPECT_EQ(reply.status, c.status) << label;
        EXPECT_EQ(reply.body["success"], false) << label;
        // value() yields an empty string when "message" is absent, so a reply without one fails
        // the check instead of throwing.
        EXPECT_NE(reply.body.value("message", "").find(c.mentions), std::string::npos)
            << label << ": " << reply.body.dump();
    }
    // None of the refusals may have changed the one registered node.
    EXPECT_EQ(coordinator_.snapshot()["nodes"].size(), 1u);
    EXPECT_EQ(coordinator_.snapshot()["networks"][0]["members"].size(), 0u);
}

TEST_F(CoordinatorTest, OddBodiesNeverBreakTheServer) {
    // The bodies cover valid JSON that is not an object, fields of the wrong type, invalid UTF-8,
    // raw and escaped NUL characters, deep nesting, a number beyond the range of double and a byte
    // order mark. The string with the raw NUL is given an explicit length, because the plain
    // constructor would stop at that byte.
    const std::vector<std::string> bodies = {
        "null", "0", "true", "{}", "{\"node_id\":null,\"status\":null}", "{\"node_id\":[\"n1\"],\"status\":{}}",
        std::string("{\"node_id\":\"\xff\xfe\",\"status\":\"x\"}"), std::string("{\"node_id\":\"a\0b\"}", 16),
        "{\"node_id\":\"\\u0000\",\"status\":\"\"}", std::string(5000, '{'), "{\"a\":1e999999}", "\xef\xbb\xbf{}",
    };
    // Six paths times twelve bodies make 72 requests, all sent to the same coordinator, so one
    // that upset its state could also show up in the later ones.
    for (const char* path : {"/api/v1/node/heartbeat", "/api/v1/node/register", "/api/v1/network/join",
                             "/api/v1/admin/remove", "/api/v1/node/routes", "/api/v1/admin/withdraw"}) {
        for (const auto& body : bodies) {
            Reply reply = coordinator_.handle("POST", path, "", body, "192.0.2.10");
            EXPECT_GE(reply.status, 400) << path << " " << body.substr(0, 40);
            // The 4xx range means that the input was blamed; a 5xx would mean that it had caused
            // an internal failure.
            EXPECT_LT(reply.status, 500) << path << " " << body.substr(0, 40);
            // By default dump() of nlohmann::json throws on invalid UTF-8, so a reply that quoted
            // bytes of the \xff\xfe body would matter here.
            EXPECT_NO_THROW(dumpJson(reply.body));
        }
    }
}

TEST(CoordinatorAddresses, LowestFreeHostAddressSkippingNetworkBroadcastAndGateway) {
    struct Case {
        const char* network;
        std::vector<std::string> expected;  // "" marks a refused join
    };
    const Case cases[] = {
        {R"({"id":"n","cidr":"100.64.1.0/29","gateway":"100.64.1.1"})",
         {"100.64.1.2", "100.64.1.3", "100.64.1.4", "100.64.1.5", "100.64.1.6", ""}},
        {R"({"id":"n","cidr":"100.64.1.0/29","gateway":"100.64.1.4"})",
         {"100.64.1.1", "100.64.1.2", "100.64.1.3", "100.64.1.5", "100.64.1.6", ""}},
        {R"({"id":"n","cidr":"198.51.100.0/30","gateway":"203.0.113.1"})", {"198.51.100.1", "198.51.100.2", ""}},
        {R"({"id":"n","cidr":"198.51.100.0/30"})", {"198.51.100.1", "198.51.100.2", ""}},
    };
    for (const auto& c : cases) {
        // The temporary string lives until the end of the full expression, so the pointer from
        // c_str() stays valid while configFrom parses it.
        Coordinator coordinator(configFrom((std::string(R"({"networks":[)") + c.network + "]}").c_str()));
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            std::string id = "node" + std::to_string(i);
            // Index 0 gives 'A', index 1 gives 'B' and so on. Each node needs its own key, since
            // one already held by another node is refused.
            std::string key = testKey(static_cast<char>('A' + i));
            // No api_keys are configured here, so the empty key is accepted.
            json reg = {{"api_key", ""}, {"name", id}, {"node_id", id}, {"os", ""}, {"public_key", key}, {"version", ""}};
            coordinator.handle("POST", "/api/v1/node/register", "", reg.dump(), "192.0.2.1");
            json join = {{"network_id", "n"}, {"node_id", id}, {"public_key", key}};
            Reply reply = coordinator.handle("POST", "/api/v1/network/join", "", join.dump(), "192.0.2.1");
            if (c.expected[i].empty()) {
                EXPECT_EQ(reply.body["success"], false) << c.network;
                EXPECT_NE(reply.body.value("message", "").find("no free address"), std::string::npos);
            } else {
                EXPECT_EQ(reply.body.value("ip_assigned", ""), c.expected[i]) << c.network << " join " << i;
            }
        }
    }
}

TEST_F(CoordinatorTest, ANodeKeepsItsAddressAcrossRejoinsAndKeyChanges) {
    registerNode("n1", testKey('A'));
    registerNode("n2", testKey('B'));
    EXPECT_EQ(join("net1", "n1", testKey('A')).body["ip_assigned"], "100.64.1.2");
    EXPECT_EQ(join("net1", "n2", testKey('B')).body["ip_assigned"], "100.64.1.3");

    // n1 registered with key A and now joins with key C. The join takes over the new key but finds
    // the existing membership, so the address stays .2 and no second entry appears.
    Reply rejoin = join("net1", "n1", testKey('C'));
    EXPECT_EQ(rejoin.body["success"], true);
    EXPECT_EQ(rejoin.body["ip_assigned"], "100.64.1.2");
    json list = peers("network_id=net1").body["peers"];
    ASSERT_EQ(list.size(), 2u);
    // n1 is still first, so a rejoin does not move a member to the end of the list.
    EXPECT_EQ(list[0]["public_key"], testKey('C'));

    // Removal frees the address for the next newcomer.
    EXPECT_EQ(post("/api/v1/admin/remove", {{"node_id", "n1"}}).body["success"], true);
    registerNode("n3", testKey('D'));
    EXPECT_EQ(join("net1", "n3", testKey('D')).body["ip_assigned"], "100.64.1.2");
    // n1 joins without registering again, so the removal ended its membership but kept its
    // registration. Its old address .2 now belongs to n3 and .3 to n2, which leaves .4 as the
    // lowest free one.
    EXPECT_EQ(join("net1", "n1", testKey('C')).body["ip_assigned"], "100.64.1.4");
}

TEST_F(CoordinatorTest, AKeyBelongsToOneNode) {
    registerNode("n1", testKey('A'));
    Reply second = registerNode("n2", testKey('A'));
    EXPECT_EQ(second.body["success"], false);
    EXPECT_EQ(second.status, 409);
    // n2 needs a valid registration first; otherwise the join below would fail as "not registered"
    // and never reach the check for a key in use.
    registerNode("n2", testKey('B'));
    // A join can change a node's key, so the uniqueness rule has to hold there as well as at
    // registration.
    Reply stolen = join("net1", "n2", testKey('A'));
    EXPECT_EQ(stolen.body["success"], false);
    EXPECT_NE(stolen.body["message"].get<std::string>().find("another node"), std::string::npos);
}

TEST_F(CoordinatorTest, JoinRepliesCarryGatewayAndDnsOnlyWhenConfigured) {
    registerNode("n1", testKey('A'));
    struct Case {
        const char* network;
        json gateway;
        json dns;
        const char* cidr;
    };
    // nullptr stands for a field that the reply leaves out. dns keeps the shape it was configured
    // in: an array stays an array and a single string stays a string.
    const Case cases[] = {
        {"net1", "100.64.1.1", json::parse(R"(["192.0.2.53","198.51.100.53"])"), "100.64.1.0/24"},
        {"relay", nullptr, nullptr, "198.51.100.0/24"},
        {"net one/2", nullptr, "203.0.113.53", "203.0.113.0/24"},
    };
    // The same node joins all three networks in turn, so being a member of one does not block
    // another.
    for (const auto& c : cases) {
        json body = join(c.network, "n1", testKey('A')).body;
        EXPECT_EQ(body["success"], true) << c.network;
        EXPECT_EQ(body["cidr"], c.cidr);
        // contains() is asked first because operator[] on a non-const object would insert the
        // missing key.
        EXPECT_EQ(body.contains("gateway") ? body["gateway"] : json(nullptr), c.gateway) << c.network;
        EXPECT_EQ(body.contains("dns") ? body["dns"] : json(nullptr), c.dns) << c.network;
    }
}

TEST_F(CoordinatorTest, PeersListMembersInJoinOrderWithTheirLatestSourceAddress) {
    registerNode("n1", testKey('A'), "203.0.113.1");
    registerNode("n2", testKey('B'), "203.0.113.2");
    registerNode("n3", testKey('C'), "203.0.113.3");
    registerNode("n4", testKey('D'), "203.0.113.4");
    // n2 joins before n1 although it registered later, so it gets .2 and comes first. Neither
    // addresses nor list order follow the registration order.
    join("net1", "n2", testKey('B'), "192.0.2.2");
    join("net1", "n1", testKey('A'), "192.0.2.1");
    // n3 is a member of another network only and must not show up in the result for net1.
    join("relay", "n3", testKey('C'), "192.0.2.3");
    // This is an IPv4 address in its IPv6-mapped form; the endpoint must show it as plain
    // 192.0.2.4.
    join("net1", "n4", testKey('D'), "::ffff:192.0.2.4");
    // A heartbeat alone is enough to update the source address. An IPv6 address is put in brackets
    // in the endpoint, so that the colon before the port stays unambiguous.
    post("/api/v1/node/heartbeat", {{"node_id", "n2"}, {"status", "online"}}, "2001:db8::2");
    // Joining again from elsewhere changes n1's endpoint, but neither its address .3 nor its place
    // in the list.
    join("net1", "n1", testKey('A'), "198.51.100.1");

    json expected = json::parse(R"([
      {"node_id":"n2","name":"host-n2","ip":"100.64.1.2","endpoint":"[2001:db8::2]:51820"},
      {"node_id":"n1","name":"host-n1","ip":"100.64.1.3","endpoint":"198.51.100.1:51820"},
      {"node_id":"n4","name":"host-n4","ip":"100.64.1.4","endpoint":"192.0.2.4:51820"}])");
    expected[0]["public_key"] = testKey('B');
    expected[1]["public_key"] = testKey('A');
    expected[2]["public_key"] = testKey('D');
    Reply reply = peers("network_id=net1");
    EXPECT_EQ(reply.body["success"], true);
    EXPECT_EQ(reply.body["peers"], expected);
}

TEST_F(CoordinatorTest, PeersNetworkIdIsPercentDecoded) {
    registerNode("n1", testKey('A'));
    join("net one/2", "n1", testKey('A'));
    // "%20" and "+" both decode to a space, the hex digits may be in either case, a slash may
    // stand unencoded, and network_id need not be the first parameter.
    for (const char* query : {"network_id=net%20one%2F2", "network_id=net+one/2", "x=1&network_id=net%20one%2f2"}) {
        Reply reply = peers(query);
        EXPECT_EQ(reply.body["success"], true) << query;
        EXPECT_EQ(reply.body["peers"].size(), 1u) << query;
    }
}

TEST_F(CoordinatorTest, AdminRemoveTakesTheNodeOutOfEveryNetwork) {
    registerNode("n1", testKey('A'));
    registerNode("n2", testKey('B'));
    join("net1", "n1", testKey('A'));
    join("relay", "n1", testKey('A'));
    join("net1", "n2", testKey('B'));
    Reply removed = post("/api/v1/admin/remove", {{"node_id", "n1"}});
    EXPECT_EQ(removed.body["success"], true);
    // Counts the networks the node was taken out of: net1 and relay.
    EXPECT_EQ(removed.body["removed_from"], 2);
    // A network that loses its last member still exists and answers with an empty array, not with
    // null or a 404.
    EXPECT_EQ(peers("network_id=relay").body["peers"], json::array());
    ASSERT_EQ(peers("network_id=net1").body["peers"].size(), 1u);
    EXPECT_EQ(peers("network_id=net1").body["peers"][0]["node_id"], "n2");
}

TEST(CoordinatorState, RecordsLastSeenStatusAndNeverShowsApiKeys) {
    using namespace std::chrono;
    system_clock::time_point now{seconds(1700000000)};
    // The clock captures now by reference, so advancing the local variable changes the time that
    // the coordinator reads next.
    Coordinator coordinator(configFrom(kTwoNetworks), nullptr, [&now] { return now; });
    json reg = {{"api_key", "demo-key"}, {"name", "a"},         {"node_id", "n1"},
                {"os", "linux"},         {"public_key", testKey('A')}, {"version", "7.55"}};
    coordinator.handle("POST", "/api/v1/node/register", "", reg.dump(), "192.0.2.1");
    // 1700000000 is 22:13:20 UTC, so the heartbeat 30 seconds later must be recorded as 22:13:50
    // while registered_at stays as it was.
    now += seconds(30);
    coordinator.handle("POST", "/api/v1/node/heartbeat", "", R"({"node_id":"n1","status":"online"})", "192.0.2.9");

    Reply state = coordinator.handle("GET", "/api/v1/admin/state", "", "", "127.0.0.1");
    EXPECT_EQ(state.body, coordinator.snapshot());
    const json& node = state.body["nodes"][0];
    EXPECT_EQ(node["registered_at"], "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(node["last_seen"], "2023-11-14T22:13:50.000Z");
    EXPECT_EQ(node["last_address"], "192.0.2.9");
    EXPECT_EQ(node["status"], "online");
    EXPECT_EQ(state.body["networks"].size(), 3u);
    EXPECT_EQ(dumpJson(state.body).find("demo-key"), std::string::npos);
}

TEST(CoordinatorConcurrency, ParallelJoinsGetDistinctAddresses) {
    Coordinator coordinator(configFrom(R"({"networks":[{"id":"net1","cidr":"100.64.0.0/16"}]})"));
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    // Sized before the threads start, so each thread appends only to its own inner vector and no
    // lock is needed.
    std::vector<std::vector<std::string>> addresses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string id = "n" + std::to_string(t) + "-" + std::to_string(i);
                // Distinct, valid keys: vary two leading characters.
                std::string key = testKey('A');
                key[0] = static_cast<char>('A' + t);
                // The first character runs from 'A' to 'H' and the second from 'a' to 'y', which
                // gives 8 × 25 = 200 different keys.
                key[1] = static_cast<char>('a' + i);
                json reg = {{"api_key", ""}, {"name", id}, {"node_id", id}, {"os", ""}, {"public_key", key}, {"version", ""}};
                coordinator.handle("POST", "/api/v1/node/register", "", reg.dump(), "192.0.2.1");
                json join = {{"network_id", "net1"}, {"node_id", id}, {"public_key", key}};
                Reply reply = coordinator.handle("POST", "/api/v1/network/join", "", join.dump(), "192.0.2.1");
                addresses[t].push_back(reply.body.value("ip_assigned", ""));
                // Reads the member list in between, so that reads overlap with joins from other
                // threads.
                coordinator.handle("GET", "/api/v1/network/peers", "network_id=net1", "", "192.0.2.1");
            }
        });
    }
    // The results may be read only after every thread has finished; destroying a thread that is
    // still joinable would also end the process.
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& list : addresses)
        for (const auto& address : list) {
            // A refused join leaves an empty string, which is reported here, apart from the check
            // for duplicates.
            EXPECT_FALSE(address.empty());
            distinct.insert(address);
        }
    // Two nodes given the same address would collapse into one set entry and bring the count below
    // 200.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vexo::coord
