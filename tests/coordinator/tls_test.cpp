// The stand-in coordinator over HTTPS, with a certificate from a CA made for
// the test.
#include <gtest/gtest.h>

#include <string>

#include "../support/test_ca.h"
#include "test_support.h"
#include "vexo_coordinator/coordinator.h"
#include "vexo_coordinator/http_server.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::LineCollector;
using testing::RunningServer;
using testing::TempDir;
using vexo::testsupport::TestCa;

// One API key and one /24 network, whose id net1 is the one the requests below ask for.
Config oneNetwork() {
    return parseConfig(json::parse(R"({"api_keys": ["demo-key"], "networks": [{"id": "net1", "cidr": "100.64.1.0/24"}]})"));
}

TEST(CoordinatorTls, ServesTheApiOverHttps) {
    TempDir dir;
    TestCa ca(dir.path(), "ca");
    // The client connects to the name localhost with verification on, so the certificate has to
    // carry that name.
    const TestCa::Issued id = ca.issue("server", "DNS:localhost,IP:127.0.0.1");
    Coordinator coordinator(oneNetwork());
    LineCollector log;
    CoordinatorHttpServer http(coordinator, log.sink(), TlsFiles{id.cert.string(), id.key.string()});
    // The constructor binds to port 0, so http.port() is meaningful from here on. Being declared
    // after http, log and coordinator, it is destroyed before them, which joins the server thread
    // while they still exist.
    RunningServer running(http);

    httplib::SSLClient cli("localhost", http.port());
    // The CA was made for this test, so the client must be told to trust it or the handshake would
    // fail.
    cli.set_ca_cert_path(ca.certPath().c_str());
    cli.enable_server_certificate_verification(true);
    auto res = cli.Get("/api/v1/network/peers?network_id=net1");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["success"], true);

    // Plain HTTP to the HTTPS port gets no API reply.
    auto plain = running.client().Get("/api/v1/network/peers?network_id=net1");
    // Either a failed exchange or a non-200 status passes.
    EXPECT_TRUE(!plain || plain->status != 200);
}

TEST(CoordinatorTls, UnusableCertificateIsReportedAtBind) {
    TempDir dir;
    TestCa ca(dir.path(), "ca");
    const TestCa::Issued id = ca.issue("server", "DNS:localhost");
    Coordinator coordinator(oneNetwork());
    LineCollector log;
    // The first pair names a certificate file that does not exist; the second has a real
    // certificate but a CA certificate where the private key belongs.
    for (const TlsFiles& files : {TlsFiles{(dir.path() / "missing.pem").string(), id.key.string()},
                                  TlsFiles{id.cert.string(), ca.certPath().string()}}) {
        // bind() is called directly because RunningServer would turn its failure into an
        // exception.
        CoordinatorHttpServer http(coordinator, log.sink(), files);
        std::string error;
        EXPECT_FALSE(http.bind(ListenAddress{"127.0.0.1", 0}, &error)) << files.cert;
        EXPECT_NE(error.find("cannot use the TLS certificate"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace vexo::coord
