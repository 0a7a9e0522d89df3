#pragma once
// What a write of our own that was cut short (a crash, a kill) leaves beside its target: a
// temporary or partial file under a name of our making, removed by a later write or start.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace quillmarsh::leftovers {

// Removes the regular files of `folder` whose names `ours` recognises and that nobody has written
// for `unused_for`, so a write still running beside us is spared. Failures are ignored.
void remove_stale(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& ours,
                  std::chrono::seconds unused_for);

// The same in the open folder `folder` (a descriptor, left open); links are never followed.
void remove_stale_at(int folder, const std::function<bool(std::string_view name)>& ours,
                     std::chrono::seconds unused_for);

// True when `text` is `count` hexadecimal digits in lower case, with '-' exactly at `dashes`.
bool is_lower_hex(std::string_view text, std::size_t count, std::initializer_list<std::size_t> dashes = {});

}  // namespace quillmarsh::leftovers
