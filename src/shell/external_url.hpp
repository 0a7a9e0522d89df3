#pragma once
// Opening web addresses in the user's browser.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmarsh::shell {

// An http or https address (scheme in any letter case) with a host and no spaces or control characters.
bool is_web_url(std::string_view url);

// Starts `opener` (xdg-open) with the address as its only argument, without a shell, and does not wait
// for it. Only web addresses are opened.
Status launch_external_url(std::string_view url, const std::string& opener = "xdg-open");

}  // namespace quillmarsh::shell
