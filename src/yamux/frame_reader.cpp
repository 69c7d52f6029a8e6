#include "yamux/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace kav::yamux {
namespace {

constexpr std::size_t kReadBufSize = 64 * 1024;

}  // namespace

FrameReader::FrameReader(StreamPtr conn) : conn_(std::move(conn)), buf_(kReadBufSize) {}

asio::awaitable<ErrorCode> FrameReader::fill(std::size_t need) {
  if (end_ - pos_ >= need) co_return ErrorCode{};
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need) {
    auto [ec, n] = co_await conn_->ReadSome(asio::buffer(buf_.data() + end_, buf_.size() - end_));
    if (ec) co_return ec;
    end_ += n;
    bytesRead_ += n;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> FrameReader::ReadHeader(Header& h) {
  if (auto ec = co_await fill(kHeaderSize)) co_return ec;
  auto bad = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(buf_.data() + pos_, kHeaderSize), h);
  pos_ += kHeaderSize;
  co_return bad;
}

asio::awaitable<ErrorCode> FrameReader::ReadPayload(std::uint8_t* dst, std::size_t n) {
  const auto have = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, have);
  pos_ += have;
  std::size_t done = have;
  while (done < n) {
    auto [ec, got] = co_await conn_->ReadSome(asio::buffer(dst + done, n - done));
    if (ec) co_return ec;
    done += got;
    bytesRead_ += got;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> FrameReader::Discard(std::size_t n) {
  while (n > 0) {
    if (end_ == pos_) {
      if (auto ec = co_await fill(1)) co_return ec;
    }
    const auto k = std::min(n, end_ - pos_);
    pos_ += k;
    n -= k;
  }
  co_return ErrorCode{};
}

}  // namespace kav::yamux
