/*
 * Takes a sample message through the account check, agent routing, safeguards and topic filters in
 * turn, and reports the outcome without acting on it. Unusable input, an account without an
 * enabled AI assignment and failed reads end the run as errors. A message that the checks turn
 * down is still a successful result, with the decision "skip" and the reason in its detail. The
 * chosen agent's files are looked up last, whatever the decision was.
 */
#include "auto_reply/preview.hpp"

#include "auto_reply/ai_context.hpp"
#include "auto_reply/managed_files.hpp"
#include "auto_reply/routing.hpp"
#include "auto_reply/rules.hpp"
#include "auto_reply/safeguards.hpp"
#include "common/text.hpp"

namespace quillmarsh::auto_reply {

Result<models::PreviewAutoReplyAiResult> preview_auto_reply_ai(const Database& database,
                                                               const models::PreviewAutoReplyAiInput& input) {
  if (text::is_blank(input.sender_email)) return fail("Enter a sample sender email for the dry run.");
  std::string language;
  if (!text::is_blank(input.language)) {
    auto tag = text::normalize_language_tag(input.language);
    if (!tag) return fail("Enter a valid sample language code, such as en, fr, or pt-BR.");
    language = std::move(*tag);
  }
  Candidate sample;
  sample.smtp_account_id = input.smtp_account_id;
  sample.sender_name = "Sample sender";
  sample.sender_email = text::to_lower(text::trim(input.sender_email));
  sample.subject = text::trim(input.subject);
  sample.text_body = text::trim(input.body);
  sample.contact_language = language;

  {
    // The scope ends this connection and its statement before routing opens connections of its
    // own.
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto statement = connection->prepare(
        "SELECT 1 FROM auto_reply_account_settings WHERE smtp_account_id = ?1 AND mode = 'ai' AND enabled = 1");
    if (!statement) return db::unable("inspect the auto-reply assignment", statement.error());
    statement->bind(1, input.smtp_account_id);
    auto row = statement->step();
    if (!row) return db::unable("inspect the auto-reply assignment", row.error());
    if (!*row) return fail("Select an enabled AI account assignment for the dry run.");
  }

  const std::string sample_text = message_text(sample.subject, sample.text_body, "");
  auto routed = assigned_agent_for(database, sample.smtp_account_id, sample_text);
  if (!routed) return fail(routed.error());
  if (!*routed) return fail(std::string(kNoEnabledAgent));
  const AssignedAgentSelection& selection = **routed;
  const models::AutoReplyAgent& agent = selection.agent;

  models::PreviewAutoReplyAiResult result;
  result.agent_id = agent.id;
  result.agent_name = agent.name;
  result.routing_score = selection.routing_score;
  result.used_fallback = selection.used_fallback;
  result.matched_terms = selection.matched_terms;
  result.preferred_language = ai_preferred_language(sample.contact_language, agent);

  const std::string checked_text = normalize_text(sample.subject + " " + sample.text_body);
  result.decision = "skip";
  // The first reason found wins: safeguards, then blocked topics, then allowed topics, so a
  // message matching both lists is reported as blocked. A blank allowed list lets every subject
  // through. A list that is not blank but holds only stop words or very short words matches
  // nothing, so it turns every message down.
  if (auto reason = safeguard_reason(sample)) {
    result.detail = *reason;
  } else if (!text::is_blank(agent.blocked_topics) && topics_match_any(checked_text, agent.blocked_topics)) {
    result.detail = "Blocked topic";
  } else if (!text::is_blank(agent.allowed_topics) && !topics_match_any(checked_text, agent.allowed_topics)) {
    result.detail = "Outside configured allowed topics";
  } else {
    result.decision = "ready";
    result.detail = "Deterministic checks passed. No provider was called and no email was sent.";
  }

  auto files = resources_for(database, "agent", agent.id);
  if (!files) return fail(files.error());
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare("SELECT stored_path FROM auto_reply_resources WHERE id = ?1");
  if (!statement) return db::unable("inspect a managed resource", statement.error());
  // One prepared statement serves all files, so it is reset before each new id is bound.
  for (const auto& file : *files) {
    statement->reset();
    statement->bind(1, file.id);
    auto row = statement->step();
    if (!row) return db::unable("inspect a managed resource", row.error());
    // The path is read only when the row still exists. A missing file adds a warning, yet its name
    // still goes into the list below.
    if (!*row || !managed_copy(database, statement->get_text("stored_path"))) {
      result.warnings.push_back("Missing managed resource: " + file.display_name);
    }
    (file.kind == "knowledge" ? result.knowledge_files : result.attachment_files).push_back(file.display_name);
  }
  return result;
}

}  // namespace quillmarsh::auto_reply
