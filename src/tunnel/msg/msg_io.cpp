#include "tunnel/msg/msg_io.hpp"

#include <array>

namespace kav::tunnel::msg {

namespace {

// Fills buf completely. A stream that returns no bytes and no error (which the
// Stream contract rules out) counts as a short frame.
asio::awaitable<Result<void>> ReadFull(Stream& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto [ec, got] = co_await s.ReadSome(asio::buffer(p, n));
    if (ec) co_return Fail(ToError(ec));
    if (got == 0) co_return Fail(Error(kErrMsgFormat));
    p += got;
    n -= got;
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<Frame>> ReadFrame(Stream& s, const MsgCtl& ctl) {
  std::array<std::uint8_t, kHeaderLength> head{};
  if (auto r = co_await ReadFull(s, head.data(), 1); !r) co_return Fail(r.error());
  if (auto r = ctl.CheckType(head[0]); !r) co_return Fail(r.error());
  if (auto r = co_await ReadFull(s, head.data() + 1, 8); !r) co_return Fail(r.error());
  auto len = MsgCtl::ParseLength(std::span(head).subspan<1, 8>());
  if (!len) co_return Fail(len.error());
  Frame f;
  f.type = head[0];
  f.body.resize(*len);  // only after the checks: never more than kMaxMsgLength
  if (auto r = co_await ReadFull(s, reinterpret_cast<std::uint8_t*>(f.body.data()), *len); !r) {
    co_return Fail(r.error());
  }
  co_return f;
}

asio::awaitable<Result<Message>> ReadMsg(Stream& s, const MsgCtl& ctl) {
  auto frame = co_await ReadFrame(s, ctl);
  if (!frame) co_return Fail(frame.error());
  co_return ctl.Decode(frame->type, frame->body);
}

asio::awaitable<Result<void>> WriteMsg(Stream& s, const Message& m, const MsgCtl& ctl) {
  auto frame = ctl.Pack(m);
  if (!frame) co_return Fail(frame.error());
  if (auto ec = co_await s.Write(asio::buffer(*frame))) co_return Fail(ToError(ec));
  co_return Result<void>{};
}

}  // namespace kav::tunnel::msg
