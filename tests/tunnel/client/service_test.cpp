#include "tunnel/client/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <regex>
#include <stdexcept>

#include "fakes.hpp"
#include "local_service.hpp"

namespace kav::tunnel::client {
namespace {

using namespace std::chrono_literals;
using testing::Drive;
using testing::FakeClock;
using testing::FakeServer;
using testing::LocalEchoService;
using testing::LogCapture;
using testing::RunUntil;
using testing::ServerSide;

std::shared_ptr<Clock> borrow(Clock& c) {
  return std::shared_ptr<Clock>(&c, [](Clock*) {});
}

// A service over an in-memory server whose side the test plays, on virtual time.
struct ServiceFixture : ::testing::Test {
  asio::io_context io;
  FakeClock clock{io};   // sessions and proxies
  FakeClock rclock{io};  // the service's own waits
  FakeServer server{io};
  LocalEchoService local{io};
  LogCapture logs{"trace"};
  config::ClientCommonConf cfg = [] {
    auto c = config::GetDefaultClientConf();
    c.User = "alice";
    return c;
  }();
  std::shared_ptr<Service> svc;
  std::optional<Result<void>> runResult;
  std::vector<std::unique_ptr<ServerSide>> sides;  // by accepted stream

  proxy::ProxyConfs Defs() {
    auto d = std::make_shared<config::TCPProxyConf>();
    d->ProxyName = "web";
    d->ProxyType = "tcp";
    d->LocalIP = "127.0.0.1";
    d->LocalPort = local.Port();
    d->RemotePort = 7001;
    return {{"web", d}};
  }

  void Start() {
    svc = *Service::NewService(Defs(), {}, "", cfg,
                               {server.Factory(), borrow(clock), borrow(rclock), nullptr});
    asio::co_spawn(io, svc->Run(Context()), [this](std::exception_ptr e, Result<void> r) {
      if (e) std::rethrow_exception(e);
      runResult = std::move(r);
    });
    clock.Poll();
  }
  void TearDown() override {
    if (svc && !runResult) Close();
    clock.Advance(100s);
    rclock.Advance(100s);
  }
  // GracefulClose without a wait: Run returns before either clock moves on.
  void Close() {
    Drive(io, [&]() -> asio::awaitable<bool> {
      co_await svc->GracefulClose(Clock::Duration::zero());
      co_return true;
    });
    EXPECT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }))
        << "Run did not return after GracefulClose";
  }
  // Starts reading stream i now; the result appears when a message arrives.
  std::shared_ptr<std::optional<Result<msg::Message>>> ReadLater(std::size_t i) {
    auto out = std::make_shared<std::optional<Result<msg::Message>>>();
    ServerSide* side = &Side(i);
    asio::co_spawn(io, side->Read(), [out](std::exception_ptr e, Result<msg::Message> m) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(m));
    });
    clock.Poll();
    return out;
  }

  ServerSide& Side(std::size_t i) {
    // Without the stream there is no side to give back: end the test (gtest reports the
    // exception as a failure) instead of reading past the streams accepted.
    if (!server.WaitStreams(i + 1)) throw std::runtime_error("stream " + std::to_string(i) + " never opened");
    while (sides.size() <= i)
      sides.push_back(std::make_unique<ServerSide>(server.accepted[sides.size()].stream));
    return *sides[i];
  }
  msg::Message Read(std::size_t i) {
    auto m = Drive(io, [&] { return Side(i).Read(); });
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? *m : msg::Message{};
  }
  template <class T>
  T ReadAs(std::size_t i) {
    msg::Message m = Read(i);
    EXPECT_TRUE(std::holds_alternative<T>(m)) << "got " << msg::TypeName(m);
    return std::holds_alternative<T>(m) ? std::get<T>(m) : T{};
  }
  void Write(std::size_t i, msg::Message m) {
    auto r = Drive(io, [&] { return Side(i).Write(m); });
    EXPECT_TRUE(r) << r.error().Message();
  }
  // Plays a successful login on stream i; the control stream is encrypted from then on.
  msg::Login Accept(std::size_t i, std::string runID) {
    auto login = ReadAs<msg::Login>(i);
    msg::LoginResp resp;
    resp.RunID = std::move(runID);
    Write(i, resp);
    Side(i).Encrypt();
    return login;
  }
  // Whether stream i was closed by the engine (reads end of stream).
  bool ClosedByEngine(std::size_t i) {
    auto m = Drive(io, [&] { return Side(i).Read(); });
    return !m && m.error().Is(kEOFKind);
  }
  std::shared_ptr<Control> Ctl() { return svc->CurrentControl(); }
  // Sends text through a work connection's visitor end and reads as many bytes back.
  std::string EchoThrough(StreamPtr visitor, std::string text) {
    return Drive(io, [&]() -> asio::awaitable<std::string> {
      co_await visitor->Write(asio::buffer(text));
      std::string back(text.size(), '\0');
      std::size_t have = 0;
      while (have < back.size()) {
        auto [ec, n] = co_await visitor->ReadSome(asio::buffer(back.data() + have, back.size() - have));
        if (ec) break;
        have += n;
      }
      co_return back.substr(0, have);
    });
  }
  // Registers the proxy "web" on the control stream i (NewProxy read, answered).
  void Register(std::size_t i) {
    EXPECT_EQ(ReadAs<msg::NewProxy>(i).ProxyName, "web");
    msg::NewProxyResp ok;
    ok.ProxyName = "web";
    ok.RemoteAddr = ":7001";
    Write(i, ok);
  }
  // The server drops the session on stream i; the engine notices.
  void Lose(std::size_t i) {
    auto ctl = Ctl();
    Side(i).plain->Close();
    ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  }
};

