#pragma once
// The coordinator peers installed on the interface: each one's key, address and
// endpoint, in key order, for the refresh to compare each new list with. At
// thousands of peers this table was the client's largest after the path
// watch: a row keeps its texts inline (a key is always 44 characters, an IPv4
// address at most 15, an IPv4 host:port at most 21), so it costs one
// allocation; only a longer endpoint (a name, an IPv6 address) takes another.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "peers.h"

namespace vexo {

class PeerTable {
 public:
  /// Installs or replaces the row of `p.key`. False, with nothing changed, for
  /// a peer that checkEntry would not have let through (a key that is not 44
  /// characters, an address longer than 15).
  bool set(const WantedPeer& p);
  void erase(std::string_view key);
  bool contains(std::string_view key) const { return rows_.find(key) != rows_.end(); }
  /// Whether `p.key` is installed with exactly `p`'s address and endpoint.
  bool holds(const WantedPeer& p) const;
  /// The installed peer of `key`; nullopt when there is none.
  std::optional<WantedPeer> get(std::string_view key) const;
  /// Every installed key, in byte order.
  std::vector<std::string> keys() const;
  size_t size() const { return rows_.size(); }

 private:
  static constexpr size_t kKey = 44, kIp = 15, kEndpoint = 22;
  struct Row {
    char key[kKey];
    // Not part of the order: changed in place.
    mutable uint8_t ipLen = 0, endpointLen = 0;
    mutable char ip[kIp];
    mutable char endpoint[kEndpoint];
    mutable std::unique_ptr<std::string> longEndpoint;  // past kEndpoint characters
    std::string_view keyText() const { return {key, kKey}; }
  };
  struct ByKey {
    using is_transparent = void;
    static std::string_view of(const Row& r) { return r.keyText(); }
    static std::string_view of(std::string_view k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return of(a) < of(b);
    }
  };
  static void fill(const Row& r, const WantedPeer& p);
  std::set<Row, ByKey> rows_;
};

}  // namespace vexo
