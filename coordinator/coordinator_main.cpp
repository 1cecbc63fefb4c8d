// vexo-coordinator: a small stand-in coordinator for demos and tests.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vexo_coordinator/config.h"
#include "vexo_coordinator/coordinator.h"
#include "vexo_coordinator/http_server.h"

namespace {

const char* const kUsage =
    "Usage: vexo-coordinator [--listen ADDR:PORT] [--config FILE] [--tls-cert PEM --tls-key PEM]\n"
    "\n"
    "Stand-in coordinator serving the client API under /api/v1 over HTTP, or HTTPS\n"
    "with a certificate.\n"
    "\n"
    "  --listen ADDR:PORT  address to serve on (default 0.0.0.0:10000; overrides the file;\n"
    "                      ADDR is numeric IPv4, [IPv6] or localhost; port 0 picks one)\n"
    "  --config FILE       JSON configuration: listen, api_keys, networks, hub\n"
    "  --tls-cert PEM      certificate chain to serve HTTPS with (needs --tls-key)\n"
    "  --tls-key PEM       the certificate's private key\n"
    "  --help              show this text\n"
    "\n"
    "Logs one JSON line per request on stdout. Exit status: 0 after SIGINT/SIGTERM,\n"
    "1 when it cannot serve, 2 for bad options or configuration.\n";

}  // namespace

// The status tells the kinds of failure apart: a ConfigError while options and configuration are
// read ends in 2, a failed bind or serve in 1. The server works on a reference to the coordinator,
// so the coordinator is declared first and destroyed last.
int main(int argc, char** argv) {
    using namespace vexo::coord;
    prepareProcessSignals();
    Config config;
    TlsFiles tls;
    try {
        CommandLine commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), {"listen", "config", "tls-cert", "tls-key"});
        // Tested before the configuration is loaded, so --help works even beside a --config file
        // that is broken.
        if (commandLine.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        config = effectiveConfig(commandLine);
        // parseCommandLine has already refused one TLS option without the other, so tlsKey is set
        // whenever tlsCert is.
        if (commandLine.tlsCert) tls = {*commandLine.tlsCert, *commandLine.tlsKey};
    } catch (const ConfigError& e) {
        std::cerr << "vexo-coordinator: " << e.what() << "\n(try --help)\n";
        return 2;
    }

    std::shared_ptr<Hub> hub;
    // Stays null when the configuration has no "hub" object.
    if (config.hub) hub = std::make_shared<WgHub>(*config.hub);
    // Copied out here because the next line moves config away; effectiveConfig has filled in
    // listen, so the dereference is valid.
    ListenAddress listen = *config.listen;
    Coordinator coordinator(std::move(config), hub);
    CoordinatorHttpServer server(coordinator, stdoutSink(), tls);
    std::string error;
    if (!server.bind(listen, &error)) {
        std::cerr << "vexo-coordinator: " << error << "\n";
        return 1;
    }
    std::cerr << "vexo-coordinator: listening on " << joinHostPort(listen.host, server.port()) << std::endl;
    if (!serveUntilSignalled(server)) {
        std::cerr << "vexo-coordinator: serving stopped with an error\n";
        return 1;
    }
    return 0;
}
