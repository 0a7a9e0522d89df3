#pragma once
// Rule replies: the first enabled rule of the receiving account whose conditions match answers in
// the sender's language, with its attachment files and a note for the sender's contact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auto_reply/types.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"
#include "storage/models/campaign.hpp"

namespace quillmarsh::auto_reply {

// Lower-cased words (Unicode letters and numbers) joined by one space; "set up" reads "setup".
std::string normalize_text(std::string_view value);
// The condition test on normalised texts; an unknown operator means "contains".
bool matches_part(std::string_view message_text, std::string_view operator_name, std::string_view value);
bool rule_matches(const models::AutoReplyRule& rule, const Candidate& candidate);
// "Re: " + the trimmed subject, unless it already begins with "re:" in any case.
std::string reply_subject(std::string_view incoming_subject);
// The contact language when not blank, else the fallback.
std::string candidate_language(const Candidate& candidate, std::string_view fallback);
// The key and value of the translation for a language, with the primary subtag and default as fallbacks.
std::optional<std::pair<std::string, nlohmann::json>> select_rule_translation(const models::AutoReplyRule& rule,
                                                                              std::string_view requested_language);

Result<models::AutoReplyRule> load_rule(const Database& database, std::int64_t rule_id);
// The owner's files of both kinds, by kind and then display name.
Result<std::vector<models::AutoReplyResource>> resources_for(const Database& database, std::string_view owner_type,
                                                             std::int64_t owner_id);
// The owner's enabled attachment files, chosen by display name (any case) or by id, read and encoded.
Result<std::vector<models::CampaignAttachmentInput>> load_attachments(const Database& database,
                                                                      std::string_view owner_type, std::int64_t owner_id,
                                                                      const std::vector<std::string>& names,
                                                                      const std::vector<std::int64_t>& ids);
// The content type sent for a stored file, by its extension.
std::string attachment_content_type(std::string_view stored_path);

// The rule path for one candidate.
runtime::Task<std::optional<AutoReplyFailure>> process_rule(Database database, Candidate candidate,
                                                          std::int64_t attempt_limit, PassSeams seams);

}  // namespace quillmarsh::auto_reply
