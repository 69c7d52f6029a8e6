#include "tunnel/io/pool.hpp"

#include <array>
#include <mutex>

namespace kav::tunnel::io {

namespace {

constexpr std::size_t kClassMin[] = {16384, 5120, 2048, 1024, 0};
constexpr std::size_t kMaxPerClass = 64;

std::size_t ClassOf(std::size_t size) {
  std::size_t c = 0;
  while (size < kClassMin[c]) ++c;
  return c;
}

struct Pool {
  std::mutex mu;
  std::array<std::vector<Buf>, std::size(kClassMin)> free;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

Buf GetBuf(std::size_t size) {
  Pool& p = ThePool();
  {
    std::lock_guard lock(p.mu);
    auto& list = p.free[ClassOf(size)];
    if (!list.empty() && list.back().capacity() >= size) {
      Buf b = std::move(list.back());
      list.pop_back();
      b.resize(size);
      return b;
    }
  }
  return Buf(size);
}

void PutBuf(Buf buf) {
  if (buf.capacity() == 0) return;
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  auto& list = p.free[ClassOf(buf.capacity())];
  if (list.size() < kMaxPerClass) list.push_back(std::move(buf));
}

std::size_t PooledBufs() {
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  std::size_t n = 0;
  for (const auto& l : p.free) n += l.size();
  return n;
}

}  // namespace kav::tunnel::io
