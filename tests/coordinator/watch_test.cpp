// Peer-list watches on the stand-in coordinator: a revision that follows the
// list, requests held until it changes or their wait runs out, and thousands
// held at once over HTTP while the other requests are served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vexo_coordinator/coordinator.h"
#include "vexo_coordinator/http_server.h"
#include "vexo_coordinator/watch.h"

namespace vexo::coord {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LineCollector;
using testing::RunningServer;
using testing::testKey;
using Steady = std::chrono::steady_clock;

// Drives a Coordinator directly through handle(), with no HTTP server between, so a held watch
// blocks the thread that called it. Each test gets a fresh coordinator with one network, net1,
// which nA and nB have already joined.
class WatchTest : public ::testing::Test {
protected:
    WatchTest()
        : coordinator_(parseConfig(json::parse(R"({"networks": [{"id": "net1", "cidr": "100.64.1.0/24"}]})"))) {
        for (char c : {'A', 'B'}) add(std::string("n") + c, testKey(c));
    }
    // The remote address is part of the input: a heartbeat sent from another address moves the
    // node's endpoint and with it the revision. Tests that want the list left alone must keep the
    // default.
    Reply post(const std::string& path, const json& body, const std::string& remote = "192.0.2.10") {
        return coordinator_.handle("POST", "/api/v1" + path, "", body.dump(), remote);
    }
    // Registering alone does not put a node in the network's list; the join does. The replies are
    // dropped, so a refused step shows only in a later expectation.
    void add(const std::string& id, const std::string& key) {
        post("/node/register", {{"api_key", "k"}, {"name", id}, {"node_id", id}, {"os", "linux"}, {"public_key", key}, {"version", "1"}});
        post("/network/join", {{"network_id", "net1"}, {"node_id", id}, {"public_key", key}});
    }
    std::string revision() {
        return coordinator_.handle("GET", "/api/v1/network/peers", "network_id=net1", "", "192.0.2.10").body["revision"];
    }
    Reply watch(const std::string& query) {
        return coordinator_.handle("GET", "/api/v1/network/peers/watch", query, "", "192.0.2.10");
    }
    // A watch on its own thread, and how long it was held.
    std::future<std::pair<Reply, Steady::duration>> watchLater(const std::string& query) {
        // The async policy is required: a deferred task would not start until get(), and the loop
        // below would wait for it forever. For the same reason the query must be one that is held,
        // with the current revision and a long wait.
        auto f = std::async(std::launch::async, [this, query] {
            const auto t0 = Steady::now();
            Reply r = watch(query);
            return std::make_pair(r, Steady::now() - t0);
        });
        while (coordinator_.heldWatches() == 0) std::this_thread::sleep_for(1ms);
        // The loop ends as soon as any watch is held, so this one is known to be held only if none
        // was before the call.
        return f;
    }

