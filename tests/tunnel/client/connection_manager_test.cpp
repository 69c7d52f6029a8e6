/*
 * Tests the client's connection manager against an in-process TLS and WebSocket server whose
 * handler runs the server side of a yamux session and echoes each stream. The fixture keeps every
 * server session and the ID of each accepted stream, so tests can count network connections and
 * streams. TearDown closes the sessions and runs the loop briefly so their tasks end. The tests
 * cover one shared session, closing, a lost server, a GoAway, dial errors, direct connections
 * without multiplexing, a WebSocket clean close on virtual time, and the session settings taken
 * from the client config.
 */
#include "tunnel/client/connection_manager.hpp"

#include "../transport/dial_fixture.hpp"
#include "support/fake_clock.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/transport/websocket.hpp"
#include "yamux/session.hpp"

namespace kav::tunnel::client {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The in-process tunnel server acting as the yamux server over TLS + WebSocket; it echoes
// every stream and notes the stream IDs and the sessions.
class ConnectionManagerTest : public DialTest {
 protected:
  void StartServer() {
    server = std::make_unique<TestServer>(
        io, TestServer::Options{.tls = ServerTLS(serverCert, serverKey), .websocket = true,
                                .handler = [this](StreamPtr s) { return serveMux(s); }, .v6 = false});
  }
  // Runs once per accepted network connection and accepts streams until AcceptStream fails, which
  // ends the task when the session closes.
  asio::awaitable<void> serveMux(StreamPtr conn) {
    yamux::Config cfg;
    cfg.EnableKeepAlive = false;
    auto session = yamux::Session::Server(conn, cfg);
    sessions.push_back(session);
    for (;;) {
      auto [ec, st] = co_await session->AcceptStream();
      if (ec) co_return;
      ids.push_back(st->ID());
      // Each stream is echoed in its own task so the accept loop is never held up by a slow
      // stream.
      asio::co_spawn(session->Executor(), TestServer::Echo(st), asio::detached);
    }
  }
  void TearDown() override {
    for (auto& s : sessions) s->Close();
    // Closing alone only starts the shutdown; running the loop lets the sessions' tasks finish
    // before the fixture is destroyed.
    io.run_for(20ms);
  }

  std::unique_ptr<TestServer> server;
  std::vector<std::shared_ptr<yamux::Session>> sessions;
  std::vector<std::uint32_t> ids;
};

TEST_F(ConnectionManagerTest, StreamsOfOneSessionAfterOneConnection) {
  StartServer();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    ConnectionManager cm(io.get_executor(), Settings(server->Port()));
    // OpenConnection dials and sets up the session; Connect then opens streams on it.
    auto opened = co_await cm.OpenConnection();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Message());
    auto first = co_await cm.Connect();
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(co_await Echo(**first, "login"), "login");
    // The login stream's read time limit.
    auto ys = std::dynamic_pointer_cast<yamux::Stream>(*first);
    EXPECT_NE(ys, nullptr);
    if (ys) {
      // The echo server sends nothing unasked, so this read can only end by the deadline, taken
      // from the stream's own clock, 20 ms ahead.
      ys->SetReadDeadline(ys->GetClock().Now() + 20ms);
      char c;
      auto [ec, n] = co_await ys->ReadSome(asio::buffer(&c, 1));
      EXPECT_EQ(ec, make_error_code(yamux::Errc::timeout));
    }

    // Work connections are opened from many tasks at once.
    auto ex = co_await asio::this_coro::executor;
    int done = 0, ok = 0;
    // A timer set to the far future acts as a signal: the last of the 20 tasks cancels it, which
    // ends the wait below.
    asio::steady_timer all(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < 20; ++i) {
      // done and ok are captured by reference; waiting on the timer keeps this frame alive until
      // every task has finished with them.
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto s = co_await cm.Connect();
        if (s && co_await Echo(**s, "work " + std::to_string(i)) == "work " + std::to_string(i)) ++ok;
        if (s) (*s)->Close();
        if (++done == 20) all.cancel();
      }, asio::detached);
    }
    co_await all.async_wait(kTuple);
    EXPECT_EQ(ok, 20);
    (*first)->Close();
    cm.Close();
  });
  EXPECT_EQ(server->Accepted(), 1);  // one network connection for everything
  // 21 streams are the login stream plus 20 work streams, all on one session.
  ASSERT_EQ(ids.size(), 21u);
  EXPECT_EQ(ids.front(), 1u);  // the first stream is the session's first
}

