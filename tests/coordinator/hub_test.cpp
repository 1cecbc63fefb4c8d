#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "vexo_coordinator/coordinator.h"
#include "vexo_coordinator/hub.h"
#include "vexo_coordinator/process.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::RecordingHub;
using testing::TempDir;
using testing::testKey;

class HubTest : public ::testing::Test {
protected:
    HubTest()
        : hub_(std::make_shared<RecordingHub>()),
          coordinator_(parseConfig(json::parse(R"({
            "networks": [ {"id": "net1", "cidr": "100.64.1.0/24", "gateway": "100.64.1.1"},
                          {"id": "relay", "cidr": "198.51.100.0/24"} ],
            "hub": {"interface": "hub0"} })")),
                       hub_) {}

    Reply call(const std::string& path, const json& body) {
        return coordinator_.handle("POST", path, "", body.dump(), "192.0.2.10");
    }
    void registerNode(const std::string& id, const std::string& key) {
        call("/api/v1/node/register",
             {{"api_key", ""}, {"name", id}, {"node_id", id}, {"os", ""}, {"public_key", key}, {"version", ""}});
    }
    Reply join(const std::string& network, const std::string& id, const std::string& key) {
        return call("/api/v1/network/join", {{"network_id", network}, {"node_id", id}, {"public_key", key}});
    }

    std::shared_ptr<RecordingHub> hub_;
    Coordinator coordinator_;
};

TEST_F(HubTest, JoinsKeyChangesAndRemovalsReachTheHubInOrder) {
    const std::string a = testKey('A'), b = testKey('B'), c = testKey('C');
    registerNode("n1", a);
    join("net1", "n1", a);
    join("relay", "n1", a);
    join("net1", "n1", b);              // key rotated on rejoin
    registerNode("n1", c);              // key rotated at registration, applied on the next join
    join("net1", "n1", c);
    call("/api/v1/admin/remove", {{"node_id", "n1"}});
    call("/api/v1/admin/remove", {{"node_id", "n1"}});  // nothing left to remove
    const std::vector<std::string> expected = {
        "set " + a + " 100.64.1.2/32",
        "set " + a + " 100.64.1.2/32,198.51.100.1/32",
        "remove " + a,
        "set " + b + " 100.64.1.2/32,198.51.100.1/32",
        "remove " + b,
        "set " + c + " 100.64.1.2/32,198.51.100.1/32",
        "remove " + c,
    };
    EXPECT_EQ(hub_->calls, expected);
}

TEST_F(HubTest, RefusedJoinsNeverReachTheHub) {
    registerNode("n1", testKey('A'));
    registerNode("n2", testKey('B'));
    for (const std::string& key : {std::string("not-a-key"), std::string("-") + testKey('A').substr(1), testKey('B')})
        EXPECT_EQ(join("net1", "n1", key).body["success"], false) << key;
    EXPECT_EQ(join("nope", "n1", testKey('A')).body["success"], false);
    EXPECT_TRUE(hub_->calls.empty());
}

TEST_F(HubTest, AFailingHubIsLoggedButTheJoinSucceeds) {
    hub_->outcome = {false, "wg set hub0 peer ...: exited with status 1"};
    registerNode("n1", testKey('A'));
    Reply reply = join("net1", "n1", testKey('A'));
    EXPECT_EQ(reply.body["success"], true);
    EXPECT_EQ(reply.body["ip_assigned"], "100.64.1.2");
    EXPECT_NE(reply.log.value("hub_error", "").find("exited with status 1"), std::string::npos);
}

// A stand-in for wg that records its arguments, one per line, then "--".
std::filesystem::path fakeWg(const TempDir& dir, const std::string& name, int exitStatus) {
    auto script = dir.write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\n"
                                  "echo -- >> \"$0.calls\"\n"
                                  "echo 'Unable to modify interface' >&2\nexit " +
                                      std::to_string(exitStatus) + "\n");
    chmod(script.c_str(), 0755);
    return script;
}