TEST_F(ServiceFixture, LoginSendsItsFieldsAndTheRunIDBecomesThePrefix) {
  Start();
  std::int64_t before = UnixNow();
  msg::Login login = Accept(0, "r1");
  EXPECT_EQ(login.Version, "0.51.3");
  EXPECT_EQ(login.Os, "linux");
  EXPECT_EQ(login.Arch, "amd64");
  EXPECT_EQ(login.User, "alice");
  EXPECT_EQ(login.PoolCount, 1);
  EXPECT_EQ(login.RunID, "");
  EXPECT_EQ(login.Hostname, "");
  EXPECT_NEAR(static_cast<double>(login.Timestamp), static_cast<double>(before), 5);
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("", login.Timestamp));

  // The control stream now carries the client's IV, then the first encrypted frame.
  auto np = ReadAs<msg::NewProxy>(0);
  EXPECT_EQ(np.ProxyName, "web");
  EXPECT_EQ(np.ProxyType, "tcp");
  EXPECT_EQ(np.RemotePort, 7001);
  EXPECT_EQ(svc->RunID(), "r1");
  EXPECT_EQ(logs.With("] [r1] login to server success, get run id [r1]").size(), 1u);
}

TEST_F(ServiceFixture, RefusalIsOneErrorLineAndTheErrorsText) {
  Start();
  ReadAs<msg::Login>(0);
  msg::LoginResp resp;
  resp.Error = "token mismatch";
  Write(0, resp);
  ASSERT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }));
  ASSERT_FALSE(*runResult);
  EXPECT_EQ(runResult->error().Message(), "token mismatch");
  auto errors = logs.Level("[E] ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with("] token mismatch\n")) << errors[0];
  auto warnings = logs.Level("[W] ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("] login to server failed: token mismatch\n")) << warnings[0];
  EXPECT_TRUE(ClosedByEngine(0));
  EXPECT_EQ(server.closes, 1);
  EXPECT_EQ(svc->RunID(), "");
}

TEST_F(ServiceFixture, NoAnswerFailsAfterTenSecondsAndCloses) {
  Start();
  ReadAs<msg::Login>(0);
  clock.Advance(9999ms);
  EXPECT_FALSE(runResult.has_value());
  clock.Advance(1ms);
  ASSERT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }));
  ASSERT_FALSE(*runResult);
  EXPECT_EQ(runResult->error().Message(), "i/o deadline reached");
  EXPECT_EQ(server.closes, 1);
  EXPECT_TRUE(ClosedByEngine(0));
}

TEST_F(ServiceFixture, UnreachableServerWithLoginFailExitGivesOneWarning) {
  server.openError = "dial tcp 127.0.0.1:1: connect: connection refused";
  LogCapture warn("warn");
  Start();
  ASSERT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }));
  ASSERT_FALSE(*runResult);
  EXPECT_EQ(runResult->error().Message(), server.openError);
  ASSERT_EQ(warn.lines.size(), 1u);
  EXPECT_TRUE(warn.lines[0].ends_with("login to server failed: " + server.openError + "\n"));
}

