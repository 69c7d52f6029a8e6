#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../run_async.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/io/tcp_stream.hpp"

namespace kav::tunnel::io {
namespace {

using kav::testing::RunAsync;
using tcp = asio::ip::tcp;

asio::awaitable<std::string> ReadAll(Stream& s, ErrorCode* last = nullptr) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    if (ec) {
      if (last) *last = ec;
      co_return out;
    }
    out.append(buf, n);
  }
}

TEST(MemoryStream, BackpressureAndOrderlyClose) {
  asio::io_context io;
  std::string payload(100000, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  ErrorCode end;
  auto got = RunAsync(io, [&]() -> asio::awaitable<std::string> {
    auto [a, b] = MemoryStreamPair(io.get_executor(), 1000);
    asio::co_spawn(
        io,
        [a, &payload]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await a->Write(asio::buffer(payload)));
          a->Close();
        },
        asio::detached);
    co_return co_await ReadAll(*b, &end);
  });
  EXPECT_EQ(got, payload);
  EXPECT_EQ(end, asio::error::eof);
}

TEST(MemoryStream, CloseFailsOwnOperationsAndPeerWrites) {
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MemoryStreamPair(io.get_executor(), 4);
    ErrorCode pendingRead;
    asio::co_spawn(
        io,
        [a, &pendingRead]() -> asio::awaitable<void> {
          char c;
          auto [ec, n] = co_await a->ReadSome(asio::buffer(&c, 1));
          pendingRead = ec;
        },
        asio::detached);
    co_await asio::post(io, asio::use_awaitable);
    a->Close();
    co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(pendingRead, asio::error::operation_aborted);
    EXPECT_EQ(co_await a->Write(asio::buffer("x", 1)), asio::error::operation_aborted);
    EXPECT_EQ(a->LocalAddr(), b->RemoteAddr());
  });
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MemoryStreamPair(io.get_executor(), 4);
    // b fills the 4-byte pipe and then waits for room until a closes.
    ErrorCode pendingWrite;
    asio::co_spawn(
        io,
        [b, &pendingWrite]() -> asio::awaitable<void> {
          pendingWrite = co_await b->Write(asio::buffer(std::string(10, 'z')));
        },
        asio::detached);
    co_await asio::post(io, asio::use_awaitable);
    a->Close();
    co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(pendingWrite, asio::error::broken_pipe);
    ErrorCode end;
    EXPECT_EQ(co_await ReadAll(*b, &end), "");
    EXPECT_EQ(end, asio::error::eof);
  });
}

// A loopback TCP connection: the server's end, and the client's dialed with DialTCP (null,
// with the test failed, when the dial failed).
struct Loopback {
  std::unique_ptr<TcpStream> server;
  std::shared_ptr<TcpStream> client;
  std::uint16_t port = 0;
};

asio::awaitable<Loopback> ConnectLoopback(asio::io_context& io) {
  using namespace asio::experimental::awaitable_operators;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Loopback l;
  l.port = acceptor.local_endpoint().port();
  auto [accepted, dialed] =
      co_await (acceptor.async_accept(asio::use_awaitable) &&
                DialTCP(io.get_executor(), "127.0.0.1", l.port, std::chrono::seconds(10)));
  auto [ec, client] = dialed;
  if (ec) {
    ADD_FAILURE() << ec.message();
    co_return l;
  }
  l.server = std::make_unique<TcpStream>(std::move(accepted));
  l.client = client;
  co_return l;
}

TEST(TcpStream, LoopbackExchangeAddressesAndClose) {
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [server, client, port] = co_await ConnectLoopback(io);
    if (!client) co_return;
    EXPECT_EQ(client->RemoteAddr(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
    EXPECT_FALSE(co_await client->Write(asio::buffer(std::string("hello"))));
    client->Close();
    EXPECT_EQ(co_await client->Write(asio::buffer(std::string("x"))), asio::error::operation_aborted);
    EXPECT_EQ(client->RemoteAddr(), "127.0.0.1:" + std::to_string(port));  // kept after Close
    ErrorCode end;
    EXPECT_EQ(co_await ReadAll(*server, &end), "hello");
    EXPECT_EQ(end, asio::error::eof);
  });
}

