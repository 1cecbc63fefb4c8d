/*
 * Serves canned HTTP replies from a JSON file that maps "METHOD /path" to one reply or a list of
 * them. For each request the handler logs it, reloads and checks the file, and asks ReplyScript
 * which reply is due; it then waits, drops the connection or sends the reply. Because the file is
 * read again each time, edits take effect without a restart. Handlers may run in parallel, so the
 * log, the reply positions and the stop flag each have their own mutex.
 */
#include "vexo_coordinator/scripted.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <httplib.h>

namespace vexo::coord {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr long kMaxDelayMs = 3600 * 1000;
constexpr std::size_t kMaxScriptedBody = 64 * 1024 * 1024;

// Letters, digits and this punctuation form the HTTP token alphabet. Spaces, colons and control
// characters fall outside it, so a scripted name cannot break the header line.
bool isTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because std::tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> readWholeFile(const fs::path& path, std::string* error) {
    // Binary mode keeps body files byte for byte.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + path.string();
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks one reply object; with `baseDir` set it also loads body_file.
std::optional<ScriptedReply> parseReply(const json& item, const fs::path* baseDir, std::string& error) {
    if (!item.is_object()) {
        error = "a reply must be a JSON object";
        return std::nullopt;
    }
    // A closed list makes a misspelled key an error instead of a setting that is silently ignored.
    static const std::set<std::string> known{"status", "body", "body_file", "headers", "delay_ms", "close"};
    for (const auto& field : item.items()) {
        if (!known.count(field.key())) {
            error = "unknown reply key \"" + field.key() + "\"";
            return std::nullopt;
        }
    }
    ScriptedReply reply;
    if (auto it = item.find("status"); it != item.end()) {
        // The type test comes first so that get is never called on a non-number. Reading as long
        // long checks the range before the value is narrowed to int.
        if (!it->is_number_integer() || it->get<long long>() < 100 || it->get<long long>() > 599) {
            error = "\"status\" must be an integer from 100 to 599";
            return std::nullopt;
        }
        reply.status = it->get<int>();
    }
    auto body = item.find("body");
    auto bodyFile = item.find("body_file");
    if (body != item.end() && bodyFile != item.end()) {
        error = "a reply has either \"body\" or \"body_file\", not both";
        return std::nullopt;
    }
    // A string is sent as it is, without quotes. Any other JSON value is sent as its serialized
    // text, so an object can be written directly in the script.
    if (body != item.end()) reply.body = body->is_string() ? body->get<std::string>() : dumpJson(*body);
    if (bodyFile != item.end()) {
        if (!bodyFile->is_string() || bodyFile->get_ref<const std::string&>().empty()) {
            error = "\"body_file\" must be a non-empty string";
            return std::nullopt;
        }
        // checkScript passes no baseDir, so a missing body file does not fail the check. It
        // surfaces as an error when that reply is due.
        if (baseDir) {
            fs::path path = bodyFile->get<std::string>();
            // Relative names are resolved against the given directory, not the working directory
            // of the process.
            if (path.is_relative()) path = *baseDir / path;
            auto text = readWholeFile(path, &error);
            if (!text) return std::nullopt;
            reply.body = std::move(*text);
        }
    }
    if (auto it = item.find("headers"); it != item.end()) {
        if (!it->is_object()) {
            error = "\"headers\" must be an object of strings";
            return std::nullopt;
        }
        for (const auto& header : it->items()) {
            const std::string& name = header.key();
            if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
                error = "header name \"" + name + "\" is not a valid HTTP token";
                return std::nullopt;
            }
            if (!header.value().is_string()) {
                error = "header \"" + name + "\" must have a string value";
                return std::nullopt;
            }
            std::string value = header.value().get<std::string>();
            // The explicit length 3 is needed because the literal contains a NUL, which would
            // otherwise end it after the line feed. A line break in a value would start a new
            // header on the wire.
            if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
                error = "header \"" + name + "\" contains a line break or NUL";
                return std::nullopt;
            }
            // The server frames the body itself; a scripted length would corrupt the stream.
            if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) {
                error = "header \"" + name + "\" cannot be scripted";
                return std::nullopt;
            }
            // Kept apart because set_content takes the type as its own argument; adding it to the
            // list as well could send the header twice.
            if (equalsIgnoreCase(name, "Content-Type"))
                reply.contentType = value;
            else
                reply.headers.emplace_back(name, value);
        }
    }
    if (auto it = item.find("delay_ms"); it != item.end()) {
        // The same order of checks as for status: type first, then range in long long, and only
        // then the narrower type.
        if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > kMaxDelayMs) {
            error = "\"delay_ms\" must be an integer from 0 to " + std::to_string(kMaxDelayMs);
            return std::nullopt;
        }
        reply.delayMs = it->get<long>();
    }
    if (auto it = item.find("close"); it != item.end()) {
        if (!it->is_boolean()) {
            error = "\"close\" must be true or false";
            return std::nullopt;
        }
        reply.close = it->get<bool>();
    }
    return reply;
}

