#include "tunnel/io/pool.hpp"

#include <mutex>
#include <vector>

namespace kav::tunnel::io {

namespace {

// The engine asks for a couple of sizes (16 KiB copy buffers, 128 KiB streaming ones); the
// bounds keep a burst of other sizes from holding memory for good.
constexpr std::size_t kMaxSizes = 8;
constexpr std::size_t kMaxPerSize = 64;

struct SizeClass {
  std::size_t size = 0;
  std::vector<Buf> free;
};

struct Pool {
  Pool() { classes.reserve(kMaxSizes); }  // pointers into it stay valid
  std::mutex mu;
  std::vector<SizeClass> classes;  // at most kMaxSizes

  // The list of `size`. With `make`, one is made for it when there is room, or an empty
  // list of another size is taken over; else null.
  SizeClass* Find(std::size_t size, bool make) {
    SizeClass* unused = nullptr;
    for (auto& c : classes) {
      if (c.size == size) return &c;
      if (!unused && c.free.empty()) unused = &c;
    }
    if (!make) return nullptr;
    if (classes.size() < kMaxSizes) return &classes.emplace_back(SizeClass{size, {}});
    if (unused) unused->size = size;
    return unused;
  }
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

// make_unique_for_overwrite: the bytes are left uninitialised, not zero-filled.
Buf::Buf(std::size_t size) : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

Buf GetBuf(std::size_t size) {
  Pool& p = ThePool();
  {
    std::lock_guard lock(p.mu);
    if (SizeClass* c = p.Find(size, false); c && !c->free.empty()) {
      Buf b = std::move(c->free.back());
      c->free.pop_back();
      return b;
    }
  }
  return Buf(size);
}

void PutBuf(Buf buf) {
  if (buf.empty()) return;
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  SizeClass* c = p.Find(buf.size(), true);
  if (c && c->free.size() < kMaxPerSize) {
    if (c->free.capacity() == 0) c->free.reserve(kMaxPerSize);
    c->free.push_back(std::move(buf));
  }
}

std::size_t PooledBufs() {
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  std::size_t n = 0;
  for (const auto& c : p.classes) n += c.free.size();
  return n;
}

}  // namespace kav::tunnel::io
