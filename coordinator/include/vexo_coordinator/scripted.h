#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexo_coordinator/http_server.h"

namespace vexo::coord {

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    long delayMs = 0;
    bool close = false;
};

struct ScriptOutcome {
    enum class Kind { Reply, NoRoute, Error };
    Kind kind = Kind::NoRoute;
    ScriptedReply reply;
    std::string error;
};

// Reads and checks a replies file; the error says what is wrong and where.
std::optional<nlohmann::json> loadScript(const std::filesystem::path& path, std::string* error);

// Checks every route of a replies document without touching body files.
std::optional<std::string> checkScript(const nlohmann::json& script);

// Remembers how far each route's list of replies has been served. A route whose
// definition changes between requests starts again from its first reply.
class ReplyScript {
public:
    // `route` is "METHOD /path"; relative body_file paths resolve against `baseDir`.
    ScriptOutcome next(const nlohmann::json& script, const std::string& route, const std::filesystem::path& baseDir);

private:
    struct Position {
        nlohmann::json definition;
        std::size_t served = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Position> positions_;
};

// One line of the request log, in a fixed key order.
std::string requestLogLine(const std::string& method, const std::string& path, const std::string& query,
                           const std::string& body, const std::optional<std::string>& contentType);

// Serves scripted replies to anything that asks; a fixture for client tests.
class ScriptedHttpServer : public HttpService {
public:
    // `diagnostics` receives human-readable problems with the script or the log.
    ScriptedHttpServer(std::filesystem::path repliesPath, std::optional<std::filesystem::path> logPath,
                       LineSink diagnostics, const TlsFiles& tls = {});

protected:
    void onStop() override;

private:
    // Returns false when the wait was cut short by stop().
    bool waitFor(long milliseconds);

    std::filesystem::path repliesPath_;
    std::optional<std::filesystem::path> logPath_;
    LineSink diagnostics_;
    ReplyScript script_;
    std::mutex logMutex_;
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool stopping_ = false;
};

}  // namespace vexo::coord
