#pragma once
// A stream layer that shows the bytes passing through it to an observer without changing,
// copying or holding them back.

#include <memory>
#include <string_view>

#include "base/stream.hpp"

namespace kav::tunnel::io {

/// Sees a stream's bytes as they pass. Called on the stream's executor, synchronously, with
/// views valid only for the call; it must not block.
class StreamTap {
 public:
  virtual ~StreamTap() = default;
  /// Bytes about to be written to the stream (seen before the stream has them).
  virtual void Written(std::string_view bytes) = 0;
  /// Bytes just read from the stream.
  virtual void Read(std::string_view bytes) = 0;
  /// The stream ended: the layer is closed or destroyed; called once.
  virtual void Closed() = 0;
};

/// Forwards everything to the stream below and reports the bytes to the tap.
class TapStream final : public StreamLayer {
 public:
  TapStream(StreamPtr next, std::shared_ptr<StreamTap> tap)
      : StreamLayer(std::move(next)), tap_(std::move(tap)) {}
  ~TapStream() override { finish(); }

  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;
  void Close() override {
    next_->Close();
    finish();
  }

 private:
  void finish() {
    if (auto tap = std::move(tap_)) tap->Closed();
  }
  std::shared_ptr<StreamTap> tap_;
};

}  // namespace kav::tunnel::io
