#pragma once
// IMAP names its mailboxes in modified UTF-7 (RFC 3501, 5.1.3): printable ASCII as itself, "&" as
// "&-", every other character as UTF-16 in a modified Base64 between "&" and "-". The program keeps
// and shows names as Unicode and writes this form only on the wire.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmarsh::imap_utf7 {

// A UTF-8 name in modified UTF-7; the error when the name is not valid UTF-8.
Result<std::string> encode(std::string_view utf8);

// Modified UTF-7 back to UTF-8. Only the one form `encode` writes is accepted: a Base64 run that
// holds printable ASCII, an unpaired surrogate, stray bits, two runs side by side or a missing "-"
// is refused, as is any byte outside printable ASCII.
Result<std::string> decode(std::string_view wire);

// A name as a user typed it or an older version stored it: in its encoded form (one that `decode`
// accepts and that holds an "&") it is read as that; any other name is Unicode already.
std::string to_unicode(std::string_view name);

}  // namespace quillmarsh::imap_utf7
