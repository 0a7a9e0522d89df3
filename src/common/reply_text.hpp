#pragma once
// A reply's own text: the words its sender wrote, without quoted text, attribution lines
// ("On … wrote:" and its counterparts in any language), forwarded or original-message blocks
// and signatures. The one reading behind the STOP decision, the auto-reply stop test, rule
// conditions on the body and agent routing.
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::reply {

// Who sent the message a reply answers: the receiving account's From address and display name and
// those of the sending accounts that share its mailbox. Mail programs name them in the attribution
// line and the header block above what they quote, in whatever language they write.
struct Senders {
  std::vector<std::string> addresses;
  std::vector<std::string> names;
};

// The subject of the message a reply answers: the reply's subject without its "Re:", "Fwd:", "AW:",
// "回复：" and other prefixes (any one short word before a colon, repeated).
std::string original_subject(std::string_view reply_subject);

// Kept lines of a plain-text body, each trimmed, joined with one space. Quoted lines (">") are
// skipped; an attribution line, separator, header block or signature ends the reply. When nothing
// stands above a quoted block, what follows that block counts (bottom posting). `senders` and the
// reply's subject anchor the quote in any language; the phrase lists of common mail programs are
// the second net, for mail that names nobody.
std::string from_plain(std::string_view body, const Senders& senders = {}, std::string_view reply_subject = {});

// The same reading of an HTML body: style, script and head are dropped, blockquotes are quoted
// text, `pre` keeps its line breaks, and the quote, forward and signature containers of common
// mail programs end the reply.
std::string from_html(std::string_view body, const Senders& senders = {}, std::string_view reply_subject = {});

// Whether the plain-text body is the one to read: it is not blank and is more than the one-line
// flattened copy of an HTML body that the inbox stores for HTML-only mail.
bool reads_plain_text(std::string_view text_body, std::string_view html_body);

// The own lines and text of a message with both bodies, read from the body that
// `reads_plain_text` chooses.
std::vector<std::string> own_lines(std::string_view text_body, std::string_view html_body, const Senders& senders = {},
                                   std::string_view reply_subject = {});
std::string own_text(std::string_view text_body, std::string_view html_body, const Senders& senders = {},
                     std::string_view reply_subject = {});

// The own text is the one word STOP in any letter case and in full-width or other compatibility
// forms, optionally followed by ".", "," and "!" or their full-width and ideographic forms.
bool says_stop(std::string_view own_text);

// Whether a message must be read as a request to stop: its own text says STOP, or one of its own
// lines does ("STOP", a blank line, "thanks" is no unsubscribe, but it is never answered either).
bool asks_to_stop(std::string_view text_body, std::string_view html_body, const Senders& senders = {},
                  std::string_view reply_subject = {});

}  // namespace quillmarsh::reply
