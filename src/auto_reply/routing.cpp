/*
 * Reduces texts to sets of words and picks the agent whose description and allowed topics share
 * the most words with a message. A pending message passes through message_text into
 * assigned_agent_for, which loads each enabled agent and scores it. The topic filters use the same
 * word sets but ask for full containment instead of a count. Both comparisons rely on the sets
 * being sorted in the same order.
 */
#include "auto_reply/routing.hpp"

#include <algorithm>
#include <array>

#include "auto_reply/rules.hpp"
#include "common/text.hpp"
#include "common/reply_text.hpp"

namespace quillmarsh::auto_reply {

namespace {

// Entries are compared exactly with normalised words, so they must be written in that form. Words
// under 3 bytes need no entry because the length check drops them first.
constexpr std::array<std::string_view, 8> kStopWords = {"and", "the", "for", "with", "this", "that", "from", "about"};

// The pieces are views into `value`, so its storage must outlive them. Empty pieces are kept:
// "a,,b" gives "a", "" and "b", and an empty value gives one empty piece. Callers filter them out.
std::vector<std::string_view> split_on_any(std::string_view value, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = value.find_first_of(separators, start);
    out.push_back(value.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

TermSet meaningful_terms(std::string_view value) {
  // The normalised text holds single spaces between words and no other white space.
  TermSet terms;
  // Kept in a named local because the pieces below point into it.
  const std::string normalized = normalize_text(value);
  for (std::string_view piece : split_on_any(normalized, " ")) {
    // The length counts bytes, not characters, so a two-character word outside ASCII can pass.
    // This also drops the empty piece that an empty text yields.
    if (piece.size() < 3) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), piece) != kStopWords.end()) continue;
    terms.emplace(piece);
  }
  return terms;
}

// Word order and distance do not matter, but every term of one topic must occur. With the topics
// "refund policy, shipping", a text holding "policy" and "refund" matches the first topic, while
// one holding only "refund" matches neither.
bool topics_match_any(std::string_view value, std::string_view topics) {
  std::optional<TermSet> text_terms;
  for (std::string_view piece : split_on_any(topics, "\n,;")) {
    if (text::is_blank(piece)) continue;
    const TermSet topic_terms = meaningful_terms(piece);
    // An empty set is contained in every set, so without this skip a topic such as "the" would
    // match all messages.
    if (topic_terms.empty()) continue;
    // The text's terms are worked out once, and only when a usable topic needs them.
    if (!text_terms) text_terms = meaningful_terms(value);
    if (std::includes(text_terms->begin(), text_terms->end(), topic_terms.begin(), topic_terms.end())) return true;
  }
  return false;
}

Result<models::AutoReplyAgent> load_agent(const Database& database, std::int64_t agent_id) {
  models::AutoReplyAgent agent;
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto statement = connection->prepare(
        "SELECT id, name, description, prompt, allowed_topics, blocked_topics, default_language, "
        "context_messages, enabled, source_folder, created_at, updated_at FROM auto_reply_agents WHERE id = ?1");
    if (!statement) return db::unable("read the auto-reply agent", statement.error());
    statement->bind(1, agent_id);
    auto row = statement->step();
    if (!row) return db::unable("read the auto-reply agent", row.error());
    if (!*row) return fail("The auto-reply agent no longer exists.");
    agent.id = statement->get_int("id");
    agent.name = statement->get_text("name");
    agent.description = statement->get_text("description");
    agent.prompt = statement->get_text("prompt");
    agent.allowed_topics = statement->get_text("allowed_topics");
    agent.blocked_topics = statement->get_text("blocked_topics");
    agent.default_language = statement->get_text("default_language");
    agent.context_messages = statement->get_int("context_messages");
    agent.enabled = statement->get_bool("enabled");
    agent.source_folder = statement->get_text("source_folder");
    agent.created_at = statement->get_text("created_at");
    agent.updated_at = statement->get_text("updated_at");
  }
  auto resources = resources_for(database, "agent", agent_id);
  if (!resources) return fail(resources.error());
  agent.resources = std::move(*resources);
  return agent;
}

std::string message_text(std::string_view subject, std::string_view text_body, std::string_view html_body,
                         const reply::Senders& senders) {
  // Only the sender's own words: a "Thanks" above a quoted campaign is not routed by the campaign.
  std::string joined(subject);
  // The space keeps the last word of the subject from joining the first word of the body.
  joined.append(" ").append(reply::own_text(text_body, html_body, senders, subject));
  return normalize_text(joined);
}

// An error means a read failed, an empty optional means no enabled agent is assigned. Ids are
// collected first so that the connection is closed before load_agent opens its own. An agent that
// cannot be loaded fails the whole routing instead of being passed over.
Result<std::optional<AssignedAgentSelection>> assigned_agent_for(const Database& database, std::int64_t account_id,
                                                                 std::string_view message) {
  std::vector<std::int64_t> ids;
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto statement = connection->prepare(
        "SELECT l.agent_id AS agent_id FROM auto_reply_account_agents l "
        "JOIN auto_reply_agents a ON a.id = l.agent_id "
        "WHERE l.smtp_account_id = ?1 AND a.enabled = 1 ORDER BY l.priority ASC, l.agent_id ASC");
    if (!statement) return fail(statement.error().message);
    statement->bind(1, account_id);
    while (true) {
      auto row = statement->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      ids.push_back(statement->get_int("agent_id"));
    }
  }
  if (ids.empty()) return std::optional<AssignedAgentSelection>();

  const TermSet message_terms = meaningful_terms(message);
  std::optional<AssignedAgentSelection> choice;
  for (std::int64_t id : ids) {
    auto agent = load_agent(database, id);
    if (!agent) return fail(agent.error());
    // Both fields go into one set, so a word found in each counts once.
    const TermSet agent_terms = meaningful_terms(agent->description + " " + agent->allowed_topics);
    std::vector<std::string> matched;
    std::set_intersection(agent_terms.begin(), agent_terms.end(), message_terms.begin(), message_terms.end(),
                          std::back_inserter(matched));
    const std::uint64_t score = matched.size();
    // The first agent is taken even with score 0, and later ones must beat it strictly. Ties
    // therefore go to the lower priority number, then the lower id: scores 0, 2, 2 in that order
    // choose the second agent.
    if (!choice || score > choice->routing_score) {
      choice = AssignedAgentSelection{std::move(*agent), std::move(matched), score, false};
    }
  }
  // The choice is set here because the id list was not empty. Score 0 means no agent shared a
  // word, so the first in priority order answers as the fallback.
  choice->used_fallback = choice->routing_score == 0;
  return choice;
}

Result<std::optional<AssignedAgentSelection>> assigned_agent(const Database& database, const Candidate& candidate) {
  return assigned_agent_for(database, candidate.smtp_account_id,
                            message_text(candidate.subject, candidate.text_body, candidate.html_body, candidate.senders));
}

}  // namespace quillmarsh::auto_reply
