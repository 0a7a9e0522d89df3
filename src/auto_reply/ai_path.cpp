/*
 * Takes one message through the AI route: pick the agent, screen the message, claim it, gather
 * context, ask the provider, screen the answer, and hand a PreparedReply to deliver_reply. The
 * claim divides the work. Before it a skip is written with record_history; after it the claimed
 * row is rewritten with update_history. Errors are returned as classified failures, while a skip
 * that was recorded, or a claim not obtained, returns nothing.
 */
#include "auto_reply/ai_path.hpp"

#include "auto_reply/ai_context.hpp"
#include "auto_reply/ai_decision.hpp"
#include "auto_reply/delivery.hpp"
#include "auto_reply/history.hpp"
#include "auto_reply/routing.hpp"
#include "auto_reply/rules.hpp"
#include "auto_reply/safeguards.hpp"
#include "common/text.hpp"
#include "integrations/ai.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::auto_reply {

namespace {

constexpr std::string_view kUnsafeReply = "The AI reply failed the Quillmarsh confidentiality safeguard and was not sent.";

struct ProviderSettings {
  std::string provider;
  std::string model;
};

// Reads from the single settings row, id 1. A missing row is an error, so the caller does not go
// on to the provider with blank names.
Result<ProviderSettings> read_provider_settings(const Database& database) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare("SELECT ai_provider, ai_model FROM settings WHERE id = 1");
  if (!statement) return fail(statement.error().message);
  auto row = statement->step();
  if (!row) return fail(row.error().message);
  if (!*row) return fail("The settings row is missing.");
  return ProviderSettings{statement->get_text("ai_provider"), statement->get_text("ai_model")};
}

}  // namespace

