#pragma once
// Free lists of byte buffers, one per buffer size, so that busy tunnels do not allocate per
// connection. Thread-safe. A free list may drop buffers at any time; it only saves
// allocations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kav::tunnel::io {

/// A heap byte buffer of a fixed size. Its bytes start undefined: neither a new buffer nor
/// a reused one is zero-filled, since its users read into it before they read from it.
class Buf {
 public:
  Buf() = default;
  /// A new buffer of `size` bytes.
  explicit Buf(std::size_t size);
  Buf(Buf&& o) noexcept : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)) {}
  Buf& operator=(Buf&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

/// A buffer of exactly `size` bytes (contents undefined): from the free list of that size
/// when it holds one, else newly allocated.
Buf GetBuf(std::size_t size);
/// Files the buffer under its size, or frees it when that list is full (or the pool
/// already keeps lists for as many other sizes as it will).
void PutBuf(Buf buf);

/// Buffers currently held by the free lists (for tests).
std::size_t PooledBufs();

}  // namespace kav::tunnel::io
