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

// Accepts connections, optionally completes the TLS handshake, then never says a word:
// a stalled server, proxy or middlebox. Records when the far end closed.
class StallServer {
 public:
  StallServer(asio::io_context& io, std::shared_ptr<ssl::context> tls)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), tls_(std::move(tls)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_; }
  int ClosedByPeer() const { return closedByPeer_; }
  void Stop() {
    ErrorCode ignored;
    acceptor_.close(ignored);
    for (auto& s : held_) s->Close();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(acceptor_.get_executor(), hold(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> hold(tcp::socket sock) {
    StreamPtr s;
    if (tls_) {
      auto t = co_await transport::TLSServerHandshake(std::move(sock), tls_);
      if (!t) co_return;
      s = *t;
    } else {
      s = std::make_shared<io::TcpStream>(std::move(sock));
    }
    held_.push_back(s);
    char buf[4096];
    for (;;) {  // read and ignore until the dialler gives up
      auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
      if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closedByPeer_;
      if (ec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<ssl::context> tls_;
  std::vector<StreamPtr> held_;
  int accepted_ = 0;
  int closedByPeer_ = 0;
};

TEST_F(ServerDialTest, AStallAtAnyStepEndsTheDialAtTheTimeLimit) {
  StallServer raw(io, nullptr);                                    // never answers the ClientHello
  StallServer afterTLS(io, ServerTLS(serverCert, serverKey));      // TLS, then no 101
  const std::string rawAddr = "127.0.0.1:" + std::to_string(raw.Port());
  const std::string tlsAddr = "127.0.0.1:" + std::to_string(afterTLS.Port());
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string proxy;
    std::string want;
  };
  const Case cases[] = {
      {"tls", raw.Port(), "", "tls handshake with " + rawAddr + ": i/o timeout"},
      {"websocket", afterTLS.Port(), "", "websocket upgrade with " + tlsAddr + ": i/o timeout"},
      {"http proxy", afterTLS.Port(), "http://" + rawAddr,
       "proxy handshake with " + rawAddr + ": i/o timeout"},
      {"socks5 proxy", afterTLS.Port(), "socks5://" + rawAddr,
       "proxy handshake with " + rawAddr + ": i/o timeout"},
  };
  int stalled = 0;  // one stalled connection per case
  for (const auto& c : cases) {
    ++stalled;
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto cfg = Settings(c.port);
      cfg.HTTPProxy = c.proxy;
      cfg.DialServerTimeout = 1;
      const auto start = std::chrono::steady_clock::now();
      auto conn = co_await Dial(cfg);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_FALSE(conn) << c.name;
      if (!conn) {
        EXPECT_EQ(conn.error().Message(), c.want) << c.name;
      }
      // The limit, not some later event, ended it (generous bound for a loaded machine).
      EXPECT_GE(took, std::chrono::milliseconds(900)) << c.name;
      EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
      // The abandoned connection is closed, so the stalled end sees it go.
      for (int i = 0; i < 200 && raw.ClosedByPeer() + afterTLS.ClosedByPeer() < stalled; ++i) {
        co_await Sleep(std::chrono::milliseconds(10));
      }
    });
  }
  EXPECT_EQ(raw.Accepted() + afterTLS.Accepted(), 4);
  EXPECT_EQ(raw.ClosedByPeer(), 3);  // the TLS dial and both proxies
  EXPECT_EQ(afterTLS.ClosedByPeer(), 1);
  raw.Stop();
  afterTLS.Stop();
  io.restart();
  io.poll();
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
