// One watch request against servers that misbehave on purpose: each ends as a
// transport failure or a broken reply within its limits, never a hang, and a
// held watch never holds up the other loops' requests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../support/local_servers.h"
#include "../support/test_env.h"
#include "conf/config.h"
#include "coord/coordinator.h"
#include "conf/settings.h"
#include "watch.h"
#include "coord/watchrules.h"

namespace {

using namespace std::chrono_literals;
using vexo::CoordinatorReply;
using vexo::HttpClient;
using vexo::HttpResult;
using vexo::settings;
using vexo::WatchVerdict;
using vexo::testsupport::HttpServer;
using vexo::testsupport::RawServer;
using vexo::testsupport::SettingsGuard;
using Steady = std::chrono::steady_clock;

class WatchComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is one global object, so it is copied here and put back in TearDown. The
    // network ID contains a blank on purpose, to show how it is encoded in the request. The short
    // wait and slack keep a request that runs into its limit to about 1.5 s.
    savedConfig_ = vexo::config;
    vexo::config.NetworkID = "net 1";
    settings().watchWait = 1000ms;
    settings().watchSlack = 500ms;
  }
  void TearDown() override { vexo::config = savedConfig_; }

  // A watch to `base`, its verdict and how long it took.
  WatchVerdict watch(const std::string& base, std::string& why, Steady::duration& took) {
    settings().coordinatorURL = base + "/api/v1";
    // A new client for each call, so no connection or state is carried from one server to the
    // next.
    HttpClient client;
    const auto t0 = Steady::now();
    HttpResult r = vexo::requestWatch(client, "r1");
    took = Steady::now() - t0;
    // A transport failure never reaches the judging of the reply: the error becomes the reason and
    // the verdict is Failure. Otherwise status and decoded body decide, measured against the
    // revision "r1" that was sent. The revision taken from the reply is not looked at here.
    if (!r.ok) return why = r.error, WatchVerdict::Failure;
    std::string revision;
    return vexo::judgeWatchReply(r.status, CoordinatorReply::decode(r.body), "r1", revision, why);
  }

  SettingsGuard guard_;
  vexo::Config savedConfig_;
};

