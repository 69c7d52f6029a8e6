// The WebSocket client against an independent server (Debian's python3-websockets) and
// scripted handshakes, and our client and server roles against each other.

#include "tunnel/transport/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tunnel/io/memory_stream.hpp"
#include "tunnel/transport/dial.hpp"

namespace kav::tunnel::transport {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;

std::string PeerScript() { return std::string(KAV_TEST_SOURCE_DIR) + "/ws_peer.py"; }

// The peer program in one mode, and a TCP connection to it.
class WebSocketPeerTest : public ::testing::Test {
 protected:
  void StartPeer(const std::string& mode) {
    peer = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", PeerScript(), mode});
    ASSERT_TRUE(peer->Started());
    auto line = peer->ReadLine();
    ASSERT_TRUE(line.starts_with("port ")) << line;
    port = line.substr(5);
  }
  asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> Connect(std::string host) {
    TCPDialOptions opts;
    opts.timeout = 10s;
    auto sock = co_await DialTCP(io.get_executor(), "127.0.0.1", port, opts);
    if (!sock) co_return Fail(sock.error());
    co_return co_await WebSocketClientHandshake(std::make_shared<io::TcpStream>(std::move(*sock)), host,
                                                kWebSocketPath);
  }
  asio::awaitable<std::string> Say(WebSocketStream& ws, std::string text) {
    EXPECT_FALSE(co_await ws.Write(asio::buffer(text)));
    co_return co_await Hear(ws);
  }
  // What the echo server sent since the last read: one short answer when only one was asked
  // for (it is sent in one frame and arrives whole).
  asio::awaitable<std::string> Hear(WebSocketStream& ws) {
    char buf[8192];
    auto [ec, n] = co_await ws.ReadSome(asio::buffer(buf));
    if (ec) co_return "error: " + ec.message();
    co_return std::string(buf, n);
  }

  asio::io_context io;
  std::unique_ptr<Child> peer;
  std::string port;
};

TEST_F(WebSocketPeerTest, IndependentServerSeesExactlyOurRequestHeadersAndTextFrames) {
  StartPeer("echo");
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await Connect("Tunnel.Example.TEST");
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) co_return;
    // Two answers: the headers as JSON, then the path. They may come in one read (the
    // stream keeps no message boundaries), so read up to the path.
    EXPECT_FALSE(co_await (*ws)->Write(asio::buffer(std::string("headers"))));
    std::string both;
    while (!both.ends_with("/~!gux")) {
      auto part = co_await Hear(**ws);
      EXPECT_FALSE(part.starts_with("error: ")) << part;
      if (part.starts_with("error: ")) co_return;
      both += part;
    }
    auto headers = nlohmann::json::parse(both.substr(0, both.size() - std::string("/~!gux").size()));
    std::vector<std::string> names;
    for (auto& h : headers) names.push_back(h[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                               "Origin", "Sec-WebSocket-Version"}));
    EXPECT_EQ(headers[0][1], "Tunnel.Example.TEST");  // the server name as given, no port
    EXPECT_EQ(headers[1][1], "websocket");
    EXPECT_EQ(headers[2][1], "Upgrade");
    EXPECT_EQ(std::string(headers[3][1]).size(), 24u);  // Base64 of 16 bytes
    EXPECT_EQ(headers[4][1], "http://tunnel.example.test");
    EXPECT_EQ(headers[5][1], "13");
    // Every write is one text message, masked (the server refuses unmasked ones).
    EXPECT_EQ(co_await Say(**ws, "hello"), "text:hello");
    std::string big(200000, 'b');
    EXPECT_FALSE(co_await (*ws)->Write(asio::buffer(big)));
    std::string back(5 + big.size(), '\0');
    EXPECT_FALSE(co_await ReadFull(**ws, asio::buffer(back)));
    EXPECT_TRUE(back == "text:" + big);
    (*ws)->Close();
  });
}

TEST_F(WebSocketPeerTest, PingsAreAnsweredAndTheServersCloseEndsTheStream) {
  StartPeer("echo");
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await Connect("localhost");
    if (!ws) {
      ADD_FAILURE() << ws.error().Message();
      co_return;
    }
    // The server pings and waits for our pong before it answers.
    EXPECT_EQ(co_await Say(**ws, "ping:abc"), "pong:abc");
    EXPECT_FALSE(co_await (*ws)->Write(asio::buffer(std::string("close"))));
    char buf[16];
    auto [ec, n] = co_await (*ws)->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  });
}

// Our half-close is a close frame an independent server takes as a normal close (1000): it
// answers with its own, which ends our stream.
TEST_F(WebSocketPeerTest, CloseWriteIsANormalCloseForTheServer) {
  StartPeer("echo");
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await Connect("localhost");
    if (!ws) {
      ADD_FAILURE() << ws.error().Message();
      co_return;
    }
    EXPECT_EQ(co_await Say(**ws, "last"), "text:last");
    EXPECT_FALSE((*ws)->CloseWrite());
    char buf[16];
    auto [ec, n] = co_await (*ws)->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    (*ws)->Close();
  });
  EXPECT_EQ(peer->ReadLine(), "client closed 1000");
}

TEST_F(WebSocketPeerTest, EachRefusedHandshakeHasItsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"bad-status", "bad status"},
      {"bad-upgrade", "missing or bad upgrade"},
      {"bad-accept", "mismatch challenge/response"},
      {"extensions", "unsupported extensions"},
  };
  for (auto [mode, want] : cases) {
    StartPeer(mode);
    RunCoro(io, [&]() -> asio::awaitable<void> {
      auto ws = co_await Connect("localhost");
      EXPECT_FALSE(ws) << mode;
      if (!ws) {
        EXPECT_EQ(ws.error().Message(), want);
      }
    });
  }
}

