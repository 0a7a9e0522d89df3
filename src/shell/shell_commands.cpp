/*
 * Answers the shell's exit and status commands. The platform and architecture names are fixed by
 * the preprocessor when the program is built, and the data path goes through `lossy_utf8` on its
 * way into the status.
 */
#include "shell/shell_commands.hpp"

#include <cstdint>

namespace quillmarsh::shell {

std::string_view build_platform() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Status exit_app(runtime::App& app) {
  app.exit(0);
  return {};
}

runtime::Json runtime_status(const AppState& state) {
  runtime::Json status = runtime::Json::object();
  status["appVersion"] = std::string(kAppVersion);
  status["platform"] = std::string(build_platform());
  status["architecture"] = std::string(build_architecture());
  // A path on Linux may hold arbitrary bytes, while JSON text has to be valid UTF-8.
  status["dataPath"] = lossy_utf8(state.database.path().native());
  return status;
}

// Copies valid sequences and replaces each broken one. For E2 82 41 the first two bytes are a
// valid start, so they become one U+FFFD and 41 stays "A". ED A0 80, a surrogate, fails at its
// second byte and gives three replacements, one per byte.
std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
  auto continuation = [&](std::size_t at) { return at < n && (byte(at) & 0xC0) == 0x80; };
  while (i < n) {
    std::uint8_t lead = byte(i);
    // Zero marks a byte that cannot start a sequence: a stray 80 to BF, C0, C1, or F5 and above.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed ranges shut out overlong forms after E0 and F0, and values beyond U+10FFFF
      // after F4.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      text.append(kReplacement);
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete sequence becomes one replacement character.
    std::size_t taken = 1;
    bool complete = true;
    for (std::size_t k = 1; k < length; ++k) {
      bool ok = k == 1 ? (i + 1 < n && byte(i + 1) >= low && byte(i + 1) <= high) : continuation(i + k);
      if (!ok) {
        complete = false;
        break;
      }
      ++taken;
    }
    if (complete) {
      text.append(bytes.substr(i, length));
    } else {
      text.append(kReplacement);
    }
    // `taken` is at least 1, so the loop moves on. The byte that broke a sequence is not counted
    // and is read again as a possible lead.
    i += taken;
  }
  return text;
}

}  // namespace quillmarsh::shell
