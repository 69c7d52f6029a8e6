// The WebSocket stream in the server role, set up as the sandbox tunnel server sets it up,
// fed arbitrary client bytes: it must end the stream cleanly, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tunnel/io/memory_stream.hpp"
#include "tunnel/transport/websocket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto [client, server] = kav::tunnel::io::MemoryStreamPair(io.get_executor(), 1 << 20);
  namespace transport = kav::tunnel::transport;
  auto ws = std::make_shared<transport::WebSocketStream>(
      server, transport::ws::Role::Server, std::string{},
      transport::WebSocketOptions{.dataOpcode = transport::ws::Opcode::Binary, .closeHandshake = false});
  std::string in(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(
      io,
      [client, in]() -> asio::awaitable<void> {
        co_await client->Write(asio::buffer(in));
        client->Close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [ws]() -> asio::awaitable<void> {
        char buf[512];
        for (;;) {
          auto [ec, n] = co_await ws->ReadSome(asio::buffer(buf));
          if (ec) break;
        }
        ws->Close();
      },
      asio::detached);
  io.run();
  return 0;
}