TEST(WgHub, RunsWgSetWithExactlyTheseArguments) {
    TempDir dir;
    auto wg = fakeWg(dir, "wg", 0);
    WgHub hub(HubConfig{"hub0", wg.string()});
    EXPECT_TRUE(hub.setPeer(testKey('A'), {"100.64.1.2/32", "198.51.100.1/32"}).ok);
    EXPECT_TRUE(hub.removePeer(testKey('A')).ok);
    const std::vector<std::string> expected = {
        "set", "hub0", "peer", testKey('A'), "allowed-ips", "100.64.1.2/32,198.51.100.1/32", "--",
        "set", "hub0", "peer", testKey('A'), "remove", "--",
    };
    EXPECT_EQ(testing::readLines(wg.string() + ".calls"), expected);
}

TEST(WgHub, ReportsFailuresAndRefusesUnsafeArguments) {
    TempDir dir;
    auto failing = fakeWg(dir, "wg-fails", 1);
    HubOutcome failed = WgHub(HubConfig{"hub0", failing.string()}).setPeer(testKey('A'), {"100.64.1.2/32"});
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.detail.find("status 1"), std::string::npos) << failed.detail;
    EXPECT_NE(failed.detail.find("Unable to modify interface"), std::string::npos) << failed.detail;

    HubOutcome missing = WgHub(HubConfig{"hub0", (dir.path() / "no-such-wg").string()}).removePeer(testKey('A'));
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.detail.find("could not start"), std::string::npos) << missing.detail;

    auto recording = fakeWg(dir, "wg-unsafe", 0);
    WgHub hub(HubConfig{"hub0", recording.string()});
    EXPECT_FALSE(hub.setPeer("--help", {"100.64.1.2/32"}).ok);
    EXPECT_FALSE(hub.setPeer(testKey('A'), {"100.64.1.2/32 remove"}).ok);
    EXPECT_FALSE(hub.removePeer(testKey('A') + "\n").ok);
    EXPECT_FALSE(std::filesystem::exists(recording.string() + ".calls"));
}

TEST(RunCommand, CapturesOutputAndStatusWithoutAShell) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        int exitCode;
        const char* output;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, true, 3, "out\nerr\n"},
        {{"cat"}, true, 0, ""},  // stdin is /dev/null, so this cannot hang
        {{"printf", "%s|", "a b", "$(id)", ";ls"}, true, 0, "a b|$(id)|;ls|"},
        {{"/nonexistent/program"}, false, -1, ""},
        {{"printf", std::string("a\0b", 3)}, false, -1, ""},
        {{}, false, -1, ""},
    };
    for (const auto& c : cases) {
        CommandResult result = runCommand(c.argv, std::chrono::seconds(20));
        std::string label = c.argv.empty() ? "(empty)" : c.argv[0];
        EXPECT_EQ(result.started, c.started) << label;
        EXPECT_EQ(result.exitCode, c.exitCode) << label;
        EXPECT_EQ(result.output, c.output) << label;
        if (!c.started) {
            EXPECT_FALSE(result.error.empty()) << label;
        }
    }
}

TEST(RunCommand, KillsAProgramThatOutstaysItsDeadline) {
    CommandResult result = runCommand({"sleep", "600"}, std::chrono::milliseconds(100));
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.termSignal, SIGKILL);
    EXPECT_FALSE(result.ok());
}

TEST(RunCommand, ChildStartsCleanEvenIfTheServerBlocksSignalsAndHoldsDescriptors) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int original = open("/dev/null", O_RDONLY);
    int leaked = fcntl(original, F_DUPFD, 200);
    close(original);

    CommandResult killed = runCommand({"sh", "-c", "kill -TERM $$; sleep 5"}, std::chrono::seconds(20));
    CommandResult listing = runCommand({"ls", "/proc/self/fd"}, std::chrono::seconds(20));

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(leaked);
    EXPECT_EQ(killed.termSignal, SIGTERM);
    EXPECT_EQ(listing.exitCode, 0);
    EXPECT_EQ(listing.output.find(std::to_string(leaked)), std::string::npos) << listing.output;
}

}  // namespace
}  // namespace vexo::coord
