#include "coord/replydigest.h"

#include <cstring>

namespace vexo {

namespace {

constexpr uint64_t kA = 0x9E3779B97F4A7C15ULL, kB = 0xC2B2AE3D27D4EB4FULL;

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// The finaliser of MurmurHash3: every input bit reaches every output bit.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

ReplyDigest digestReply(std::string_view body) {
  // Two lanes of eight bytes at a time, each with its own multiplier and
  // rotation, so that no word and no swap of words cancels out in both.
  uint64_t a = 0x243F6A8885A308D3ULL, b = 0x13198A2E03707344ULL;
  const char* p = body.data();
  size_t n = body.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    a = rotl(a ^ w, 31) * kA;
    b = rotl(b + w, 27) * kB + a;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  a = rotl(a ^ tail ^ n, 31) * kA;
  b = rotl(b + tail, 27) * kB + a;
  return {mix(a ^ body.size()), mix(b + rotl(a, 17)), body.size()};
}

}  // namespace vexo
