// Our session against an independent yamux implementation (Debian's Go package), in both
// roles. The peer program and its stream commands are described in peer/main.go.

#include <optional>

#include <gtest/gtest.h>

#include "exchange.hpp"
#include "test_util.hpp"
#include "yamux/session.hpp"

namespace kav::yamux {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Bytes each way per stream in the bulk runs: several windows (256 KiB) per stream. Under
// ThreadSanitizer, where every byte costs many times more, fewer windows.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kBulkBytes = 320 << 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::uint32_t kBulkBytes = 320 << 10;
#else
constexpr std::uint32_t kBulkBytes = 1 << 20;
#endif
#else
constexpr std::uint32_t kBulkBytes = 1 << 20;
#endif

Config Quiet() {
  Config c;
  c.EnableKeepAlive = false;
  return c;
}

struct Role {
  bool ourClient;
  const char* name;
};

class InteropTest : public ::testing::TestWithParam<Role> {
 protected:
  void Start(Config cfg = Quiet(), std::vector<std::string> peerArgs = {}) {
    std::vector<std::string> argv{KAV_YAMUX_PEER};
    tcp::socket sock(io);
    if (GetParam().ourClient) {
      argv.push_back("-listen");
      argv.insert(argv.end(), peerArgs.begin(), peerArgs.end());
      peer = std::make_unique<Child>(argv);
      ASSERT_TRUE(peer->Started());
      auto line = peer->ReadLine();
      ASSERT_TRUE(line.starts_with("port ")) << line;
      sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                                 static_cast<std::uint16_t>(std::stoi(line.substr(5)))));
    } else {
      tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      argv.push_back("-connect");
      argv.push_back("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
      argv.insert(argv.end(), peerArgs.begin(), peerArgs.end());
      peer = std::make_unique<Child>(argv);
      ASSERT_TRUE(peer->Started());
      acc.accept(sock);
    }
    auto conn = std::make_shared<SocketStream>(std::move(sock));
    session = GetParam().ourClient ? Session::Client(conn, cfg) : Session::Server(conn, cfg);
    // Streams the peer opens run the exchange.
    asio::co_spawn(io, [s = session]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, st] = co_await s->AcceptStream();
        if (ec) co_return;
        asio::co_spawn(s->Executor(), ServeExchange(st), asio::detached);
      }
    }, asio::detached);
  }
  void TearDown() override {
    if (session) session->Close();
    io.run_for(50ms);
  }

  // Opens a stream and sends a command byte with its arguments.
  template <class... Args>
  asio::awaitable<std::shared_ptr<Stream>> Command(char cmd, Args... args) {
    std::vector<std::uint8_t> out(1, static_cast<std::uint8_t>(cmd));
    (PutU32(out, static_cast<std::uint32_t>(args)), ...);
    auto [ec, s] = session->OpenStream();
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return nullptr;
    EXPECT_FALSE(co_await s->Write(asio::buffer(out)));
    co_return s;
  }
  // Reads a length-prefixed text answer.
  asio::awaitable<std::string> Answer(Stream& s) {
    std::uint8_t len[4];
    if (auto ec = co_await ReadFull(s, asio::buffer(len))) co_return "(read: " + ec.message() + ")";
    std::string text(GetU32(len), '\0');
    if (auto ec = co_await ReadFull(s, asio::buffer(text))) co_return "(read: " + ec.message() + ")";
    co_return text;
  }

  asio::io_context io;
  std::unique_ptr<Child> peer;
  std::shared_ptr<Session> session;
};

TEST_P(InteropTest, HundredConcurrentStreamsCarrySeveralWindowsEachWayAfterHalfClose) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kStreams = 100;
    int finished = 0;
    std::vector<std::string> failures;
    asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < kStreams; ++i) {
      auto [ec, s] = session->OpenStream();
      EXPECT_FALSE(ec);
      asio::co_spawn(ex, RunExchange(s, kBulkBytes, 1000 + i), [&](std::exception_ptr, std::string r) {
        if (!r.empty()) failures.push_back(r);
        if (++finished == kStreams) done.cancel();
      });
    }
    co_await done.async_wait(kTuple);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  });
}

TEST_P(InteropTest, HundredStreamsOpenedByThePeerCarrySeveralWindowsEachWay) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto s = co_await Command('D', 100, kBulkBytes, 5);
    EXPECT_EQ(co_await Answer(*s), "ok");
    s->Close();
  });
}

TEST_P(InteropTest, SlowPeerReaderHoldsOurWriterAtTheWindowWithoutLoss) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    constexpr std::uint32_t kTotal = 1 << 20;
    auto s = co_await Command('S', kTotal, 1);
    auto ex = co_await asio::this_coro::executor;
    // The peer reads nothing until its gate opens, so our writer must stop at a full window
    // whatever the two sides' speeds; then the peer reads slowly and holds it there again.
    std::optional<ErrorCode> sent;
    asio::co_spawn(ex, SendGen(*s, kTotal, 3), [&](std::exception_ptr, ErrorCode ec) { sent = ec; });
    co_await WaitFor([&] { return s->SendWindow() == 0 || sent; });
    EXPECT_EQ(s->SendWindow(), 0u);
    EXPECT_FALSE(sent) << "the writer went past the window";
    co_await Sleep(20ms);
    EXPECT_EQ(s->SendWindow(), 0u);
    EXPECT_FALSE(sent);
    auto gate = co_await Command('O');
    char o = 0;
    EXPECT_FALSE(co_await ReadFull(*gate, asio::buffer(&o, 1)));
    EXPECT_EQ(o, 'o');
    gate->Close();
    co_await WaitFor([&] { return sent.has_value(); });
    EXPECT_FALSE(*sent) << sent->message();
    s->CloseWrite();
    std::uint8_t answer[16];
    EXPECT_FALSE(co_await ReadFull(*s, asio::buffer(answer)));
    Fnv f;
    auto bytes = Gen(3).Bytes(kTotal);
    f.Add(bytes.data(), bytes.size());
    EXPECT_EQ(GetU64(answer), kTotal);
    EXPECT_EQ(GetU64(answer + 8), f.Sum());
    s->Close();
  });
}

