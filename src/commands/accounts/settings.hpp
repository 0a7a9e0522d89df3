#pragma once
// Saving the whole settings form: every rule checked before anything is written, the two
// integration secrets through the credential store only, launch at login switched only when the
// stored choice changes, then one UPDATE of the row.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "runtime/app.hpp"
#include "storage/models/settings.hpp"

namespace quillmarsh::commands {

// True for a trimmed "%H:%M" time of day: hours 0 to 23, minutes 0 to 59 (one or two digits each).
bool valid_clock_time(std::string_view text);

// The off-hours reply tag: pieces after the first are upper-cased when they are two letters and
// lower-cased otherwise ("zh-Hant-TW" gives "zh-hant-TW"), unlike the footer tags.
std::optional<std::string> normalize_settings_language_tag(std::string_view tag);

Result<models::AppSettings> save_settings(const runtime::App& app, AppState& state,
                                          const models::SaveAppSettingsInput& settings);

}  // namespace quillmarsh::commands
