/*
 * Names a peer list by a hash of its JSON text, so equal text gives an equal revision, and reads a
 * watch request's revision and wait from the raw query.
 */
#include "vexo_coordinator/watch.h"

#include <cstdio>

#include "vexo_coordinator/util.h"

namespace vexo::coord {

std::string listRevision(const nlohmann::json& peers) {
    // FNV-1a over the text: not secret, only a name for this exact list.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Unsigned bytes matter: a negative char would sign-extend into the upper bits of the hash.
    for (unsigned char c : dumpJson(peers)) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // Sixteen hex digits plus the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::optional<WatchQuery> parseWatchQuery(std::string_view rawQuery, std::string* error) {
    WatchQuery q;
    if (auto revision = queryParam(rawQuery, "revision")) q.revision = *revision;
    if (auto wait = queryParam(rawQuery, "wait")) {
        // Six digits at most keeps stol in range; 999999 passes here and is then capped.
        const bool digits = !wait->empty() && wait->size() <= 6 && wait->find_first_not_of("0123456789") == std::string::npos;
        if (!digits) {
            if (error) *error = "query parameter wait must be a whole number of seconds";
            return std::nullopt;
        }
        q.wait = std::min(std::chrono::seconds(std::stol(*wait)), kMaxWatchWait);
    }
    return q;
}

}  // namespace vexo::coord