TEST_F(ConnectionManagerTest, CloseEndsTheSessionAndEveryLaterConnect) {
  StartServer();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    ConnectionManager cm(io.get_executor(), Settings(server->Port()));
    // Closing a manager that never opened anything succeeds.
    EXPECT_TRUE(cm.Close());  // nothing open yet
    ConnectionManager cm2(io.get_executor(), Settings(server->Port()));
    EXPECT_TRUE(co_await cm2.OpenConnection());
    auto s = co_await cm2.Connect();
    EXPECT_TRUE(s);
    EXPECT_TRUE(cm2.Close());
    // A second Close also succeeds; afterwards every Connect fails with "session shutdown", and
    // streams already open fail their reads.
    EXPECT_TRUE(cm2.Close());
    auto later = co_await cm2.Connect();
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_EQ(later.error().Message(), "session shutdown");
    }
    if (s) {
      char c;
      auto [ec, n] = co_await (*s)->ReadSome(asio::buffer(&c, 1));
      EXPECT_EQ(ec, make_error_code(yamux::Errc::session_shutdown));
    }
    // The server's session ends too.
    while (sessions.empty() || !sessions.back()->IsClosed()) co_await Sleep(1ms);
  });
}

TEST_F(ConnectionManagerTest, LostConnectionFailsTheStreams) {
  StartServer();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    ConnectionManager cm(io.get_executor(), Settings(server->Port()));
    EXPECT_TRUE(co_await cm.OpenConnection());
    auto s = co_await cm.Connect();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(co_await Echo(**s, "before"), "before");
    // Closing the server's session ends the client's session, which Wait below awaits.
    sessions.at(0)->Close();  // the server goes away
    co_await cm.MuxSession()->Wait();
    // The stream opened before the loss fails both ways.
    char c;
    auto [rec, n] = co_await (*s)->ReadSome(asio::buffer(&c, 1));
    // The read fails with zero bytes, and the write also returns a set error.
    EXPECT_TRUE(rec);
    EXPECT_EQ(n, 0u);
    std::string after = "after";
    EXPECT_TRUE(co_await (*s)->Write(asio::buffer(after)));
    auto later = co_await cm.Connect();
    EXPECT_FALSE(later);
  });
}

TEST_F(ConnectionManagerTest, GoAwayOfTheServerClosesTheSession) {
  StartServer();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> logged;
    ConnectionManager cm(io.get_executor(), Settings(server->Port()),
                         [&](std::string_view level, std::string_view m) {
                           logged.push_back(std::string(level) + " " + std::string(m));
                         });
    EXPECT_TRUE(co_await cm.OpenConnection());
    auto s = co_await cm.Connect();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(co_await Echo(**s, "before"), "before");
    // The client closes its session on GoAway and logs exactly one info line.
    sessions.at(0)->GoAway();
    co_await cm.MuxSession()->Wait();
    EXPECT_EQ(logged, std::vector<std::string>{"info the server sent GoAway: closing the session"});
    char c;
    auto [ec, n] = co_await (*s)->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(ec, make_error_code(yamux::Errc::session_shutdown));
  });
}

TEST_F(ConnectionManagerTest, OpenConnectionPassesDialErrorsUnchanged) {
  RunCoro(io, [&]() -> asio::awaitable<void> {
    // ClosedPort supplies a port nothing listens on, so the refused dial's message comes back word
    // for word.
    ClosedPort closed(io);
    auto port = closed.Port();
    ConnectionManager cm(io.get_executor(), Settings(port));
    auto r = co_await cm.OpenConnection();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
  });
}

