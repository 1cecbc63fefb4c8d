#pragma once
// The mark the path watch's echoes carry at the start of their payload: the
// prober (wg/echoprobe) writes and filters on it, and the host's table
// (net/nftable) lets in what carries it where an access policy refuses the
// rest. One value for both, here below them.
namespace vexo {

inline constexpr unsigned char kEchoMark[8] = {'v', 'e', 'x', 'o', 'e', 'c', 'h', 'o'};

}  // namespace vexo