// The parameters are taken by value because the coroutine suspends for the key, the provider and
// the delivery, and its frame must own them throughout. The lambdas below capture these frame
// objects by reference, so they must not outlive the call.
runtime::Task<std::optional<AutoReplyFailure>> process_ai(Database database, Candidate candidate,
                                                        std::int64_t attempt_limit, PassSeams seams) {
  // The topic checks and the knowledge search share this text, so they judge the message on the
  // same words.
  const std::string text = message_text(candidate.subject, candidate.text_body, candidate.html_body, candidate.senders);
  auto routed = assigned_agent(database, candidate);
  if (!routed) co_return AutoReplyFailure::classify(routed.error());
  if (!*routed) co_return AutoReplyFailure::classify(std::string(kNoEnabledAgent));
  // agent refers into selection, so selection has to stay in place, neither moved nor reassigned,
  // until the function ends.
  const AssignedAgentSelection selection = std::move(**routed);
  const models::AutoReplyAgent& agent = selection.agent;

  HistoryEntry entry;
  entry.agent_id = agent.id;
  entry.mode = "ai";
  // For skips decided before the claim. It copies entry, so the agent id and mode carry over and
  // entry itself stays unchanged for the claim. A failed write is returned as the failure of the
  // message.
  auto skipped = [&](std::string detail) -> std::optional<AutoReplyFailure> {
    HistoryEntry skip = entry;
    skip.action = "skip";
    skip.status = "skipped";
    skip.detail = std::move(detail);
    if (auto recorded = record_history(database, candidate, skip); !recorded) {
      return AutoReplyFailure::classify(recorded.error());
    }
    return std::nullopt;
  };
  if (auto reason = safeguard_reason(candidate)) co_return skipped(*reason);
  // Blocked topics are tested first, so a message that matches both lists is skipped as "Blocked
  // topic". A blank list switches its own check off.
  if (!text::is_blank(agent.blocked_topics) && topics_match_any(text, agent.blocked_topics)) {
    co_return skipped("Blocked topic");
  }
  if (!text::is_blank(agent.allowed_topics) && !topics_match_any(text, agent.allowed_topics)) {
    co_return skipped("Outside configured allowed topics");
  }

  HistoryEntry claim = entry;
  claim.action = "processing";
  claim.status = "processing";
  claim.detail = selection.used_fallback ? "Generating a guarded AI reply with the account fallback agent"
                                         : "Generating a guarded AI reply with the best routing match";
  // The claim comes before the knowledge search, the key and the provider call, so a message this
  // run could not claim costs none of them. From here on a skip must go through skipped_claimed.
  auto claimed = claim_history(database, candidate, claim, attempt_limit);
  if (!claimed) co_return AutoReplyFailure::classify(claimed.error());
  if (!*claimed) co_return std::nullopt;

  auto knowledge = agent_knowledge(database, agent, text);
  if (!knowledge) co_return AutoReplyFailure::classify(knowledge.error());
  auto conversation = history_context(database, candidate, agent.context_messages);
  if (!conversation) co_return AutoReplyFailure::classify(conversation.error());
  const std::string user_text =
      ai_user_text(agent, candidate.contact_language, *knowledge, *conversation,
                   {candidate.sender_name, candidate.sender_email, candidate.subject,
                    body_or_plain_html(candidate.text_body, candidate.html_body)});

  auto settings = read_provider_settings(database);
  if (!settings) co_return AutoReplyFailure::classify(settings.error());
  // deliver_reply can send through seams.send without a runtime, but the provider call cannot, so
  // this path needs one in either case.
  if (!seams.runtime) co_return AutoReplyFailure::classify("The AI provider cannot be reached from this pass.");
  runtime::Runtime& runtime = *seams.runtime;
  // The key is asked for at this late point, so a message skipped by the checks above never causes
  // the secret to be read.
  auto read_key = [] { return secrets::get_integration_secret(secrets::kAiApiKey); };
  auto key = co_await runtime.blocking(std::move(read_key));
  if (!key) co_return AutoReplyFailure::classify(key.error());
  auto request = integrations::generate_guarded_text(runtime, settings->provider, settings->model, std::move(*key),
                                                     std::string(ai_system_text()), user_text);
  auto answer = co_await std::move(request);
  if (!answer) co_return AutoReplyFailure::classify(answer.error());

  auto decision = parse_ai_decision(*answer);
  if (!decision) co_return AutoReplyFailure::classify(decision.error());
  // A skip once the message is claimed turns its claimed row into the skip.
  auto skipped_claimed = [&](std::string detail) -> std::optional<AutoReplyFailure> {
    HistoryEntry skip = entry;
    skip.action = "skip";
    skip.status = "skipped";
    skip.detail = std::move(detail);
    if (auto updated = update_history(database, candidate.id, skip); !updated) {
      return AutoReplyFailure::classify(updated.error());
    }
    return std::nullopt;
  };
  if (decision->action == "skip") {
    co_return skipped_claimed(decision->reason.empty() ? std::string("AI chose not to reply") : decision->reason);
  }
  // Both checks below see subject and body together, so neither field escapes them. The space
  // keeps the last word of the subject apart from the first of the body: "Your order" and "Hello"
  // give "Your order Hello", not "orderHello".
  const std::string reply_text = decision->subject + " " + decision->body;
  // These are views, not copies: they borrow from agent and knowledge, which must stay unchanged
  // until the comparison is done.
  std::vector<std::string_view> protected_texts{agent.prompt, ai_system_text()};
  protected_texts.insert(protected_texts.end(), knowledge->confidential.begin(), knowledge->confidential.end());
  // The agent's instructions and its confidential files are for the agent, not for the sender.
  if (!text::is_blank(decision->body) && repeats_protected_text(reply_text, protected_texts)) {
    co_return skipped_claimed(std::string(kRepeatsProtectedText));
  }
  // A blank body reaches this point whatever the subject holds, because the check above passes
  // over it. It ends as a failure, whereas repeated protected text ends as a recorded skip.
  if (text::is_blank(decision->body) || !response_is_safe(reply_text)) {
    co_return AutoReplyFailure::classify(std::string(kUnsafeReply));
  }
  // Only the agent's own enabled attachment files, matched by display name.
  auto attachments = load_attachments(database, "agent", agent.id, decision->attachment_names, {});
  if (!attachments) co_return AutoReplyFailure::classify(attachments.error());

  PreparedReply reply;
  reply.mode = "ai";
  reply.agent_id = agent.id;
  // A blank subject from the provider is replaced by one built from the incoming subject; a blank
  // body has no such fallback and was refused above.
  reply.subject = text::is_blank(decision->subject) ? reply_subject(candidate.subject) : decision->subject;
  reply.body = decision->body;
  reply.attachments = std::move(*attachments);
  reply.attachment_names = decision->attachment_names;
  reply.detail = selection.used_fallback ? "AI reply sent by the account fallback agent"
                                         : "AI reply sent by the best routing match";
  reply.warning_prefix = "AI reply sent. ";
  reply.contact_note = decision->contact_note;
  co_return co_await deliver_reply(std::move(database), std::move(candidate), std::move(reply), std::move(seams));
}

}  // namespace quillmarsh::auto_reply
