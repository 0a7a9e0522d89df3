#pragma once
// What the provider is shown for one message: the agent's knowledge, the earlier conversation with
// the sender, and the fixed system text around the agent's own instructions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auto_reply/types.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

inline constexpr std::size_t kKnowledgeFileLimit = 8;
inline constexpr std::size_t kKnowledgeByteLimit = 140'000;

struct AgentKnowledge {
  std::string text;                          // "\n\n### name\ncontent" per file taken
  std::vector<std::string> attachment_names;  // display-name order
  // The taken files marked confidential, which the agent may use but not repeat: the word
  // "confidential" in the display name or on the first line that is not blank.
  std::vector<std::string> confidential;
};

// The best-scoring enabled knowledge files for the question, and the enabled attachments' names.
Result<AgentKnowledge> agent_knowledge(const Database& database, const models::AutoReplyAgent& agent,
                                       std::string_view question);

// The sender's earlier messages on the account and the user's replies to them, oldest first.
Result<std::string> history_context_for(const Database& database, std::int64_t account_id,
                                        std::int64_t incoming_email_id, std::string_view sender_email,
                                        std::int64_t limit);
Result<std::string> history_context(const Database& database, const Candidate& candidate, std::int64_t limit);

// The stored text body when it is not blank, else the plain text of the HTML body.
std::string body_or_plain_html(std::string_view text_body, std::string_view html_body);

// The contact's language tag when it normalises, else the agent's default language as stored.
std::string ai_preferred_language(std::string_view contact_language, const models::AutoReplyAgent& agent);

// The fixed security rules, sent as the system text of every decision request.
std::string_view ai_system_text();

struct CurrentEmail {
  std::string sender_name;
  std::string sender_email;
  std::string subject;
  std::string body;  // body_or_plain_html of the message
};

std::string ai_user_text(const models::AutoReplyAgent& agent, std::string_view contact_language,
                         const AgentKnowledge& knowledge, std::string_view conversation, const CurrentEmail& email);

}  // namespace quillmarsh::auto_reply
