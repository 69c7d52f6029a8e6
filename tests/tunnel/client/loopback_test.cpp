// The engine against the sandbox tunnel server over real loopback connections: TLS,
// WebSocket, yamux, the encrypted control stream and work connections. Session and
// reconnection timing run on virtual clocks; everything else is real.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "fakes.hpp"
#include "local_service.hpp"
#include "sandbox/tunnel_server.hpp"
#include "support/process.hpp"
#include "tunnel/client/engine.hpp"
#include "tunnel/client/service.hpp"
#include "tunnel/io/tcp_stream.hpp"

namespace kav::tunnel::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LocalEchoService;
using testing::LogCapture;
using testing::RunUntil;

std::shared_ptr<Clock> borrow(Clock& c) {
  return std::shared_ptr<Clock>(&c, [](Clock*) {});
}

struct LoopbackFixture : ::testing::Test {
  asio::io_context io;
  FakeClock clock{io};
  FakeClock rclock{io};
  LocalEchoService local{io};
  std::unique_ptr<LogCapture> logs = std::make_unique<LogCapture>("trace");
  std::unique_ptr<sandbox::TunnelServer> srv;
  std::string caFile;
  std::shared_ptr<Service> svc;
  std::optional<Result<void>> runResult;
  int closes = 0;  // server connections the engine closed

  // The engine's connection, counting Close calls.
  class countingConnection final : public ServerConnection {
   public:
    countingConnection(std::shared_ptr<ServerConnection> c, int* closes)
        : c_(std::move(c)), closes_(closes) {}
    asio::awaitable<Result<void>> OpenConnection() override {
      co_return co_await c_->OpenConnection();
    }
    asio::awaitable<Result<StreamPtr>> Connect() override { co_return co_await c_->Connect(); }
    void Close() override {
      ++*closes_;
      c_->Close();
    }

   private:
    std::shared_ptr<ServerConnection> c_;
    int* closes_;
  };

  void SetUp() override {
    caFile = (std::filesystem::temp_directory_path() /
              ("kav-loopback-ca-" + std::to_string(::getpid()) + ".pem"))
                 .string();
    sandbox::TunnelServerOptions o;
    o.CAFile = caFile;
    o.HTTPPort = -1;
    o.HTTPSPort = -1;
    auto s = sandbox::TunnelServer::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
  }
  void TearDown() override {
    if (svc && !runResult) {
      testing::Drive(io, [&]() -> asio::awaitable<bool> {
        co_await svc->GracefulClose(Clock::Duration::zero());
        co_return true;
      });
      // Without a wait, Run returns before either clock moves on.
      EXPECT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }))
          << "Run did not return after GracefulClose";
    }
    srv->Stop();
    std::filesystem::remove(caFile);
  }

  config::ClientCommonConf Settings() {
    auto c = config::GetDefaultClientConf();
    c.ServerAddr = "127.0.0.1";
    c.ServerPort = srv->TunnelPort();
    c.Protocol = "wss";
    c.TLSServerName = srv->Host();
    c.TLSTrustedCaFile = caFile;
    c.User = "alice";
    c.HTTPProxy.clear();
    return c;
  }
  std::shared_ptr<const config::ProxyConf> TCPDef(
      std::function<void(config::TCPProxyConf&)> edit = {}) {
    auto d = std::make_shared<config::TCPProxyConf>();
    d->ProxyName = "web";
    d->ProxyType = "tcp";
    d->LocalIP = "127.0.0.1";
    d->LocalPort = local.Port();
    if (edit) edit(*d);
    return d;
  }
  void Start(std::shared_ptr<const config::ProxyConf> def = nullptr,
             config::ClientCommonConf cfg = {}) {
    if (cfg.ServerPort == 7000) cfg = Settings();
    proxy::ProxyConfs defs;
    if (!def) def = TCPDef();
    defs[def->GetBaseConfig().ProxyName] = def;
    ServiceOptions opts;
    opts.connectionFactory = [this](const Context& ctx, asio::any_io_executor ex,
                                    const config::ClientCommonConf& c) {
      return std::make_shared<countingConnection>(DefaultConnectionFactory()(ctx, ex, c), &closes);
    };
    opts.clock = borrow(clock);
    opts.reconnectClock = borrow(rclock);
    svc = *Service::NewService(defs, {}, "", cfg, opts);
    asio::co_spawn(io, svc->Run(Context()), [this](std::exception_ptr e, Result<void> r) {
      if (e) std::rethrow_exception(e);
      runResult = std::move(r);
    });
  }
  // Runs the engine until the proxy is registered; returns its public port.
  int Running() {
    EXPECT_TRUE(RunUntil(io, [&] { return srv->Proxies().size() == 1 && svc->CurrentControl(); }));
    EXPECT_TRUE(RunUntil(io, [&] {
      for (auto& s : svc->CurrentControl()->ProxyManager().GetAllProxyStatus()) {
        if (s.Phase == "running") return true;
      }
      return false;
    }));
    return srv->Proxies().empty() ? 0 : srv->Proxies()[0].Port;
  }
  // How often the engine decided to (re)send the proxy's NewProxy: it logs the change of
  // status on the test's thread, in the same step as the sending.
  std::size_t Registrations() { return logs->With("to [wait start]").size(); }
};