// A gather write sends its buffers in order, whole, empty ones skipped; large ones need
// several sendmsg calls, which the TCP layer must continue from the right offset.
TEST(TcpStream, GatherWriteKeepsOrderAcrossPartialSends) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [server, client, port] = co_await ConnectLoopback(io);
    if (!client) co_return;
    std::string head = "HEAD", big(3 << 20, '\0'), tail = "tail";
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    const asio::const_buffer bufs[] = {asio::buffer(head), asio::const_buffer(), asio::buffer(big),
                                       asio::buffer(tail)};
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await client->WriteV(bufs));
      client->Close();
    };
    auto got = co_await (writer() && ReadAll(*server));
    EXPECT_TRUE(got == head + big + tail) << "got " << got.size() << " bytes";
  });
}

// With an unsent limit, a writer facing a peer that reads nothing stops once the kernel
// holds about the limit unsent (plus the write that crossed it), not when a send buffer of
// megabytes is full; a writer ahead in the queue (a keep-alive answer) waits that little.
TEST(TcpStream, UnsentLimitKeepsTheKernelQueueShort) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    auto port = acceptor.local_endpoint().port();
    auto [accepted, dialed] =
        co_await (acceptor.async_accept(asio::use_awaitable) &&
                  DialTCP(io.get_executor(), "127.0.0.1", port, std::chrono::seconds(10)));
    auto [ec, client] = dialed;
    if (ec) {
      ADD_FAILURE() << ec.message();
      co_return;
    }
    constexpr int kLimit = 16 * 1024;
    client->LimitUnsent(kLimit);
    std::vector<char> chunk(64 * 1024, 'x');
    std::size_t written = 0;
    asio::steady_timer timer(io);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(500));
      auto r = co_await (client->Write(asio::buffer(chunk)) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) break;  // the write waits: the limit holds it
      EXPECT_FALSE(std::get<0>(r));
      written += chunk.size();
      if (written > (64u << 20)) break;
    }
    int unsent = 0;
    EXPECT_EQ(ioctl(client->Socket().native_handle(), SIOCOUTQNSD, &unsent), 0);
    EXPECT_LE(unsent, kLimit + static_cast<int>(chunk.size())) << "written " << written;
    EXPECT_LT(written, 4u << 20);
    client->Close();
    accepted.close();
  });
}

// Reads and writes on a ready socket complete without waiting, yet other work on the
// executor still gets its turn while a loop keeps the stream busy: a relay between two fast
// sockets must not keep the thread to itself.
TEST(TcpStream, BusyStreamLetsOtherWorkRun) {
  asio::io_context io;
  RunAsync(io, [&]() -> asio::awaitable<void> {
    auto [server, client, port] = co_await ConnectLoopback(io);
    if (!client) co_return;
    std::string sent(1000, 'b');
    EXPECT_FALSE(co_await client->Write(asio::buffer(sent)));
    // Every byte is in the server's receive queue before the loop starts.
    asio::steady_timer settle(io, std::chrono::milliseconds(50));
    co_await settle.async_wait(asio::use_awaitable);
    bool ran = false;
    asio::post(io, [&] { ran = true; });
    int opsBeforeItRan = -1;
    std::string got;
    for (int i = 0; i < 200; ++i) {
      char c;
      auto [ec, n] = co_await server->ReadSome(asio::buffer(&c, 1));
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      got.append(&c, n);
      EXPECT_FALSE(co_await server->Write(asio::buffer(&c, 1)));
      if (ran && opsBeforeItRan < 0) opsBeforeItRan = 2 * (i + 1);
    }
    EXPECT_EQ(got, sent.substr(0, 200));
    EXPECT_GE(opsBeforeItRan, 0) << "the posted work waited for the whole loop";
    EXPECT_LE(opsBeforeItRan, 64);
    client->Close();
  });
}

TEST(TcpStream, DialRefusedAndHostPortForms) {
  asio::io_context io;
  auto ec = RunAsync(io, [&]() -> asio::awaitable<ErrorCode> {
    // A port that was just free: bind, note it, close.
    std::uint16_t port;
    {
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
    }
    auto [err, s] = co_await DialTCP(io.get_executor(), "127.0.0.1", port, std::chrono::seconds(10));
    co_return err;
  });
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("localhost", 3000), "localhost:3000");
}

}  // namespace
}  // namespace kav::tunnel::io
