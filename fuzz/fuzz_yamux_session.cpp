// The yamux session fed with arbitrary bytes as the peer's side of the connection: the frame
// header parser and every frame handler, with streams opened, accepted, read, written,
// closed and reset meanwhile. Nothing may crash, leak or hang; the session must end when the
// bytes run out.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "yamux/session.hpp"

namespace {

namespace asio = boost::asio;
using kav::ErrorCode;

// Hands out the input in chunks of a fixed size, then end of stream; swallows writes.
class FeedStream final : public kav::Stream {
 public:
  FeedStream(asio::any_io_executor ex, std::span<const std::uint8_t> in, std::size_t chunk)
      : ex_(ex), in_(in), chunk_(chunk) {}
  asio::any_io_executor Executor() override { return ex_; }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return std::tuple{ErrorCode(asio::error::operation_aborted), 0};
    if (in_.empty()) co_return std::tuple{ErrorCode(asio::error::eof), 0};
    auto n = std::min({b.size(), chunk_, in_.size()});
    std::memcpy(b.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return std::tuple{ErrorCode{}, n};
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer) override {
    co_await asio::post(ex_, asio::use_awaitable);
    co_return closed_ ? ErrorCode(asio::error::operation_aborted) : ErrorCode{};
  }
  void Close() override { closed_ = true; }

 private:
  asio::any_io_executor ex_;
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
  bool closed_ = false;
};

asio::awaitable<void> useStream(std::shared_ptr<kav::yamux::Stream> s, int n) {
  static const std::uint8_t out[1000] = {};
  co_await s->Write(asio::buffer(out, 100 + n * 37));
  std::uint8_t buf[4096];
  for (int i = 0;; ++i) {
    auto [ec, k] = co_await s->ReadSome(asio::buffer(buf));
    if (ec) break;
    if (i == 2 && n % 3 == 1) s->CloseWrite();
  }
  if (n % 3 == 2) {
    s->Reset();
  } else {
    s->Close();
  }
}

asio::awaitable<void> drive(std::shared_ptr<kav::yamux::Session> session) {
  auto ex = session->Executor();
  if (auto [ec, s] = session->OpenStream(); !ec) asio::co_spawn(ex, useStream(s, 0), asio::detached);
  asio::co_spawn(ex, [session]() -> asio::awaitable<void> { co_await session->Ping(); }, asio::detached);
  for (int n = 1;; ++n) {
    auto [ec, s] = co_await session->AcceptStream();
    if (ec) break;
    asio::co_spawn(ex, useStream(s, n), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool client = data[0] & 1;
  const std::size_t chunk = 1 + (data[0] >> 1) * 97;
  asio::io_context io;
  auto conn = std::make_shared<FeedStream>(io.get_executor(), std::span(data + 1, size - 1), chunk);
  kav::yamux::Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.AcceptBacklog = 4;
  auto session = client ? kav::yamux::Session::Client(conn, cfg) : kav::yamux::Session::Server(conn, cfg);
  asio::co_spawn(io, drive(session), asio::detached);
  session.reset();
  io.run();
  return 0;
}
