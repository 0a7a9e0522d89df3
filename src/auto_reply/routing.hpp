#pragma once
// Which assigned agent answers a message: shared words between the message and each agent's
// description and allowed topics, and the agents' topic filters.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auto_reply/types.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

// Distinct terms in ascending byte order.
using TermSet = std::set<std::string>;

struct AssignedAgentSelection {
  models::AutoReplyAgent agent;
  std::vector<std::string> matched_terms;
  std::uint64_t routing_score = 0;
  bool used_fallback = false;
};

inline constexpr std::string_view kNoEnabledAgent = "No enabled AI agent is assigned to this account.";

// Words of the normalised text of at least 3 bytes that are no stop word.
TermSet meaningful_terms(std::string_view text);
// True when one topic (split at line feeds, commas and semicolons) has terms that all occur in the text.
bool topics_match_any(std::string_view text, std::string_view topics);

// The agent row with every file it owns, enabled or not.
Result<models::AutoReplyAgent> load_agent(const Database& database, std::int64_t agent_id);

// The normalised subject and the sender's own words (`reply::own_text`), as routing and the topic
// checks see a message.
std::string message_text(std::string_view subject, std::string_view text_body, std::string_view html_body,
                         const reply::Senders& senders = {});

// Routing over the enabled agents assigned to the account; none when it has no enabled agent.
Result<std::optional<AssignedAgentSelection>> assigned_agent_for(const Database& database, std::int64_t account_id,
                                                                 std::string_view message_text);
// The same for a pending message: its subject, text body and the plain text of its HTML body.
Result<std::optional<AssignedAgentSelection>> assigned_agent(const Database& database, const Candidate& candidate);

}  // namespace quillmarsh::auto_reply
