/*
 * Reads the boot id on the first call and keeps the outcome, a failed read included, until the
 * process ends.
 */
#include "common/boot_id.hpp"

#include <fstream>

#include "common/text.hpp"

namespace quillmarsh::boot {

const std::string& current_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    if (!in || !std::getline(in, line)) return std::string();
    return text::trim(line);
  }();
  return id;
}

}  // namespace quillmarsh::boot
