#pragma once
// Copying bytes both ways between two streams until both directions have ended.

#include <cstdint>
#include <vector>

#include "base/stream.hpp"

namespace kav::tunnel::io {

struct JoinResult {
  std::int64_t inCount = 0;   // bytes copied from b into a
  std::int64_t outCount = 0;  // bytes copied from a into b
  std::vector<ErrorCode> errors;  // zero to two; end of stream is not an error
};

/// Runs two copies at once (b into a, a into b), each with its own pooled 16 KiB
/// buffer. A copy that reaches the end of its source half-closes its destination
/// (CloseWrite) and the other copy goes on; a copy that fails, or whose destination
/// cannot half-close, closes its source, then its destination, which ends the other
/// copy too. Returns when both have ended, with both streams closed. Both streams must
/// belong to the calling coroutine's executor.
/// With growTo above 16 KiB, a copy that has moved growTo bytes and whose read fills its
/// buffer moves to buffers of growTo bytes: streaming connections make fewer calls, while
/// idle ones and short replies keep 16 KiB.
asio::awaitable<JoinResult> Join(StreamPtr a, StreamPtr b, std::size_t growTo = 0);

/// The copy loop of Join: from src into dst until an error or end of stream,
/// counting the bytes written. Returns the error (none for end of stream).
asio::awaitable<ErrorCode> Copy(Stream& dst, Stream& src, std::int64_t& count, std::size_t growTo = 0);

}  // namespace kav::tunnel::io
