// The control stream after the cipher: the input is what the server would send in the clear
// (frames of messages, or anything). It is encrypted with the token-derived key as the
// server's writer would, then read back as the client reads its control stream: the stream
// cipher's reader (IV, then decryption in the caller's buffer, in pieces of varying size),
// the frame reader and the message decoder, until the first error. Every decoded record
// must pack and decode back to itself.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "feed_stream.hpp"
#include "tunnel/crypto/crypto.hpp"
#include "tunnel/msg/msg_ctl.hpp"
#include "tunnel/msg/msg_io.hpp"

namespace {

namespace asio = boost::asio;
using namespace kav::tunnel;

asio::awaitable<void> run(std::span<const std::uint8_t> plain, std::size_t chunk) {
  auto ex = co_await asio::this_coro::executor;
  // The server's side: encrypt the input.
  auto sink = std::make_shared<kav::fuzz::FeedStream>(ex, std::span<const std::uint8_t>{}, 1);
  sink->keep = true;
  auto wr = crypto::NewWriter(sink, "fuzz token");
  if (!wr) std::abort();
  if (!plain.empty() && co_await (*wr)->Write(asio::buffer(plain.data(), plain.size()))) std::abort();
  std::vector<std::uint8_t> wire = std::move(sink->written);

  // The client's side: decrypt, frame, decode.
  auto feed = std::make_shared<kav::fuzz::FeedStream>(ex, std::span<const std::uint8_t>(wire), chunk);
  auto rd = crypto::NewReader(feed, "fuzz token");
  for (;;) {
    auto m = co_await msg::ReadMsg(*rd);
    if (!m) break;
    auto frame = msg::Pack(*m);
    if (!frame) std::abort();
    auto back = msg::Ctl().Unpack({reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()});
    if (frame->size() - msg::kHeaderLength <= static_cast<std::size_t>(msg::kMaxMsgLength) && (!back || *back != *m)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets how many bytes each read of the wire returns.
  std::size_t chunk = 1 + (data[0] % 64) * (data[0] >= 128 ? 97 : 1);
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, run({data + 1, size - 1}, chunk), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  if (!done) std::abort();  // a read waited for ever
  return 0;
}