// NI_NUMERICHOST avoids a name lookup. Normalizing makes an IPv4 client seen through an IPv6
// socket compare equal to its plain form; a failed conversion gives an empty string.
std::string numericHost(const sockaddr_storage& address, socklen_t length) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return {};
    return normalizeRemoteAddress(host);
}

// Returns the port in host byte order, or -1 for socket families that have none.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The library never hands handlers their socket, so find it by its address pair
// (unique among open TCP sockets) and shut it down: the client sees the
// connection end with no reply at all.
bool dropConnection(const httplib::Request& request) {
    std::error_code ec;
    std::string wantedRemote = normalizeRemoteAddress(request.remote_addr);
    // Linux lists the open descriptors of the process here. If the directory cannot be opened, the
    // loop body does not run and the function returns false.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // Fails for files, pipes and listening sockets, which filters them out before any address
        // is compared.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (portOf(peer) != request.remote_port || portOf(local) != request.local_port) continue;
        if (numericHost(peer, peerLength) != wantedRemote) continue;
        // Uses shutdown rather than close because the library still owns the descriptor. Closing
        // it here would let the number be reused and later closed a second time by its owner.
        return shutdown(fd, SHUT_RDWR) == 0;
    }
    return false;
}

// Opens the file anew for each line, so it can be moved or deleted between requests. Unlike in
// loadScript, error must not be null.
bool appendLine(const fs::path& path, const std::string& line, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open log " + path.string() + ": " + std::generic_category().message(errno);
        return false;
    }
    std::string data = line + '\n';
    std::size_t written = 0;
    while (written < data.size()) {
        // write may accept part of the data, so the loop continues from the first unwritten byte.
        ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write log " + path.string() + ": " + std::generic_category().message(errno);
            close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    close(fd);
    return true;
}

}  // namespace

// Returns the problem it found, so an empty optional means the script is valid, the reverse of the
// loaders around it.
std::optional<std::string> checkScript(const json& script) {
    if (!script.is_object()) return "the replies file must hold a JSON object of routes";
    for (const auto& route : script.items()) {
        const std::string& key = route.key();
        auto space = key.find(' ');
        // For "GET /x" the space is at 3 and key[4] must be the slash. The size test comes before
        // that index, and a second space or a query mark anywhere refuses the key.
        if (space == std::string::npos || space == 0 || key.size() <= space + 1 || key[space + 1] != '/' ||
            key.find('?') != std::string::npos || key.find(' ', space + 1) != std::string::npos)
            return "route \"" + key + "\" must look like \"METHOD /path\" (no query)";
        const json& value = route.value();
        if (value.is_array() && value.empty()) return "route \"" + key + "\" has an empty list of replies";
        std::string error;
        if (value.is_array()) {
            // Every reply is checked, not just the next one due, and the zero-based index in the
            // message points to the faulty entry.
            for (std::size_t i = 0; i < value.size(); ++i)
                if (!parseReply(value[i], nullptr, error))
                    return "route \"" + key + "\" reply " + std::to_string(i) + ": " + error;
        } else if (!parseReply(value, nullptr, error)) {
            return "route \"" + key + "\": " + error;
        }
    }
    return std::nullopt;
}

std::optional<json> loadScript(const fs::path& path, std::string* error) {
    std::string readError;
    auto text = readWholeFile(path, &readError);
    if (!text) {
        if (error) *error = readError;
        return std::nullopt;
    }
    // With exceptions turned off, a syntax error yields a discarded value, which must be tested
    // before the script is used.
    json script = json::parse(*text, nullptr, false);
    if (script.is_discarded()) {
        if (error) *error = path.string() + ": not valid JSON";
        return std::nullopt;
    }
    if (auto problem = checkScript(script)) {
        if (error) *error = path.string() + ": " + *problem;
        return std::nullopt;
    }
    return script;
}

// Picks the reply due for a route and moves that route's position forward. The position lives in
// this object while the script is passed in on each call, so reloading the file does not by itself
// restart a sequence.
ScriptOutcome ReplyScript::next(const json& script, const std::string& route, const fs::path& baseDir) {
    ScriptOutcome outcome;
    auto it = script.is_object() ? script.find(route) : script.end();
    // The outcome goes back as constructed, and no position is created for an unknown route.
    if (it == script.end()) return outcome;
    json chosen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Position& position = positions_[route];
        // A changed definition restarts its route at the first reply, while routes whose text
        // stayed the same keep their place. After two replies from a list, editing that list makes
        // the next request get entry 0 again.
        if (position.definition != *it) {
            position.definition = *it;
            position.served = 0;
        }
        if (it->is_array()) {
            if (it->empty()) {
                outcome.kind = ScriptOutcome::Kind::Error;
                outcome.error = "route \"" + route + "\" has an empty list of replies";
                return outcome;
            }
            // The last reply repeats: with three entries, requests one to four get indexes 0, 1, 2
            // and 2. The empty check above keeps size() - 1 from wrapping around.
            chosen = (*it)[std::min(position.served, it->size() - 1)];
        } else {
            chosen = *it;
        }
        // Counts before the reply is parsed, so one that turns out to be unusable still uses up
        // its turn.
        ++position.served;
    }
    std::string error;
    // Runs outside the lock on a copied reply, so reading a large body file does not hold up other
    // requests.
    auto reply = parseReply(chosen, &baseDir, error);
    if (!reply) {
        outcome.kind = ScriptOutcome::Kind::Error;
        outcome.error = "route \"" + route + "\": " + error;
        return outcome;
    }
    outcome.kind = ScriptOutcome::Kind::Reply;
    outcome.reply = std::move(*reply);
    return outcome;
}

