#pragma once
// Absolute URLs through libcurl's URL parser. It is not a WHATWG parser: it wants "scheme://" for
// every scheme (so "mailto:x" does not parse), refuses spaces instead of encoding them, keeps a
// backslash from being read as "/", and drops an empty fragment ("#") without a trace.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmarsh::url {

struct ParsedUrl {
  std::string scheme;  // lower-cased by the parser
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> query;     // present (maybe empty) when the text has a "?"
  std::optional<std::string> fragment;
  std::string path;                     // "/" at least
  std::string text;                     // the whole URL as the parser writes it
};

// An absolute URL of any scheme; the error is libcurl's description.
Result<ParsedUrl> parse(std::string_view text);

// The scheme of a text that begins like an absolute URL ("mailto:", "HTTPS:"), lower-cased.
std::optional<std::string> scheme_prefix(std::string_view text);

// True for a literal loopback address: 127.0.0.0/8 or ::1 (no brackets, no names).
bool is_loopback_address(const std::string& address);

// application/x-www-form-urlencoded: unreserved bytes stay, a space becomes "+", the rest is %XX.
std::string form_encode(std::string_view value);

}  // namespace quillmarsh::url
