/*
 * Passes reads and writes to the layer below, showing the tap each nonempty run: reads once they
 * arrive, writes before they go down.
 */
#include "tunnel/io/tap.hpp"

namespace kav::tunnel::io {

asio::awaitable<std::tuple<ErrorCode, std::size_t>> TapStream::ReadSome(asio::mutable_buffer buf) {
  auto next = next_;  // alive while the read is pending
  auto [ec, n] = co_await next->ReadSome(buf);
  // Only the n bytes filled are shown, also when ec is set.
  if (n > 0 && tap_) tap_->Read(std::string_view(static_cast<const char*>(buf.data()), n));
  co_return std::tuple<ErrorCode, std::size_t>{ec, n};
}

asio::awaitable<ErrorCode> TapStream::Write(asio::const_buffer buf) {
  auto next = next_;
  if (tap_ && buf.size() > 0)
    tap_->Written(std::string_view(static_cast<const char*>(buf.data()), buf.size()));
  co_return co_await next->Write(buf);
}

}  // namespace kav::tunnel::io
