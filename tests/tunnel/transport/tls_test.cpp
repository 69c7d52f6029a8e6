/*
 * Dials a TLS-wrapped WebSocket test server through the DialTest fixture and checks how
 * certificate settings decide the outcome. Each test starts a TestServer with a certificate,
 * adjusts the client Settings (server name, trusted CA file, client certificate and key), dials
 * inside RunCoro, and then inspects the result. A successful dial is proven by echoing a string
 * through the connection. A failed dial is judged by its error message and by what the fixture
 * logged.
 */
#include "tunnel/transport/tls.hpp"

#include <cstdlib>

#include "dial_fixture.hpp"
#include "support/env.hpp"

namespace kav::tunnel::transport {
namespace {

using namespace testsupport;

class TLSTest : public DialTest {};

TEST_F(TLSTest, TrustedCAFileAndServerNameLetTheConnectionThrough) {
  TestServer server(io, {.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = false});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(Settings(server.Port()));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) co_return;
    EXPECT_EQ(co_await Echo(**conn, "over tls"), "over tls");
    (*conn)->Close();
  });
  // A successful dial must leave nothing in the fixture's log.
  EXPECT_TRUE(logged.empty());
}

TEST_F(TLSTest, VerificationFailuresEndTheDial) {
  // A second CA that the client's settings do not name, with a leaf for the same DNS name, so only
  // the issuer differs from the trusted server certificate.
  pki.CA("Other CA");
  auto [otherCert, otherKey] = pki.Leaf("Other CA", "other", "DNS:tunnel.test");
  struct Case {
    const char* name;
    std::string cert, key, serverName;
  };
  // Each case changes one thing: the name the client checks the certificate against, or the CA
  // that signed it.
  const Case cases[] = {
      {"wrong host name", serverCert, serverKey, "wrong.test"},
      {"untrusted CA", otherCert, otherKey, "tunnel.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(io, {.tls = ServerTLS(c.cert, c.key), .websocket = true, .handler = {}, .v6 = false});
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto cfg = Settings(server.Port());
      cfg.TLSServerName = c.serverName;
      auto conn = co_await Dial(cfg);
      EXPECT_FALSE(conn);
      if (!conn) {
        // Both failures surface as the TLS library's verification error text inside the dial
        // error.
        EXPECT_NE(conn.error().Message().find("certificate verify failed"), std::string::npos)
            << conn.error().Message();
      }
    });
  }
}

TEST_F(TLSTest, SystemRootsComeFromSSLCertFile) {
  TestServer server(io, {.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = false});
  auto cfg = Settings(server.Port());
  // With no CA file named, the client has only the roots found through SSL_CERT_FILE.
  cfg.TLSTrustedCaFile.clear();
  // Without the test CA among the roots the server is not trusted; with it, it is.
  kav::testing::ScopedEnv env("SSL_CERT_FILE", serverCert);  // a file without the CA
  RunCoro(io, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await Dial(cfg)); });
  // The same cfg now succeeds, so the roots are looked up when dialing, not when cfg was built.
  env.Set("SSL_CERT_FILE", ca);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(cfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
  });
}

TEST_F(TLSTest, ServerRequiringAClientCertificateGetsTheOneNamed) {
  auto [clientCert, clientKey] = pki.Leaf("Test CA", "client", "", true);
  // The third argument makes the server demand a client certificate signed by the test CA.
  TestServer server(io, {.tls = ServerTLS(serverCert, serverKey, ca), .websocket = true, .handler = {}, .v6 = false});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = Settings(server.Port());
    EXPECT_FALSE(co_await Dial(cfg));  // no certificate offered
    cfg.TLSCertFile = clientCert;
    cfg.TLSKeyFile = clientKey;
    auto conn = co_await Dial(cfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ(co_await Echo(**conn, "mutual"), "mutual");
    }
  });
  // The refused first handshake is recorded among the server's errors.
  EXPECT_FALSE(server.Errors().empty());  // the first attempt was refused by the server
}

TEST_F(TLSTest, UnreadableFilesFailTheSettingsWithAWarning) {
  auto [clientCert, clientKey] = pki.Leaf("Test CA", "client", "", true);
  struct Case {
    const char* name;
    std::string cert, key, caFile;
    std::string error;
  };
  // Only the first case checks the exact error text; the others check only that the dial fails and
  // warns.
  const Case cases[] = {
      {"missing CA file", "", "", dir.File("none.pem"),
       "open " + dir.File("none.pem") + ": no such file or directory"},
      {"missing key", clientCert, dir.File("none.key"), ca, ""},
      {"key of another certificate", clientCert, serverKey, ca, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    RunCoro(io, [&]() -> asio::awaitable<void> {
      // The dial must fail while building the TLS configuration, before any connection, so the
      // port is never used.
      auto cfg = Settings(1);
      cfg.TLSCertFile = c.cert;
      cfg.TLSKeyFile = c.key;
      cfg.TLSTrustedCaFile = c.caFile;
      auto conn = co_await Dial(cfg);
      EXPECT_FALSE(conn);
      if (conn) co_return;
      if (!c.error.empty()) {
        EXPECT_EQ(conn.error().Message(), c.error);
      }
      // The warning repeats the returned error's message verbatim, once per failed dial.
      EXPECT_EQ(logged, std::vector<std::string>{"warn: fail to build tls configuration, err: " +
                                                 conn.error().Message()});
    });
  }
  // Only one of the pair named: no client certificate, no error.
  EXPECT_TRUE(NewClientTLSConfig(clientCert, "", ca, "x"));
}

}  // namespace
}  // namespace kav::tunnel::transport