    // Outlives the futures local to a test body, whose destructors wait for the watch threads that
    // still use it.
    Coordinator coordinator_;
};

TEST_F(WatchTest, TheRevisionChangesExactlyWhenTheListDoes) {
    const std::string r0 = revision();
    EXPECT_EQ(r0.size(), 16u);
    EXPECT_EQ(revision(), r0);
    post("/node/heartbeat", {{"node_id", "nA"}, {"status", "online"}});  // same address: same list
    EXPECT_EQ(revision(), r0);
    // nA keeps this address to the end of the test, which is why the last comparison is with r1
    // and not r0.
    post("/node/heartbeat", {{"node_id", "nA"}, {"status", "online"}}, "198.51.100.7");  // endpoint moved
    const std::string r1 = revision();
    EXPECT_NE(r1, r0);
    add("nC", testKey('C'));
    const std::string r2 = revision();
    EXPECT_NE(r2, r1);
    EXPECT_EQ(post("/admin/approve", {{"network_id", "net1"}, {"node_id", "nC"}, {"routes", {"203.0.113.0/24"}}}).status, 200);
    const std::string r3 = revision();
    EXPECT_NE(r3, r2);
    post("/admin/withdraw", {{"network_id", "net1"}, {"node_id", "nC"}, {"routes", {"203.0.113.0/24"}}});
    // The revision depends on what the list holds, not on how many changes were made: approve and
    // withdraw lead from r2 to r3 and back to r2.
    EXPECT_EQ(revision(), r2);  // the same list again: the same revision
    post("/admin/remove", {{"node_id", "nC"}});
    EXPECT_EQ(revision(), r1);
}

TEST_F(WatchTest, AnsweredAtOnceUnlessTheRevisionIsTheCurrentOne) {
    const std::string now = revision();
    // Empty, missing and outdated revisions all count as not current. Each query allows a wait of
    // 50 seconds, so a reply within one second shows that it was not held.
    for (const std::string query : {"network_id=net1&revision=&wait=50", "network_id=net1&wait=50",
                                    "network_id=net1&revision=old&wait=50"}) {
        const auto t0 = Steady::now();
        Reply r = watch(query);
        EXPECT_LT(Steady::now() - t0, 1s) << query;
        EXPECT_EQ(r.status, 200) << query;
        EXPECT_EQ(r.body["revision"], now) << query;
        EXPECT_EQ(r.body["peers"].size(), 2u) << query;
    }
    struct Bad {
        std::string query;
        int status;
    };
    // In order: a wait that is not a number, a negative wait, an unknown network and no network at
    // all. The negative wait is refused even without a revision, where nothing would be held.
    for (const Bad& b : {Bad{"network_id=net1&revision=x&wait=soon", 400}, Bad{"network_id=net1&wait=-1", 400},
                         Bad{"network_id=nope&revision=x", 404}, Bad{"revision=x", 400}}) {
        EXPECT_EQ(watch(b.query).status, b.status) << b.query;
    }
    EXPECT_EQ(coordinator_.handle("POST", "/api/v1/network/peers/watch", "network_id=net1", "{}", "192.0.2.1").status, 405);
}

TEST_F(WatchTest, HeldUntilTheListChanges) {
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    // The rounds share one coordinator, so their effects add up: nB is already gone when nD joins,
    // and both changes stand when nA gets its route. Each round therefore reads its starting
    // revision anew.
    const Change changes[] = {
        {"a node removed", [&] { post("/admin/remove", {{"node_id", "nB"}}); }},
        {"a node added", [&] { add("nD", testKey('D')); }},
        {"a route approved",
         [&] { post("/admin/approve", {{"network_id", "net1"}, {"node_id", "nA"}, {"routes", {"198.51.100.0/24"}}}); }},
    };
    for (const Change& c : changes) {
        const std::string before = revision();
        auto held = watchLater("network_id=net1&revision=" + before + "&wait=30");
        // A change elsewhere wakes it, but its list is the same: still held.
        post("/node/heartbeat", {{"node_id", "nA"}, {"status", "online"}});
        // The outsider registers but never joins net1, so net1's list stays as it was.
        post("/node/register", {{"api_key", "k"}, {"name", "x"}, {"node_id", "outsider"}, {"os", "l"}, {"public_key", testKey('Z')}, {"version", "1"}});
        // Gives a watch that was wrongly released time to finish, so that the zero-length wait
        // below would find it ready.
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(held.wait_for(0s), std::future_status::timeout) << c.name;
        c.apply();
        // Well short of the 30 second wait, so a reply by now comes from the change and not from
        // the wait running out.
        ASSERT_EQ(held.wait_for(5s), std::future_status::ready) << c.name;
        auto [reply, took] = held.get();
        EXPECT_LT(took, 5s) << c.name;
        EXPECT_NE(reply.body["revision"], before) << c.name;
        EXPECT_EQ(reply.body["revision"], revision()) << c.name;
    }
}

TEST_F(WatchTest, AfterItsWaitTheListAsItStandsAndShutdownEndsEveryHeldOne) {
    const std::string now = revision();
    const auto t0 = Steady::now();
    Reply r = watch("network_id=net1&revision=" + now + "&wait=1");
    EXPECT_GE(Steady::now() - t0, 1s);
    EXPECT_EQ(r.body["revision"], now);
    EXPECT_EQ(r.body["success"], true);

    std::vector<std::future<std::pair<Reply, Steady::duration>>> held;
    // Only the first is sure to be held when the stop comes. A later one that arrives after it is
    // answered at once, as the last expectation shows, so the result is the same.
    for (int i = 0; i < 3; ++i) held.push_back(watchLater("network_id=net1&revision=" + now + "&wait=300"));
    coordinator_.stopWatches();
    for (auto& h : held) {
        ASSERT_EQ(h.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(h.get().first.body["revision"], now);
    }
    // Stopping lasts: were this watch held, the call would block the test for 300 seconds.
    EXPECT_EQ(watch("network_id=net1&revision=" + now + "&wait=300").body["revision"], now);  // not held any more
}

TEST(WatchApprove, RefusesWhatItCannotApproveAndChangesNothing) {
    Coordinator c(parseConfig(json::parse(R"({"networks": [{"id": "net1", "cidr": "100.64.1.0/24", "refuse_routes": ["198.51.100.0/24"]}]})")));
    auto post = [&](const std::string& path, const json& body) { return c.handle("POST", "/api/v1" + path, "", body.dump(), "192.0.2.1"); };
    post("/node/register", {{"api_key", "k"}, {"name", "a"}, {"node_id", "a"}, {"os", "l"}, {"public_key", testKey('A')}, {"version", "1"}});
    post("/network/join", {{"network_id", "net1"}, {"node_id", "a"}, {"public_key", testKey('A')}});
    struct Case {
        json routes;
        int status;
    };
    for (const Case& k : {Case{{"203.0.113.0/24", "198.51.100.0/25"}, 422}, Case{{"203.0.113.0/24", 7}, 400},
                          Case{{"300.1.1.0/24"}, 400}, Case{"203.0.113.0/24", 400}, Case{{"100.64.1.0/28"}, 422}}) {
        EXPECT_EQ(post("/admin/approve", {{"network_id", "net1"}, {"node_id", "a"}, {"routes", k.routes}}).status, k.status)
            << k.routes.dump();
    }
    // An unknown node is reported even when there are no routes to approve.
    EXPECT_EQ(post("/admin/approve", {{"network_id", "net1"}, {"node_id", "b"}, {"routes", json::array()}}).status, 404);
    json list = c.handle("GET", "/api/v1/network/peers", "network_id=net1", "", "192.0.2.1").body["peers"];
    EXPECT_FALSE(list[0].contains("routes"));
    Reply ok = post("/admin/approve", {{"network_id", "net1"}, {"node_id", "a"}, {"routes", {"203.0.113.0/24", "203.0.113.0/24"}}});
    // The same route given twice counts once and is listed once.
    EXPECT_EQ(ok.body["approved"], 1);
    list = c.handle("GET", "/api/v1/network/peers", "network_id=net1", "", "192.0.2.1").body["peers"];
    EXPECT_EQ(list[0]["routes"], json::array({"203.0.113.0/24"}));
}

// Each held watch costs the server no thread of its pool: a heartbeat is
// answered at once while a thousand are held, and a change answers them all.
TEST(WatchHttp, AThousandHeldWhileOtherRequestsAreServed) {
    // Declaration order matters: running is destroyed first and joins the server thread, while
    // http, log and coordinator, which that thread uses, still exist.
    Coordinator coordinator(parseConfig(json::parse(R"({"networks": [{"id": "net1", "cidr": "100.64.0.0/16"}]})")));
    LineCollector log;
    CoordinatorHttpServer http(coordinator, log.sink());
    RunningServer running(http);
    auto post = [&](const std::string& path, const json& body) {
        return running.client().Post(("/api/v1" + path).c_str(), body.dump(), "application/json");
    };
    post("/node/register", {{"api_key", "k"}, {"name", "a"}, {"node_id", "a"}, {"os", "l"}, {"public_key", testKey('A')}, {"version", "1"}});
    post("/network/join", {{"network_id", "net1"}, {"node_id", "a"}, {"public_key", testKey('A')}});
    const std::string rev = json::parse(running.client().Get("/api/v1/network/peers?network_id=net1")->body)["revision"];

    constexpr int kHeld = 1000;
    std::atomic<int> changed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kHeld; ++i) {
        std::this_thread::sleep_for(2ms);  // nodes come one by one, not all in the same instant
        // Captures by reference, so rev, http and changed must stay alive until the joins below. A
        // failed request or an unchanged revision is not counted, and so shows as a shortfall in
        // the final total.
        clients.emplace_back([&] {
            httplib::Client cli("127.0.0.1", http.port());
            cli.set_read_timeout(60, 0);
            auto res = cli.Get(("/api/v1/network/peers/watch?network_id=net1&wait=60&revision=" + rev).c_str());
            if (res && json::parse(res->body)["revision"] != rev) ++changed;
        });
    }
    // Bounds the wait, so that too few held watches fail the assertion below instead of looping
    // forever.
    const auto limit = Steady::now() + 30s;
    while (coordinator.heldWatches() < kHeld && Steady::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(coordinator.heldWatches(), static_cast<size_t>(kHeld));
    // Sent while all the watches are held, and from the address the node registered from, so it
    // leaves the list unchanged.
    auto beat = post("/node/heartbeat", {{"node_id", "a"}, {"status", "online"}});
    // Without a response the result is empty and must not be dereferenced.
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 200);
    // Removing the only node changes the list that every client is watching, so this one request
    // must release them all.
    post("/admin/remove", {{"node_id", "a"}});
    for (auto& t : clients) t.join();
    EXPECT_EQ(changed, kHeld);
}

}  // namespace
}  // namespace vexo::coord