TEST_F(ServiceFixture, FirstLoginRetriedWithoutLoginFailExit) {
  cfg.LoginFailExit = false;
  server.openError = "connection refused";
  Start();
  ASSERT_EQ(rclock.sleeps.size(), 1u);
  EXPECT_GE(rclock.sleeps[0], 4500ms);
  EXPECT_LT(rclock.sleeps[0], 5500ms);
  server.openError.clear();
  rclock.Advance(6s);
  Accept(0, "r1");
  EXPECT_EQ(ReadAs<msg::NewProxy>(0).ProxyName, "web");
  EXPECT_FALSE(runResult.has_value());
}

TEST_F(ServiceFixture, MissingRunIDStillSucceedsWithAnEmptyPrefix) {
  Start();
  Accept(0, "");
  ReadAs<msg::NewProxy>(0);
  EXPECT_EQ(logs.With("] [] login to server success, get run id []").size(), 1u);
}

TEST_F(ServiceFixture, WorkConnectionFromRequestToLocalService) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  msg::NewProxyResp ok;
  ok.ProxyName = "web";
  ok.RemoteAddr = ":7001";
  Write(0, ok);
  ASSERT_TRUE(RunUntil(io, [&] { return !logs.With("[r1] [web] start proxy success").empty(); }));

  Write(0, msg::ReqWorkConn{});
  auto nwc = ReadAs<msg::NewWorkConn>(1);  // plain, on a new stream
  EXPECT_EQ(nwc, (msg::NewWorkConn{"r1", "", 0}));
  msg::StartWorkConn start;
  start.ProxyName = "web";
  start.SrcAddr = "198.51.100.7";
  start.SrcPort = 40000;
  Write(1, start);
  StreamPtr visitor = Side(1).plain;
  auto echoed = Drive(io, [&]() -> asio::awaitable<std::string> {
    std::string hello = "hello";
    co_await visitor->Write(asio::buffer(hello));
    std::string back(5, '\0');
    std::size_t have = 0;
    while (have < 5) {
      auto [ec, n] = co_await visitor->ReadSome(asio::buffer(back.data() + have, 5 - have));
      if (ec) break;
      have += n;
    }
    co_return back;
  });
  EXPECT_EQ(echoed, "hello");
}

// Each request is handled on its own: ten streams open while none has its StartWorkConn
// yet, and the last one is served while the nine before it still wait.
TEST_F(ServiceFixture, TenRequestsOpenTenStreamsConcurrently) {
  Start();
  Accept(0, "r1");
  Register(0);
  for (int i = 0; i < 10; ++i) Write(0, msg::ReqWorkConn{});
  ASSERT_TRUE(server.WaitStreams(11));
  for (std::size_t i = 1; i <= 10; ++i) EXPECT_EQ(ReadAs<msg::NewWorkConn>(i).RunID, "r1");
  msg::StartWorkConn start;
  start.ProxyName = "web";
  Write(10, start);
  EXPECT_EQ(EchoThrough(Side(10).plain, "last first"), "last first");
  EXPECT_EQ(local.Accepted(), 1);
}

