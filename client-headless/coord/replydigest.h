#pragma once
// Recognising a coordinator reply seen before by its bytes alone. At thousands
// of peers, decoding the peer list into a document and checking every entry
// again cost a refresh more than everything else it does, for a list that
// almost never changes between two refreshes.
#include <cstdint>
#include <string_view>

namespace vexo {

/// 128 bits and the length of a body. Not a cryptographic digest: it tells
/// one reply of the coordinator from the next, and a coordinator that wanted
/// the previous list kept could as well send it again.
struct ReplyDigest {
  uint64_t a = 0, b = 0;
  uint64_t size = UINT64_MAX;  // no body has this length: equal to nothing
  bool operator==(const ReplyDigest&) const = default;
};

ReplyDigest digestReply(std::string_view body);

}  // namespace vexo
