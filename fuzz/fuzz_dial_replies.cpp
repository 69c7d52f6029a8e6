// What the client reads from the network while it dials, before the tunnel session starts:
// the HTTP response head (and a body to drain), the answers of an HTTP CONNECT proxy, a
// SOCKS5 proxy and an NTLM proxy, the WebSocket upgrade answer, and the WebSocket frames
// that follow (pings answered meanwhile). The first input byte picks the reader, the second
// the size of each network read; the rest is the peer's bytes. Nothing may crash, leak or
// hang; every reader must finish when the bytes run out.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "feed_stream.hpp"
#include "tunnel/transport/http_head.hpp"
#include "tunnel/transport/proxy.hpp"
#include "tunnel/transport/websocket.hpp"

namespace {

namespace asio = boost::asio;
using namespace kav::tunnel::transport;

asio::awaitable<void> run(int mode, std::shared_ptr<kav::fuzz::FeedStream> conn) {
  static const auto withAuth = *ParseProxyURL("http://user:secret@proxy.example:3128");
  static const auto socksAuth = *ParseProxyURL("socks5://user:secret@proxy.example:1080");
  static const auto socksPlain = *ParseProxyURL("socks5://proxy.example:1080");
  switch (mode) {
    case 0: {
      std::string buf;
      auto head = co_await ReadResponseHead(*conn, buf);
      if (head) {
        (void)head->Get("Content-Length");
        (void)head->All("Set-Cookie");
        co_await DrainBody(*conn, *head, buf);
      }
      break;
    }
    case 1:
      co_await HTTPConnect(*conn, withAuth, "tunnel.example:443");
      break;
    case 2:
      co_await SOCKS5Connect(*conn, socksAuth, "tunnel.example:443");
      break;
    case 3:
      co_await SOCKS5Connect(*conn, socksPlain, "[2001:db8::1]:443");
      break;
    case 4:
      co_await NTLMConnect(*conn, withAuth, "tunnel.example:443");
      break;
    case 5: {
      auto ws = co_await WebSocketClientHandshake(conn, "tunnel.example", "/~!gux");
      if (ws) (*ws)->Close();
      break;
    }
    default: {
      // The frames after an upgrade: read until the stream ends.
      auto ws = std::make_shared<WebSocketStream>(conn, ws::Role::Client);
      std::uint8_t buf[4096];
      for (;;) {
        auto [ec, n] = co_await ws->ReadSome(asio::buffer(buf));
        if (ec) break;
      }
      ws->Close();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  int mode = data[0] % 7;
  std::size_t chunk = 1 + (data[1] % 64) * (data[1] >= 128 ? 97 : 1);
  asio::io_context io;
  auto conn = std::make_shared<kav::fuzz::FeedStream>(io.get_executor(), std::span(data + 2, size - 2), chunk);
  bool done = false;
  asio::co_spawn(io, run(mode, conn), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  if (!done) std::abort();  // a reader waited for ever
  return 0;
}
