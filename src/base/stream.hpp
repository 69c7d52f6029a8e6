#pragma once
// The one async byte-stream interface of the tunnel engine.
//
// Every layer (TCP/TLS socket, WebSocket, yamux stream, cipher, Snappy framing, rate
// limiter, ...) implements Stream and usually owns the Stream below it, so layers stack
// in any order. All operations are C++20 coroutines on the stream's executor.
//
// Contract:
//  - ReadSome reads at least one byte unless it fails; end of stream is
//    boost::asio::error::eof. At most one ReadSome is pending at a time.
//  - Write writes the whole buffer or fails. At most one Write (or WriteV) is pending at
//    a time (a layer with several producers puts a queue in front of it).
//  - WriteV writes several buffers in order, exactly as one Write of their concatenation
//    would, so a layer can send its header and the caller's payload without joining them.
//    The buffers (and the span) must stay valid until it completes.
//  - WriteOwned writes bytes whose owner the caller hands over with them: a layer that
//    queues may keep the owner and return before the bytes are written, so the caller
//    reads its next buffer while this one goes out. At most one Write, WriteV or
//    WriteOwned is pending at a time.
//  - Close is idempotent, never blocks, and makes pending and later operations fail
//    (operation_aborted, or eof for reads after an orderly close by the peer).
//  - CloseWrite half-closes: the peer reads end of stream after the bytes already
//    written, and reading goes on. Called with no Write pending; never blocks.
//  - Errors are returned, never thrown.
// Thread safety: a Stream is used from its executor only.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace kav {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

class Stream {
 public:
  virtual ~Stream() = default;

  virtual asio::any_io_executor Executor() = 0;
  virtual asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  /// Bytes read and, when they are not in buf, their owner.
  struct OwnedRead {
    ErrorCode ec;
    asio::const_buffer bytes;
    std::shared_ptr<const void> owner;  // null: the bytes are in buf
  };
  /// Reads as ReadSome does into buf, or, when the stream already holds received bytes in a
  /// buffer of its own, hands that buffer over instead of copying it out: the bytes stay valid
  /// and unchanged while the caller holds the owner (to write them on with WriteOwned, say).
  /// The default is ReadSome.
  virtual asio::awaitable<OwnedRead> ReadSomeOwned(asio::mutable_buffer buf) {
    auto [ec, n] = co_await ReadSome(buf);
    co_return OwnedRead{ec, asio::const_buffer(buf.data(), n), nullptr};
  }
  virtual asio::awaitable<ErrorCode> Write(asio::const_buffer buf) = 0;
  /// The default writes each buffer in turn; a layer that can hand the whole list to the
  /// layer below (a socket's gather write) overrides it.
  virtual asio::awaitable<ErrorCode> WriteV(std::span<const asio::const_buffer> bufs) {
    for (const auto& b : bufs) {
      if (b.size() == 0) continue;
      if (auto ec = co_await Write(b)) co_return ec;
    }
    co_return ErrorCode{};
  }
  /// `owner` keeps the bytes of buf alive and unchanged for as long as the stream holds it:
  /// a stream that queues keeps it until the bytes are written and returns once they are
  /// queued (the caller then takes a new buffer for what comes next). A failure to write
  /// them after that shows in the stream's later operations. The default writes them as
  /// Write does and lets go of the owner on return.
  virtual asio::awaitable<ErrorCode> WriteOwned(asio::const_buffer buf, std::shared_ptr<const void> /*owner*/) {
    co_return co_await Write(buf);
  }
  virtual void Close() = 0;
  /// Half-close (a FIN after the bytes already written); later writes fail. A stream that
  /// cannot end one direction alone (TLS, WebSocket) returns operation_not_supported and
  /// is left as it was, so the caller can fall back to Close.
  virtual ErrorCode CloseWrite() { return asio::error::operation_not_supported; }
  /// "host:port" of each end, as known to the lowest layer; empty when unknown.
  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }
};

using StreamPtr = std::shared_ptr<Stream>;

/// Kind of the Error that ToError makes from an end of stream.
inline constexpr const char* kEOFKind = "eof";

/// A stream's ErrorCode as an Error for the layers above the byte streams (messages,
/// login, sessions): the code's message, and kind kEOFKind for end of stream.
inline Error ToError(ErrorCode ec) {
  return Error(ec.message(), ec == boost::asio::error::eof ? kEOFKind : "");
}

/// Base for a layer that owns the stream below it and forwards what it does not change.
class StreamLayer : public Stream {
 public:
  explicit StreamLayer(StreamPtr next) : next_(std::move(next)) {}
  asio::any_io_executor Executor() override { return next_->Executor(); }
  void Close() override { next_->Close(); }
  /// Forwarded: a layer that buffers writes or cannot half-close overrides it.
  ErrorCode CloseWrite() override { return next_->CloseWrite(); }
  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }
  const StreamPtr& NextLayer() const { return next_; }

 protected:
  StreamPtr next_;
};

}  // namespace kav
