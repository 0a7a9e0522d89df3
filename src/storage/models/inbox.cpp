/*
 * Parses the stored text in one go, so a failed read yields no attachments at all.
 */
#include "storage/models/inbox.hpp"

namespace quillmarsh::models {

std::vector<IncomingAttachment> read_incoming_attachments(std::string_view attachments_json) {
  auto read = from_json_text<std::vector<IncomingAttachment>>(attachments_json);
  if (!read) return {};
  return std::move(*read);
}

}  // namespace quillmarsh::models
