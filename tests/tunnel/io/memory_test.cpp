#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tunnel/io/memory.hpp"

namespace kav::tunnel::io {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Resident bytes of this process.
std::size_t Resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The shape a burst of visitors leaves: many freed buffers, each followed by a small block
// still in use, so the free memory is spread through the heap and none of it is at its end.
TEST(ReleaseFreeMemory, GivesBackFreedBuffersHeldBetweenLiveBlocks) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "no way to hand free memory back with this C library";
#endif
  if (kSanitizerAllocator) GTEST_SKIP() << "a sanitizer's allocator replaces the C library's";
  constexpr std::size_t kBuffers = 512, kSize = 64 * 1024;  // 32 MiB
  std::vector<char*> buffers, pins;
  for (std::size_t i = 0; i < kBuffers; ++i) {
    buffers.push_back(new char[kSize]);
    std::memset(buffers.back(), 0x5a, kSize);
    pins.push_back(new char[64]);
  }
  for (char* b : buffers) delete[] b;
  const std::size_t before = Resident();

  // Less free than asked for: nothing happens.
  EXPECT_EQ(ReleaseFreeMemory(std::size_t{1} << 40), 0u);
  EXPECT_GT(Resident() + 4 * 1024 * 1024, before);

  const std::size_t found = ReleaseFreeMemory(8 * 1024 * 1024);
  EXPECT_GE(found, kBuffers * kSize);
  const std::size_t after = Resident();
  EXPECT_LT(after + 24 * 1024 * 1024, before) << "resident " << before << " -> " << after;

  // What was handed back is still the allocator's to give out.
  char* again = new char[kSize];
  std::memset(again, 1, kSize);
  EXPECT_EQ(again[kSize - 1], 1);
  delete[] again;
  for (char* p : pins) delete[] p;
}

}  // namespace
}  // namespace kav::tunnel::io
