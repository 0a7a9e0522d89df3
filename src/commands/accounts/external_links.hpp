#pragma once
// Opening one http or https address in the user's browser, after strict checks on it.
#include <string>

#include "common/result.hpp"
#include "runtime/app.hpp"

namespace quillmarsh::commands {

// The check alone: nothing when the trimmed address may be opened, else the sentence for the user.
Status check_external_url(const std::string& trimmed);

// Checks the trimmed address and hands it, exactly as typed, to the application's opener
// (xdg-open on the desktop); waits for it.
Status open_external_url(const runtime::App& app, const std::string& url);

}  // namespace quillmarsh::commands
