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

// Runs `opener` (looked up on PATH) with `url` as its only argument, without a shell, and waits for it
// to exit. The caller has checked the address. Fails with "Unable to open the external URL: " + the
// system's cause when it cannot start, and with "The operating system could not open the external URL."
// when it exits unsuccessfully.
Status open_external_url_and_wait(std::string_view url, const std::string& opener = "xdg-open");

// The application handle's service for checked addresses: the desktop's opener, waited for.
inline Status open_desktop_url(std::string_view url) { return open_external_url_and_wait(url); }

}  // namespace quillmarsh::shell
