#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "vexo_coordinator/hub.h"
#include "vexo_coordinator/http_server.h"
#include "../support/temp_dir.h"

namespace vexo::coord::testing {

// A syntactically valid WireGuard public key, distinct per fill character.
inline std::string testKey(char fill) { return std::string(42, fill) + "A="; }

using vexo::testsupport::TempDir;

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Records what the coordinator asks of the hub, in order.
class RecordingHub : public Hub {
public:
    HubOutcome setPeer(const std::string& key, const std::vector<std::string>& allowedIps) override {
        std::string joined;
        for (const auto& ip : allowedIps) joined += (joined.empty() ? "" : ",") + ip;
        calls.push_back("set " + key + " " + joined);
        return outcome;
    }
    HubOutcome removePeer(const std::string& key) override {
        calls.push_back("remove " + key);
        return outcome;
    }
    HubEndpoints endpoints() override { return seen; }
    HubOutcome routePrefix(const std::string& prefix, bool present) override {
        calls.push_back(std::string(present ? "route " : "unroute ") + prefix);
        return outcome;
    }

    std::vector<std::string> calls;
    HubOutcome outcome;
    HubEndpoints seen;  // what endpoints() answers
};

// Runs a server on its own thread for the lifetime of the object.
class RunningServer {
public:
    explicit RunningServer(HttpService& service) : service_(service) {
        std::string error;
        if (!service_.bind(ListenAddress{"127.0.0.1", 0}, &error)) throw std::runtime_error(error);
        thread_ = std::thread([this] { service_.run(); });
    }
    ~RunningServer() { stop(); }

    // Waits for the server to finish, so every log line has been written.
    void stop() {
        service_.stop();
        if (thread_.joinable()) thread_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    httplib::Client client() const {
        httplib::Client cli("127.0.0.1", service_.port());
        cli.set_read_timeout(30, 0);
        return cli;
    }

private:
    HttpService& service_;
    std::thread thread_;
};

// Collects log lines from a server's worker threads.
struct LineCollector {
    LineSink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

}  // namespace vexo::coord::testing