TEST_F(ConnectionManagerTest, WithoutMuxEveryConnectIsANewConnection) {
  // No handler is given, so connections are accepted but streams are never run as a session.
  server = std::make_unique<TestServer>(
      io, TestServer::Options{.tls = ServerTLS(serverCert, serverKey), .websocket = true, .handler = {}, .v6 = false});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = Settings(server->Port());
    cfg.TCPMux = false;
    ConnectionManager cm(io.get_executor(), cfg);
    EXPECT_TRUE(co_await cm.OpenConnection());
    // Without multiplexing, OpenConnection dials nothing; each Connect below dials its own
    // connection, so the count goes from 0 to 2.
    EXPECT_EQ(server->Accepted(), 0);
    for (int i = 0; i < 2; ++i) {
      auto s = co_await cm.Connect();
      EXPECT_TRUE(s);
      if (s) {
      EXPECT_EQ(co_await Echo(**s, "direct"), "direct");
    }
    }
    EXPECT_EQ(server->Accepted(), 2);
  });
}

// A clean end of our session over WebSocket: the writer's half-close is our close frame,
// the server answers with its own, and the connection closes then, not at the linger limit
// (the session runs on virtual time, which the test never advances; the server side never
// ends the connection by itself).
TEST(WebSocketLingerTest, ACleanEndClosesOnTheServersCloseFrameNotAtTheLimit) {
  asio::io_context io;
  // Both WebSocket ends run over an in-memory pair with a 256 KiB buffer, with no network
  // involved.
  auto [ours, theirs] = io::MemoryStreamPair(io.get_executor(), 256 * 1024);
  auto clientWs = std::make_shared<transport::WebSocketStream>(ours, transport::ws::Role::Client);
  auto serverWs = std::make_shared<transport::WebSocketStream>(theirs, transport::ws::Role::Server);
  auto clock = std::make_shared<support::FakeClock>(io);
  yamux::Config cfg;
  cfg.EnableKeepAlive = false;
  // The fake clock is never advanced, so a linger limit on it cannot fire; done can only become
  // true by the exchange of close frames.
  cfg.Clock = clock;
  auto session = yamux::Session::Client(clientWs, cfg);
  // The server reads (and drops) what comes until its stream ends.
  asio::co_spawn(io, [serverWs]() -> asio::awaitable<void> {
    std::vector<char> buf(4096);
    for (;;) {
      auto [ec, n] = co_await serverWs->ReadSome(asio::buffer(buf));
      if (ec) co_return;
    }
  }, asio::detached);
  bool done = false;
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [ec, s] = session->OpenStream();
    EXPECT_FALSE(ec);
    std::string hello = "hello";
    EXPECT_FALSE(co_await s->Write(asio::buffer(hello)));
    session->Close();
    co_await session->Wait();
    done = true;
  }, std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

TEST(MuxConfigTest, SessionSettingsOfTheClient) {
  config::ClientCommonConf cfg;
  cfg.TCPMuxKeepaliveInterval = 60;
  // Only the keepalive interval comes from the config, 60 seconds here; the other values checked
  // below are fixed, and VerifyConfig must accept the set as a whole.
  auto c = MuxConfig(cfg);
  EXPECT_EQ(c.AcceptBacklog, 256);
  EXPECT_FALSE(c.AcceptStreams);
  EXPECT_TRUE(c.EnableKeepAlive);
  EXPECT_EQ(c.KeepAliveInterval, 60s);
  EXPECT_EQ(c.ConnectionWriteTimeout, 10s);
  EXPECT_EQ(c.MaxStreamWindowSize, 6291456u);
  EXPECT_EQ(c.StreamOpenTimeout, 75s);
  EXPECT_EQ(c.StreamCloseTimeout, 300s);
  EXPECT_TRUE(yamux::VerifyConfig(c));
}

}  // namespace
}  // namespace kav::tunnel::client
