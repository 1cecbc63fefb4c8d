// The control-socket reply parser on hostile bytes. The first byte picks the
// size of the pieces the rest arrives in (as reads of a socket would cut it);
// fed in pieces or whole, the reply must give the same outcome, and any rows
// it gives must be rows the path watch can take: a WireGuard key, an endpoint
// and allowed IPs that are "(none)" or free of separators.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wg/peers.h"
#include "wg/wgstate.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kLimit = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  vexo::WgState whole;
  std::string error;
  const bool ok = vexo::parseWgReply(reply, whole, error, kLimit);
  check(ok == error.empty());

  vexo::WgReplyParser p(kLimit);
  vexo::WgReplyParser::Result r = vexo::WgReplyParser::Result::More;
  for (size_t at = 0; at < reply.size() && r == vexo::WgReplyParser::Result::More; at += piece) {
    r = p.feed(reply.substr(at, piece));
  }
  check((r == vexo::WgReplyParser::Result::Done) == ok);
  if (!ok) {
    check(r == vexo::WgReplyParser::Result::More || !p.error().empty());
    return 0;
  }
  const vexo::WgState pieces = p.take();
  check(pieces.rows.size() == whole.rows.size());
  for (size_t i = 0; i < whole.rows.size(); ++i) {
    const vexo::DumpRow &a = whole.rows[i], &b = pieces.rows[i];
    check(a.key == b.key && a.endpoint == b.endpoint && a.allowedIPs == b.allowedIPs &&
          a.latestHandshake == b.latestHandshake && a.rx == b.rx && a.tx == b.tx);
    check(vexo::isWireGuardKey(a.key) && a.latestHandshake >= 0);
    for (std::string_view t : {a.endpoint, a.allowedIPs}) {
      check(!t.empty() && t.find_first_of("\t\n ") == std::string_view::npos);
    }
  }
  return 0;
}
