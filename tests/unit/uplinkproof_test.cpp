// Proofs of this host's uplink against listeners on loopback: any answer of
// the host counts, a host that does not answer within the wait is down, and
// an endpoint that is not a numeric one is no proof at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "wg/uplinkproof.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using Uplink = PathWatch::Uplink;
using Clock = std::chrono::steady_clock;

// A loopback TCP socket with a port of its own; listening (with `backlog`)
// unless `listening` is false.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool listening = true, int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, backlog), 0);
    }
  }
  ~Listener() { ::close(fd); }
};

// The verdict of one proof, serviced as the path watch's loop does.
std::optional<Uplink> prove(UplinkProver& p, const std::string& endpoint, int port) {
  if (!p.start(endpoint, port, Clock::now())) return std::nullopt;
  for (;;) {
    if (std::optional<Uplink> v = p.service(Clock::now())) return v;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(UplinkProof, AnyAnswerOfTheHostCounts) {
  UplinkProver p(1000ms);
  Listener open;
  EXPECT_EQ(prove(p, "127.0.0.1:10005", open.port), Uplink::Up);
  // Refused: nothing listens there, but the host answered.
  int closedPort;
  {
    Listener bound(false);
    closedPort = bound.port;
    EXPECT_EQ(prove(p, "127.0.0.1:10005", closedPort), Uplink::Up);
  }
  EXPECT_FALSE(p.deadline());
  EXPECT_EQ(p.fd(), -1);
}

TEST(UplinkProof, NoAnswerWithinTheWaitIsDown) {
  // A listener whose queue is full drops what comes next unanswered.
  Listener full(true, 0);
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(full.port));
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  UplinkProver p(300ms);
  const auto began = Clock::now();
  ASSERT_TRUE(p.start("127.0.0.1:10005", full.port, began));
  EXPECT_EQ(p.service(began), std::nullopt);
  ASSERT_TRUE(p.deadline());
  EXPECT_EQ(*p.deadline(), began + 300ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.service(began + 100ms), std::nullopt);
  EXPECT_EQ(p.service(began + 300ms), Uplink::Down);
  EXPECT_FALSE(p.deadline());
  ::close(first);
}

TEST(UplinkProof, OnlyANumericEndpointIsProven) {
  UplinkProver p(1000ms);
  for (const char* bad : {"", "127.0.0.1", "vexo-coordinator:10005", "[::1:10005", "1.2.3:10005"}) {
    EXPECT_FALSE(p.start(bad, 10000, Clock::now())) << bad;
    EXPECT_FALSE(p.deadline()) << bad;
  }
  EXPECT_FALSE(p.start("127.0.0.1:10005", 0, Clock::now()));
  EXPECT_FALSE(p.start("127.0.0.1:10005", 65536, Clock::now()));
}

}  // namespace
}  // namespace vexo
