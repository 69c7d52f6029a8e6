#include "yamux/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace kav::yamux {
namespace {

constexpr std::size_t kReadBufSize = 64 * 1024;
// After a payload of at least this size, the next header is read alone (the payload that
// follows it then goes straight to its destination instead of through the buffer): a
// streaming peer's bytes are not copied twice. After smaller ones the buffer takes all it
// can, so many small frames cost one read.
constexpr std::size_t kDirectPayload = 4 * 1024;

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
    const std::size_t room = streaming_ ? need - end_ : buf_.size() - end_;
    auto [ec, n] = co_await conn_->ReadSome(asio::buffer(buf_.data() + end_, room));
    if (ec) co_return ec;
    end_ += n;
    bytesRead_ += n;
  }
  co_return ErrorCode{};
}

asio::awaitable<ErrorCode> FrameReader::ReadHeader(Header& h) {
  if (auto ec = co_await fill(kHeaderSize)) co_return ec;
  // Only the one header after a large payload is read alone: a payload skipped with
  // Discard, or the frames after one without payload, go through the buffer again.
  streaming_ = false;
  auto bad = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(buf_.data() + pos_, kHeaderSize), h);
  pos_ += kHeaderSize;
  co_return bad;
}

asio::awaitable<ErrorCode> FrameReader::ReadPayload(std::uint8_t* dst, std::size_t n) {
  streaming_ = n >= kDirectPayload;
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

asio::awaitable<ErrorCode> FrameReader::Drain() {
  pos_ = end_ = 0;
  for (;;) {
    auto [ec, n] = co_await conn_->ReadSome(asio::buffer(buf_.data(), buf_.size()));
    if (ec) co_return ec;
    bytesRead_ += n;
  }
}

}  // namespace kav::yamux
