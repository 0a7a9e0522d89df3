#pragma once
// One fetched message made into what the local inbox keeps, and HTML reduced to one line of text.
// Everything here is pure: no files, settings or database, safe on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/models/inbox.hpp"

namespace quillmarsh::imap_client {

struct ParsedIncomingAttachment {
  std::string filename;
  std::string content_type;  // lower case, no parameters
  std::string content_id;    // without blanks and angle brackets
  std::string data;          // transfer encoding removed; empty when it could not be decoded
  bool is_inline = false;
};

struct ParsedIncomingMessage {
  std::uint32_t uid = 0;
  std::string message_id;
  std::string in_reply_to;
  std::string reference_ids;
  std::string auto_submitted;
  std::string precedence;
  std::string sender_name;
  std::string sender_email;
  std::string to_line;
  std::string cc_line;
  std::string subject;
  std::string received_at;
  std::string snippet;
  std::string text_body;
  std::string html_body;
  std::vector<ParsedIncomingAttachment> attachments;
  bool has_plain_text = false;
  bool is_read = false;
  bool is_starred = false;
};

// Attachments a message keeps, in document order: more than any real mail carries, few enough that
// a message of countless parts costs the program that stores it little. The rest are left out; the
// message's texts are read whatever follows them.
inline constexpr std::size_t kMostAttachments = 1000;

// All text out of it is valid UTF-8 (bad bytes become U+FFFD).
Result<ParsedIncomingMessage> parse_message(std::string_view raw, std::uint32_t uid, bool seen, bool flagged);

std::string plain_from_html(std::string_view html);
std::string strip_html_element(std::string_view text, std::string_view element);

// The first 180 characters of the text, white space runs as single spaces.
std::string snippet_of(std::string_view text);

models::IncomingAttachment attachment_metadata(const ParsedIncomingAttachment& attachment,
                                               std::optional<std::int64_t> row_id = std::nullopt);

}  // namespace quillmarsh::imap_client