// A burst of requests opens at most kMaxPendingWorkConns work connections at a time; the
// rest wait and are served in turn as places free up. Only beyond kMaxOwedWorkConns waiting
// requests are more dropped, with one warning per kDropWarnInterval.
TEST_F(ServiceFixture, RequestBurstIsServedInTurnsWithABoundedNumberOfWorkConnections) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  const std::size_t limit = kMaxPendingWorkConns;
  for (std::size_t i = 0; i < limit + 50; ++i) Write(0, msg::ReqWorkConn{});
  ASSERT_TRUE(server.WaitStreams(1 + limit));
  for (int i = 0; i < 20; ++i) clock.Poll();
  EXPECT_EQ(server.accepted.size(), 1 + limit);

  // Each connection that is done (here: StartWorkConn with an error) lets one waiting
  // request open its connection.
  for (std::size_t i = 1; i <= 50; ++i) {
    ReadAs<msg::NewWorkConn>(i);
    msg::StartWorkConn bad;
    bad.Error = "gone";
    Write(i, bad);
    ASSERT_TRUE(server.WaitStreams(1 + limit + i)) << i;
    EXPECT_EQ(ReadAs<msg::NewWorkConn>(limit + i).RunID, "r1");
  }
  for (int i = 0; i < 20; ++i) clock.Poll();
  EXPECT_EQ(server.accepted.size(), 1 + limit + 50);  // nothing owed any more
  EXPECT_TRUE(logs.With("work connections wait for the server").empty());

  // A flood beyond what may wait is dropped: one warning at the first drop, then one per
  // interval with the count dropped since (9 after the first, and 1 more).
  const std::size_t owed = kMaxOwedWorkConns;
  for (std::size_t i = 0; i < owed + 10; ++i) Write(0, msg::ReqWorkConn{});
  ASSERT_TRUE(RunUntil(io, [&] { return !logs.With("work connections wait for the server").empty(); }));
  for (int i = 0; i < 20; ++i) clock.Poll();
  EXPECT_EQ(logs.With("] [r1] 128 work connections wait for the server and 4096 requests for more: dropping further requests").size(), 1u);
  clock.Advance(kDropWarnInterval);
  Write(0, msg::ReqWorkConn{});
  ASSERT_TRUE(RunUntil(io, [&] { return logs.With("work connections wait for the server").size() == 2; }));
  EXPECT_EQ(logs.With("] [r1] 128 work connections wait for the server and 4096 requests for more: dropped 10 more").size(), 1u);
  EXPECT_EQ(server.accepted.size(), 1 + limit + 50);
  EXPECT_FALSE(Ctl()->Closed());
}

TEST_F(ServiceFixture, StartWorkConnErrorClosesOnlyThatConnection) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  Write(0, msg::ReqWorkConn{});
  ReadAs<msg::NewWorkConn>(1);
  msg::StartWorkConn bad;
  bad.Error = "no proxy available";
  Write(1, bad);
  EXPECT_TRUE(ClosedByEngine(1));
  EXPECT_EQ(logs.With("[E] ").size(), 1u);
  EXPECT_EQ(logs.With("] [r1] StartWorkConn contains error: no proxy available").size(), 1u);
  // The session goes on: the next request is served.
  Write(0, msg::ReqWorkConn{});
  EXPECT_EQ(ReadAs<msg::NewWorkConn>(2).RunID, "r1");
  EXPECT_FALSE(Ctl()->Closed());
}

TEST_F(ServiceFixture, PongWithAnErrorEndsTheSession) {
  Start();
  Accept(0, "r1");
  msg::Pong pong;
  pong.Error = "invalid token";
  Write(0, pong);
  auto ctl = Ctl();
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  EXPECT_EQ(logs.With("[E] ").size(), 1u);
  EXPECT_EQ(logs.With("] [r1] Pong contains error: invalid token").size(), 1u);
  EXPECT_EQ(server.closes, 1);
}

TEST_F(ServiceFixture, ProxyAnswersAreLogged) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  msg::NewProxyResp refused;
  refused.ProxyName = "web";
  refused.Error = "port already used";
  Write(0, refused);
  msg::NewProxyResp stray;
  stray.ProxyName = "other";
  Write(0, stray);
  ASSERT_TRUE(RunUntil(io, [&] { return logs.Level("[W] ").size() == 2; }));
  EXPECT_EQ(logs.With("[W] ").size(), 2u);
  EXPECT_EQ(logs.With("] [r1] [web] start error: port already used").size(), 1u);
  EXPECT_EQ(logs.With("] [r1] [other] start error: proxy [other] not found").size(), 1u);
}

TEST_F(ServiceFixture, PingsEveryThirtySecondsAndNoTimeoutWithMultiplexing) {
  Start();
  Accept(0, "r1");
  Register(0);
  // Nothing on the control stream before each 30 s mark, a Ping at it.
  for (int round = 0; round < 3; ++round) {
    auto next = ReadLater(0);
    clock.Advance(29999ms);
    EXPECT_FALSE(next->has_value()) << "a message before 30 s in round " << round;
    clock.Advance(1ms);
    ASSERT_TRUE(RunUntil(io, [&] { return next->has_value(); })) << round;
    ASSERT_TRUE(**next) << (**next).error().Message();
    EXPECT_EQ(***next, msg::Message(msg::Ping{})) << round;
  }
  clock.Advance(1000s);  // the server stays silent, the session stays up
  EXPECT_FALSE(Ctl()->Closed());
  int pings = 0;
  while (pings < 33 && std::holds_alternative<msg::Ping>(Read(0))) ++pings;
  EXPECT_EQ(pings, 33);
}

