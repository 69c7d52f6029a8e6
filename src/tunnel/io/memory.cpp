#include "tunnel/io/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kav::tunnel::io {

std::size_t ReleaseFreeMemory(std::size_t threshold) {
#if defined(__GLIBC__)
  // fordblks: free bytes in every arena (mallinfo2 walks their bins under their locks; cheap
  // next to a trim, which also consolidates and advises each free run of pages).
  const std::size_t free = mallinfo2().fordblks;
  if (free == 0 || free < threshold) return 0;
  malloc_trim(0);
  return free;
#else
  (void)threshold;
  return 0;
#endif
}

}  // namespace kav::tunnel::io