TEST_P(InteropTest, OurSlowReaderHoldsThePeerAtOurWindowWithoutLoss) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    constexpr std::uint32_t kTotal = 2 << 20;
    auto s = co_await Command('G', kTotal, 9);
    co_await WaitFor([&] { return s->Buffered() >= kInitialStreamWindow; });
    co_await Sleep(50ms);  // the peer would overrun the window now if it ignored it
    EXPECT_EQ(s->Buffered(), kInitialStreamWindow);
    EXPECT_EQ(s->RecvWindow(), 0u);
    Gen want(9);
    std::vector<std::uint8_t> buf(8192), expect(8192);
    std::size_t total = 0;
    bool same = true;
    for (;;) {
      auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        break;
      }
      want.Fill(expect.data(), n);
      same = same && std::equal(buf.begin(), buf.begin() + n, expect.begin());
      total += n;
      if (total % (256 * 1024) < 8192) co_await Sleep(2ms);
    }
    EXPECT_EQ(total, kTotal);
    EXPECT_TRUE(same);
    EXPECT_FALSE(session->IsClosed());
    s->Close();
  });
}

TEST_P(InteropTest, ResetReachesThePeer) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto r = co_await Command('R');
    char c = 0;
    co_await ReadFull(*r, asio::buffer(&c, 1));  // the peer is reading now
    EXPECT_EQ(c, 'r');
    co_await r->Write(asio::buffer("some bytes", 10));
    r->Reset();
    auto q = co_await Command('Q');
    EXPECT_EQ(co_await Answer(*q), "connection reset");
    q->Close();
  });
}

TEST_P(InteropTest, GoAwayEachWay) {
  Start();
  RunCoro(io, [&]() -> asio::awaitable<void> {
    // Ours first: the peer may no longer open streams, but ours go on.
    session->GoAway();
    auto d = co_await Command('D', 1, 10, 1);
    EXPECT_EQ(co_await Answer(*d), "remote end is not accepting connections");
    d->Close();
    // Then the peer's: we may no longer open streams.
    auto a = co_await Command('A');
    char k = 0;
    EXPECT_FALSE(co_await ReadFull(*a, asio::buffer(&k, 1)));
    EXPECT_EQ(k, 'k');
    auto [ec, none] = session->OpenStream();
    EXPECT_EQ(ec, make_error_code(Errc::remote_go_away));
    EXPECT_FALSE(session->IsClosed());
    a->Close();
  });
}

// Each side ends its session when a ping goes unanswered for 500 ms; both stay up for four
// times that while pinging every 20 ms.
TEST_P(InteropTest, PingsAndKeepAliveBothWays) {
  Config cfg;
  cfg.KeepAliveInterval = 20ms;
  cfg.ConnectionWriteTimeout = 500ms;
  Start(cfg, {"-keepalive-ms", "20", "-write-timeout-ms", "500"});
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto [ec, rtt] = co_await session->Ping();
    EXPECT_FALSE(ec);
    auto p = co_await Command('P');
    if (!p) co_return;
    EXPECT_EQ(co_await Answer(*p), "ok");
    p->Close();
    co_await Sleep(2000ms);  // many keep-alive rounds each way
    EXPECT_FALSE(session->IsClosed());
    auto k = co_await Command('K');
    if (!k) co_return;  // (the session ended: failed above)
    EXPECT_EQ(co_await Answer(*k), "alive");
    k->Close();
  });
}

// The peer ends its session cleanly ("session closed", not a connection reset): in the first
// case its last frame (the FIN of the stream) may still be on its way or unread when we close,
// in the second it is streaming to us at full speed when we close.
TEST_P(InteropTest, CloseSendsGoAwayAndEndsThePeerSession) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "the peer streams to us" : "after an answer");
    Start();
    RunCoro(io, [&]() -> asio::awaitable<void> {
      if (streaming) {
        // The peer sends until its session ends; we read some windows' worth first.
        auto g = co_await Command('G', 0xffffffffu, 7);
        std::vector<std::uint8_t> buf(kBulkBytes);
        EXPECT_FALSE(co_await ReadFull(*g, asio::buffer(buf)));
      } else {
        auto p = co_await Command('P');
        EXPECT_EQ(co_await Answer(*p), "ok");
      }
      session->Close();
      EXPECT_EQ(co_await session->Wait(), make_error_code(Errc::session_shutdown));
    });
    EXPECT_EQ(peer->ReadLine(), "session closed");
    EXPECT_EQ(peer->Wait(), 0);
    session.reset();
    peer.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, InteropTest,
                         ::testing::Values(Role{true, "OurClient"}, Role{false, "OurServer"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kav::yamux