// The server stops reading the control stream while the connection lives: once a message
// has waited kControlWriteTimeout to be taken, the session ends (and the service logs in
// again).
TEST_F(ServiceFixture, ControlStreamThatTakesNoMoreMessagesEndsTheSession) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  auto ctl = Ctl();
  // Heartbeats every 30 s fill the stream's buffer (64 KiB) since nobody reads them.
  int periods = 0;
  while (!ctl->Closed() && periods < 5000) {
    clock.Advance(30s);
    ++periods;
  }
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  EXPECT_GT(periods, 100);  // not before the buffer was full
  EXPECT_EQ(logs.With("] [r1] control connection write timeout: the server has not taken a message for 90s").size(), 1u);
  rclock.Advance(30s);
  EXPECT_TRUE(server.WaitStreams(2));  // a new login
}

TEST_F(ServiceFixture, HeartbeatTimeoutWithoutMultiplexing) {
  cfg.TCPMux = false;
  Start();
  Accept(0, "r1");
  auto ctl = Ctl();
  clock.Advance(90s);
  EXPECT_FALSE(ctl->Closed());
  EXPECT_TRUE(logs.With("heartbeat timeout").empty());
  clock.Advance(1s);
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  EXPECT_EQ(logs.With("] [r1] heartbeat timeout").size(), 1u);
}

TEST_F(ServiceFixture, PongsKeepTheSessionAliveWithoutMultiplexing) {
  cfg.TCPMux = false;
  Start();
  Accept(0, "r1");
  auto ctl = Ctl();
  for (int i = 0; i < 4; ++i) {
    clock.Advance(60s);
    Write(0, msg::Pong{});
    clock.Poll();
  }
  EXPECT_FALSE(ctl->Closed());
}

// The server drops the session: the engine logs in again with the previous run ID and
// registers its proxy anew; the new run ID replaces the prefix.
TEST_F(ServiceFixture, ReconnectionReRegistersAndReplacesThePrefix) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  Side(0).plain->Close();
  ASSERT_TRUE(RunUntil(io, [&] { return Ctl()->Closed(); }));
  rclock.Advance(500ms);
  msg::Login second = Accept(1, "r2");
  EXPECT_EQ(second.RunID, "r1");
  EXPECT_EQ(ReadAs<msg::NewProxy>(1).ProxyName, "web");
  EXPECT_EQ(svc->RunID(), "r2");
  EXPECT_EQ(server.connections, 2);
  EXPECT_EQ(logs.With("] [r2] login to server success, get run id [r2]").size(), 1u);
  EXPECT_TRUE(logs.With("[r1] [r2]").empty());
  EXPECT_EQ(logs.With("] [r1] try to reconnect to server...").size(), 1u);
}

// Five losses in the first minute: three short waits, then about 1 s and 2 s; a loss an
// hour later opens a new window of short waits.
TEST_F(ServiceFixture, ReconnectionWaitSchedule) {
  Start();
  Accept(0, "r0");
  std::size_t stream = 0;
  auto loseAndReconnect = [&](int n) {
    Side(stream).plain->Close();
    EXPECT_TRUE(RunUntil(io, [&] { return Ctl()->Closed(); }));
    rclock.Advance(5s);  // longer than any wait of this test
    stream = server.accepted.size() - 1;
    Accept(stream, "r" + std::to_string(n));
  };
  std::vector<Clock::Duration> waits;
  for (int n = 1; n <= 5; ++n) {
    std::size_t before = rclock.sleeps.size();
    loseAndReconnect(n);
    ASSERT_EQ(rclock.sleeps.size(), before + 1);
    waits.push_back(rclock.sleeps.back());
  }
  for (int i = 0; i < 3; ++i) EXPECT_LT(waits[i], 500ms) << i;
  EXPECT_GE(waits[3], 900ms);
  EXPECT_LT(waits[3], 1100ms);
  EXPECT_GE(waits[4], 1800ms);
  EXPECT_LT(waits[4], 2200ms);
  EXPECT_EQ(logs.With("wait 1s to reconnect").size(), 1u);
  EXPECT_EQ(logs.With("wait 2s to reconnect").size(), 1u);

  rclock.Advance(1h);
  for (int n = 6; n <= 9; ++n) loseAndReconnect(n);
  auto last = std::vector<Clock::Duration>(rclock.sleeps.end() - 4, rclock.sleeps.end());
  // The loss after the window expired waits by the old counts, then a new window opens.
  EXPECT_GE(last[0], 3600ms);
  EXPECT_LT(last[0], 4400ms);
  for (int i = 1; i < 4; ++i) EXPECT_LT(last[i], 500ms) << i;
}

