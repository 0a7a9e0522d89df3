#pragma once
// A reply's own text: the words its sender wrote, without quoted text, attribution lines
// ("On … wrote:" and its counterparts in any language), forwarded or original-message blocks
// and signatures. The one reading behind the STOP decision, the auto-reply stop test, rule
// conditions on the body and agent routing.
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::reply {

// The words of a text as texts are compared here: compatibility-folded and lower-cased, of letters,
// marks and digits only, each character of a script written without spaces a word of its own.
std::vector<std::string> compared_words(std::string_view text);

// Who sent the message a reply answers: the receiving account's From address and display name and
// those of the sending accounts that share its mailbox. Mail programs name them in the attribution
// line and the header block above what they quote, in whatever language they write. `original`,
// when the message answered is known, holds its `original_text_hashes`: what it quotes of that
// text is the quote, whatever stands above it.
struct Senders {
  std::vector<std::string> addresses;
  std::vector<std::string> names;
  std::string original;
};

// Names this version of the reading, so what an earlier one found is read again.
inline constexpr std::string_view kReadingVersion = "quote by the original's text";

// What a reply's quote of a sent message is recognised by, kept when the message is made: short
// hashes of its runs of three words and of its one- and two-word lines, from both bodies, at most
// a few hundred bytes. Words are compared compatibility-folded, without punctuation, so a quote
// rewrapped, quote-marked or turned from HTML into text still matches.
std::string original_text_hashes(std::string_view text_body, std::string_view html_body);

// The subject of the message a reply answers: the reply's subject without its "Re:", "Fwd:", "AW:",
// "Odp.:", "Re :", "回复：" and other prefixes (a word of letters and marks of any script, a "." or a
// count such as "[2]" allowed after it, spaces before the colon), repeated.
std::string original_subject(std::string_view reply_subject);

// Kept lines of a plain-text body, each trimmed, joined with one space; format characters are
// dropped and every kind of space is a space. Where the reply reproduces the original's text
// (`Senders::original`), that is the quote, the up to three lines right above it its attribution
// and a header block above it its header: the own text stands above them, or below the quote when
// nothing of the sender's stands above. Otherwise quoted lines (">") are skipped and an
// attribution line, separator, header block or signature ends the reply; `senders` and the
// reply's subject anchor the quote in any language, and the phrase lists of common mail programs
// are the last net, for mail that names nobody.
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
