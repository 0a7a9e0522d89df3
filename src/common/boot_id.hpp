#pragma once
// The running kernel's boot. What a process wrote without a sync to disk outlives the process while
// the machine keeps running, but not a power cut or a crash of the machine: a later start tells the
// two apart by the boot it finds.
#include <string>

namespace quillmarsh::boot {

// The kernel's boot id, the same for every process until the machine restarts; "" when unreadable.
const std::string& current_id();

}  // namespace quillmarsh::boot