// The length is computed from the body, so the reply is well formed; cases that need a broken one
// write their head by hand. Text in `extraHead` has to bring its own line end.
std::string response(const std::string& body, const std::string& extraHead = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extraHead +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(WatchComponentTest, AsksWithTheRevisionAndTheWait) {
  std::string target;
  RawServer srv([&](RawServer&, int fd) {
    const std::string req = RawServer::readRequest(fd);
    // Only the request line is kept. It is stored before the reply is sent, so it is complete once
    // the watch has returned.
    target = req.substr(0, req.find("\r\n"));
    RawServer::writeAll(fd, response(R"({"success":true,"peers":[],"revision":"r2"})"));
  });
  std::string why;
  Steady::duration took;
  EXPECT_EQ(watch(srv.base(), why, took), WatchVerdict::Changed) << why;
  // The blank of "net 1" is sent as %20, and the wait of 1000 ms as whole seconds, wait=1.
  EXPECT_EQ(target, "GET /api/v1/network/peers/watch?network_id=net%201&revision=r1&wait=1 HTTP/1.1");
}

TEST_F(WatchComponentTest, MisbehavingServersEndAsFailuresWithinTheLimit) {
  struct Case {
    const char* name;
    RawServer::Handler handler;
    WatchVerdict verdict;
  };
  const Case cases[] = {
      {"silent after the request",
       [](RawServer& s, int fd) {
         RawServer::readRequest(fd);
         s.waitForStop();
       },
       WatchVerdict::Failure},
      {"a head, then a body that trickles a byte at a time",
       [](RawServer& s, int fd) {
         // One byte every 100 ms keeps the connection busy, so a timeout that starts again with
         // each read would never fire; only a limit on the whole request ends this. The loop stops
         // by itself after 100 bytes, about 10 s, far beyond the time allowed below.
         RawServer::readRequest(fd);
         RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
         // Until the client gives up and the byte cannot be sent.
         for (int i = 0; i < 100 && ::send(fd, " ", 1, MSG_NOSIGNAL) == 1; ++i) std::this_thread::sleep_for(100ms);
         (void)s;
       },
       WatchVerdict::Failure},
      {"the reply held far past its wait",
       [](RawServer&, int fd) {
         RawServer::readRequest(fd);
         // 2 s is more than the 1 s wait and 0.5 s slack together, so the client has to give up
         // before this otherwise valid reply is sent.
         std::this_thread::sleep_for(2s);
         RawServer::writeAll(fd, response(R"({"success":true,"peers":[],"revision":"r2"})"));
       },
       WatchVerdict::Failure},
      {"cut off halfway through the body",
       [](RawServer&, int fd) {
         RawServer::readRequest(fd);
         // 100 bytes are announced and 19 sent before the handler returns. The missing rest must
         // count as a failure and not as a short body.
         RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":true,\"pe");
       },
       WatchVerdict::Failure},
      {"a revision that is a number",
       [](RawServer&, int fd) {
         RawServer::readRequest(fd);
         RawServer::writeAll(fd, response(R"({"success":true,"peers":[],"revision":12})"));
       },
       WatchVerdict::Failure},
      {"a revision that is an object",
       [](RawServer&, int fd) {
         RawServer::readRequest(fd);
         RawServer::writeAll(fd, response(R"({"success":true,"peers":[],"revision":{"r":1}})"));
       },
       WatchVerdict::Failure},
      {"a reply past the size limit",
       [](RawServer&, int fd) {
         RawServer::readRequest(fd);
         const std::string body = R"({"success":true,"revision":"r2","peers":[")" + std::string(300000, 'x') + "\"]}";
         RawServer::writeAll(fd, response(body));
       },
       WatchVerdict::Failure},
      {"no watch: 404",
       [](RawServer&, int fd) {
         RawServer::readRequest(fd);
         const std::string body = R"({"success":false,"message":"unknown path"})";
         RawServer::writeAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body);
       },
       WatchVerdict::Unsupported},
      {"no watch: a plain peer list",
       [](RawServer&, int fd) {
         // The reply is a success, but it carries no revision. That is read as a server without
         // the watch, unlike a revision of the wrong type, which is a broken reply.
         RawServer::readRequest(fd);
         RawServer::writeAll(fd, response(R"({"success":true,"peers":[]})"));
       },
       WatchVerdict::Unsupported},
  };
  // Holds for all cases, but only the 300000-byte body goes past it. The trickling reply announces
  // exactly this many bytes, so it is not over the limit and has to end by time.
  settings().maxReplyBytes = 100000;
  for (const Case& c : cases) {
    RawServer srv(c.handler);
    std::string why;
    Steady::duration took;
    EXPECT_EQ(watch(srv.base(), why, took), c.verdict) << c.name << ": " << why;
    // The wait (1 s) and the slack (0.5 s), and a little for a loaded machine.
    EXPECT_LT(took, 2500ms) << c.name;
    // Each of these verdicts, Unsupported included, has to come with a reason.
    EXPECT_FALSE(why.empty()) << c.name;
    srv.stop();
  }
}

// The watch keeps a connection of its own: a held watch leaves the shared
// client, which the heartbeat and the refresh use, free.
TEST_F(WatchComponentTest, AHeldWatchNeverHoldsUpTheOtherRequests) {
  settings().watchWait = 2000ms;
  HttpServer srv;
  // Can be fulfilled only once, so the handler relies on a single watch request reaching this
  // server.
  std::promise<void> entered;
  auto held = [&](const httplib::Request&, httplib::Response& res) {
    entered.set_value();
    std::this_thread::sleep_for(2s);
    res.set_content(R"({"success":true,"peers":[],"revision":"r1"})", "application/json");
  };
  srv.http.Get("/api/v1/network/peers/watch", held);
  srv.http.Post("/api/v1/node/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true})", "application/json");
  });
  srv.http.Get("/api/v1/network/peers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true,"peers":[],"revision":"r1"})", "application/json");
  });
  srv.start(1);
  settings().coordinatorURL = srv.base() + "/api/v1";
  auto watching = std::async(std::launch::async, [] {
    HttpClient own;
    return vexo::requestWatch(own, "r1");
  });
  // Without this wait the heartbeats could be finished before the watch reaches the server, and
  // the test would pass without anything being held.
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Steady::now();
    std::string error;
    EXPECT_TRUE(vexo::sendHeartbeat(&error)) << error;
    bool ok = false;
    vexo::fetchPeers(ok, &error);
    EXPECT_TRUE(ok) << error;
    // Covers the heartbeat and the list together. The handler holds the watch for 2 s, so a first
    // round that had to queue behind it would come close to that time or pass it.
    EXPECT_LT(Steady::now() - t0, 2s);
  }
  EXPECT_EQ(vexo::lastListRevision(), "r1");
  // The held reply arrives after its 2 s and must still be a normal success: the requests made in
  // between have not disturbed it.
  const HttpResult r = watching.get();
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace
