#include "vexo_coordinator/http_server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <vector>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

namespace vexo::coord {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The library's logger runs after the reply is on the wire; handlers log
// earlier themselves, so the logger must skip requests a handler already
// logged. It runs on the same worker thread as the handler.
thread_local std::string loggedByHandler;

std::string requestIdentity(const httplib::Request& request) {
    return request.remote_addr + ' ' + std::to_string(request.remote_port) + ' ' +
           std::to_string(reinterpret_cast<std::uintptr_t>(&request));
}

std::string logLine(const httplib::Request& request, int status, const json& extra) {
    ordered_json line;
    line["time"] = isoTime(std::chrono::system_clock::now());
    line["remote"] = normalizeRemoteAddress(request.remote_addr);
    line["method"] = request.method;
    line["path"] = request.path;
    line["status"] = status;
    for (const auto& [key, value] : extra.items()) line[key] = value;
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reuseAddressOnly(int sock) {
    // The library default (SO_REUSEPORT) would let a second server bind the same
    // port silently; a clash must fail loudly instead.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string rawQueryOf(const std::string& target) {
    auto question = target.find('?');
    return question == std::string::npos ? std::string{} : target.substr(question + 1);
}

std::string genericMessage(int status) {
    switch (status) {
        case 400:
            return "malformed HTTP request";
        case 404:
            return "unknown path";
        case 405:
            return "method not allowed";
        case 413:
            return "request body too large";
        default:
            return "HTTP error " + std::to_string(status);
    }
}

// Runs each connection on an idle worker, or on a new one while there are
// fewer than `max`; the workers stay for the next connections. Small stacks:
// a held watch waits on a condition variable and needs little.
class ElasticTaskQueue : public httplib::TaskQueue {
public:
    explicit ElasticTaskQueue(std::size_t max) : max_(max) {}
    ~ElasticTaskQueue() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && workers_.size() < max_) start();
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && workers_.empty()) return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (pthread_t t : workers_) pthread_join(t, nullptr);
        workers_.clear();
    }

private:
    void start() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 512 * 1024);
        pthread_t t;
        if (pthread_create(&t, &attr, &ElasticTaskQueue::run, this) == 0) workers_.push_back(t);
        pthread_attr_destroy(&attr);
    }
    static void* run(void* self) {
        static_cast<ElasticTaskQueue*>(self)->work();
        return nullptr;
    }
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, and nothing left
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t max_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<pthread_t> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Held watches included: a few per node at the most.
constexpr std::size_t kMaxWorkers = 20000;

}  // namespace

LineSink stdoutSink() {
    static std::mutex mutex;
    return [](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

namespace {

std::unique_ptr<httplib::Server> makeServer(const TlsFiles& tls) {
    if (!tls.enabled()) return std::make_unique<httplib::Server>();
    return std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
}

}  // namespace

HttpService::HttpService(const TlsFiles& tls) : server_(makeServer(tls)) {
    if (!server_->is_valid())
        tlsError_ = "cannot use the TLS certificate \"" + tls.cert + "\" with the key \"" + tls.key + "\"";
    server_->set_socket_options(reuseAddressOnly);
    // An idle keep-alive connection holds a worker, and shutdown waits for every
    // worker: keep the wait short. Clients reconnect transparently.
    server_->set_keep_alive_timeout(1);
    // The library writes a reply's head and body separately. With Nagle on, the
    // body waits for the client's delayed ACK of the head (40 ms on Linux) on
    // every reused connection.
    server_->set_tcp_nodelay(true);
}

HttpService::~HttpService() { stop(); }

void HttpService::routeEveryMethod(
    const std::function<void(const httplib::Request&, httplib::Response&)>& handler) {
    httplib::Server& http = *server_;
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.Put(".*", handler);
    http.Patch(".*", handler);
    http.Delete(".*", handler);
    http.Options(".*", handler);
}

bool HttpService::bind(const ListenAddress& address, std::string* error) {
    if (!tlsError_.empty()) {
        if (error) *error = tlsError_;
        return false;
    }
    errno = 0;
    if (address.port == 0) {
        port_ = server_->bind_to_any_port(address.host);
    } else {
        port_ = server_->bind_to_port(address.host, address.port) ? address.port : -1;
    }
    if (port_ > 0) return true;
    if (error) {
        *error = "cannot listen on " + joinHostPort(address.host, address.port);
        if (errno != 0) *error += ": " + std::generic_category().message(errno);
    }
    return false;
}

bool HttpService::run() {
    runActive_ = true;
    bool ok = true;
    if (!stopRequested_) ok = server_->listen_after_bind();
    runActive_ = false;
    return ok;
}

void HttpService::stop() {
    // run() and stop() each publish a flag before reading the other's, so
    // either run() sees the request or stop() sees run() and waits for it.
    stopRequested_ = true;
    onStop();
    if (stopIssued_.exchange(true)) return;
    while (runActive_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The library only honours stop() while it is listening.
    if (server_->is_running()) server_->stop();
}

CoordinatorHttpServer::CoordinatorHttpServer(Coordinator& coordinator, LineSink log, const TlsFiles& tls)
    : HttpService(tls), coordinator_(coordinator) {
    httplib::Server& http = server();
    // Every node holds a watch request most of the time: a fixed pool of
    // workers would be taken by them and leave the other requests waiting.
    http.new_task_queue = [] { return new ElasticTaskQueue(kMaxWorkers); };
    http.set_payload_max_length(kMaxBodyBytes);

    // Logged before the reply leaves, so whoever holds a reply can rely on its line.
    auto handler = [&coordinator, log](const httplib::Request& request, httplib::Response& response) {
        Reply reply = coordinator.handle(request.method, request.path, rawQueryOf(request.target), request.body,
                                         request.remote_addr);
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        response.set_content(dumpJson(reply.body), "application/json");
        log(logLine(request, reply.status, reply.log));
        loggedByHandler = requestIdentity(request);
    };
    routeEveryMethod(handler);

    // Requests the library refuses itself (too large, unparsable, unsupported
    // method) still get the API's error shape.
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return;
        json body = {{"success", false}, {"message", genericMessage(response.status)}};
        response.set_content(dumpJson(body), "application/json");
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        json body = {{"success", false}, {"message", "internal error"}};
        response.set_content(dumpJson(body), "application/json");
    });
    http.set_logger([log](const httplib::Request& request, const httplib::Response& response) {
        bool alreadyLogged = loggedByHandler == requestIdentity(request);
        loggedByHandler.clear();
        if (!alreadyLogged) log(logLine(request, response.status, json::object()));
    });
}

void prepareProcessSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool serveUntilSignalled(HttpService& service) {
    prepareProcessSignals();
    // SIGUSR2 only wakes the watcher when serving ends for another reason.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    sigaddset(&waitSet, SIGINT);
    sigaddset(&waitSet, SIGTERM);
    sigaddset(&waitSet, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        int sig = 0;
        while (sigwait(&waitSet, &sig) == 0) {
            if (sig == SIGINT || sig == SIGTERM) {
                service.stop();
                return;
            }
            if (finished) return;
        }
    });
    bool ok = service.run();
    finished = true;
    pthread_kill(watcher.native_handle(), SIGUSR2);
    watcher.join();
    return ok;
}

}  // namespace vexo::coord
