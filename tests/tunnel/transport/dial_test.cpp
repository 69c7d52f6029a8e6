#include "tunnel/transport/dial.hpp"

#include "dial_fixture.hpp"
#include "tunnel/transport/proxy.hpp"

namespace kav::tunnel::transport {
namespace {

using namespace testsupport;

class ServerDialTest : public DialTest {};

TEST_F(ServerDialTest, HostAndOriginComeFromTheServerName) {
  TestServer server(io, {.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = false});
  struct Case {
    std::string serverAddr, tlsServerName, host, origin;
  };
  const Case cases[] = {
      {"127.0.0.1", "Tunnel.TEST", "Tunnel.TEST", "http://tunnel.test"},
      {"LocalHost", "", "LocalHost", "http://localhost"},  // ServerAddr when no TLS server name
  };
  for (const auto& c : cases) {
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto cfg = Settings(server.Port());
      cfg.ServerAddr = c.serverAddr;
      cfg.TLSServerName = c.tlsServerName;
      auto conn = co_await Dial(cfg);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (conn) {
      EXPECT_EQ(co_await Echo(**conn, "x"), "x");
    }
    });
    ASSERT_FALSE(server.Requests().empty());
    const auto& req = server.Requests().back();
    EXPECT_EQ(req.startLine, "GET /~!gux HTTP/1.1");
    EXPECT_EQ(req.Get("Host"), c.host);
    EXPECT_EQ(req.Get("Origin"), c.origin);
    EXPECT_EQ(req.Get("Sec-WebSocket-Protocol"), "");
    EXPECT_EQ(req.Get("Sec-WebSocket-Extensions"), "");
  }
}

TEST_F(ServerDialTest, IPv6LiteralIsDialledInBrackets) {
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(
        io, TestServer::Options{.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = true});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = Settings(server->Port());
    cfg.ServerAddr = "::1";
    cfg.TLSServerName.clear();
    auto conn = co_await Dial(cfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ((*conn)->RemoteAddr(), "[::1]:" + std::to_string(server->Port()));
    }
  });
  EXPECT_EQ(server->Requests().at(0).Get("Host"), "[::1]");
}

TEST_F(ServerDialTest, PlainWebSocketAndPlainTCPWhenTLSIsOff) {
  TestServer ws(io, {.tls = nullptr, .websocket = true, .handler = {}, .v6 = false});
  TestServer raw(io, {.tls = nullptr, .websocket = false, .handler = {}, .v6 = false});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = Settings(ws.Port());
    cfg.Protocol = "websocket";
    cfg.TLSEnable = false;
    auto conn = co_await Dial(cfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ(co_await Echo(**conn, "ws"), "ws");
    }
    cfg.Protocol = "tcp";
    cfg.ServerPort = raw.Port();
    conn = co_await Dial(cfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ(co_await Echo(**conn, "tcp"), "tcp");
    }
  });
}

TEST_F(ServerDialTest, ProxySettingsThatDoNotDialAProxy) {
  TestServer server(io, {.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = false});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = Settings(server.Port());
    // A host and port without a scheme parse as a scheme without a host: no proxy at all.
    cfg.HTTPProxy = "proxy.invalid:3128";
    auto direct = co_await Dial(cfg);
    EXPECT_TRUE(direct) << (direct ? "" : direct.error().Message());

    cfg.HTTPProxy = "https://proxy.invalid:3128";
    auto https = co_await Dial(cfg);
    EXPECT_FALSE(https);
    if (!https) {
      EXPECT_EQ(https.error().Message(), "ProxyType must be http or socks5 or ntlm, not [https]");
    }

    cfg.HTTPProxy = "http://[::1";
    auto bad = co_await Dial(cfg);
    EXPECT_FALSE(bad);
    EXPECT_EQ(logged, std::vector<std::string>{"error: fail to parse proxy url"});
  });
  EXPECT_EQ(server.Accepted(), 1);  // only the direct dial reached it
}

TEST_F(ServerDialTest, ConnectFailuresAndTheTimeLimit) {
  ClosedPort closed(io);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto port = closed.Port();
    auto refused = co_await Dial(Settings(port));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
  });
  // A listener whose accept queue is full drops new connection attempts, so the connect
  // waits until the time limit. A backlog of 0 holds one connection: the queue is full once
  // the kernel has queued a first one (the listener's receive queue in /proc/net/tcp).
  tcp::acceptor full(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  auto queued = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (AcceptQueueLength(full.local_endpoint().port()) < 1 && std::chrono::steady_clock::now() < queued) {
    std::this_thread::yield();
  }
  ASSERT_EQ(AcceptQueueLength(full.local_endpoint().port()), 1);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = Settings(full.local_endpoint().port());
    cfg.DialServerTimeout = 1;
    auto timedOut = co_await Dial(cfg);
    EXPECT_FALSE(timedOut);
    if (!timedOut) {
      EXPECT_EQ(timedOut.error().Message(),
                "dial tcp 127.0.0.1:" + std::to_string(full.local_endpoint().port()) + ": i/o timeout");
    }
  });
}

TEST_F(ServerDialTest, LocalAddressIsBoundWhenItResolves) {
  TestServer server(io, {.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = false});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = Settings(server.Port());
    cfg.ConnectServerLocalIP = "127.0.0.2";
    auto conn = co_await Dial(cfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_TRUE((*conn)->LocalAddr().starts_with("127.0.0.2:")) << (*conn)->LocalAddr();
    }
    cfg.ConnectServerLocalIP = "no-such-host.invalid";  // silently not used
    conn = co_await Dial(cfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
  });
}

TEST(ProxyURLTest, SchemeAddressAndCredentials) {
  struct Case {
    std::string text, type, addr, user, password;
    bool auth;
  };
  const Case cases[] = {
      {"", "", "", "", "", false},
      {"http://proxy:3128", "http", "proxy:3128", "", "", false},
      {"socks5://u:p%40ss@10.0.0.1:1080", "socks5", "10.0.0.1:1080", "u", "p@ss", true},
      {"ntlm://DOM%5Cuser:pw@[::1]:8080", "ntlm", "[::1]:8080", "DOM\\user", "pw", true},
      {"http://user@proxy:1", "http", "proxy:1", "user", "", true},
      {"proxy:3128", "proxy", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyURL(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->Type, c.type) << c.text;
    EXPECT_EQ(p->Addr, c.addr) << c.text;
    EXPECT_EQ(p->User, c.user) << c.text;
    EXPECT_EQ(p->Password, c.password) << c.text;
    EXPECT_EQ(p->HasAuth, c.auth) << c.text;
  }
  EXPECT_FALSE(ParseProxyURL("http://[::1"));
}

}  // namespace
}  // namespace kav::tunnel::transport
