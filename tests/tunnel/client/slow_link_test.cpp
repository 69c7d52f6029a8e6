// The engine against the sandbox tunnel server through a slow link: a relay on loopback
// that passes each direction through the engine's rate limiter at 256 kbit/s. A visitor
// sends to an echo service while it reads the echo, so both directions are saturated at
// once; the session must carry every byte without reconnecting. Built twice: a short form
// (KAV_SLOW_LINK_BYTES small) for the normal run and the 1 MiB form labelled "soak".

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>

#include "fakes.hpp"
#include "local_service.hpp"
#include "sandbox/tunnel_server.hpp"
#include "tunnel/client/engine.hpp"
#include "tunnel/client/service.hpp"
#include "tunnel/io/join.hpp"
#include "tunnel/io/limiter.hpp"
#include "tunnel/io/tcp_stream.hpp"

namespace kav::tunnel::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LocalEchoService;
using testing::LogCapture;
using testing::RunUntil;

constexpr double kLinkRate = 256 * 1000 / 8;  // bytes per second each way

// Accepts the engine's connection, dials the server, and copies each way through a rate
// limiter of its own.
class SlowRelay {
 public:
  SlowRelay(asio::io_context& io, int target)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), target_(target) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~SlowRelay() { Stop(); }
  int Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_; }
  void Stop() {
    ErrorCode ignored;
    acceptor_.close(ignored);
    for (auto& s : conns_) s->Close();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      auto ex = acceptor_.get_executor();
      auto engine = std::make_shared<io::TcpStream>(std::move(sock));
      auto [dec, server] = co_await io::DialTCP(ex, "127.0.0.1", static_cast<std::uint16_t>(target_), 10s);
      if (dec) {
        engine->Close();
        continue;
      }
      conns_.push_back(engine);
      conns_.push_back(server);
      asio::co_spawn(ex, pipe(engine, server), asio::detached);
      asio::co_spawn(ex, pipe(server, engine), asio::detached);
    }
  }
  static asio::awaitable<void> pipe(StreamPtr from, StreamPtr to) {
    // Small bursts, so the link delivers steadily rather than a second's worth at once.
    auto limited = std::make_shared<io::RateLimitedStream>(to, std::make_shared<io::Limiter>(kLinkRate, 4096));
    std::int64_t n = 0;
    co_await io::Copy(*limited, *from, n);
    from->Close();
    to->Close();
  }

  asio::ip::tcp::acceptor acceptor_;
  int target_;
  int accepted_ = 0;
  std::vector<StreamPtr> conns_;
};

// Sends data while reading as much back; true when the bytes come back unchanged.
asio::awaitable<bool> duplexVisit(asio::any_io_executor ex, int port, std::string data) {
  auto [ec, s] = co_await io::DialTCP(ex, "127.0.0.1", static_cast<std::uint16_t>(port), 10s);
  if (ec) co_return false;
  auto out = std::make_shared<std::string>(data);
  asio::co_spawn(ex, [s, out]() -> asio::awaitable<void> { co_await s->Write(asio::buffer(*out)); },
                 asio::detached);
  std::string back(data.size(), '\0');
  std::size_t have = 0;
  while (have < back.size()) {
    auto [rec, n] = co_await s->ReadSome(asio::buffer(back.data() + have, back.size() - have));
    if (rec) break;
    have += n;
  }
  s->Close();
  co_return back == data;
}

std::shared_ptr<Clock> borrow(Clock& c) {
  return std::shared_ptr<Clock>(&c, [](Clock*) {});
}

TEST(SlowLink, BothDirectionsAtOnceWithoutReconnecting) {
  asio::io_context io;
  FakeClock clock{io};
  FakeClock rclock{io};
  LocalEchoService local{io};
  LogCapture logs("warn");
  const std::string caFile = (std::filesystem::temp_directory_path() /
                              ("kav-slowlink-ca-" + std::to_string(::getpid()) + ".pem"))
                                 .string();
  sandbox::TunnelServerOptions o;
  o.CAFile = caFile;
  o.HTTPPort = -1;
  o.HTTPSPort = -1;
  auto started = sandbox::TunnelServer::Start(o);
  ASSERT_TRUE(started) << started.error().Message();
  auto srv = std::move(*started);
  SlowRelay relay(io, srv->TunnelPort());

  auto cfg = config::GetDefaultClientConf();
  cfg.ServerAddr = "127.0.0.1";
  cfg.ServerPort = relay.Port();
  cfg.Protocol = "wss";
  cfg.TLSServerName = srv->Host();
  cfg.TLSTrustedCaFile = caFile;
  cfg.User = "alice";
  cfg.HTTPProxy.clear();
  auto def = std::make_shared<config::TCPProxyConf>();
  def->ProxyName = "web";
  def->ProxyType = "tcp";
  def->LocalIP = "127.0.0.1";
  def->LocalPort = local.Port();
  proxy::ProxyConfs defs;
  defs["web"] = def;
  ServiceOptions opts;
  opts.clock = borrow(clock);
  opts.reconnectClock = borrow(rclock);
  auto svc = *Service::NewService(defs, {}, "", cfg, opts);
  std::optional<Result<void>> runResult;
  asio::co_spawn(io, svc->Run(Context()), [&](std::exception_ptr e, Result<void> r) {
    if (e) std::rethrow_exception(e);
    runResult = std::move(r);
  });
  ASSERT_TRUE(RunUntil(io, [&] { return srv->Proxies().size() == 1; })) << "not registered";
  const int port = srv->Proxies()[0].Port;

  std::string data(KAV_SLOW_LINK_BYTES, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
  std::optional<bool> same;
  asio::co_spawn(io, duplexVisit(io.get_executor(), port, data), [&](std::exception_ptr e, bool r) {
    if (e) std::rethrow_exception(e);
    same = r;
  });
  // Each direction needs data.size() / kLinkRate seconds; allow three times that and more.
  const auto limit = std::chrono::steady_clock::now() +
                     std::chrono::seconds(static_cast<int>(3 * data.size() / kLinkRate) + 30);
  while (!same && std::chrono::steady_clock::now() < limit) io.run_one_for(10ms);
  ASSERT_TRUE(same.has_value()) << "the transfer did not finish";
  EXPECT_TRUE(*same) << "the echo differs";
  EXPECT_EQ(relay.Accepted(), 1) << "the engine reconnected";
  EXPECT_EQ(srv->Seen().Logins.size(), 1u);
  EXPECT_TRUE(srv->Seen().ClosedSessions.empty());
  EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();

  testing::Drive(io, [&]() -> asio::awaitable<bool> {
    co_await svc->GracefulClose(Clock::Duration::zero());
    co_return true;
  });
  RunUntil(io, [&] { return runResult.has_value(); });
  relay.Stop();
  srv->Stop();
  std::filesystem::remove(caFile);
}

}  // namespace
}  // namespace kav::tunnel::client