TEST_F(WebSocketPeerTest, MaskedFrameFromTheServerIsAnsweredWithClose1002) {
  StartPeer("masked");
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ws = co_await Connect("localhost");
    if (!ws) {
      ADD_FAILURE() << ws.error().Message();
      co_return;
    }
    char buf[16];
    auto [ec, n] = co_await (*ws)->ReadSome(asio::buffer(buf));
    EXPECT_EQ(ec, boost::system::errc::make_error_code(boost::system::errc::protocol_error));
  });
  EXPECT_EQ(peer->ReadLine(), "close 1002");
}

TEST(WebSocketPairTest, ClientAndServerCarryLargeWritesAndPings) {
  asio::io_context io;
  auto [a, b] = io::MemoryStreamPair(io.get_executor(), 64 * 1024);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<WebSocketStream> server;
    asio::co_spawn(ex, [&, b = b]() -> asio::awaitable<void> {
      auto r = co_await WebSocketServerHandshake(b, kWebSocketPath);
      EXPECT_TRUE(r);
      if (r) server = r->first;
    }, asio::detached);
    auto client = co_await WebSocketClientHandshake(a, "h", kWebSocketPath);
    EXPECT_TRUE(client);
    if (!client) co_return;
    while (!server) co_await Sleep(1ms);
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + (i >> 11));
    using namespace asio::experimental::awaitable_operators;
    auto serverSide = [&]() -> asio::awaitable<bool> {
      // A ping first: the client's reads answer it and carry on.
      EXPECT_FALSE(co_await server->Ping("x"));
      EXPECT_FALSE(co_await server->Write(asio::buffer(payload)));
      std::string got(payload.size(), '\0');
      EXPECT_FALSE(co_await ReadFull(*server, asio::buffer(got)));
      co_return got == payload;
    };
    auto clientSide = [&]() -> asio::awaitable<bool> {
      auto writer = [&]() -> asio::awaitable<ErrorCode> { co_return co_await (*client)->Write(asio::buffer(payload)); };
      auto reader = [&]() -> asio::awaitable<bool> {
        std::string got(payload.size(), '\0');
        auto ec = co_await ReadFull(**client, asio::buffer(got));
        co_return !ec && got == payload;
      };
      auto [wec, ok] = co_await (writer() && reader());
      co_return !wec && ok;
    };
    auto [serverOK, clientOK] = co_await (serverSide() && clientSide());
    EXPECT_TRUE(serverOK);
    EXPECT_TRUE(clientOK);
    (*client)->Close();
    char c;
    auto [ec, n] = co_await server->ReadSome(asio::buffer(&c, 1));
    EXPECT_EQ(ec, asio::error::eof);
    // A closed stream writes nothing more, pings included.
    EXPECT_EQ(co_await (*client)->Ping("late"), asio::error::operation_aborted);
    EXPECT_EQ(co_await (*client)->Write(asio::buffer(payload)), asio::error::operation_aborted);
  });
}

// The server floods pings and reads nothing for a while: the client keeps one answer pending
// (the latest ping's), not one per ping, and still delivers the data that follows.
TEST(WebSocketPairTest, PingFloodKeepsOneAnswerPending) {
  asio::io_context io;
  auto [a, b] = io::MemoryStreamPair(io.get_executor(), 64 * 1024);
  constexpr std::uint32_t kPings = 100000;
  RunCoro(io, [&, b = b]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool upgraded = false;
    asio::co_spawn(ex, [&, b]() -> asio::awaitable<void> {
      // A server of raw frames: the upgrade answer, then the pings and one data frame.
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await b->ReadSome(asio::buffer(&c, 1));
        if (ec) co_return;
        head += c;
      }
      auto keyAt = head.find("Sec-WebSocket-Key: ") + 19;
      auto key = head.substr(keyAt, head.find("\r\n", keyAt) - keyAt);
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + ws::AcceptKey(key) + "\r\n\r\n";
      co_await b->Write(asio::buffer(resp));
      upgraded = true;
      std::string frames;
      for (std::uint32_t i = 0; i < kPings; ++i) {
        frames += {'\x89', '\x04'};
        for (int k = 3; k >= 0; --k) frames += static_cast<char>(i >> (8 * k));
      }
      frames += {'\x82', '\x03', 'e', 'n', 'd'};
      co_await b->Write(asio::buffer(frames));
    }, asio::detached);
    auto client = co_await WebSocketClientHandshake(a, "h", kWebSocketPath);
    EXPECT_TRUE(client);
    if (!client) co_return;
    char buf[8];
    auto [ec, n] = co_await (*client)->ReadSome(asio::buffer(buf));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, n), "end");
    // Now read what the client sent: masked pongs of 4 bytes each, up to the latest ping's.
    std::uint32_t pongs = 0, last = 0;
    while (last != kPings - 1) {
      std::uint8_t f[10];
      if (co_await ReadFull(*b, asio::buffer(f))) break;
      EXPECT_EQ(f[0], 0x8A);
      EXPECT_EQ(f[1], 0x84);
      last = 0;
      for (int k = 0; k < 4; ++k) last = (last << 8) | static_cast<std::uint8_t>(f[6 + k] ^ f[2 + k]);
      ++pongs;
    }
    EXPECT_EQ(last, kPings - 1);
    // What fitted in the 64 KiB buffer while the server did not read, and the latest one.
    EXPECT_LE(pongs, 64u * 1024 / 10 + 2);
    (*client)->Close();
  });
}

}  // namespace
}  // namespace kav::tunnel::transport
