#pragma once
// The e-mail address syntax check shared by every part of the application.
// Only bare addresses pass: local part, "@", domain. A display-name form such as
// "Name <a@b.c>" is never an address to store or to send to.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmarsh::address {

// Succeeds when `text` is one bare e-mail address; the error is a short reason in lower case
// ("the domain is empty"), meant to follow a caller's own sentence.
//
// Accepted: a dot-atom or quoted local part of at most 64 bytes; a domain of one or more labels
// (letters, digits, hyphens and UTF-8, at most 63 bytes each, no hyphen at either end) or an
// address literal "[192.0.2.1]" / "[IPv6:2001:db8::1]"; at most 254 bytes in all.
// Never accepted: white space outside a quoted local part; NUL, other control characters and DEL
// anywhere (inside quotes and address literals too); a quoted pair escaping anything but printable
// ASCII; anything but printable ASCII in an address literal; malformed UTF-8.
Status check(std::string_view text);

inline bool is_valid(std::string_view text) { return check(text).has_value(); }

// The text after the last "@" (empty when there is none).
std::string_view domain_of(std::string_view text);

}  // namespace quillmarsh::address
