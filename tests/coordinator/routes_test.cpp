/*
 * Checks the routes a node offers to a network: which prefixes are approved, how long they stay
 * listed and how they reach the hub. Requests pass through Coordinator::handle, and the tests read
 * the result from the reply, the peer list and the calls recorded by the hub. A new list replaces
 * the node's old one in that network, so steps depend on what came before. Reported endpoints
 * follow the same replace-and-clear rule. The last tests cover the ip command line and the
 * settings read from the configuration.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "vexo_coordinator/coordinator.h"
#include "vexo_coordinator/hub.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::RecordingHub;
using testing::TempDir;
using testing::testKey;

// net1 has no gateway, so its first node gets 100.64.1.1. Its refused prefix and the second
// network give an advertised route more to collide with.
class RoutesTest : public ::testing::Test {
protected:
    RoutesTest()
        : hub_(std::make_shared<RecordingHub>()),
          coordinator_(parseConfig(json::parse(R"({
            "networks": [ {"id": "net1", "cidr": "100.64.1.0/24", "refuse_routes": ["203.0.113.0/26"]},
                          {"id": "net2", "cidr": "100.64.2.0/24"} ],
            "hub": {"interface": "hub0"} })")),
                       hub_) {}

    Reply post(const std::string& path, const json& body) {
        return coordinator_.handle("POST", "/api/v1" + path, "", body.dump(), "192.0.2.10");
    }
    void joined(const std::string& id, char key, const std::string& network = "net1") {
        post("/node/register", {{"api_key", ""}, {"name", id}, {"node_id", id}, {"os", ""},
                                {"public_key", testKey(key)}, {"version", ""}});
        ASSERT_EQ(post("/network/join", {{"network_id", network}, {"node_id", id}, {"public_key", testKey(key)}})
                      .body["success"],
                  true);
    }
    Reply advertise(const std::string& id, const json& routes, const std::string& network = "net1") {
        return post("/node/routes", {{"network_id", network}, {"node_id", id}, {"routes", routes}});
    }
    // node id -> routes listed in its PeerEntry (absent: null)
    std::map<std::string, json> listed(const std::string& network = "net1") {
        std::map<std::string, json> byNode;
        Reply reply = coordinator_.handle("GET", "/api/v1/network/peers", "network_id=" + network, "", "");
        // Null means that the entry has no routes key. The entries are const, where [] must not be
        // used on an absent key, hence contains().
        for (const auto& peer : reply.body["peers"])
            byNode[peer.at("node_id").get<std::string>()] = peer.contains("routes") ? peer["routes"] : json(nullptr);
        return byNode;
    }

    std::shared_ptr<RecordingHub> hub_;
    Coordinator coordinator_;
};

TEST_F(RoutesTest, EveryValidPrefixIsApprovedAndEachRefusalIsNamed) {
    joined("n1", 'A');
    struct Case {
        json routes;
        bool success;
        json approved;
        const char* mentions;  // in the message
    };
    const Case cases[] = {
        {{"198.51.100.0/25", "203.0.113.128/25"}, true, {"198.51.100.0/25", "203.0.113.128/25"}, "2 route(s)"},
        {json::array(), true, json::array(), "0 route(s)"},
        {{"198.51.100.0/25", "198.51.100.0/25"}, true, {"198.51.100.0/25"}, "1 route(s)"},
        {{"198.51.100.0/32"}, true, {"198.51.100.0/32"}, "1 route(s)"},
        {{"198.51.100.1/25"}, false, json::array(), "host bits"},
        {{"198.51.100.0/33"}, false, json::array(), "not an IPv4 prefix"},
        {{"2001:db8::/32"}, false, json::array(), "not an IPv4 prefix"},
        {{"198.51.100.0"}, false, json::array(), "not an IPv4 prefix"},
        {{"0.0.0.0/0"}, false, json::array(), "default route"},
        {{"100.64.0.0/16"}, false, json::array(), "overlaps network net1"},
        {{"100.64.1.128/25"}, false, json::array(), "overlaps network net1"},
        {{"100.64.2.0/24"}, false, json::array(), "overlaps network net2"},
        {{"203.0.113.0/24"}, false, json::array(), "policy (203.0.113.0/26)"},
        {{"203.0.113.32/27"}, false, json::array(), "policy"},
        {{7, nullptr, "198.51.100.0/25", {{"a", 1}}}, false, {"198.51.100.0/25"}, "refused 3 of 4 routes: 7 (not a text)"},
        {{"198.51.100.0/25", 1, 2, 3, 4, 5, 6, 7}, false, {"198.51.100.0/25"}, "5 (not a text); and 2 more"},
    };
    for (const auto& c : cases) {
        Reply reply = advertise("n1", c.routes);
        EXPECT_EQ(reply.body["success"], c.success) << c.routes;
        EXPECT_EQ(reply.status, c.success ? 200 : 422) << c.routes;
        EXPECT_EQ(reply.body["routes"], c.approved) << c.routes;
        EXPECT_NE(reply.body.value("message", "").find(c.mentions), std::string::npos)
            << c.routes << ": " << reply.body.dump();
        // The peer list carries exactly what was approved, and no key at all for none.
        EXPECT_EQ(listed()["n1"], c.approved.empty() ? json(nullptr) : c.approved) << c.routes;
    }
}

TEST_F(RoutesTest, MalformedRequestsChangeNothing) {
    joined("n1", 'A');
    // n2 is registered but has joined net2 alone, which separates the 409 for net1 from the 404
    // for the unregistered ghost.
    joined("n2", 'B', "net2");
    ASSERT_EQ(advertise("n1", {"198.51.100.0/25"}).body["success"], true);
    json tooMany = json::array();
    for (int i = 0; i < 257; ++i) tooMany.push_back("198.51.100." + std::to_string(i % 256) + "/32");
    struct Case {
        json body;
        int status;
        const char* mentions;
    };
    // Unlike a list of bad prefixes, these requests leave the approved routes standing. Null is
    // not taken for an empty list, which would withdraw everything.
    const Case cases[] = {
        {{{"network_id", "net1"}, {"node_id", "n1"}}, 400, "missing field \"routes\""},
        {{{"network_id", "net1"}, {"node_id", "n1"}, {"routes", "198.51.100.0/25"}}, 400, "must be a list"},
        {{{"network_id", "net1"}, {"node_id", "n1"}, {"routes", nullptr}}, 400, "must be a list"},
        {{{"network_id", "net1"}, {"node_id", "n1"}, {"routes", tooMany}}, 400, "more than 256"},
        {{{"network_id", "net1"}, {"routes", json::array()}}, 400, "missing field \"node_id\""},
        {{{"network_id", 1}, {"node_id", "n1"}, {"routes", json::array()}}, 400, "must be a string"},
        {{{"network_id", "nope"}, {"node_id", "n1"}, {"routes", json::array()}}, 404, "unknown network"},
        {{{"network_id", "net1"}, {"node_id", "ghost"}, {"routes", json::array()}}, 404, "not registered"},
        {{{"network_id", "net1"}, {"node_id", "n2"}, {"routes", json::array()}}, 409, "not joined"},
    };
    for (const auto& c : cases) {
        Reply reply = post("/node/routes", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body["success"], false) << c.body;
        EXPECT_NE(reply.body.value("message", "").find(c.mentions), std::string::npos) << reply.body.dump();
    }
    EXPECT_EQ(coordinator_.handle("GET", "/api/v1/node/routes", "", "", "").status, 405);
    EXPECT_EQ(listed()["n1"], json{"198.51.100.0/25"});
}

TEST_F(RoutesTest, RoutesLastUntilWithdrawnBelongToTheNetworkAndLeaveWithTheNode) {
    joined("n1", 'A');
    joined("n1", 'A', "net2");
    joined("n2", 'B');
    advertise("n1", {"198.51.100.0/25", "203.0.113.128/25"});
    advertise("n1", {"192.0.2.0/24"}, "net2");
    // A rejoin (a restart that no longer advertises) keeps what was approved:
    // only an explicit list, empty or not, replaces it.
    post("/network/join", {{"network_id", "net1"}, {"node_id", "n1"}, {"public_key", testKey('A')}});
    EXPECT_EQ(listed()["n1"], (json{"198.51.100.0/25", "203.0.113.128/25"}));
    EXPECT_EQ(listed()["n2"], json(nullptr));
    EXPECT_EQ(listed("net2")["n1"], json{"192.0.2.0/24"});

    Reply withdrawn = post("/admin/withdraw", {{"network_id", "net1"}, {"node_id", "n1"},
                                               {"routes", {"203.0.113.128/25", "198.18.0.0/15"}}});
    EXPECT_EQ(withdrawn.body["success"], true);
    EXPECT_EQ(withdrawn.body["withdrawn"], 1);
    EXPECT_EQ(listed()["n1"], json{"198.51.100.0/25"});
    EXPECT_EQ(post("/admin/withdraw", {{"network_id", "net1"}, {"node_id", "n1"}, {"routes", {1}}}).status, 400);
    // n2 is not in net2. Withdrawing answers 404 for that, where /node/routes answers 409.
    EXPECT_EQ(post("/admin/withdraw", {{"network_id", "net2"}, {"node_id", "n2"}, {"routes", json::array()}}).status,
              404);

    advertise("n1", json::array());
    EXPECT_EQ(listed()["n1"], json(nullptr));
    EXPECT_EQ(listed("net2")["n1"], json{"192.0.2.0/24"});
    post("/admin/remove", {{"node_id", "n1"}});
    post("/network/join", {{"network_id", "net2"}, {"node_id", "n1"}, {"public_key", testKey('A')}});
    EXPECT_EQ(listed("net2")["n1"], json(nullptr));
    EXPECT_EQ(coordinator_.snapshot()["hub"]["routes"], json::object());
}

TEST_F(RoutesTest, TheHubGivesEachPrefixToOneRouterAndRoutesItIntoItsInterface) {
    const std::string a = testKey('A'), b = testKey('B'), c = testKey('C');
    const std::string p = "198.51.100.128/25", q = "203.0.113.128/25";
    joined("n2", 'B');
    joined("n1", 'A');
    hub_->calls.clear();
    struct Step {
        const char* what;
        std::function<void()> action;
        std::vector<std::string> calls;
    };
    // The steps build on each other and cannot be reordered. When p moves, n2's peer is set
    // without it before n1's is set with it, because WireGuard gives an allowed prefix to one peer
    // at a time. No route call follows, since p already leads into the interface and just the peer
    // behind it changes. A prefix's first router brings a route call after the set; its last one
    // leaving brings an unroute. When n1 leaves, n2 still advertises p and gets it back without
    // sending anything.
    const Step steps[] = {
        {"n2 carries p and q", [&] { advertise("n2", {p, q}); },
         {"set " + b + " 100.64.1.1/32," + p + "," + q, "route " + p, "route " + q}},
        {"n1 carries p too: the lower node id takes it", [&] { advertise("n1", {p}); },
         {"set " + b + " 100.64.1.1/32," + q, "set " + a + " 100.64.1.2/32," + p}},
        {"the same list again changes nothing", [&] { advertise("n1", {p}); }, {}},
        {"n1 rejoins with a new key: the prefix stays on its peer",
         [&] { post("/network/join", {{"network_id", "net1"}, {"node_id", "n1"}, {"public_key", c}}); },
         {"remove " + a, "set " + c + " 100.64.1.2/32," + p}},
        {"n1 leaves: p goes back to n2", [&] { post("/admin/remove", {{"node_id", "n1"}}); },
         {"remove " + c, "set " + b + " 100.64.1.1/32," + p + "," + q}},
        {"n2 withdraws q at the coordinator", [&] {
             post("/admin/withdraw", {{"network_id", "net1"}, {"node_id", "n2"}, {"routes", {q}}});
         },
         {"set " + b + " 100.64.1.1/32," + p, "unroute " + q}},
        {"n2 carries nothing", [&] { advertise("n2", json::array()); },
         {"set " + b + " 100.64.1.1/32", "unroute " + p}},
    };
    for (const auto& step : steps) {
        hub_->calls.clear();
        step.action();
        EXPECT_EQ(hub_->calls, step.calls) << step.what;
    }
}

TEST_F(RoutesTest, WhatTheHubFailedToTakeIsTriedAgainAtTheNextChange) {
    joined("n1", 'A');
    hub_->outcome = {false, "wg: no such device"};
    Reply reply = advertise("n1", {"198.51.100.128/25"});
    EXPECT_EQ(reply.body["success"], true);  // the node's request stands; the hub's trouble is the log's
    EXPECT_NE(reply.log.value("hub_error", "").find("no such device"), std::string::npos) << reply.log.dump();
    hub_->outcome = {};
    hub_->calls.clear();
    // The same list sent twice brings no calls when the hub took it the first time. Here both the
    // set and the route are sent again, so the coordinator has to go by what the hub accepted, not
    // by what was approved.
    advertise("n1", {"198.51.100.128/25"});
    EXPECT_EQ(hub_->calls, (std::vector<std::string>{"set " + testKey('A') + " 100.64.1.1/32,198.51.100.128/25",
                                                     "route 198.51.100.128/25"}));
}

// The node's own addresses ride beside its routes: kept per node and network,
// listed as `endpoints` in its peer entry, absent until reported.
TEST_F(RoutesTest, ReportedEndpointsAreListedInThePeerEntry) {
    joined("n1", 'A');
    joined("n2", 'B');
    // The text "missing" tells a node that is not in the list at all from one whose entry has no
    // endpoints key.
    auto endpointsOf = [&](const std::string& id) {
        Reply reply = coordinator_.handle("GET", "/api/v1/network/peers", "network_id=net1", "", "");
        for (const auto& peer : reply.body["peers"])
            if (peer.at("node_id") == id) return peer.contains("endpoints") ? peer["endpoints"] : json(nullptr);
        return json("missing");
    };
    EXPECT_EQ(endpointsOf("n1"), json(nullptr));
    auto report = [&](const json& endpoints, const std::string& id = "n1") {
        return post("/node/endpoints", {{"endpoints", endpoints}, {"network_id", "net1"}, {"node_id", id}});
    };
    // The repeated address is dropped, and the order of first mention is kept.
    Reply ok = report({"192.0.2.10:51820", "198.51.100.3:51820", "192.0.2.10:51820"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["success"], true);
    EXPECT_EQ(endpointsOf("n1"), json({"192.0.2.10:51820", "198.51.100.3:51820"}));
    EXPECT_EQ(endpointsOf("n2"), json(nullptr));

    // A bad report changes nothing.
    json many = json::array();
    // Nine distinct, well-formed entries, so their number is the sole reason to refuse them.
    for (int i = 1; i <= 9; ++i) many.push_back("192.0.2." + std::to_string(i) + ":51820");
    // The others fail by form: a text instead of a list, no port, port 0, a host name, a number,
    // and a port with a leading zero.
    for (const json& bad : {json("192.0.2.1:51820"), json({"192.0.2.1"}), json({"192.0.2.1:0"}), json({"host:1"}),
                            json({7}), json({"192.0.2.1:051820"}), many}) {
        Reply r = report(bad);
        EXPECT_EQ(r.status, 400) << bad.dump();
        EXPECT_EQ(r.body["success"], false) << bad.dump();
    }
    EXPECT_EQ(report({"192.0.2.1:1"}, "stranger").status, 404);
    EXPECT_EQ(endpointsOf("n1"), json({"192.0.2.10:51820", "198.51.100.3:51820"}));

    // An empty report clears the list.
    EXPECT_EQ(report(json::array()).status, 200);
    EXPECT_EQ(endpointsOf("n1"), json(nullptr));
}

TEST(WgHubRoutes, RunsIpRouteWithExactlyTheseArgumentsAndRefusesAnythingElse) {
    TempDir dir;
    // The last command gives the script its exit status: 0 when the second argument is replace, 1
    // for del, so one script serves both the good run and the failing one. The -- after printf
    // keeps the format, which begins with dashes, from being read as an option.
    auto ip = dir.write("ip", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\n"
                              "printf -- '--\\n' >> \"$0.calls\"\n[ \"$2\" = replace ]\n");
    chmod(ip.c_str(), 0755);
    HubConfig config{"hub0", "wg"};
    config.ipProgram = ip.string();
    WgHub hub(config);
    EXPECT_TRUE(hub.routePrefix("198.51.100.128/25", true).ok);
    HubOutcome failed = hub.routePrefix("198.51.100.128/25", false);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.detail.find("route del 198.51.100.128/25 dev hub0"), std::string::npos) << failed.detail;
    for (const char* bad : {"198.51.100.128/25 table 7", "-198.51.100.0/24", "198.51.100.1/24", ""})
        EXPECT_FALSE(hub.routePrefix(bad, true).ok) << bad;
    const std::vector<std::string> expected = {"route", "replace", "198.51.100.128/25", "dev", "hub0", "--",
                                               "route", "del", "198.51.100.128/25", "dev", "hub0", "--"};
    EXPECT_EQ(testing::readLines(ip.string() + ".calls"), expected);
}

TEST(RoutesConfig, RefusedPrefixesAndTheIpProgramAreRead) {
    Config config = parseConfig(json::parse(R"({
        "networks": [ {"id": "a", "cidr": "100.64.1.0/24", "refuse_routes": ["0.0.0.0/0", "198.51.100.0/24"]} ],
        "hub": {"interface": "hub0", "ip": "/sbin/ip"} })"));
    ASSERT_EQ(config.networks[0].refuseRoutes.size(), 2u);
    EXPECT_EQ(config.networks[0].refuseRoutes[1].str(), "198.51.100.0/24");
    EXPECT_EQ(config.hub->ipProgram, "/sbin/ip");
    EXPECT_EQ(parseConfig(json::parse(R"({"hub": {"interface": "hub0"}})")).hub->ipProgram, "ip");
    // The faults are a text where a list belongs, a prefix with host bits, a number, and an empty
    // program name. A bad prefix stops the configuration from loading, since skipping it would let
    // through routes meant to be refused.
    for (const char* bad : {R"({"networks": [{"id": "a", "cidr": "100.64.1.0/24", "refuse_routes": "0.0.0.0/0"}]})",
                            R"({"networks": [{"id": "a", "cidr": "100.64.1.0/24", "refuse_routes": ["198.51.100.1/24"]}]})",
                            R"({"networks": [{"id": "a", "cidr": "100.64.1.0/24", "refuse_routes": [8]}]})",
                            R"({"hub": {"interface": "hub0", "ip": ""}})"})
        EXPECT_THROW(parseConfig(json::parse(bad)), ConfigError) << bad;
}

}  // namespace
}  // namespace vexo::coord
