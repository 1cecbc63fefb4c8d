#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexo::coord {

// Query strings follow form encoding, so '+' is a space there but not in paths.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// First value of `key` in a raw (still encoded) query string, decoded.
std::optional<std::string> queryParam(std::string_view rawQuery, std::string_view key);

// A WireGuard public key: 44 base64 characters that decode to exactly 32 bytes.
bool isValidWgKey(std::string_view key);

// Interface names end up on a command line and in /sys paths.
bool isValidInterfaceName(std::string_view name);

std::string isoTime(std::chrono::system_clock::time_point when);

// Never throws on bytes that are not UTF-8: request data reaches logs verbatim.
std::string dumpJson(const nlohmann::json& value);

// Deepest bracket nesting outside strings; lets callers refuse pathological
// bodies before building a DOM for them.
std::size_t jsonNestingDepth(std::string_view text);

struct ListenAddress {
    std::string host;
    int port = 0;
};

// "ADDR:PORT" with a numeric IPv4 address, "[IPv6]:PORT" or "localhost:PORT".
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error);

// Peers only ever see plain IPv4 for IPv4 clients, even on a dual-stack socket.
std::string normalizeRemoteAddress(std::string_view address);

// "addr:port", bracketing IPv6 so the port stays unambiguous.
std::string joinHostPort(std::string_view host, int port);

}  // namespace vexo::coord