TEST_F(ServiceFixture, LoginRetriesDuringReconnection) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  server.openError = "connection refused";
  Side(0).plain->Close();
  ASSERT_TRUE(RunUntil(io, [&] { return Ctl()->Closed(); }));
  rclock.Advance(500ms);
  std::vector<std::string> want = {"1s", "2s", "4s", "8s", "16s", "20s", "20s"};
  std::vector<double> nominal = {1, 2, 4, 8, 16, 20, 20};
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto warnings = logs.With("reconnect to server error");
    ASSERT_EQ(warnings.size(), i + 1);
    EXPECT_EQ(warnings[i].substr(20, 4), "[W] ");
    EXPECT_TRUE(
        warnings[i].ends_with("] [r1] reconnect to server error: connection refused, wait " +
                              want[i] + " for another retry\n"))
        << warnings[i];
    double slept = std::chrono::duration<double>(rclock.sleeps.back()).count();
    EXPECT_GE(slept, nominal[i] * 0.9);
    EXPECT_LT(slept, nominal[i] * 1.1);
    rclock.Advance(rclock.sleeps.back());
  }
  server.openError.clear();
  rclock.Advance(25s);
  EXPECT_EQ(Accept(1, "r2").RunID, "r1");
}

TEST_F(ServiceFixture, GracefulCloseEndsTheServiceWithoutANewLogin) {
  Start();
  Accept(0, "r1");
  ReadAs<msg::NewProxy>(0);
  Drive(io, [&]() -> asio::awaitable<bool> {
    co_await svc->GracefulClose(Clock::Duration::zero());
    co_return true;
  });
  ASSERT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }));
  EXPECT_TRUE(*runResult);
  rclock.Advance(10min);
  clock.Advance(10min);
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(Ctl(), nullptr);
  EXPECT_TRUE(logs.With("try to reconnect").empty());
}

// The server refuses the login of a reconnection, then leaves the next one unanswered: each
// failure closes its connection and is retried after the growing wait; the third succeeds.
TEST_F(ServiceFixture, RefusedAndUnansweredReconnectionLoginsAreRetried) {
  Start();
  Accept(0, "r1");
  Register(0);
  Lose(0);
  rclock.Advance(500ms);

  EXPECT_EQ(ReadAs<msg::Login>(1).RunID, "r1");
  msg::LoginResp refused;
  refused.Error = "token mismatch";
  Write(1, refused);
  ASSERT_TRUE(RunUntil(io, [&] {
    return !logs.With("] [r1] reconnect to server error: token mismatch, wait 1s for another retry")
                .empty();
  }));
  EXPECT_TRUE(ClosedByEngine(1));
  rclock.Advance(1100ms);

  EXPECT_EQ(ReadAs<msg::Login>(2).RunID, "r1");
  clock.Advance(9999ms);
  EXPECT_TRUE(logs.With("i/o deadline reached").empty());
  clock.Advance(1ms);
  ASSERT_TRUE(RunUntil(io, [&] {
    return !logs.With("reconnect to server error: i/o deadline reached, wait 2s for another retry")
                .empty();
  }));
  EXPECT_TRUE(ClosedByEngine(2));
  rclock.Advance(2200ms);

  EXPECT_EQ(Accept(3, "r2").RunID, "r1");
  Register(3);
  EXPECT_EQ(svc->RunID(), "r2");
  EXPECT_FALSE(runResult.has_value());
  EXPECT_EQ(server.closes, 3);  // the lost session and the two failed logins
}

// A session ended by the client's own checks is followed by a new login, like a lost one.
TEST_F(ServiceFixture, NewLoginAfterAHeartbeatTimeout) {
  cfg.TCPMux = false;
  Start();
  Accept(0, "r1");
  Register(0);
  auto ctl = Ctl();
  clock.Advance(91s);
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  rclock.Advance(500ms);
  EXPECT_EQ(Accept(1, "r2").RunID, "r1");
  Register(1);
  EXPECT_EQ(svc->RunID(), "r2");
  EXPECT_NE(Ctl(), ctl);
  EXPECT_FALSE(Ctl()->Closed());
}

