#pragma once
// Joining stream halves and the optional layers of a work connection.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace kav::tunnel::io {

/// Reads go to `reader`, writes (and CloseWrite) to `writer`; the first Close runs
/// `closeFn` and every later Close does nothing. Executor and addresses are the reader's.
class ReadWriteCloser final : public Stream {
 public:
  ReadWriteCloser(StreamPtr reader, StreamPtr writer, std::function<void()> closeFn)
      : reader_(std::move(reader)), writer_(std::move(writer)), closeFn_(std::move(closeFn)) {}

  asio::any_io_executor Executor() override { return reader_->Executor(); }
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    return reader_->ReadSome(buf);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override { return writer_->Write(buf); }
  void Close() override {
    if (!closed_.exchange(true) && closeFn_) closeFn_();
  }
  ErrorCode CloseWrite() override { return writer_->CloseWrite(); }
  std::string LocalAddr() const override { return reader_->LocalAddr(); }
  std::string RemoteAddr() const override { return reader_->RemoteAddr(); }

 private:
  StreamPtr reader_;
  StreamPtr writer_;
  std::function<void()> closeFn_;
  std::atomic<bool> closed_{false};
};

inline StreamPtr WrapReadWriteCloser(StreamPtr reader, StreamPtr writer, std::function<void()> closeFn) {
  return std::make_shared<ReadWriteCloser>(std::move(reader), std::move(writer), std::move(closeFn));
}

/// The stream encrypted both ways with the key (see tunnel/crypto); closing it closes
/// s. Fails, wrapping nothing, when the writer cannot be made.
Result<StreamPtr> WithEncryption(StreamPtr s, std::string_view key);

/// The stream compressed both ways in the Snappy framing format, with a reader and
/// writer from the free lists, and the function that gives them back (call it once
/// the stream is no longer used; later operations on the stream then fail).
/// Closing the stream closes s. The writer is unbuffered: every Write goes out at once.
std::pair<StreamPtr, std::function<void()>> WithCompressionFromPool(StreamPtr s);

}  // namespace kav::tunnel::io
