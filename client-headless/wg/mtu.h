#pragma once
// The interface's MTU, from VEXO_MTU. WireGuard's own default (1420) assumes a
// 1500-byte path; a PPPoE link over IPv6, a cloud's 1460 or a hotel network's
// tunnel is smaller, and large packets then vanish without a word. 1280, the
// least any IPv6 path carries, fits them all.
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

inline constexpr int kMinMtu = 1280;
inline constexpr int kMaxMtu = 9000;

/// A decimal MTU from kMinMtu to kMaxMtu, digits only; false with `why` set.
bool parseMtu(std::string_view text, int& mtu, std::string& why);

/// Reads VEXO_MTU once, at start. Unset or empty: no MTU of ours. Any other
/// value that parseMtu refuses prints why and returns false: the start ends
/// before the interface is touched.
bool configureMtu();

/// The MTU to give the interface, when VEXO_MTU set one.
std::optional<int> interfaceMtu();

}  // namespace vexo