TEST_F(ServiceFixture, NewLoginAfterAPongWithAnError) {
  Start();
  Accept(0, "r1");
  Register(0);
  auto ctl = Ctl();
  msg::Pong pong;
  pong.Error = "invalid token";
  Write(0, pong);
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  rclock.Advance(500ms);
  EXPECT_EQ(Accept(1, "r2").RunID, "r1");
  Register(1);
  EXPECT_EQ(svc->RunID(), "r2");
  EXPECT_FALSE(Ctl()->Closed());
}

// GracefulClose while the login of a reconnection waits for its answer: Run returns at once;
// an answer that comes later starts no session that outlives the close.
TEST_F(ServiceFixture, GracefulCloseDuringAReconnectionLoginAnsweredLater) {
  Start();
  Accept(0, "r1");
  Register(0);
  Lose(0);
  rclock.Advance(500ms);
  ReadAs<msg::Login>(1);
  Close();
  ASSERT_TRUE(runResult.has_value());
  EXPECT_TRUE(*runResult);

  msg::LoginResp resp;
  resp.RunID = "r2";
  Write(1, resp);
  Side(1).Encrypt();
  // Whatever the late session sends, its stream ends.
  bool ended = false;
  for (int i = 0; i < 5 && !ended; ++i) {
    auto m = Drive(io, [&] { return Side(1).Read(); });
    if (!m) {
      EXPECT_TRUE(m.error().Is(kEOFKind)) << m.error().Message();
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(server.closes, 2);
  rclock.Advance(10min);
  clock.Advance(10min);
  EXPECT_EQ(server.connections, 2);
  EXPECT_EQ(Ctl(), nullptr);
  EXPECT_EQ(logs.With("try to reconnect to server...").size(), 1u);
}

TEST_F(ServiceFixture, GracefulCloseDuringAReconnectionLoginNeverAnswered) {
  Start();
  Accept(0, "r1");
  Register(0);
  Lose(0);
  rclock.Advance(500ms);
  ReadAs<msg::Login>(1);
  Close();
  ASSERT_TRUE(runResult.has_value());
  EXPECT_TRUE(*runResult);
  clock.Advance(10min);
  rclock.Advance(10min);
  EXPECT_TRUE(ClosedByEngine(1));
  EXPECT_EQ(server.connections, 2);
  EXPECT_EQ(Ctl(), nullptr);
  EXPECT_EQ(logs.With("try to reconnect to server...").size(), 1u);
}

// GracefulClose while a reconnection sleeps before its next attempt: no attempt follows.
TEST_F(ServiceFixture, GracefulCloseDuringTheRetrySleepOfAReconnection) {
  Start();
  Accept(0, "r1");
  Register(0);
  server.openError = "connection refused";
  Lose(0);
  rclock.Advance(500ms);
  ASSERT_EQ(logs.With("reconnect to server error: connection refused, wait 1s").size(), 1u);
  Close();
  ASSERT_TRUE(runResult.has_value());
  EXPECT_TRUE(*runResult);
  server.openError.clear();
  rclock.Advance(10min);
  clock.Advance(10min);
  EXPECT_EQ(logs.With("try to reconnect to server...").size(), 1u);
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(Ctl(), nullptr);
}

// With a wait, GracefulClose withdraws each running proxy on the control stream before the
// stream is closed.
TEST_F(ServiceFixture, GracefulCloseWithAWaitSendsCloseProxyFirst) {
  Start();
  Accept(0, "r1");
  Register(0);
  ASSERT_TRUE(RunUntil(io, [&] { return !logs.With("[r1] [web] start proxy success").empty(); }));
  bool closed = false;
  asio::co_spawn(io, svc->GracefulClose(200ms), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    closed = true;
  });
  auto m = ReadAs<msg::CloseProxy>(0);
  EXPECT_EQ(m.ProxyName, "web");
  clock.Advance(199ms);
  EXPECT_FALSE(closed);
  clock.Advance(1ms);
  ASSERT_TRUE(RunUntil(io, [&] { return closed && runResult.has_value(); }));
  EXPECT_TRUE(ClosedByEngine(0));
}

}  // namespace
}  // namespace kav::tunnel::client

