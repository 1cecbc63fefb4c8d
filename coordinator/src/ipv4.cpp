/*
 * Converts IPv4 addresses and CIDR blocks between text and 32-bit numbers that hold the first
 * octet in the top byte. Parsing is strict enough that accepted text is exactly what formatting
 * gives back. parseCidr builds on parseIpv4 and guarantees a base without host bits, which
 * contains() depends on.
 */
#include "vexo_coordinator/ipv4.h"

#include <charconv>

namespace vexo::coord {

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
    std::uint32_t result = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) ++pos;
        // The scan takes up to four digits, so an overlong part such as "1234" shows up as length
        // 4 and is refused.
        std::size_t len = pos - start;
        if (len == 0 || len > 3) return std::nullopt;
        // "0" passes but "010" does not, since some parsers would read that as octal.
        if (len > 1 && text[start] == '0') return std::nullopt;
        unsigned value = 0;
        std::from_chars(text.data() + start, text.data() + pos, value);
        if (value > 255) return std::nullopt;
        result = (result << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return result;
}

std::string formatIpv4(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
           std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

std::uint32_t Cidr::mask() const {
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00.
    return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

std::uint32_t Cidr::broadcast() const { return base | ~mask(); }

// Correct only while base has no host bits; otherwise no address could match.
bool Cidr::contains(std::uint32_t address) const { return (address & mask()) == base; }

std::string Cidr::str() const { return formatIpv4(base) + '/' + std::to_string(prefix); }

std::optional<Cidr> parseCidr(std::string_view text, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<Cidr> {
        if (error) *error = why;
        return std::nullopt;
    };
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return fail("expected ADDRESS/PREFIX");
    auto address = parseIpv4(text.substr(0, slash));
    if (!address) return fail("not an IPv4 address before '/'");
    auto prefixText = text.substr(slash + 1);
    if (prefixText.empty() || prefixText.size() > 2 || (prefixText.size() > 1 && prefixText[0] == '0'))
        return fail("prefix length must be a number from 0 to 32");
    int prefix = -1;
    auto [end, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    // from_chars accepts a minus sign, so "-1" gets this far and is stopped by the range check.
    // Comparing end rejects trailing characters, as in "2x".
    if (ec != std::errc{} || end != prefixText.data() + prefixText.size() || prefix < 0 || prefix > 32)
        return fail("prefix length must be a number from 0 to 32");
    Cidr cidr{*address, prefix};
    if ((cidr.base & cidr.mask()) != cidr.base) return fail("address has host bits set for this prefix");
    return cidr;
}

}  // namespace vexo::coord
