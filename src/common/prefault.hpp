#pragma once
// Backing fresh memory before it is written. On a virtual machine the first write to each page
// of fresh memory stops for a fault the host answers slowly; asked for ahead, on another thread,
// the pages are there when the writes come.
#include <cstddef>
#include <thread>

namespace quillmarsh {

// Backs [data, data + size) with writable pages in the calling thread. Changes no byte, so the
// range may already be in use; a range the system cannot back is left as it is.
void prefault(void* data, std::size_t size);

// The same on another thread, waited for when this ends (in the calling thread when no thread
// can start).
class PrefaultAhead {
 public:
  PrefaultAhead(void* data, std::size_t size);
  PrefaultAhead(const PrefaultAhead&) = delete;
  PrefaultAhead& operator=(const PrefaultAhead&) = delete;
  ~PrefaultAhead();

 private:
  std::thread thread_;
};

}  // namespace quillmarsh
