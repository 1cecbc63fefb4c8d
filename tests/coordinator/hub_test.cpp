/*
 * Checks how the coordinator drives the WireGuard hub. The HubTest cases send requests through
 * Coordinator::handle and compare the calls a RecordingHub collected, or give it endpoints and
 * failures and look at the reply and its log. The WgHub cases run the command-line hub against
 * small shell scripts that write down their arguments, so argument lists are compared word for
 * word. The RunCommand cases check how programs are started, timed out and killed. State builds up
 * within a test, so the order of its requests matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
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
    // A set carries the node's addresses in both networks as one list. On a key change the old key
    // is removed before the new one is set, since in WireGuard an allowed address belongs to one
    // peer at a time. Registering c adds no call by itself, nor does the second removal, so eight
    // requests give seven calls.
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
    // The second key keeps its length but begins with a dash, which a command line could take for
    // an option. The third is well formed but registered to n2; the test above accepts B for n1,
    // where no other node has it.
    for (const std::string& key : {std::string("not-a-key"), std::string("-") + testKey('A').substr(1), testKey('B')})
        EXPECT_EQ(join("net1", "n1", key).body["success"], false) << key;
    EXPECT_EQ(join("nope", "n1", testKey('A')).body["success"], false);
    EXPECT_TRUE(hub_->calls.empty());
}

TEST_F(HubTest, PeerListsGiveTheEndpointTheHubHearsANodeFromElseTheRequestsSource) {
    const std::string a = testKey('A'), b = testKey('B'), c = testKey('C');
    for (auto [id, key, from] : {std::tuple{"n1", a, "192.0.2.10"}, std::tuple{"n2", b, "198.51.100.20"},
                                 std::tuple{"n3", c, "203.0.113.30"}}) {
        registerNode(id, key);
        // call() has a fixed source address, so the join goes to handle() directly to give each
        // node its own.
        coordinator_.handle("POST", "/api/v1/network/join", "",
                            json{{"network_id", "net1"}, {"node_id", id}, {"public_key", key}}.dump(), from);
    }
    // n1 behind a NAT that changed its port; n2 not heard by the hub yet; the
    // hub hears n3's key, but n3 has registered a new one since, which the
    // other nodes will install, and which the hub has not heard from.
    hub_->seen.byKey = {{a, "192.0.2.10:40001"}, {c, "203.0.113.99:1"}};
    registerNode("n3", testKey('D'));
    auto endpoints = [&] {
        std::map<std::string, std::string> out;
        Reply reply = coordinator_.handle("GET", "/api/v1/network/peers", "network_id=net1", "", "192.0.2.10");
        for (const auto& peer : reply.body["peers"]) out[peer["node_id"]] = peer["endpoint"];
        return std::pair{out, reply.log};
    };
    auto [seen, log] = endpoints();
    // n1 takes the hub's address and port because the hub knows its current key. n2 and n3 get
    // their join's source with port 51820; the entry for c is not used, as n3's key is now D.
    const std::map<std::string, std::string> expected = {
        {"n1", "192.0.2.10:40001"}, {"n2", "198.51.100.20:51820"}, {"n3", "203.0.113.30:51820"}};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(log.contains("hub_error"));

    // A hub that cannot be read: every endpoint from the requests, and the log says why.
    hub_->seen = {false, "wg show hub0 endpoints: exited with status 1", {}};
    auto [fallback, failedLog] = endpoints();
    EXPECT_EQ(fallback["n1"], "192.0.2.10:51820");
    EXPECT_EQ(failedLog.value("hub_error", ""), "wg show hub0 endpoints: exited with status 1");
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
    // The quotes keep an argument with spaces on one line, so a wrongly joined or split argument
    // shows up in the comparison. $0 is the script's own path, which puts the record beside it.
    // The complaint on stderr is printed even when the exit status is 0.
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
    // Both runs append to one record, with -- closing each. The allowed addresses travel as a
    // single comma-joined argument, and the keep-alive of 4 is the config's default, since the
    // test sets none.
    const std::vector<std::string> expected = {
        "set", "hub0", "peer", testKey('A'), "allowed-ips", "100.64.1.2/32,198.51.100.1/32",
        "persistent-keepalive", "4", "--",
        "set", "hub0", "peer", testKey('A'), "remove", "--",
    };
    EXPECT_EQ(testing::readLines(wg.string() + ".calls"), expected);
}

TEST(WgHub, AHubWithoutKeepAliveSetsItOff) {
    TempDir dir;
    auto wg = fakeWg(dir, "wg", 0);
    HubConfig config{"hub0", wg.string()};
    config.keepaliveSeconds = 0;
    EXPECT_TRUE(WgHub(config).setPeer(testKey('A'), {"100.64.1.2/32"}).ok);
    // Zero is passed as the word off. Leaving the argument out would keep whatever keep-alive the
    // peer had before.
    const std::vector<std::string> expected = {
        "set", "hub0", "peer", testKey('A'), "allowed-ips", "100.64.1.2/32", "persistent-keepalive", "off", "--",
    };
    EXPECT_EQ(testing::readLines(wg.string() + ".calls"), expected);
}

// A stand-in for wg that prints `output` for `show IFACE endpoints` and records its arguments.
std::filesystem::path showingWg(const TempDir& dir, const std::string& output, int exitStatus = 0) {
    // The output goes through a file and cat, so tabs and missing newlines arrive unchanged with
    // no shell quoting.
    dir.write("endpoints.out", output);
    auto script = dir.write("wg-show", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\n"
                                       "cat \"$(dirname \"$0\")/endpoints.out\"\nexit " +
                                           std::to_string(exitStatus) + "\n");
    chmod(script.c_str(), 0755);
    return script;
}

TEST(WgHub, ReadsEndpointsWithWgShowAndChecksEveryLine) {
    const std::string a = testKey('A'), b = testKey('B'), c = testKey('C');
    TempDir dir;
    auto wg = showingWg(dir, a + "\t192.0.2.2:51820\n" + b + "\t(none)\n" + c + "\t[2001:db8::3]:40001\n");
    HubEndpoints seen = WgHub(HubConfig{"hub0", wg.string()}).endpoints();
    EXPECT_TRUE(seen.ok) << seen.detail;
    // b is left out because wg prints (none) for a peer without a known endpoint. An IPv6 address
    // keeps its brackets.
    const std::map<std::string, std::string> expected = {{a, "192.0.2.2:51820"}, {c, "[2001:db8::3]:40001"}};
    EXPECT_EQ(seen.byKey, expected);
    // Read before the next showingWg call, whose script has the same path and appends to the same
    // record.
    EXPECT_EQ(testing::readLines(wg.string() + ".calls"), (std::vector<std::string>{"show", "hub0", "endpoints"}));

    HubEndpoints failed = WgHub(HubConfig{"hub0", showingWg(dir, "Unable to access interface\n", 1).string()}).endpoints();
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.detail.find("Unable to access interface"), std::string::npos) << failed.detail;
    EXPECT_TRUE(failed.byKey.empty());
}

TEST(WgHub, EndpointOutputThatIsNotWgsIsRefusedWhole) {
    const std::string a = testKey('A'), b = testKey('B');
    const std::string good = a + "\t192.0.2.2:51820\n";
    struct Case {
        const char* why;
        std::string output;
    };
    const Case cases[] = {
        {"cut short mid-line", good + b + "\t198.51.100.2:518"},
        {"not a key", good + "not-a-key\t198.51.100.2:51820\n"},
        {"no tab", good + b + " 198.51.100.2:51820\n"},
        {"a name, not an address", good + b + "\tevil.example:51820\n"},
        {"options smuggled in", good + b + "\t198.51.100.2:51820 allowed-ips 0.0.0.0/0\n"},
        {"port zero", good + b + "\t198.51.100.2:0\n"},
        {"port too large", good + b + "\t198.51.100.2:65536\n"},
        {"no port", good + b + "\t198.51.100.2\n"},
        {"bad brackets", good + b + "\t[198.51.100.2]:51820\n"},
        {"extra field", good + b + "\t198.51.100.2:51820\textra\n"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parseWgEndpoints(c.output).has_value()) << c.why;
        TempDir dir;
        HubEndpoints seen = WgHub(HubConfig{"hub0", showingWg(dir, c.output).string()}).endpoints();
        EXPECT_FALSE(seen.ok) << c.why;
        EXPECT_TRUE(seen.byKey.empty()) << c.why;
    }
    EXPECT_EQ(parseWgEndpoints("")->size(), 0u);  // a hub with no peers yet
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

    // This script would exit with 0, so a false ok has to come from a refusal before the run. The
    // absent record file then proves that nothing was started.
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
    // The output joins stdout and stderr. printf repeats its format for each argument, so "a b",
    // "$(id)" and ";ls" come back untouched, where a shell would have expanded or run them. The
    // text with a NUL byte is refused: program arguments are C strings, so it would end after the
    // a.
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
    // F_DUPFD gives the lowest free number from 200 up, without close-on-exec, so a plain exec
    // would pass it on. The high number matters for the search below: a descriptor such as 3 would
    // also match one that ls opens itself.
    int leaked = fcntl(original, F_DUPFD, 200);
    close(original);

    // With SIGTERM still blocked in the child, the signal would stay pending and the shell would
    // sleep five seconds and exit normally.
    CommandResult killed = runCommand({"sh", "-c", "kill -TERM $$; sleep 5"}, std::chrono::seconds(20));
    CommandResult listing = runCommand({"ls", "/proc/self/fd"}, std::chrono::seconds(20));

    // Restored here so that later tests in this process run with the old mask.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(leaked);
    EXPECT_EQ(killed.termSignal, SIGTERM);
    EXPECT_EQ(listing.exitCode, 0);
    EXPECT_EQ(listing.output.find(std::to_string(leaked)), std::string::npos) << listing.output;
}

}  // namespace
}  // namespace vexo::coord
