#pragma once
// The two commands the shell answers itself.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "runtime/app.hpp"
#include "runtime/sinks.hpp"

namespace quillmarsh::shell {

inline constexpr std::string_view kAppVersion = QUILLMARSH_VERSION;

// The operating system family and processor architecture this build runs on.
std::string_view build_platform();
std::string_view build_architecture();

// Asks the shell to end the application with exit code 0, then answers null.
Status exit_app(runtime::App& app);

// appVersion, platform, architecture, dataPath, in this order.
runtime::Json runtime_status(const AppState& state);

// The text of a path; bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quillmarsh::shell
