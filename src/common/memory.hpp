#pragma once
// Giving memory back to the system after large work.

namespace quillmarsh::memory {

// Returns the heap's free pages to the system when a large piece of work left many free behind
// (the allocator keeps them otherwise, and the process stays at its peak for its life).
void give_back_free_memory();

}  // namespace quillmarsh::memory
