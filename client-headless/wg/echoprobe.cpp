#include "wg/echoprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vexo {

namespace {

// The echo's ICMP message: header and payload, so that its IP packet, padded
// and sealed by WireGuard, is kEchoWireBytes on the wire (20 + 8 + 1108 = 1136
// bytes, already a multiple of 16, plus WireGuard's 32).
constexpr size_t kIcmpBytes = kEchoWireBytes - 32 - 20;
static_assert((20 + kIcmpBytes) % 16 == 0, "the IP packet must need no padding");

// The Internet checksum (RFC 1071) of an ICMP message whose checksum is 0.
uint16_t checksum(const unsigned char* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

EchoProber::~EchoProber() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Word `i` (0 or 1) of the mark, as a filter loads it: in network order.
constexpr uint32_t markWord(int i) {
  const unsigned char* m = EchoProber::kMark + 4 * i;
  return uint32_t{m[0]} << 24 | uint32_t{m[1]} << 16 | uint32_t{m[2]} << 8 | m[3];
}

// The raw socket is handed echoes (8) and echo replies (0) only, and of those
// only the ones whose payload starts with the mark: the kernel drops the rest
// before they are queued. A packet is seen from its IP header on; what is
// kept of it (128 bytes) holds the longest IP header, the ICMP header and the
// mark with the echo's number.
bool filterMarked(int fd) {
  // Linux's ICMP_FILTER (SOL_RAW): a bit set for each type to drop.
  constexpr int kSolRaw = 255, kIcmpFilter = 1;
  const uint32_t drop = ~(uint32_t{1} << ICMP_ECHO | uint32_t{1} << ICMP_ECHOREPLY);
  (void)::setsockopt(fd, kSolRaw, kIcmpFilter, &drop, sizeof drop);  // the filter below suffices alone
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                  // x = the IP header's length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                   // the ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHO, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 8),                   // the payload's first word
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, markWord(0), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, markWord(1), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 128),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

}  // namespace

bool EchoProber::open(const std::string& iface) {
  if (!tried_) {
    tried_ = true;
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ >= 0) {
      raw_ = true;
      // Told apart from other programs' echoes by an id of our own.
      id_ = static_cast<uint16_t>(::getpid());
      filterMarked(fd_);
      // Bound, it sees only what came in over the interface, where the peers'
      // allowed IPs vouch for each source; unbound, it would also see echoes
      // from anywhere else that claim an overlay address, so it heeds none.
      hears_ = !iface.empty() &&
               ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), static_cast<socklen_t>(iface.size())) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
  }
  return fd_ >= 0;
}

void EchoProber::start(const PathProbe& p, time_point now) {
  if (std::any_of(runs_.begin(), runs_.end(), [&](const Run& r) { return r.key == p.key; })) return;
  Run r;
  r.key = p.key;
  r.ip = p.ip;
  in_addr a{};
  if (::inet_pton(AF_INET, p.ip.c_str(), &a) != 1) r.unsendable = true;
  r.addr = a.s_addr;
  r.start = r.next = now;
  runs_.push_back(std::move(r));
}

void EchoProber::send(Run& r) {
  std::array<unsigned char, kIcmpBytes> msg{};
  std::memcpy(msg.data() + sizeof(icmphdr), kMark, sizeof kMark);
  msg[sizeof(icmphdr) + sizeof kMark] = static_cast<unsigned char>(std::min<size_t>(r.seqs.size() + 1, 255));
  icmphdr h{};
  h.type = ICMP_ECHO;
  h.un.echo.sequence = htons(++seq_);  // a ping socket sets id and checksum itself
  if (raw_) {
    h.un.echo.id = htons(id_);
    std::memcpy(msg.data(), &h, sizeof h);
    h.checksum = checksum(msg.data(), msg.size());
  }
  std::memcpy(msg.data(), &h, sizeof h);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = r.addr;
  if (fd_ < 0 || r.unsendable ||
      ::sendto(fd_, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
          static_cast<ssize_t>(msg.size())) {
    r.unsendable = true;
    return;
  }
  r.seqs.push_back(seq_);
}

void EchoProber::read(std::vector<std::string>& told) {
  if (fd_ < 0) return;
  std::array<unsigned char, 2048> buf;
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;  // nothing more (or an error queued by the kernel: no answer either)
    size_t at = 0;
    if (raw_) {  // a raw socket gets the IP header too
      if (n < 20) continue;
      at = static_cast<size_t>(buf[0] & 0x0f) * 4;
    }
    if (static_cast<size_t>(n) < at + sizeof(icmphdr)) continue;
    icmphdr h;
    std::memcpy(&h, buf.data() + at, sizeof h);
    const unsigned char* payload = buf.data() + at + sizeof h;
    const size_t payloadBytes = static_cast<size_t>(n) - at - sizeof h;
    const bool marked = payloadBytes > sizeof kMark && std::memcmp(payload, kMark, sizeof kMark) == 0;
    if (h.type == ICMP_ECHO && hears_ && marked && payload[sizeof kMark] >= 2) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr) told.emplace_back(text);
      continue;
    }
    if (h.type != ICMP_ECHOREPLY || (raw_ && ntohs(h.un.echo.id) != id_)) continue;
    const uint16_t seq = ntohs(h.un.echo.sequence);
    for (Run& r : runs_) {
      if (r.addr == from.sin_addr.s_addr && std::find(r.seqs.begin(), r.seqs.end(), seq) != r.seqs.end())
        r.answered = true;
    }
  }
}

EchoProber::Serviced EchoProber::service(time_point now) {
  Serviced out;
  read(out.told);
  auto& done = out.done;
  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& r = *it;
    if (!r.answered && !r.unsendable && now >= r.next && now < r.start + t_.echoWait) {
      send(r);
      r.next += t_.echoEvery;
    }
    if (r.answered || r.unsendable || now >= r.start + t_.echoWait) {
      done.emplace_back(r.key, r.answered || r.unsendable);
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<EchoProber::time_point> EchoProber::nextDue() const {
  std::optional<time_point> due;
  for (const Run& r : runs_) {
    const time_point t = std::min(r.next, r.start + t_.echoWait);
    if (!due || t < *due) due = t;
  }
  return due;
}

void EchoProber::waitUntil(time_point until, int alsoWritable) const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  pollfd p[2] = {{fd_, POLLIN, 0}, {alsoWritable, POLLOUT, 0}};
  // With no run under way, a reply is of no interest, and with nothing to
  // hear, neither is anything else: just sleep. (poll passes over a -1.)
  if (!(fd_ >= 0 && (hears_ || !runs_.empty()))) p[0].fd = -1;
  ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
}

}  // namespace vexo
