#pragma once
// The interface language alone, without the rest of the settings form.
#include <string>

#include "common/result.hpp"
#include "sending/app_state.hpp"

namespace quillmarsh::commands {

Result<std::string> get_language(AppState& state);
// Trims the tag, which must then be "en", "ms-MY" or "zh-CN"; touches no other column.
Result<std::string> set_language(AppState& state, const std::string& language);

}  // namespace quillmarsh::commands
