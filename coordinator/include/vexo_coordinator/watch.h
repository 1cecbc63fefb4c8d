#pragma once
// Peer-list watches: a revision that names a peer list, the watch request's
// query, and the signal that wakes the requests held until their list changes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexo::coord {

// The longest a watch is held, whatever it asks for.
inline constexpr std::chrono::seconds kMaxWatchWait{300};
inline constexpr std::chrono::seconds kDefaultWatchWait{50};

// A text that changes whenever anything in `peers` changes (a digest of its
// compact JSON text, so equal lists have equal revisions, also across restarts).
std::string listRevision(const nlohmann::json& peers);

struct WatchQuery {
    std::string revision;  // "" asks for the list at once
    std::chrono::seconds wait = kDefaultWatchWait;
};
// `revision` and `wait` (whole seconds, at most kMaxWatchWait) of a raw query;
// nullopt with `error` set for a `wait` that is not such a number.
std::optional<WatchQuery> parseWatchQuery(std::string_view rawQuery, std::string* error);

// Wakes every held watch when the state changes, and all of them for good at
// shutdown. Used under the coordinator's own mutex, which `lock` holds.
class ChangeSignal {
public:
    std::uint64_t generation() const { return generation_; }
    bool stopping() const { return stopping_; }
    void changed() {
        ++generation_;
        cv_.notify_all();
    }
    // Waits until the state changes after `seen`, `until` passes or shutdown
    // begins; true when it changed.
    bool waitChange(std::unique_lock<std::mutex>& lock, std::uint64_t seen,
                    std::chrono::steady_clock::time_point until) {
        ++held_;
        cv_.wait_until(lock, until, [&] { return generation_ != seen || stopping_; });
        --held_;
        return generation_ != seen;
    }
    void stop() {
        stopping_ = true;
        cv_.notify_all();
    }
    // How many watches are held now.
    std::size_t held() const { return held_; }

private:
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    std::size_t held_ = 0;
    bool stopping_ = false;
};

}  // namespace vexo::coord
