#include "common/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace quillmarsh::memory {

void give_back_free_memory() {
  // Below this the trim is not worth its walk over the heap after every small command.
  constexpr std::size_t kWorthTrimming = 16 * 1024 * 1024;
  const struct mallinfo2 heap = mallinfo2();
  if (heap.fordblks >= kWorthTrimming) malloc_trim(0);
}

}  // namespace quillmarsh::memory
