#pragma once
// A kav::Stream for fuzz targets: reads hand out the input in chunks of a fixed size, then
// end of stream; writes are kept (or dropped) and always succeed. Every operation first
// yields to the loop, as real I/O would.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stream.hpp"

namespace kav::fuzz {

namespace asio = boost::asio;

class FeedStream final : public Stream {
 public:
  FeedStream(asio::any_io_executor ex, std::span<const std::uint8_t> in, std::size_t chunk)
      : ex_(ex), in_(in), chunk_(std::max<std::size_t>(chunk, 1)) {}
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
  asio::awaitable<ErrorCode> Write(asio::const_buffer b) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return ErrorCode(asio::error::operation_aborted);
    if (keep) {
      auto* p = static_cast<const std::uint8_t*>(b.data());
      written.insert(written.end(), p, p + b.size());
    }
    co_return ErrorCode{};
  }
  void Close() override { closed_ = true; }

  bool keep = false;
  std::vector<std::uint8_t> written;

 private:
  asio::any_io_executor ex_;
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
  bool closed_ = false;
};

}  // namespace kav::fuzz
