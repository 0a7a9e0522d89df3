/*
 * Asks the kernel to populate whole pages before use, on a helper thread if one starts.
 */
#include "common/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace quillmarsh {

void prefault(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  // With size 0, rounding an unaligned `data` down would still leave part of a page to populate;
  // the second test catches a wrapped sum.
  if (size == 0 || end <= start) return;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

PrefaultAhead::PrefaultAhead(void* data, std::size_t size) {
  try {
    thread_ = std::thread([data, size] { prefault(data, size); });
  } catch (const std::system_error&) {
    prefault(data, size);
  }
}

PrefaultAhead::~PrefaultAhead() {
  // Not joinable when the constructor did the work itself.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillmarsh
