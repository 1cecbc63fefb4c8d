/*
 * Keeps peers as compact rows in a set searched by key, with address and endpoint in fixed buffers
 * and explicit lengths. Setting a peer finds or inserts its row, then fills it; lookups turn the
 * buffers back into text.
 */
#include "peertable.h"

#include <cstring>

namespace vexo {

void PeerTable::fill(const Row& r, const WantedPeer& p) {
  r.ipLen = static_cast<uint8_t>(p.ip.size());
  std::memcpy(r.ip, p.ip.data(), p.ip.size());
  // An endpoint of exactly kEndpoint characters still fits inline; one character more goes to the
  // heap.
  if (p.endpoint.size() <= kEndpoint) {
    r.endpointLen = static_cast<uint8_t>(p.endpoint.size());
    std::memcpy(r.endpoint, p.endpoint.data(), p.endpoint.size());
    // Must be dropped, since endpointOf prefers a long endpoint whenever one is present.
    r.longEndpoint.reset();
  } else {
    r.endpointLen = 0;
    r.longEndpoint = std::make_unique<std::string>(p.endpoint);
  }
}

bool PeerTable::set(const WantedPeer& p) {
  // Checked before any copy, as the buffers are fixed; a refused peer leaves an existing row
  // unchanged.
  if (p.key.size() != kKey || p.ip.size() > kIp) return false;
  auto it = rows_.find(std::string_view(p.key));
  if (it == rows_.end()) {
    Row r;
    std::memcpy(r.key, p.key.data(), kKey);
    it = rows_.insert(std::move(r)).first;
  }
  // Rewrites everything but the key, so the row keeps its place in the set.
  fill(*it, p);
  return true;
}

void PeerTable::erase(std::string_view key) {
  auto it = rows_.find(key);
  if (it != rows_.end()) rows_.erase(it);
}

namespace {
std::string_view endpointOf(std::string_view inline_, const std::unique_ptr<std::string>& longer) {
  return longer ? std::string_view(*longer) : inline_;
}
}  // namespace

bool PeerTable::holds(const WantedPeer& p) const {
  auto it = rows_.find(std::string_view(p.key));
  if (it == rows_.end()) return false;
  return std::string_view(it->ip, it->ipLen) == p.ip &&
         endpointOf({it->endpoint, it->endpointLen}, it->longEndpoint) == p.endpoint;
}

std::optional<WantedPeer> PeerTable::get(std::string_view key) const {
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  return WantedPeer{std::string(it->keyText()), std::string(it->ip, it->ipLen),
                    std::string(endpointOf({it->endpoint, it->endpointLen}, it->longEndpoint))};
}

std::vector<std::string> PeerTable::keys() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const Row& r : rows_) out.emplace_back(r.keyText());
  return out;
}

}  // namespace vexo
