// vexo-scripted-coordinator: replies with whatever a test scripted, and records every request.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "vexo_coordinator/config.h"
#include "vexo_coordinator/scripted.h"

namespace {

const char* const kUsage =
    "Usage: vexo-scripted-coordinator --replies FILE [--listen ADDR:PORT] [--log FILE]\n"
    "                                 [--tls-cert PEM --tls-key PEM]\n"
    "\n"
    "Test fixture: answers each request with the reply scripted for \"METHOD /path\".\n"
    "\n"
    "  --replies FILE      JSON object of routes to replies, re-read on every request\n"
    "  --listen ADDR:PORT  address to serve on (default 127.0.0.1:10000; port 0 picks one)\n"
    "  --log FILE          append each request as one JSON line before replying\n"
    "  --tls-cert PEM      serve HTTPS with this certificate chain (needs --tls-key)\n"
    "  --tls-key PEM       the certificate's private key\n"
    "  --help              show this text\n"
    "\n"
    "Exit status: 0 after SIGINT/SIGTERM, 1 when it cannot serve, 2 for bad options.\n";

}  // namespace

// Everything that can be wrong with the options or the replies file is found inside the try block
// and ends in status 2, before a server exists. Later failures, from binding or serving, end in 1.
int main(int argc, char** argv) {
    using namespace vexo::coord;
    prepareProcessSignals();
    // These three are declared outside the try block because the server is built from them after
    // it.
    CommandLine commandLine;
    ListenAddress listen;
    TlsFiles tls;
    try {
        commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), {"listen", "replies", "log", "tls-cert", "tls-key"});
        // Comes before the check for --replies, so that --help can be given alone.
        if (commandLine.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Thrown rather than printed, so it leaves through the same handler as a misuse found by
        // parseCommandLine.
        if (!commandLine.replies) throw ConfigError("--replies FILE is required");
        std::string error;
        auto address = parseListenAddress(commandLine.listen.value_or("127.0.0.1:10000"), &error);
        if (!address) throw ConfigError("--listen: " + error);
        listen = *address;
        // The parsed script is dropped: this load only makes a bad file fail at startup. The
        // server gets the path instead, since the replies are read again on every request.
        if (!loadScript(*commandLine.replies, &error)) throw ConfigError(error);
        if (commandLine.tlsCert) tls = {*commandLine.tlsCert, *commandLine.tlsKey};
    } catch (const ConfigError& e) {
        std::cerr << "vexo-scripted-coordinator: " << e.what() << "\n(try --help)\n";
        return 2;
    }

    // Without --log this stays empty, and the server is told so by the nullopt.
    std::optional<std::filesystem::path> logPath;
    if (commandLine.log) logPath = *commandLine.log;
    ScriptedHttpServer server(
        *commandLine.replies, logPath,
        [](const std::string& message) { std::cerr << "vexo-scripted-coordinator: " << message << std::endl; }, tls);
    // A fresh string, as the one used for option errors ended with the try block.
    std::string error;
    if (!server.bind(listen, &error)) {
        std::cerr << "vexo-scripted-coordinator: " << error << "\n";
        return 1;
    }
    std::cerr << "vexo-scripted-coordinator: listening on " << joinHostPort(listen.host, server.port()) << std::endl;
    if (!serveUntilSignalled(server)) {
        std::cerr << "vexo-scripted-coordinator: serving stopped with an error\n";
        return 1;
    }
    return 0;
}