std::string requestLogLine(const std::string& method, const std::string& path, const std::string& query,
                           const std::string& body, const std::optional<std::string>& contentType) {
    // The ordered type writes the fields in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json line;
    line["method"] = method;
    line["path"] = path;
    line["query"] = query;
    line["body"] = body;
    // null records that the header was absent, which differs from a header with an empty value.
    line["content_type"] = contentType ? nlohmann::ordered_json(*contentType) : nlohmann::ordered_json(nullptr);
    // Invalid UTF-8 in a body is replaced instead of throwing. Line breaks inside values are
    // escaped, so one request stays one line.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

ScriptedHttpServer::ScriptedHttpServer(fs::path repliesPath, std::optional<fs::path> logPath, LineSink diagnostics,
                                       const TlsFiles& tls)
    : HttpService(tls), repliesPath_(std::move(repliesPath)), logPath_(std::move(logPath)), diagnostics_(std::move(diagnostics)) {
    httplib::Server& http = server();
    http.set_payload_max_length(kMaxScriptedBody);

    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        // Uses the raw target, so route keys match the path as sent, with percent escapes left
        // undecoded. "/a?x=1" gives path "/a" and query "x=1".
        const std::string& target = request.target;
        auto question = target.find('?');
        std::string path = target.substr(0, question);
        std::string query = question == std::string::npos ? std::string{} : target.substr(question + 1);
        std::optional<std::string> contentType;
        if (request.has_header("Content-Type")) contentType = request.get_header_value("Content-Type");

        // Logged before anything else so a test can rely on it once any reply arrives.
        if (logPath_) {
            // Keeps lines from parallel requests whole and apart. A log failure goes to
            // diagnostics and the request is still answered.
            std::lock_guard<std::mutex> lock(logMutex_);
            std::string error;
            if (!appendLine(*logPath_, requestLogLine(request.method, path, query, request.body, contentType), &error))
                diagnostics_(error);
        }

        // Reports a problem both to the diagnostics sink and to the client, as a 500 with a JSON
        // error.
        auto fail = [&](const std::string& error) {
            diagnostics_(error);
            response.status = 500;
            response.set_content(dumpJson(json{{"error", error}}), "application/json");
        };
        std::string error;
        auto script = loadScript(repliesPath_, &error);
        if (!script) return fail(error);
        // Builds the key in the "METHOD /path" form that checkScript demands. The parent directory
        // of the replies file becomes the base for relative body files.
        ScriptOutcome outcome = script_.next(*script, request.method + " " + path, repliesPath_.parent_path());
        if (outcome.kind == ScriptOutcome::Kind::NoRoute) {
            response.status = 404;
            response.set_content("{}", "application/json");
            return;
        }
        if (outcome.kind == ScriptOutcome::Kind::Error) return fail(outcome.error);

        const ScriptedReply& reply = outcome.reply;
        // The wait holds no script or log lock, so other requests go on meanwhile. A false result
        // means the server is stopping; the connection is then dropped instead of sending the
        // reply early.
        if (reply.delayMs > 0 && !waitFor(reply.delayMs)) {
            dropConnection(request);
            return;
        }
        // The delay has already passed at this point. Status, headers and body of such a reply are
        // not used.
        if (reply.close) {
            if (!dropConnection(request)) fail("could not find the connection to drop");
            return;
        }
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        response.set_content(reply.body, reply.contentType.c_str());
    };
    routeEveryMethod(handler);
    // The library calls this for error statuses, its own as well as those set by the handler. A
    // body that is already there is kept, and an empty one becomes "{}".
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) response.set_content("{}", "application/json");
    });
}

void ScriptedHttpServer::onStop() {
    // Setting the flag under the mutex keeps a waiter from missing it between testing the flag and
    // going to sleep. All waiters are woken because several delayed replies may be pending.
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
    stopCondition_.notify_all();
}

bool ScriptedHttpServer::waitFor(long milliseconds) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    // wait_for returns the final value of the predicate, hence the negation: true means the full
    // delay passed, false means a stop. Once stopping_ is set, it returns at once.
    return !stopCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

}  // namespace vexo::coord
