/*
 * Tests an HTTP server whose answers come from a JSON script that maps "METHOD /path" to one reply
 * or a list of them. ReplyScript is tried first without a network: the document is handed in with
 * every request, and the object remembers how far each route has come. The server tests then run
 * the real thing on files in a temporary directory, changing the script while it runs and reading
 * the request log it writes. They rely on each request being logged before its answer, delayed or
 * dropped, is due.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vexo_coordinator/scripted.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::RunningServer;
using testing::TempDir;

// Asks for the same route count times and reduces each outcome to a string, so a sequence can be
// compared at once. The script is taken by reference because it holds the position, which has to
// carry over between calls.
std::vector<std::string> servedBodies(ReplyScript& script, const json& document, const std::string& route, int count,
                                      const std::filesystem::path& baseDir = ".") {
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i) {
        ScriptOutcome outcome = script.next(document, route, baseDir);
        bodies.push_back(outcome.kind == ScriptOutcome::Kind::Reply     ? outcome.reply.body
                         : outcome.kind == ScriptOutcome::Kind::NoRoute ? "<no route>"
                                                                        : "<error>");
    }
    return bodies;
}

TEST(ReplyScript, ListsPlayInOrderAndTheLastReplyRepeats) {
    ReplyScript script;
    json document = json::parse(R"({
        "GET /api/v1/network/peers": [{"body": "one"}, {"body": "two"}, {"body": "three"}],
        "POST /api/v1/node/register": {"body": "always"}})");
    // Five requests on three replies: once the list runs out, "three" is repeated instead of
    // starting again or failing.
    EXPECT_EQ(servedBodies(script, document, "GET /api/v1/network/peers", 5),
              (std::vector<std::string>{"one", "two", "three", "three", "three"}));
    EXPECT_EQ(servedBodies(script, document, "POST /api/v1/node/register", 2),
              (std::vector<std::string>{"always", "always"}));
    // The path is scripted for POST only, so the method is part of the key.
    EXPECT_EQ(servedBodies(script, document, "GET /api/v1/node/register", 1), std::vector<std::string>{"<no route>"});
}

// Both routes have given out one reply when /a gets a new list. /a then starts at new1, while /b
// goes on with b2; starting over for any change in the document would give b1.
TEST(ReplyScript, AChangedRouteStartsOverWhileOthersKeepTheirPlace) {
    ReplyScript script;
    json document = json::parse(R"({"GET /a": [{"body": "a1"}, {"body": "a2"}], "GET /b": [{"body": "b1"}, {"body": "b2"}]})");
    servedBodies(script, document, "GET /a", 1);
    servedBodies(script, document, "GET /b", 1);
    document["GET /a"] = json::parse(R"([{"body": "new1"}, {"body": "new2"}])");
    EXPECT_EQ(servedBodies(script, document, "GET /a", 2), (std::vector<std::string>{"new1", "new2"}));
    EXPECT_EQ(servedBodies(script, document, "GET /b", 1), std::vector<std::string>{"b2"});
}

TEST(ReplyScript, ReadsEveryReplyField) {
    TempDir dir;
    dir.write("peers.json", "{\"from\":\"file\"}");
    ReplyScript script;
    json document = json::parse(R"({"GET /x": {"status": 503, "body_file": "peers.json", "delay_ms": 5, "close": true,
                                   "headers": {"content-type": "text/plain", "Retry-After": "1"}},
                                    "GET /y": {"body": {"success": false}}})");
    // The body file is named relative to the directory passed here.
    ScriptOutcome x = script.next(document, "GET /x", dir.path());
    ASSERT_EQ(x.kind, ScriptOutcome::Kind::Reply) << x.error;
    EXPECT_EQ(x.reply.status, 503);
    EXPECT_EQ(x.reply.body, "{\"from\":\"file\"}");
    // The script wrote "content-type" in lower case. It is recognised anyway and kept apart, so
    // only Retry-After is left among the headers.
    EXPECT_EQ(x.reply.contentType, "text/plain");
    EXPECT_EQ(x.reply.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
    EXPECT_EQ(x.reply.delayMs, 5);
    EXPECT_TRUE(x.reply.close);
    ScriptOutcome y = script.next(document, "GET /y", dir.path());
    // A body that is an object, not a string, is sent as compact JSON text. Status and content
    // type were left out and take their defaults.
    EXPECT_EQ(y.reply.body, "{\"success\":false}");
    EXPECT_EQ(y.reply.status, 200);
    EXPECT_EQ(y.reply.contentType, "application/json");
}

TEST(ReplyScript, MistakesInTheScriptAreNamed) {
    struct Case {
        const char* document;
        const char* mentions;
    };
    // Replies in a list are counted from 0, so the bad second entry is "reply 1". The misspelt key
    // in the last case is intended: an unknown key must be reported, not ignored.
    const Case cases[] = {
        {R"([])", "JSON object"},
        {R"({"/api/v1/node/register": {}})", "METHOD /path"},
        {R"({"GET /peers?network_id=a": {}})", "no query"},
        {R"({"GET /a": []})", "empty list"},
        {R"({"GET /a": [{}, 5]})", "reply 1"},
        {R"({"GET /a": {"status": 99}})", "status"},
        {R"({"GET /a": {"status": "200"}})", "status"},
        {R"({"GET /a": {"body": "x", "body_file": "y"}})", "not both"},
        {R"({"GET /a": {"delay_ms": -1}})", "delay_ms"},
        {R"({"GET /a": {"close": "yes"}})", "close"},
        {R"({"GET /a": {"headers": {"X-A": "b\r\nInjected: 1"}}})", "line break"},
        {R"({"GET /a": {"headers": {"Bad Name": "1"}}})", "token"},
        {R"({"GET /a": {"headers": {"Content-Length": "3"}}})", "cannot be scripted"},
        {R"({"GET /a": {"headers": {"X-A": 1}}})", "string value"},
        {R"({"GET /a": {"stauts": 200}})", "unknown reply key \"stauts\""},
    };
    for (const auto& c : cases) {
        auto problem = checkScript(json::parse(c.document));
        // Stops here if no problem was found, because the next line dereferences the optional.
        ASSERT_TRUE(problem) << c.document;
        EXPECT_NE(problem->find(c.mentions), std::string::npos) << c.document << ": " << *problem;
    }
    // A reply with no keys at all is valid, and no result means no problem.
    EXPECT_FALSE(checkScript(json::parse(R"({"GET /a": {}, "POST /b": [{"status": 500}]})")));
}

TEST(ReplyScript, AMissingBodyFileIsAnErrorNotAnEmptyReply) {
    TempDir dir;
    ReplyScript script;
    // The document itself is well formed; only looking for the file can reveal the mistake.
    ScriptOutcome outcome = script.next(json::parse(R"({"GET /a": {"body_file": "gone.json"}})"), "GET /a", dir.path());
    EXPECT_EQ(outcome.kind, ScriptOutcome::Kind::Error);
    EXPECT_NE(outcome.error.find("gone.json"), std::string::npos);
}

// Member order matters. The paths need the directory, and the server's callback uses the mutex and
// the list, so these come first. Destruction runs backwards: running_ goes before server_, and
// both go before what the callback touches.
class ScriptedServerTest : public ::testing::Test {
protected:
    // Starts with an empty object, a valid script without routes, so the server has something to
    // read before a test writes its own.
    ScriptedServerTest()
        : replies_(dir_.write("replies.json", "{}")),
          logFile_(dir_.path() / "requests.jsonl"),
          server_(replies_, logFile_, [this](const std::string& line) {
              // Diagnostics may arrive while a test reads the list, so both sides take the lock.
              std::lock_guard<std::mutex> lock(mutex_);
              diagnostics_.push_back(line);
          }),
          running_(server_) {}

    void script(const std::string& document) {
        // Replace atomically, as a test changing a running script should.
        auto temporary = dir_.write("replies.json.tmp", document);
        // Renaming within one directory replaces the file in a single step, so the server reads
        // either the old script or the new one, never half of one.
        std::filesystem::rename(temporary, replies_);
    }

    TempDir dir_;
    std::filesystem::path replies_;
    std::filesystem::path logFile_;
    std::mutex mutex_;
    std::vector<std::string> diagnostics_;
    ScriptedHttpServer server_;
    RunningServer running_;
};

TEST_F(ScriptedServerTest, LogsEachRequestBeforeAnsweringIt) {
    script(R"({"POST /api/v1/node/register": {"status": 200, "body": "{\"success\":false}"}})");
    auto cli = running_.client();
    auto res = cli.Post("/api/v1/node/register", "{\"api_key\":\"k\"}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"success\":false}");
    // Read while the server still runs: the line must already be there.
    auto lines = testing::readLines(logFile_);
    ASSERT_EQ(lines.size(), 1u);
    // Both sides are parsed first, so the order of keys in the logged line does not matter.
    EXPECT_EQ(json::parse(lines[0]), json::parse(R"({"method":"POST","path":"/api/v1/node/register","query":"",
                                                     "body":"{\"api_key\":\"k\"}","content_type":"application/json"})"));

    // This route is not in the script, so it gets 404 with "{}", but it is logged all the same.
    // The query is kept as sent, with %20 not decoded.
    auto get = cli.Get("/api/v1/network/peers?network_id=a%20b");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
    EXPECT_EQ(get->body, "{}");
    lines = testing::readLines(logFile_);
    ASSERT_EQ(lines.size(), 2u);
    json second = json::parse(lines[1]);
    EXPECT_EQ(second["path"], "/api/v1/network/peers");
    EXPECT_EQ(second["query"], "network_id=a%20b");
    // A missing content type is logged as null, not as an empty string.
    EXPECT_TRUE(second["content_type"].is_null());
}

TEST_F(ScriptedServerTest, FollowsScriptChangesWhileRunning) {
    script(R"({"GET /api/v1/network/peers": [{"body": "first"}, {"status": 500, "body": "second"}]})");
    auto cli = running_.client();
    std::vector<std::pair<int, std::string>> seen;
    for (int i = 0; i < 3; ++i) {
        auto res = cli.Get("/api/v1/network/peers");
        ASSERT_TRUE(res);
        seen.emplace_back(res->status, res->body);
    }
    // The server has already played the old list to its end. The new entry is answered on the very
    // next request, without a restart.
    script(R"({"GET /api/v1/network/peers": {"status": 201, "body": "changed", "headers": {"X-Step": "3"}}})");
    auto res = cli.Get("/api/v1/network/peers");
    ASSERT_TRUE(res);
    seen.emplace_back(res->status, res->body);
    EXPECT_EQ(res->get_header_value("X-Step"), "3");
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{200, "first"}, {500, "second"}, {500, "second"},
                                                               {201, "changed"}}));
}

TEST_F(ScriptedServerTest, CloseDropsTheConnectionWithoutAReply) {
    script(R"({"POST /api/v1/node/heartbeat": {"close": true}, "GET /ok": {"delay_ms": 20, "body": "fine"}})");
    auto cli = running_.client();
    auto dropped = cli.Post("/api/v1/node/heartbeat", "{}", "application/json");
    // The result is empty when no response was received, which is different from an error status.
    EXPECT_FALSE(dropped);
    auto ok = cli.Get("/ok");  // the server itself carries on
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "fine");
    // The dropped request is in the log too, next to the one that was answered.
    EXPECT_EQ(testing::readLines(logFile_).size(), 2u);
}

TEST_F(ScriptedServerTest, ABrokenScriptAnswers500AndSaysWhy) {
    // Not valid JSON, yet the server must keep answering and put the reason in both the reply and
    // its diagnostics.
    script("{ half written");
    auto res = running_.client().Get("/anything");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("not valid JSON"), std::string::npos);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(diagnostics_.size(), 1u);
}

// The delay is an hour, so the test can finish in time only if stop() cuts the wait short.
TEST_F(ScriptedServerTest, StoppingDoesNotWaitForAPendingDelay) {
    script(R"({"GET /slow": {"delay_ms": 3600000, "body": "late"}})");
    // Get blocks until the connection ends, so it needs its own thread while this one stops the
    // server.
    std::thread client([this] {
        auto res = running_.client().Get("/slow");
        EXPECT_FALSE(res);
    });
    // Bounded, so that a request that never arrives fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The request is logged before its delay, so a line in the file means that the server has it
    // and is waiting.
    while (testing::readLines(logFile_).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool arrived = !testing::readLines(logFile_).empty();
    // Stopping has to come before join, since the client returns only once its connection is gone.
    running_.stop();
    client.join();
    // Checked last and without leaving early: returning while the thread is still joinable would
    // end the whole process.
    EXPECT_TRUE(arrived) << "the delayed request never reached the server";
}

}  // namespace
}  // namespace vexo::coord
