// The groups the stand-in lists for each node: from its configuration, and
// as the admin request sets them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.h"
#include "vexo_coordinator/coordinator.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::testKey;

// With a null hub, the coordinator's own records are all there is to check. The configuration
// gives n1 two groups and names n9 with an empty list, though n9 does not join.
class GroupsTest : public ::testing::Test {
protected:
    GroupsTest()
        : coordinator_(parseConfig(json::parse(R"({"networks": [
            {"id": "net1", "cidr": "100.64.1.0/24", "groups": {"n1": ["web", "ops"], "n9": []}}]})")),
                       nullptr) {}

    Reply post(const std::string& path, const json& body) {
        return coordinator_.handle("POST", "/api/v1" + path, "", body.dump(), "192.0.2.10");
    }
    // Registers, then joins with the same key. A failing ASSERT_EQ returns from this helper alone,
    // so the calling test would run on.
    void joined(const std::string& id, char key) {
        post("/node/register", {{"api_key", ""}, {"name", id}, {"node_id", id}, {"os", ""},
                                {"public_key", testKey(key)}, {"version", ""}});
        ASSERT_EQ(post("/network/join", {{"network_id", "net1"}, {"node_id", id}, {"public_key", testKey(key)}})
                      .body["success"],
                  true);
    }
    // node id -> its PeerEntry's groups (absent: null)
    std::map<std::string, json> listed() {
        std::map<std::string, json> byNode;
        Reply reply = coordinator_.handle("GET", "/api/v1/network/peers", "network_id=net1", "", "");
        // The entries are const here, and reading an absent key of a const json object with [] is
        // undefined, so contains() has to be asked first. Null then marks a missing key, as
        // opposed to an empty list.
        for (const auto& peer : reply.body["peers"])
            byNode[peer.at("node_id").get<std::string>()] = peer.contains("groups") ? peer["groups"] : json(nullptr);
        return byNode;
    }

    Coordinator coordinator_;
};

TEST_F(GroupsTest, ConfiguredThenSetThenCleared) {
    joined("n1", 'A');
    joined("n2", 'B');
    EXPECT_EQ(listed(), (std::map<std::string, json>{{"n1", json{"web", "ops"}}, {"n2", nullptr}}));
    EXPECT_EQ(post("/admin/groups", {{"network_id", "net1"}, {"node_id", "n2"}, {"groups", {"web"}}}).body["success"], true);
    EXPECT_EQ(post("/admin/groups", {{"network_id", "net1"}, {"node_id", "n1"}, {"groups", json::array()}}).body["success"],
              true);
    // n1's key is gone instead of holding an empty list, and the configured pair does not come
    // back.
    EXPECT_EQ(listed(), (std::map<std::string, json>{{"n1", nullptr}, {"n2", json{"web"}}}));
    // Malformed requests change nothing.
    EXPECT_EQ(post("/admin/groups", {{"network_id", "net1"}, {"node_id", "n2"}, {"groups", "web"}}).status, 400);
    EXPECT_EQ(post("/admin/groups", {{"network_id", "net1"}, {"node_id", "n2"}, {"groups", {7}}}).status, 400);
    // This body has the right shape, so the unknown network is answered with 404 instead of 400.
    EXPECT_EQ(post("/admin/groups", {{"network_id", "nope"}, {"node_id", "n2"}, {"groups", {"x"}}}).status, 404);
    EXPECT_EQ(listed()["n2"], json{"web"});
}

TEST(GroupsConfig, GroupsMustBeListsOfTexts) {
    for (const char* bad : {R"({"n1": "web"})", R"({"n1": [1]})", R"(["web"])"}) {
        // The bad values are a text where a list belongs, a list holding a number, and a list
        // where the object keyed by node id belongs.
        const std::string doc = std::string(R"({"networks": [{"id": "net1", "cidr": "100.64.1.0/24", "groups": )") + bad + "}]}";
        EXPECT_THROW(parseConfig(json::parse(doc)), ConfigError) << bad;
    }
}

}  // namespace
}  // namespace vexo::coord
