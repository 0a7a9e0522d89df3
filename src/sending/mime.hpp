#pragma once
// Builds the bytes of one outgoing message. The top-level headers are written here so that every
// value is quoted or encoded by one set of rules (a CR or LF in a subject, display name or file
// name never starts a header line); GMime builds and encodes the MIME body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quillmarsh::mime {

struct Mailbox {
  std::string address;              // a bare address that passed address::check
  std::optional<std::string> name;  // display name, used as given
};

struct ContentType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case, values as given
};

// Strict RFC 2045 content type: type "/" subtype *(";" name "=" (token / quoted-string)).
// The error is a short reason in lower case.
Result<ContentType> parse_content_type(std::string_view text);

struct Attachment {
  std::string filename;
  ContentType content_type;
  const std::vector<unsigned char>* data = nullptr;  // borrowed from the caller's message
};

struct Message {
  Mailbox from;
  Mailbox to;
  std::vector<std::string> cc;
  std::optional<std::string> reply_to;
  std::string subject;
  std::optional<std::string> message_id;  // complete with angle brackets; generated when absent, in the domain of From
  // Written as given when not empty (angle brackets included); References folds between its ids.
  std::string in_reply_to;
  std::string references;
  bool auto_submitted = false;  // "Auto-Submitted: auto-replied"
  std::string text_body;
  std::optional<std::string> html_body;  // the HTML alternative, when there is one
  std::vector<Attachment> attachments;
};

// The message as sent over SMTP: CRLF line ends, headers first. The error is the builder's reason.
Result<std::string> build(const Message& message);

// Quoted-printable text (lines ended by `eol`) with every line at most 76 characters: a longer one
// (GMime's encoder writes 77 when a space falls at its wrap point) is cut by soft line breaks that
// never split an "=XX" escape. Lines already short enough are left as they are.
std::string fold_quoted_printable(std::string_view encoded, std::string_view eol);
inline constexpr std::size_t kQuotedPrintableLineLimit = 76;

// Header text of one mailbox: the bare address, or the display name (atom, quoted string or
// RFC 2047 encoded words, whichever keeps it exact) followed by the address in angle brackets.
std::string format_mailbox(const Mailbox& mailbox);

}  // namespace quillmarsh::mime