namespace kav::tunnel::client {
namespace {

// What an observer saw, in order; the tap keeps the bytes of each direction.
struct RecordingObserver : ServiceObserver {
  struct Tap : io::StreamTap {
    std::string written, read;
    int closed = 0;
    void Written(std::string_view b) override { written += b; }
    void Read(std::string_view b) override { read += b; }
    void Closed() override { ++closed; }
  };
  std::vector<std::string> events;
  std::vector<std::shared_ptr<Tap>> taps;
  void ProxyRunning(const std::string& name, const std::string& remoteAddr) override {
    events.push_back("running " + name + " " + remoteAddr);
  }
  void Reconnecting(const Error& err) override {
    events.push_back("reconnecting: " + err.Message());
  }
  std::shared_ptr<io::StreamTap> WorkConnection(const std::string& name) override {
    events.push_back("work connection " + name);
    taps.push_back(std::make_shared<Tap>());
    return taps.back();
  }
};

struct ObservedServiceFixture : ServiceFixture {
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  void StartObserved() {
    cfg.HeartbeatInterval = 0;  // no pings between the messages the test reads
    svc = *Service::NewService(Defs(), {}, "", cfg,
                               {server.Factory(), borrow(clock), borrow(rclock), observer});
    asio::co_spawn(io, svc->Run(Context()), [this](std::exception_ptr e, Result<void> r) {
      if (e) std::rethrow_exception(e);
      runResult = std::move(r);
    });
    clock.Poll();
  }
  void Answer(std::size_t side, std::string err) {
    ReadAs<msg::NewProxy>(side);
    msg::NewProxyResp resp;
    resp.ProxyName = "web";
    resp.RemoteAddr = ":7001";
    resp.Error = std::move(err);
    Write(side, resp);
  }
};

TEST_F(ObservedServiceFixture, ObserverSeesAcceptedProxiesLossesAndWorkConnectionBytes) {
  StartObserved();
  Accept(0, "r1");
  // A refusal is no state change; the acceptance of the next registration is.
  Answer(0, "port already used");
  ASSERT_TRUE(RunUntil(io, [&] { return !logs.With("start error: port already used").empty(); }));
  EXPECT_TRUE(observer->events.empty());
  clock.Advance(34s);  // the first tick more than 30 s after the refusal
  Answer(0, "");
  ASSERT_TRUE(RunUntil(io, [&] { return !observer->events.empty(); }));
  EXPECT_EQ(observer->events, std::vector<std::string>{"running web :7001"});

  // A work connection: the tap sees the visitor's bytes going to the local service and the
  // local service's answer, then the end.
  Write(0, msg::ReqWorkConn{});
  ReadAs<msg::NewWorkConn>(1);
  msg::StartWorkConn start;
  start.ProxyName = "web";
  Write(1, start);
  StreamPtr visitor = Side(1).plain;
  Drive(io, [&]() -> asio::awaitable<bool> {
    std::string hello = "hello";
    co_await visitor->Write(asio::buffer(hello));
    std::string back(5, '\0');
    std::size_t have = 0;
    while (have < 5) {
      auto [ec, n] = co_await visitor->ReadSome(asio::buffer(back.data() + have, 5 - have));
      if (ec) break;
      have += n;
    }
    co_return true;
  });
  ASSERT_EQ(observer->taps.size(), 1u);
  EXPECT_EQ(observer->taps[0]->written, "hello");
  EXPECT_EQ(observer->taps[0]->read, "hello");
  visitor->Close();
  ASSERT_TRUE(RunUntil(io, [&] { return observer->taps[0]->closed == 1; }));

  // The server ends the session: one loss with its reason, then running again after the
  // new login.
  Side(0).plain->Close();
  ASSERT_TRUE(RunUntil(io, [&] { return observer->events.size() == 3; }));
  EXPECT_TRUE(observer->events[2].starts_with("reconnecting: ")) << observer->events[2];
  EXPECT_GT(observer->events[2].size(), std::string("reconnecting: ").size());
  rclock.Advance(500ms);
  Accept(2, "r2");
  Answer(2, "");
  ASSERT_TRUE(RunUntil(io, [&] { return observer->events.size() == 4; }));
  EXPECT_EQ(observer->events[3], "running web :7001");
  EXPECT_EQ(observer->taps[0]->closed, 1);
}

}  // namespace
}  // namespace kav::tunnel::client
