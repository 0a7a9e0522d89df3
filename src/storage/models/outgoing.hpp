#pragma once
// One message handed to the SMTP sender. In memory only: no JSON form, never stored.
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::models {

struct MailAttachment {
  std::string file_name;
  std::string content_type;  // a MIME type, checked by the sender
  std::vector<unsigned char> bytes;
  bool operator==(const MailAttachment&) const = default;
};

struct MailContent {
  std::string to_email;
  std::optional<std::string> to_name;  // used only when not blank
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string html_body;  // left out of the message when blank
  std::string text_body;
  std::vector<MailAttachment> attachments;
  std::optional<std::string> message_id;  // wrapped in angle brackets when given without them
  // Reply headers, written as given when not empty; "Auto-Submitted: auto-replied" when set.
  std::string in_reply_to;
  std::string references;
  bool auto_submitted = false;
  bool operator==(const MailContent&) const = default;
};

}  // namespace quillmarsh::models
