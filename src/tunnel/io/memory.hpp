#pragma once
// Giving back memory the allocator holds free. After a burst of visitors, the buffers they
// freed lie between blocks still in use, so the allocator cannot shrink its heap by itself
// and the process would keep its peak size for as long as it runs.

#include <cstddef>

namespace kav::tunnel::io {

/// When the allocator holds at least `threshold` bytes free, hands the whole pages among
/// them back to the system (they stay allocatable: a page is mapped again when next used)
/// and returns the free bytes it found; else, or where the C library has no such call (or a
/// sanitizer's allocator replaces it), returns 0 and does nothing.
std::size_t ReleaseFreeMemory(std::size_t threshold);

}  // namespace kav::tunnel::io
