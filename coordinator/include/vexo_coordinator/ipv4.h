#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::coord {

// Strict dotted quad: no leading zeros (they read as octal elsewhere), no spaces.
std::optional<std::uint32_t> parseIpv4(std::string_view text);
std::string formatIpv4(std::uint32_t address);

struct Cidr {
    std::uint32_t base = 0;
    int prefix = 0;

    std::uint32_t mask() const;
    std::uint32_t broadcast() const;
    bool contains(std::uint32_t address) const;
    std::string str() const;
};

// Host bits must be zero so a typo does not silently move the network.
std::optional<Cidr> parseCidr(std::string_view text, std::string* error);

}  // namespace vexo::coord
