#include "common/leftovers.hpp"

#include <algorithm>
#include <system_error>

namespace quillmarsh::leftovers {

void remove_stale(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& ours,
                  std::chrono::seconds unused_for) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : entries) {
    if (!ours(entry.path().filename().string())) continue;
    if (entry.is_symlink(error) || !entry.is_regular_file(error)) continue;
    const auto written = entry.last_write_time(error);
    if (error || now - written < unused_for) continue;
    std::filesystem::remove(entry.path(), error);
  }
}

bool is_lower_hex(std::string_view text, std::size_t count, std::initializer_list<std::size_t> dashes) {
  if (text.size() != count) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = std::find(dashes.begin(), dashes.end(), i) != dashes.end();
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quillmarsh::leftovers
