/*
 * Tests how a client proxy handles work connections. An in-process echo service plays the local
 * service, and in-memory stream pairs play the work connections. The fixture builds a TCP proxy
 * aimed at the echo service. Visit starts the proxy's work-connection handler on one end of a
 * fresh pair and hands the other end to the test as the visitor. RunUntil drives the io_context
 * until a condition holds. Tests then check what the echo service received, what came back to the
 * visitor, and the log lines captured at warn level.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <random>

#include "fakes.hpp"
#include "local_service.hpp"
#include "tunnel/client/proxy/proxy.hpp"
#include "tunnel/io/limiter.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/io/wrap.hpp"

namespace kav::tunnel::client::proxy {
namespace {

using namespace std::chrono_literals;
using testing::LocalEchoService;
using testing::LogCapture;
using testing::RunUntil;

// Each test gets its own io_context and echo service, and every proxy, stream and coroutine in the
// test runs on that one context, so nothing advances except inside RunUntil.
struct WorkConnFixture : ::testing::Test {
  asio::io_context io;
  LocalEchoService local{io};

  // Targets the echo service's port unless a non-zero port is given; edit runs after the defaults,
  // so it can override any field, LocalPort included. The run1 and web logger prefixes are what
  // the refused-service test expects to find in its log line.
  std::unique_ptr<Proxy> MakeProxy(std::function<void(config::TCPProxyConf&)> edit = {},
                                   int port = 0) {
    auto d = std::make_shared<config::TCPProxyConf>();
    d->ProxyName = "web";
    d->ProxyType = "tcp";
    d->LocalIP = "127.0.0.1";
    d->LocalPort = port ? port : local.Port();
    if (edit) edit(*d);
    Logger xl = Logger().AppendPrefix("run1").AppendPrefix("web");
    return NewProxy(Context::WithLogger(Context(), xl), io.get_executor(), d,
                    std::make_shared<MessageTransporter>(std::make_shared<MessageQueue>(1)),
                    config::GetDefaultClientConf());
  }

  // The outcome of the visitor's first read (what the handler did with the connection);
  // timed_out when nothing happens.
  ErrorCode FirstRead(const StreamPtr& visitor) {
    // Shared with the reading task, which may outlive this call when nothing happens.
    auto ended = std::make_shared<std::optional<ErrorCode>>();
    asio::co_spawn(
        io,
        [visitor, ended]() -> asio::awaitable<void> {
          // Only the error code of the first read matters, not the bytes, so a small buffer is
          // enough.
          std::array<char, 8> buf{};
          auto [ec, n] = co_await visitor->ReadSome(asio::buffer(buf));
          *ended = ec;
        },
        asio::detached);
    // On timeout, ended is left empty and the spawned reader stays suspended on the context; it
    // holds its own copy of the shared pointer, so it never refers to this call's stack.
    if (!RunUntil(io, [&] { return ended->has_value(); })) return asio::error::timed_out;
    return **ended;
  }

  // Starts the handler on the client end of a fresh work connection; returns the server end.
  StreamPtr Visit(Proxy& p, msg::StartWorkConn m = {}) {
    auto [client, server] =
        io::MemoryStreamPair(io.get_executor(), 64 * 1024, "10.0.0.2:5000", "203.0.113.1:443");
    // The handler runs detached; the test observes it only through the server end and the echo
    // service's counters.
    asio::co_spawn(io, p.InWorkConn(client, m), asio::detached);
    return server;
  }
};

// Writes data, reads as many bytes back, and reports whether they are equal.
asio::awaitable<bool> roundTrip(StreamPtr s, std::string data) {
  if (co_await s->Write(asio::buffer(data))) co_return false;
  std::string back(data.size(), '\0');
  std::size_t have = 0;
  // ReadSome may return fewer bytes than asked, so reading continues into the unfilled tail of
  // back until exactly data.size() bytes are in.
  while (have < back.size()) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(back.data() + have, back.size() - have));
    if (ec) co_return false;
    have += n;
  }
  s->Close();
  co_return back == data;
}

// All 200 visitors are spawned before the context runs, so their round trips interleave on one
// thread. Each payload has its own length, from 20000 bytes for the first to 20000 + 199·97 =
// 39303 for the last. Content is random from a fixed seed, so bytes crossing between connections
// would fail a comparison.
TEST_F(WorkConnFixture, TwoHundredConcurrentVisitorsGetTheirOwnBytesBack) {
  auto p = MakeProxy();
  int good = 0, done = 0;
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string data(20000 + i * 97, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    StreamPtr visitor = Visit(*p);
    // good counts matching round trips and done counts all completions; a mismatch therefore shows
    // as good below 200 while done still reaches 200.
    asio::co_spawn(io, roundTrip(visitor, std::move(data)), [&](std::exception_ptr, bool ok) {
      good += ok;
      ++done;
    });
  }
  EXPECT_TRUE(RunUntil(io, [&] { return done == 200; }));
  EXPECT_EQ(good, 200);
  // Each visitor must have produced exactly one connection to the echo service.
  EXPECT_EQ(local.Accepted(), 200);
}

// The port from ClosedPort is expected to refuse connections. The handler must then end the
// visitor's stream, so its first read gets eof, and write exactly one log line.
TEST_F(WorkConnFixture, RefusedLocalServiceClosesTheVisitorWithOneErrorLine) {
  LogCapture logs("warn");
  testing::ClosedPort closed(io);
  int port = closed.Port();
  auto p = MakeProxy({}, port);
  StreamPtr visitor = Visit(*p);
  EXPECT_EQ(FirstRead(visitor), asio::error::eof);
  ASSERT_EQ(logs.lines.size(), 1u);
  std::string want =
      fmt::format("] [run1] [web] connect to local service [127.0.0.1:{}] error: ", port);
  const std::string& line = logs.lines[0];
  // Pins the level tag and source file at a fixed position in the line, while the message text is
  // searched for anywhere.
  EXPECT_EQ(line.substr(20, 19), "[E] [work_conn.cpp:") << line;
  // The expected text ends at "error: ", so whatever error text follows it is not compared.
  EXPECT_NE(line.find(want), std::string::npos) << line;
}

// The three ports differ from the echo port by 65536, -65536 and 2^32, so cutting any of them to
// 16 bits would hit the echo service. The zero Accepted() count after the loop shows none
// connected.
TEST_F(WorkConnFixture, LocalPortOutsideTheRangeIsRefusedNotWrapped) {
  // Each of these would land on the echo service's port if cut to 16 bits.
  for (std::int64_t port : {std::int64_t{local.Port()} - 65536, std::int64_t{local.Port()} + 65536,
                            std::int64_t{local.Port()} + (std::int64_t{1} << 32)}) {
    // A fresh capture per port, so each iteration sees only its own line.
    LogCapture logs("warn");
    auto p = MakeProxy([port](config::TCPProxyConf& d) { d.LocalPort = port; });
    StreamPtr visitor = Visit(*p);
    EXPECT_EQ(FirstRead(visitor), asio::error::eof);
    ASSERT_EQ(logs.lines.size(), 1u);
    // The port appears twice: once inside the brackets and once in the dial error.
    EXPECT_NE(logs.lines[0].find(fmt::format("connect to local service [127.0.0.1:{}] error: dial tcp: address {}: invalid port",
                                             port, port)),
              std::string::npos)
        << logs.lines[0];
  }
  EXPECT_EQ(local.Accepted(), 0);
}

// With both options on, the server end of the pair gets encryption and then compression stacked on
// it. The data the test writes is therefore compressed and then encrypted on the way in, yet the
// echo service must receive it as plain bytes and the echo must decode back to the original.
TEST_F(WorkConnFixture, EncryptedAndCompressedWorkConnection) {
  auto p = MakeProxy([](config::TCPProxyConf& d) { d.UseEncryption = d.UseCompression = true; });
  StreamPtr raw = Visit(*p);
  // The server's side undoes the layers in the reverse order of the client's.
  auto enc = io::WithEncryption(raw, "");
  ASSERT_TRUE(enc);
  // Returns the compressing stream and a recycle callback, which is called only once the round
  // trip has finished.
  auto [visitor, recycle] = io::WithCompressionFromPool(*enc);
  std::string data(50000, 'a');
  std::optional<bool> ok;
  asio::co_spawn(io, roundTrip(visitor, data), [&](std::exception_ptr, bool r) { ok = r; });
  ASSERT_TRUE(RunUntil(io, [&] { return ok.has_value(); }));
  EXPECT_TRUE(*ok);
  ASSERT_EQ(local.Accepted(), 1);
  // The 256 bytes compared are all 'a', which shows the local service received the plaintext
  // rather than ciphertext or compressed bytes.
  EXPECT_EQ(local.Heads()[0], std::string(256, 'a'));  // plain bytes at the local service
  recycle();
}

// For each proxy protocol setting, the header must reach the local service ahead of the visitor's
// ping. Because the service echoes everything, the visitor reads back header plus ping.
TEST_F(WorkConnFixture, ProxyHeaderArrivesFirstAtTheLocalService) {
  struct Case {
    std::string version;
    msg::StartWorkConn start;
    std::string wantHead;
  };
  msg::StartWorkConn v4;
  v4.SrcAddr = "198.51.100.7";
  v4.SrcPort = 40000;
  v4.DstPort = 443;  // no DstAddr: 127.0.0.1
  msg::StartWorkConn noPort = v4;
  // With SrcPort 0, no header is sent even in v1 mode, as the third case expects.
  noPort.SrcPort = 0;
  // Built from pieces so that the embedded zero bytes survive; a plain string literal converted to
  // std::string would stop at the first zero.
  std::string v2Head = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x21\x11" +
                       std::string("\0\x0c", 2) + "\xc6\x33\x64\x07" +
                       std::string("\x7f\0\0\x01", 4) + "\x9c\x40" + std::string("\x01\xbb", 2);
  // An empty version sends no header, so only ping arrives.
  std::vector<Case> cases = {
      {"v1", v4, "PROXY TCP4 198.51.100.7 127.0.0.1 40000 443\r\nping"},
      {"v2", v4, v2Head + "ping"},
      {"v1", noPort, "ping"},
      {"", v4, "ping"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto p = MakeProxy([&](config::TCPProxyConf& d) { d.ProxyProtocolVersion = c.version; });
    StreamPtr visitor = Visit(*p, c.start);
    // The local service echoes the header too: the visitor sees it come back first, then
    // its own bytes.
    std::optional<std::string> back;
    asio::co_spawn(
        io,
        [visitor, want = c.wantHead.size()]() -> asio::awaitable<std::string> {
          std::string ping = "ping";
          if (co_await visitor->Write(asio::buffer(ping))) co_return "";
          std::string got(want, '\0');
          std::size_t have = 0;
          while (have < want) {
            auto [ec, n] = co_await visitor->ReadSome(asio::buffer(got.data() + have, want - have));
            if (ec) break;
            have += n;
          }
          visitor->Close();
          co_return got.substr(0, have);
        },
        [&](std::exception_ptr, std::string r) { back = std::move(r); });
    // Heads and Accepted accumulate across loop iterations, so this case's entry is index i and is
    // ready once i+1 connections exist and its head is long enough.
    ASSERT_TRUE(RunUntil(io, [&] {
      return local.Accepted() == static_cast<int>(i + 1) &&
             local.Heads()[i].size() >= c.wantHead.size();
    }));
    EXPECT_EQ(local.Heads()[i], c.wantHead) << c.version << " case " << i;
    ASSERT_TRUE(RunUntil(io, [&] { return back.has_value(); })) << "case " << i;
    EXPECT_EQ(*back, c.wantHead) << "what came back to the visitor, case " << i;
  }
}

// A limiter exists only for a non-empty limit in client mode, and "1KB" gives a burst of 1024
// bytes. A UDP config makes NewProxy return nullptr.
TEST_F(WorkConnFixture, BandwidthLimitOnlyInClientMode) {
  struct Case {
    std::string limit, mode;
    bool limited;
  };
  for (const Case& c : std::vector<Case>{
           {"1KB", "client", true}, {"1KB", "server", false}, {"", "client", false}}) {
    auto d = std::make_shared<config::TCPProxyConf>();
    d->ProxyName = "web";
    ASSERT_TRUE(d->BandwidthLimit.UnmarshalString(c.limit));
    d->BandwidthLimitMode = c.mode;
    auto p = NewProxy(Context(), io.get_executor(), d, nullptr, config::GetDefaultClientConf());
    // Base() is reached through GeneralTCPProxy, hence the cast.
    auto* g = dynamic_cast<GeneralTCPProxy*>(p.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Base().limiter != nullptr, c.limited) << c.limit << " " << c.mode;
    if (g->Base().limiter) {
      EXPECT_EQ(g->Base().limiter->Burst(), 1024);
    }
  }
  auto udp = std::make_shared<config::UDPProxyConf>();
  EXPECT_EQ(NewProxy(Context(), io.get_executor(), udp, nullptr, {}), nullptr);
}

}  // namespace
}  // namespace kav::tunnel::client::proxy
