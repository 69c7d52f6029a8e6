#pragma once
// Stream layers for the Snappy framing format, with their coders kept on free lists.

#include <memory>

#include "base/stream.hpp"

namespace kav::tunnel::io {

struct SnappyReaderState;
struct SnappyWriterState;

/// Decodes what is read (at most one chunk buffered); writes pass through.
/// A decoding error is sticky. End of stream inside a chunk is snappy::Errc::truncated.
class SnappyReader final : public StreamLayer {
 public:
  SnappyReader(StreamPtr next, std::unique_ptr<SnappyReaderState> state);
  ~SnappyReader() override;
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override { return next_->Write(buf); }
  /// Gives the coder back to the free list; later reads fail with operation_aborted.
  void Recycle();

 private:
  std::unique_ptr<SnappyReaderState> st_;
};

/// Frames every Write at once (no buffering across writes); reads pass through.
class SnappyWriter final : public StreamLayer {
 public:
  SnappyWriter(StreamPtr next, std::unique_ptr<SnappyWriterState> state);
  ~SnappyWriter() override;
  asio::awaitable<std::tuple<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    return next_->ReadSome(buf);
  }
  asio::awaitable<ErrorCode> Write(asio::const_buffer buf) override;
  /// Gives the coder back to the free list; later writes fail with operation_aborted.
  void Recycle();

 private:
  std::unique_ptr<SnappyWriterState> st_;
};

/// A reader over next with a coder from the free list (or a new one).
std::shared_ptr<SnappyReader> GetSnappyReader(StreamPtr next);
/// A writer over next with a coder from the free list (or a new one).
std::shared_ptr<SnappyWriter> GetSnappyWriter(StreamPtr next);

}  // namespace kav::tunnel::io
