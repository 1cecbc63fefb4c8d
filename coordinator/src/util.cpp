/*
 * Helpers for text that enters or leaves the program: query strings, keys, interface names,
 * timestamps, JSON and network addresses. They keep no shared state, so calls do not depend on
 * each other or on any order. Validators and parsers refuse what they do not recognise, while
 * percentDecode and normalizeRemoteAddress pass such text through unchanged.
 */
#include "vexo_coordinator/util.h"

#include <arpa/inet.h>

#include <charconv>
#include <ctime>

#include "vexo_coordinator/ipv4.h"

namespace vexo::coord {

namespace {

// Returns -1 for anything but a hex digit, which percentDecode uses to tell a real escape from a
// stray percent sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leaves out '=' because isValidWgKey checks the padding by position.
bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text. "%41" becomes 4 * 16 + 1 = 65, the letter A, while
        // "%4" and "%zz" are copied as they stand.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

// The first match wins, so "a=1&a=2" gives "1" for a. A bare "a" gives an empty string, which
// callers can tell from a missing key.
std::optional<std::string> queryParam(std::string_view rawQuery, std::string_view key) {
    while (!rawQuery.empty()) {
        auto amp = rawQuery.find('&');
        auto pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        auto eq = pair.find('=');
        // Decoding happens after the split, so an encoded "%26" or "%3D" becomes part of a name or
        // value and not a separator.
        auto name = percentDecode(pair.substr(0, eq), true);
        if (name != key) continue;
        return eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

bool isValidWgKey(std::string_view key) {
    // 32 bytes in base64 take 43 characters and one '=' of padding.
    if (key.size() != 44 || key[43] != '=') return false;
    for (std::size_t i = 0; i < 42; ++i)
        if (!isBase64Char(key[i])) return false;
    // The 43rd character carries only 4 meaningful bits; the rest must be zero
    // or the text decodes to something other than 32 bytes.
    return std::string_view("AEIMQUYcgkosw048").find(key[42]) != std::string_view::npos;
}

bool isValidInterfaceName(std::string_view name) {
    // Linux allows 15 characters plus the terminating NUL. "." and ".." are refused because they
    // have a special meaning as path components.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    // A leading dash could be taken for an option on a command line.
    return name[0] != '-';
}

std::string isoTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(millis / 1000);
    long ms = static_cast<long>(millis % 1000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
    // secs 0 and ms -1 become -1 and 999, giving 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    char frac[8];
    frac[0] = '.';
    frac[1] = static_cast<char>('0' + ms / 100);
    frac[2] = static_cast<char>('0' + ms / 10 % 10);
    frac[3] = static_cast<char>('0' + ms % 10);
    frac[4] = 'Z';
    // Appends by length because frac has no terminating NUL.
    out.append(frac, 5);
    return out;
}

std::string dumpJson(const nlohmann::json& value) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts brackets in one pass without recursion or building a value, so the cost does not grow
// with depth. It does not validate: [{"a":"]"}] gives 2 because the bracket inside the string is
// skipped.
std::size_t jsonNestingDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // Must be tested first, so that an escaped quote does not end the string and the
            // second of two backslashes does not escape what follows.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) deepest = depth;
                break;
            case ']':
            case '}':
                // A surplus closing bracket is ignored; decrementing from zero would wrap the
                // unsigned counter.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<ListenAddress> {
        if (error) *error = why;
        return std::nullopt;
    };
    // Searching from the right finds the port separator even in "[::1]:8080", where the host has
    // colons of its own.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected ADDR:PORT");
    auto host = text.substr(0, colon);
    auto portText = text.substr(colon + 1);
    int port = -1;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end comparison rejects trailing characters, and port 0 is accepted.
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port < 0 ||
        port > 65535)
        return fail("port must be a number from 0 to 65535");
    ListenAddress result;
    result.port = port;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton needs a terminated string, which a view does not provide. The host is stored
        // without brackets, the form joinHostPort expects.
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr six{};
        if (inet_pton(AF_INET6, inner.c_str(), &six) != 1) return fail("not an IPv6 address: " + inner);
        result.host = inner;
    } else if (host == "localhost") {
        result.host = "localhost";
    } else if (parseIpv4(host)) {
        result.host = std::string(host);
    } else {
        return fail("address must be numeric IPv4, [IPv6] or localhost");
    }
    return result;
}

std::string normalizeRemoteAddress(std::string_view address) {
    constexpr std::string_view mapped = "::ffff:";
    if (address.size() > mapped.size() && address.substr(0, mapped.size()) == mapped &&
        parseIpv4(address.substr(mapped.size())))
        return std::string(address.substr(mapped.size()));
    return std::string(address);
}

std::string joinHostPort(std::string_view host, int port) {
    std::string out;
    // A colon marks the host as IPv6, which needs brackets to keep its colons apart from the port:
    // "::1" and 80 give "[::1]:80". A host that already has brackets would get a second pair.
    if (host.find(':') != std::string_view::npos)
        out.append("[").append(host).append("]");
    else
        out.append(host);
    return out + ':' + std::to_string(port);
}

}  // namespace vexo::coord
