#include "common/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace quillmarsh::memory {

void give_back_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator stands in for the C library's, whose heap statistics then read
  // arenas that were never set up.
  return;
#else
  // Below this the trim is not worth its walk over the heap after every small command.
  constexpr std::size_t kWorthTrimming = 16 * 1024 * 1024;
  const struct mallinfo2 heap = mallinfo2();
  if (heap.fordblks >= kWorthTrimming) malloc_trim(0);
#endif
}

}  // namespace quillmarsh::memory
