/*
 * Sends real HTTP requests over loopback to a CoordinatorHttpServer and checks statuses, headers,
 * JSON bodies and the log lines that come out. In the fixture, requests pass from a client through
 * the running server to the coordinator, and the log sink collects a line for each of them. The
 * standalone tests use bind(), stop() and run() directly, to cover a stop that comes before the
 * run and a port that is already taken.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vexo_coordinator/coordinator.h"
#include "vexo_coordinator/http_server.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::LineCollector;
using testing::RunningServer;
using testing::testKey;

// The order of the members matters. They are built from top to bottom, and the server is given the
// coordinator and the log sink; they are destroyed in reverse, so the runner goes first and the
// coordinator last.
class HttpTest : public ::testing::Test {
protected:
    HttpTest()
        : coordinator_(parseConfig(json::parse(R"({"api_keys": ["sekrit-demo-key"],
             "networks": [{"id": "net1", "cidr": "100.64.1.0/24", "gateway": "100.64.1.1"}]})"))),
          http_(coordinator_, log_.sink()),
          running_(http_) {}

    // Returns null JSON if no response arrived. A fatal ASSERT cannot be used in a function that
    // returns a value, hence the EXPECT followed by an early return.
    json postJson(const std::string& path, const std::string& body, int expectedStatus) {
        auto cli = running_.client();
        auto res = cli.Post(path.c_str(), body, "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return json();
        EXPECT_EQ(res->status, expectedStatus) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing.
        return json::parse(res->body, nullptr, false);
    }

    Coordinator coordinator_;
    LineCollector log_;
    CoordinatorHttpServer http_;
    RunningServer running_;
};

TEST_F(HttpTest, ServesTheApiAndLogsOneLinePerRequestWithoutSecrets) {
    json reg = {{"api_key", "sekrit-demo-key"}, {"name", "a"},         {"node_id", "n1"},
                {"os", "linux"},                {"public_key", testKey('A')}, {"version", "7.55"}};
    EXPECT_EQ(postJson("/api/v1/node/register", reg.dump(), 200)["success"], true);
    json join = {{"network_id", "net1"}, {"node_id", "n1"}, {"public_key", testKey('A')}};
    EXPECT_EQ(postJson("/api/v1/network/join", join.dump(), 200)["ip_assigned"], "100.64.1.2");
    // "%31" is the character "1", so this asks for net1 and shows that the query is decoded once
    // on its way through the server.
    auto peers = running_.client().Get("/api/v1/network/peers?network_id=net%31");
    ASSERT_TRUE(peers);
    json list = json::parse(peers->body)["peers"];
    ASSERT_EQ(list.size(), 1u);
    // The endpoint is built from the address of the client's connection, since the node never
    // sends one itself.
    EXPECT_EQ(list[0]["endpoint"], "127.0.0.1:51820");
    // A refused key could be a mistyped real one, so it must stay out of the log just like the
    // valid key.
    reg["api_key"] = "wrong-key-value";
    EXPECT_EQ(postJson("/api/v1/node/register", reg.dump(), 401)["message"], "invalid api key");

    // Every line is out before its reply, so no need to stop the server first.
    auto lines = log_.snapshot();
    ASSERT_EQ(lines.size(), 4u);
    const char* paths[] = {"/api/v1/node/register", "/api/v1/network/join", "/api/v1/network/peers",
                           "/api/v1/node/register"};
    const int statuses[] = {200, 200, 200, 401};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        json line = json::parse(lines[i]);
        EXPECT_EQ(line["path"], paths[i]);
        EXPECT_EQ(line["status"], statuses[i]);
        EXPECT_EQ(line["remote"], "127.0.0.1");
        EXPECT_TRUE(line["time"].is_string());
        EXPECT_TRUE(line["method"].is_string());
        EXPECT_EQ(lines[i].find("sekrit-demo-key"), std::string::npos);
        EXPECT_EQ(lines[i].find("wrong-key-value"), std::string::npos);
    }
    // The second line belongs to the join and also records the address that was assigned.
    EXPECT_EQ(json::parse(lines[1])["ip"], "100.64.1.2");
}

TEST_F(HttpTest, RequestsTheLibraryRefusesStillGetTheApiErrorShape) {
    // One byte over the limit is enough to be refused.
    json tooLarge = postJson("/api/v1/node/heartbeat", std::string(kMaxBodyBytes + 1, ' '), 413);
    EXPECT_EQ(tooLarge["success"], false);
    EXPECT_FALSE(tooLarge.value("message", "").empty());

    json unknown = postJson("/api/v1/nothing", "{}", 404);
    EXPECT_EQ(unknown["success"], false);

    auto cli = running_.client();
    auto put = cli.Put("/api/v1/node/register", "{}", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    EXPECT_EQ(put->get_header_value("Allow"), "POST");
    EXPECT_EQ(json::parse(put->body)["success"], false);

    // Refusals by the library are logged after the reply, so wait for all of them.
    running_.stop();
    // A multiset ignores the order of the lines but keeps duplicates, so a request logged twice
    // would fail the comparison.
    std::multiset<int> statuses;
    for (const auto& line : log_.snapshot()) {
        json parsed = json::parse(line);
        statuses.insert(parsed["status"].get<int>());
        EXPECT_EQ(parsed["remote"], "127.0.0.1");
    }
    EXPECT_EQ(statuses, (std::multiset<int>{404, 405, 413}));
}

TEST_F(HttpTest, ManyClientsAtOnce) {
    constexpr int kClients = 6;
    std::vector<std::thread> clients;
    // Each thread writes only to its own element, so the vector needs no lock.
    std::vector<std::string> addresses(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            std::string id = "n" + std::to_string(i);
            std::string key = testKey(static_cast<char>('A' + i));
            auto cli = running_.client();
            json reg = {{"api_key", "sekrit-demo-key"}, {"name", id}, {"node_id", id},
                        {"os", "linux"},                {"public_key", key}, {"version", "1"}};
            cli.Post("/api/v1/node/register", reg.dump(), "application/json");
            json join = {{"network_id", "net1"}, {"node_id", id}, {"public_key", key}};
            auto res = cli.Post("/api/v1/network/join", join.dump(), "application/json");
            // Without a response the element stays an empty string.
            if (res) addresses[i] = json::parse(res->body).value("ip_assigned", "");
        });
    }
    for (auto& client : clients) client.join();
    std::sort(addresses.begin(), addresses.end());
    // adjacent_find only compares neighbours, hence the sort. A single failed join leaves one
    // empty string, which is no duplicate; the member count below catches that case.
    EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
    EXPECT_EQ(coordinator_.snapshot()["networks"][0]["members"].size(), static_cast<std::size_t>(kClients));
}

TEST(HttpService, StopBeforeRunMeansRunReturnsAtOnce) {
    Coordinator coordinator(Config{});
    LineCollector log;
    CoordinatorHttpServer http(coordinator, log.sink());
    std::string error;
    // Port 0 lets the system choose a free port.
    ASSERT_TRUE(http.bind(ListenAddress{"127.0.0.1", 0}, &error)) << error;
    // The stop has to be remembered until run() is called; otherwise run() would keep serving and
    // the test would hang.
    http.stop();
    EXPECT_TRUE(http.run());
}

TEST(HttpService, ABusyPortIsReported) {
    Coordinator coordinator(Config{});
    LineCollector log;
    CoordinatorHttpServer first(coordinator, log.sink());
    CoordinatorHttpServer second(coordinator, log.sink());
    std::string error;
    ASSERT_TRUE(first.bind(ListenAddress{"127.0.0.1", 0}, &error)) << error;
    // Binding alone occupies the port, as run() is never called on the first server. port() gives
    // the number that the system picked in place of 0.
    EXPECT_FALSE(second.bind(ListenAddress{"127.0.0.1", first.port()}, &error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << error;
}

}  // namespace
}  // namespace vexo::coord
