#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "vexo_coordinator/coordinator.h"
#include "vexo_coordinator/util.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace vexo::coord {

// Receives one complete line (without the newline).
using LineSink = std::function<void(const std::string&)>;

// Writes each line to stdout and flushes at once, so a reader sees every request as it happens.
LineSink stdoutSink();

// A certificate chain and its private key (PEM files): the service speaks HTTPS.
struct TlsFiles {
    std::string cert, key;
    bool enabled() const { return !cert.empty(); }
};

class HttpService {
public:
    virtual ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Binds before serving so a busy port is reported before anything else starts.
    // Port 0 picks a free port; see port().
    bool bind(const ListenAddress& address, std::string* error);
    int port() const { return port_; }

    // Serves until stop(); returns false when serving could not start.
    bool run();
    // From any thread, at any time, more than once; also before run() has begun.
    void stop();

protected:
    explicit HttpService(const TlsFiles& tls = {});
    httplib::Server& server() { return *server_; }
    // Sends requests of every method to one handler, which answers unknown
    // routes and wrong methods itself with the API's error shape.
    void routeEveryMethod(const std::function<void(const httplib::Request&, httplib::Response&)>& handler);
    // Lets subclasses wake handlers that are waiting, so shutdown is not held up.
    virtual void onStop() {}

private:
    std::unique_ptr<httplib::Server> server_;
    std::string tlsError_;  // the certificate or key could not be used
    int port_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> runActive_{false};
    std::atomic<bool> stopIssued_{false};
};

// The stand-in coordinator over HTTP; one JSON log line per request.
class CoordinatorHttpServer : public HttpService {
public:
    CoordinatorHttpServer(Coordinator& coordinator, LineSink log, const TlsFiles& tls = {});

protected:
    void onStop() override { coordinator_.stopWatches(); }

private:
    Coordinator& coordinator_;
};

// Blocks SIGINT and SIGTERM and ignores SIGPIPE in the calling thread; call it
// first in main so every later thread inherits the mask.
void prepareProcessSignals();

// Runs `service` until SIGINT or SIGTERM arrives; returns run()'s result.
bool serveUntilSignalled(HttpService& service);

}  // namespace vexo::coord
