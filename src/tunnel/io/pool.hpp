#pragma once
// Free lists of byte buffers by size class, so that busy tunnels do not allocate per
// connection. Thread-safe. A free list may drop buffers at any time; it only saves
// allocations.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kav::tunnel::io {

using Buf = std::vector<std::uint8_t>;

/// A buffer of exactly `size` bytes (contents undefined): from the free list of
/// its size class (16384 and more, 5120 and more, 2048 and more, 1024 and more,
/// smaller) when one there is large enough, else newly allocated.
Buf GetBuf(std::size_t size);
/// Files the buffer under the class of its capacity.
void PutBuf(Buf buf);

/// Buffers currently held by the free lists (for tests).
std::size_t PooledBufs();

}  // namespace kav::tunnel::io