// A visitor: connects to the public port, sends data, reads as much back; the bytes must
// come back unchanged.
asio::awaitable<bool> visit(asio::any_io_executor ex, int port, std::string data) {
  auto [ec, s] = co_await io::DialTCP(ex, "127.0.0.1", static_cast<std::uint16_t>(port), 10s);
  if (ec) co_return false;
  if (co_await s->Write(asio::buffer(data))) co_return false;
  std::string back(data.size(), '\0');
  std::size_t have = 0;
  while (have < back.size()) {
    auto [rec, n] = co_await s->ReadSome(asio::buffer(back.data() + have, back.size() - have));
    if (rec) co_return false;
    have += n;
  }
  s->Close();
  co_return back == data;
}

// What a visitor gets when the client turns it away: the server accepts the connection, then
// it ends (end of stream or reset) without data.
asio::awaitable<bool> turnedAway(asio::any_io_executor ex, int port) {
  auto [ec, s] = co_await io::DialTCP(ex, "127.0.0.1", static_cast<std::uint16_t>(port), 10s);
  if (ec) {
    ADD_FAILURE() << "the public port refused the visitor: " << ec.message();
    co_return false;
  }
  std::string hello = "hello";
  co_await s->Write(asio::buffer(hello));
  std::array<char, 16> buf{};
  auto [rec, n] = co_await s->ReadSome(asio::buffer(buf));
  co_return rec&& n == 0;
}

TEST_F(LoopbackFixture, LoginRegistersTheProxyAndPrefixesLines) {
  Start();
  Running();
  auto seen = srv->Seen();
  ASSERT_EQ(seen.Logins.size(), 1u);
  const auto& login = seen.Logins[0];
  EXPECT_EQ(login.Version, "0.51.3");
  EXPECT_EQ(login.Os, BuildOS());
  EXPECT_EQ(login.Arch, BuildArch());
  EXPECT_EQ(login.User, "alice");
  EXPECT_EQ(login.PoolCount, 1);
  EXPECT_EQ(login.PrevRunID, "");
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("", login.Timestamp));
  EXPECT_EQ(svc->RunID(), login.RunID);
  ASSERT_EQ(seen.NewProxies.size(), 1u);
  EXPECT_EQ(seen.NewProxies[0].Name, "web");
  EXPECT_EQ(logs->With("[" + login.RunID + "] [web] start proxy success").size(), 1u);
}

TEST_F(LoopbackFixture, RefusedLoginFailsWithTheReason) {
  sandbox::TunnelSwitches sw;
  sw.RefuseLogin = "user is suspended";
  srv->SetSwitches(sw);
  Start();
  ASSERT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }));
  ASSERT_FALSE(*runResult);
  EXPECT_EQ(runResult->error().Message(), "user is suspended");
  auto errors = logs->Level("[E] ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with("] user is suspended\n")) << errors[0];
}

// The tunnel commands' entry, with nothing listening on the tunnel port.
TEST_F(LoopbackFixture, UnreachableServerEndsTheEngineWithOneWarning) {
  LogCapture warn("warn");
  auto cfg = Settings();
  testing::ClosedPort closed(io);
  cfg.ServerPort = closed.Port();
  auto r = RunEngine({{"web", TCPDef()}}, cfg);
  ASSERT_FALSE(r);
  ASSERT_EQ(warn.lines.size(), 1u);
  EXPECT_TRUE(warn.lines[0].ends_with("] login to server failed: " + r.error().Message() + "\n"))
      << warn.lines[0];
}

