#pragma once
// A reply's own text: the words its sender wrote, without quoted text, attribution lines
// ("On … wrote:" and its counterparts in other languages), forwarded or original-message blocks
// and signatures. The one reading behind the STOP decision, the auto-reply stop test and rule
// conditions on the body.
#include <string>
#include <string_view>

namespace quillmarsh::reply {

// Kept lines of a plain-text body, each trimmed, joined with one space. Quoted lines (">") are
// skipped; an attribution line, separator, header block or signature ends the reply. When nothing
// stands above a quoted block, what follows that block counts (bottom posting).
std::string from_plain(std::string_view body);

// The same reading of an HTML body: style, script and head are dropped, blockquotes are quoted
// text, and the quote, forward and signature containers of common mail programs end the reply.
std::string from_html(std::string_view body);

// Whether the plain-text body is the one to read: it is not blank and is more than the one-line
// flattened copy of an HTML body that the inbox stores for HTML-only mail.
bool reads_plain_text(std::string_view text_body, std::string_view html_body);

// The own text of a message with both bodies, read from the body that `reads_plain_text` chooses.
std::string own_text(std::string_view text_body, std::string_view html_body);

// The own text is the one word STOP in any letter case, optionally followed by ".", "," and "!".
bool says_stop(std::string_view own_text);

}  // namespace quillmarsh::reply