// A server (or middlebox) that accepts the connection and never answers the TLS
// ClientHello: the dial ends at DialServerTimeout and start-up fails as for an unreachable
// server, with one warning.
TEST_F(LoopbackFixture, StalledServerEndsTheEngineAtTheDialLimitWithOneWarning) {
  asio::io_context sio;
  asio::ip::tcp::acceptor acc(sio, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  bool closedByEngine = false;
  std::thread stall([&] {
    asio::ip::tcp::socket held(sio);
    ErrorCode ec;
    acc.accept(held, ec);
    char buf[4096];
    while (!ec) held.read_some(asio::buffer(buf), ec);  // ignore everything until the end
    closedByEngine = ec == asio::error::eof || ec == asio::error::connection_reset;
  });
  LogCapture warn("warn");
  auto cfg = Settings();
  cfg.ServerPort = acc.local_endpoint().port();
  cfg.DialServerTimeout = 1;
  const auto start = std::chrono::steady_clock::now();
  auto r = RunEngine({{"web", TCPDef()}}, cfg);
  const auto took = std::chrono::steady_clock::now() - start;
  stall.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tls handshake with 127.0.0.1:" + std::to_string(cfg.ServerPort) + ": i/o timeout");
  ASSERT_EQ(warn.lines.size(), 1u);
  EXPECT_TRUE(warn.lines[0].ends_with("] login to server failed: " + r.error().Message() + "\n"))
      << warn.lines[0];
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(closedByEngine);
}

// Runs a program on a thread of its own while the engine's loop runs here.
kav::testing::ProcessResult RunBeside(asio::io_context& io, std::vector<std::string> argv,
                                      kav::testing::ProcessOptions opts, std::chrono::seconds limit) {
  std::atomic<bool> done{false};
  kav::testing::ProcessResult r;
  std::thread t([&] {
    r = kav::testing::RunProcess(argv, opts);
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  while (!done) io.run_one_for(10ms);  // past the limit the program's own -t/-w ends it
  t.join();
  return r;
}

bool HaveHalfCloseTools() {
  for (const char* tool : {"nc", "socat"}) {
    if (kav::testing::RunProcess({"sh", "-c", std::string("command -v ") + tool}).status != 0) return false;
  }
  return true;
}

// A local service in Python: "reply" reads the whole request, then answers 16 MiB (0, 1,
// ..., 250, 0, ...) and closes; "greet" sends a line, half-closes, then reads to the end and
// prints the count and SHA-256 of what it received.
constexpr std::size_t kReply = 16 << 20;
const char* const kHalfCloseService =
    "import socket,sys,hashlib\n"
    "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); print('port', s.getsockname()[1], flush=True)\n"
    "reply=(bytes(range(251))*(16*1024*1024//251+1))[:16*1024*1024]\n"
    "while True:\n"
    "  c,_=s.accept()\n"
    "  if sys.argv[1]=='reply':\n"
    "    n=0\n"
    "    while (d:=c.recv(65536)): n+=len(d)\n"
    "    print('request', n, flush=True); c.sendall(reply)\n"
    "  else:\n"
    "    c.sendall(b'hello\\n'); c.shutdown(socket.SHUT_WR); h=hashlib.sha256(); n=0\n"
    "    while (d:=c.recv(65536)): n+=len(d); h.update(d)\n"
    "    print('received', n, h.hexdigest(), flush=True)\n"
    "  c.close()\n";

std::string ReplyPattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Real programs that send their request and shut down their write side (nc -N, socat), through
// the engine and the sandbox server: every byte of a 16 MiB reply arrives.
TEST_F(LoopbackFixture, HalfClosingVisitorsGetTheWholeReply) {
  if (!HaveHalfCloseTools()) GTEST_SKIP() << "nc or socat missing (scripts/install-deps)";
  kav::testing::Background replier({"/usr/bin/python3", "-u", "-c", kHalfCloseService, "reply"});
  auto line = replier.WaitForLine("port ");
  ASSERT_TRUE(line);
  const int servicePort = std::stoi(line->substr(5));
  Start(TCPDef([&](config::TCPProxyConf& d) { d.LocalPort = servicePort; }));
  const std::string remote = std::to_string(Running());
  const std::string want = ReplyPattern(kReply);
  kav::testing::ProcessOptions request;
  request.input = std::string(100000, 'q');
  struct Visitor {
    std::string name;
    std::vector<std::string> argv;
  } visitors[] = {
      {"nc -N", {"nc", "-N", "-w", "60", "127.0.0.1", remote}},
      {"socat", {"socat", "-t", "60", "-T", "60", "-", "TCP:127.0.0.1:" + remote}},
  };
  for (const auto& v : visitors) {
    const std::size_t mark = replier.output().size();
    auto r = RunBeside(io, v.argv, request, 120s);
    EXPECT_EQ(r.status, 0) << v.name << ": " << r.err;
    EXPECT_TRUE(replier.WaitForLine("request 100000", 10s, mark)) << v.name << ": " << replier.output();
    EXPECT_EQ(r.out.size(), want.size()) << v.name;
    EXPECT_TRUE(r.out == want) << v.name << ": the reply differs";
  }
}

// A service that greets and half-closes receives everything the visitor sends after that.
TEST_F(LoopbackFixture, AHalfClosingServiceReceivesWhatTheVisitorSendsAfter) {
  if (!HaveHalfCloseTools()) GTEST_SKIP() << "nc or socat missing (scripts/install-deps)";
  kav::testing::Background greeter({"/usr/bin/python3", "-u", "-c", kHalfCloseService, "greet"});
  auto line = greeter.WaitForLine("port ");
  ASSERT_TRUE(line);
  const int servicePort = std::stoi(line->substr(5));
  Start(TCPDef([&](config::TCPProxyConf& d) { d.LocalPort = servicePort; }));
  const std::string remote = std::to_string(Running());
  kav::testing::ProcessOptions upload;
  upload.input = ReplyPattern(1 << 20);
  auto digest = kav::testing::RunProcess({"sh", "-c", "sha256sum | cut -d' ' -f1"}, upload);
  auto r = RunBeside(io, {"socat", "-t", "60", "-T", "60", "-", "TCP:127.0.0.1:" + remote}, upload, 120s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  // The visitor may be gone while the engine still carries its last bytes: keep it running.
  std::optional<std::string> got;
  for (const auto until = std::chrono::steady_clock::now() + 20s; !got && std::chrono::steady_clock::now() < until;) {
    io.run_for(10ms);
    got = greeter.WaitForLine("received ", 10ms);
  }
  ASSERT_TRUE(got) << greeter.output();
  EXPECT_EQ(*got, "received " + std::to_string(1 << 20) + " " + digest.out.substr(0, 64));
}

TEST_F(LoopbackFixture, UnansweredLoginFailsAfterTenSeconds) {
  sandbox::TunnelSwitches sw;
  sw.NoLoginAnswer = true;
  srv->SetSwitches(sw);
  Start();
  ASSERT_TRUE(RunUntil(io, [&] { return !srv->Seen().Logins.empty(); }));
  clock.Advance(9s);
  EXPECT_FALSE(runResult.has_value());
  clock.Advance(1s);
  ASSERT_TRUE(RunUntil(io, [&] { return runResult.has_value(); }));
  ASSERT_FALSE(*runResult);
  EXPECT_EQ(runResult->error().Message(), "i/o deadline reached");
  EXPECT_EQ(closes, 1);
}

TEST_F(LoopbackFixture, DroppedSessionLogsInAgainAndReRegisters) {
  sandbox::TunnelSwitches sw;
  sw.NewRunIDs = true;
  srv->SetSwitches(sw);
  Start();
  Running();
  std::string first = svc->RunID();
  auto ctl = svc->CurrentControl();
  srv->DropSessions();
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  rclock.Advance(500ms);
  ASSERT_TRUE(RunUntil(io, [&] { return srv->Seen().NewProxies.size() == 2; }));
  auto seen = srv->Seen();
  ASSERT_EQ(seen.Logins.size(), 2u);
  EXPECT_EQ(seen.Logins[1].PrevRunID, first);
  std::string second = seen.Logins[1].RunID;
  EXPECT_NE(second, first);
  EXPECT_EQ(svc->RunID(), second);
  EXPECT_EQ(logs->With("[" + second + "] login to server success").size(), 1u);
  EXPECT_TRUE(logs->With("[" + first + "] [" + second + "]").empty());
  int port = Running();
  auto ok = testing::Drive(io, [&] { return visit(io.get_executor(), port, "again"); });
  EXPECT_TRUE(ok);
}

TEST_F(LoopbackFixture, RefusedProxyIsRegisteredAgainThirtySecondsLater) {
  sandbox::TunnelSwitches sw;
  sw.NewProxyError = "port already used";
  srv->SetSwitches(sw);
  LogCapture warn("warn", false);
  Start();
  ASSERT_TRUE(RunUntil(io, [&] { return srv->Seen().NewProxies.size() == 1; }));
  ASSERT_TRUE(RunUntil(io, [&] { return !warn.lines.empty(); }));
  // The status check runs every 3 s and retries 30 s after the refusal: at 33 s.
  EXPECT_EQ(Registrations(), 1u);
  clock.Advance(32999ms);
  EXPECT_EQ(Registrations(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(Registrations(), 2u);
  EXPECT_TRUE(RunUntil(io, [&] { return srv->Seen().NewProxies.size() == 2; }));
  // The warning line as the terminal shows it: time, yellow tag, position, run ID, text.
  std::regex want(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \x1b\[1;33m\[W\] \[control\.cpp:\d+\] \[)" +
                  svc->RunID() + R"(\] \[web\] start error: port already used\x1b\[0m\n$)");
  ASSERT_FALSE(warn.lines.empty());
  EXPECT_TRUE(std::regex_match(warn.lines[0], want)) << warn.lines[0];
}

TEST_F(LoopbackFixture, UnansweredProxyIsRegisteredAgainAfterTwentyOneSeconds) {
  sandbox::TunnelSwitches sw;
  sw.NoNewProxyAnswer = true;
  srv->SetSwitches(sw);
  Start();
  ASSERT_TRUE(RunUntil(io, [&] { return srv->Seen().NewProxies.size() == 1; }));
  // Checked every 3 s, given up 20 s after sending: at 21 s.
  EXPECT_EQ(Registrations(), 1u);
  clock.Advance(20999ms);
  EXPECT_EQ(Registrations(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(Registrations(), 2u);
  EXPECT_TRUE(RunUntil(io, [&] { return srv->Seen().NewProxies.size() == 2; }));
}

TEST_F(LoopbackFixture, DuplicateAnswerIsRejectedAndChangesNothing) {
  sandbox::TunnelSwitches sw;
  sw.DuplicateNewProxyResp = true;
  srv->SetSwitches(sw);
  Start();
  Running();
  ASSERT_TRUE(RunUntil(io, [&] {
    return !logs->With("[web] start error: status not wait start, ignore start message").empty();
  }));
  EXPECT_EQ(logs->With("[web] start proxy success").size(), 1u);
  EXPECT_EQ(svc->CurrentControl()->ProxyManager().GetAllProxyStatus()[0].Phase, "running");
}

TEST_F(LoopbackFixture, TwoHundredConcurrentVisitorsWithChecksums) {
  Start();
  int port = Running();
  int done = 0, good = 0;
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    std::string data(10000 + 131 * i, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    asio::co_spawn(io, visit(io.get_executor(), port, std::move(data)),
                   [&](std::exception_ptr, bool ok) {
                     good += ok;
                     ++done;
                   });
  }
  EXPECT_TRUE(RunUntil(io, [&] { return done == 200; }));
  EXPECT_EQ(good, 200);
  EXPECT_EQ(local.Accepted(), 200);
}

TEST_F(LoopbackFixture, EncryptedAndCompressedWorkConnections) {
  Start(TCPDef([](config::TCPProxyConf& d) { d.UseEncryption = d.UseCompression = true; }));
  int port = Running();
  std::string data(100000, 'z');
  EXPECT_TRUE(testing::Drive(io, [&] { return visit(io.get_executor(), port, data); }));
  auto seen = srv->Seen();
  EXPECT_TRUE(seen.NewProxies[0].UseEncryption);
  EXPECT_TRUE(seen.NewProxies[0].UseCompression);
}

TEST_F(LoopbackFixture, RefusedLocalServiceTurnsTheVisitorAway) {
  testing::ClosedPort closedPort(io);
  int closed = closedPort.Port();
  Start(TCPDef([&](config::TCPProxyConf& d) { d.LocalPort = closed; }));
  int port = Running();
  EXPECT_TRUE(testing::Drive(io, [&] { return turnedAway(io.get_executor(), port); }));
  auto lines =
      logs->With("connect to local service [127.0.0.1:" + std::to_string(closed) + "] error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20, 4), "[E] ");
  EXPECT_NE(lines[0].find("] [" + svc->RunID() + "] [web] connect"), std::string::npos) << lines[0];
}

// The first bytes the local service gets from a visitor of a proxy with this version.
std::string headFor(LoopbackFixture& f, const std::string& version) {
  f.Start(f.TCPDef([&](config::TCPProxyConf& d) { d.ProxyProtocolVersion = version; }));
  int port = f.Running();
  auto ex = f.io.get_executor();
  std::string payload = "payload";
  asio::co_spawn(
      f.io,
      [ex, port, payload]() -> asio::awaitable<void> {
        auto [ec, s] = co_await io::DialTCP(ex, "127.0.0.1", static_cast<std::uint16_t>(port), 10s);
        if (ec) co_return;
        co_await s->Write(asio::buffer(payload));
        std::array<char, 256> buf{};
        co_await s->ReadSome(asio::buffer(buf));
        s->Close();
      },
      asio::detached);
  EXPECT_TRUE(RunUntil(
      f.io, [&] { return f.local.Accepted() == 1 && f.local.Heads()[0].ends_with(payload); }));
  return f.local.Accepted() == 1 ? f.local.Heads()[0] : std::string();
}

TEST_F(LoopbackFixture, ProxyHeaderVersion1ArrivesFirst) {
  std::string head = headFor(*this, "v1");
  EXPECT_TRUE(std::regex_match(
      head, std::regex(R"(^PROXY TCP4 127\.0\.0\.1 127\.0\.0\.1 \d+ \d+\r\npayload$)")))
      << head;
}

TEST_F(LoopbackFixture, ProxyHeaderVersion2ArrivesFirst) {
  std::string head = headFor(*this, "v2");
  ASSERT_EQ(head.size(), 16u + 12u + 7u);
  EXPECT_EQ(head.substr(0, 12), std::string("\r\n\r\n\0\r\nQUIT\n", 12));
  EXPECT_EQ(head.substr(12, 4), std::string("\x21\x11\x00\x0c", 4));
  EXPECT_EQ(head.substr(16, 4), std::string("\x7f\x00\x00\x01", 4));  // the visitor
  EXPECT_TRUE(head.ends_with("payload"));
}

TEST_F(LoopbackFixture, StartWorkConnErrorLeavesTheSessionRunning) {
  Start();
  int port = Running();
  sandbox::TunnelSwitches sw;
  sw.StartWorkConnError = "no capacity";
  srv->SetSwitches(sw);
  EXPECT_TRUE(testing::Drive(io, [&] { return turnedAway(io.get_executor(), port); }));
  ASSERT_TRUE(RunUntil(
      io, [&] { return !logs->With("StartWorkConn contains error: no capacity").empty(); }));
  EXPECT_FALSE(svc->CurrentControl()->Closed());
  srv->SetSwitches({});
  EXPECT_TRUE(testing::Drive(io, [&] { return visit(io.get_executor(), port, "still here"); }));
}

TEST_F(LoopbackFixture, PongWithAnErrorEndsTheSession) {
  Start();
  Running();
  auto ctl = svc->CurrentControl();
  sandbox::TunnelSwitches sw;
  sw.PongError = "token expired";
  srv->SetSwitches(sw);
  clock.Advance(30s);  // the first heartbeat
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  EXPECT_EQ(logs->With("Pong contains error: token expired").size(), 1u);
  EXPECT_TRUE(RunUntil(io, [&] { return srv->Seen().ClosedSessions.size() == 1; }));
}

// With the tunnel commands' wait, GracefulClose withdraws the proxy on the wire before the
// session ends.
TEST_F(LoopbackFixture, GracefulCloseSendsCloseProxyBeforeTheSessionEnds) {
  Start();
  Running();
  std::string runID = svc->RunID();
  bool closed = false;
  asio::co_spawn(io, svc->GracefulClose(200ms), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    closed = true;
  });
  ASSERT_TRUE(RunUntil(io, [&] { return srv->Seen().CloseProxies.size() == 1; }));
  auto seen = srv->Seen();
  EXPECT_EQ(seen.CloseProxies[0].RunID, runID);
  EXPECT_EQ(seen.CloseProxies[0].ProxyName, "web");
  EXPECT_TRUE(seen.ClosedSessions.empty());
  EXPECT_TRUE(srv->Proxies().empty());
  clock.Advance(200ms);
  ASSERT_TRUE(RunUntil(io, [&] { return closed && runResult.has_value(); }));
  EXPECT_TRUE(*runResult);
  EXPECT_TRUE(RunUntil(io, [&] { return srv->Seen().ClosedSessions.size() == 1; }));
}

// A visitor whose bytes are under way when the session drops: the server closes the
// visitor, the engine closes its local connection, and the next visitor is served after the
// new login.
TEST_F(LoopbackFixture, VisitorInFlightWhenTheSessionDrops) {
  Start();
  int port = Running();
  auto ex = io.get_executor();
  std::shared_ptr<io::TcpStream> visitor;
  testing::Drive(io, [&]() -> asio::awaitable<bool> {
    auto [ec, s] = co_await io::DialTCP(ex, "127.0.0.1", static_cast<std::uint16_t>(port), 10s);
    EXPECT_FALSE(ec) << ec.message();
    visitor = s;
    co_return true;
  });
  ASSERT_TRUE(visitor);
  std::string first = "first half";
  EXPECT_TRUE(testing::Drive(io, [&]() -> asio::awaitable<bool> {
    co_await visitor->Write(asio::buffer(first));
    std::string back(first.size(), '\0');
    std::size_t have = 0;
    while (have < back.size()) {
      auto [ec, n] = co_await visitor->ReadSome(asio::buffer(back.data() + have, back.size() - have));
      if (ec) co_return false;
      have += n;
    }
    co_return back == first;
  }));
  ASSERT_EQ(local.Open(), 1);

  auto ctl = svc->CurrentControl();
  srv->DropSessions();
  ASSERT_TRUE(RunUntil(io, [&] { return ctl->Closed(); }));
  // Both ends of the relay close: no socket is left at the local service, and the visitor's
  // connection ends (after the bytes still on their way, if any).
  EXPECT_TRUE(RunUntil(io, [&] { return local.Open() == 0; })) << local.Open() << " left open";
  auto ended = testing::Drive(io, [&]() -> asio::awaitable<bool> {
    std::array<char, 256> buf{};
    for (;;) {
      auto [ec, n] = co_await visitor->ReadSome(asio::buffer(buf));
      if (ec) co_return true;
    }
  });
  EXPECT_TRUE(ended);

  rclock.Advance(500ms);
  ASSERT_TRUE(RunUntil(io, [&] { return srv->Seen().NewProxies.size() == 2; }));
  int again = Running();
  EXPECT_TRUE(testing::Drive(io, [&] { return visit(io.get_executor(), again, "second"); }));
}

// A local service that answers with a large reply and closes at once: the visitor receives
// every byte before the end of its stream.
TEST_F(LoopbackFixture, LargeReplyOfALocalServiceThatClosesAtOnce) {
  std::string reply(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(5);
  for (auto& c : reply) c = static_cast<char>(rng());
  testing::LocalReplyService replier(io, reply);
  Start(TCPDef([&](config::TCPProxyConf& d) { d.LocalPort = replier.Port(); }));
  int port = Running();
  auto got = testing::Drive(io, [&]() -> asio::awaitable<std::string> {
    auto [ec, s] = co_await io::DialTCP(io.get_executor(), "127.0.0.1",
                                        static_cast<std::uint16_t>(port), 10s);
    std::string all;
    if (ec) co_return all;
    std::vector<char> buf(65536);
    for (;;) {
      auto [rec, n] = co_await s->ReadSome(asio::buffer(buf));
      all.append(buf.data(), n);
      if (rec) break;
    }
    co_return all;
  });
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply) << "the reply arrived changed";
}

}  // namespace
}  // namespace kav::tunnel::client
