/*
 * Holds the auto-reply data in three groups: records as they are shown, the Save inputs that
 * change them, and the preview pair with the AI decision. A Schema beside each type maps its
 * members to camelCase JSON keys, so a new member needs an entry there as well. Some rule and
 * history data is kept as JSON text, and the read functions turn that text into the vectors and
 * the translations object used by the records. Modes, kinds and statuses are plain strings, so the
 * compiler does not check their spelling and these types accept any text.
 */
#pragma once
// Auto-reply rules, agents, their managed files, account assignments, history and the AI dry run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/json.hpp"

namespace quillmarsh::models {

// Also the element of the `conditions_json` text of a rule.
struct AutoReplyRuleCondition {
  std::string field;     // "body", "sender", "domain", "subject" or "language"
  // The trailing underscore is needed because operator is a C++ keyword; the JSON key has none.
  std::string operator_;  // "equals", "contains", "starts_with" or "ends_with"
  std::string value;
  bool operator==(const AutoReplyRuleCondition&) const = default;
};

template <>
struct Schema<AutoReplyRuleCondition> {
  using R = AutoReplyRuleCondition;
  static constexpr std::string_view name = "AutoReplyRuleCondition";
  // An element of the stored text therefore looks like {"field": "sender", "operator": "contains",
  // "value": "sales"}. Changing a key here also changes which already stored rules can be read.
  static constexpr auto fields = std::tuple{
      field("field", &R::field),
      field("operator", &R::operator_),
      field("value", &R::value),
  };
};

// A file entry that belongs to either an agent or a rule. It carries the display name and size but
// neither the content nor a path.
struct AutoReplyResource {
  std::int64_t id = 0;
  std::string owner_type;  // "agent" or "rule"
  // Meaningful only together with owner_type: agent 4 and rule 4 can both exist, so a lookup by
  // this number alone may mix their files.
  std::int64_t owner_id = 0;
  std::string kind;  // "knowledge" or "attachment"
  std::string display_name;
  std::int64_t size_bytes = 0;
  bool enabled = false;
  bool operator==(const AutoReplyResource&) const = default;
};

template <>
struct Schema<AutoReplyResource> {
  using R = AutoReplyResource;
  static constexpr std::string_view name = "AutoReplyResource";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("ownerType", &R::owner_type),
      field("ownerId", &R::owner_id),
      field("kind", &R::kind),
      field("displayName", &R::display_name),
      field("sizeBytes", &R::size_bytes),
      field("enabled", &R::enabled),
  };
};

// The full rule as read back, with its JSON columns already decoded. SaveAutoReplyRuleInput is its
// counterpart for writing.
struct AutoReplyRule {
  std::int64_t id = 0;
  std::string name;
  std::int64_t priority = 0;
  // Says how the conditions combine. The default is an empty string, which is neither "all" nor
  // "any", so code that builds a rule has to set it.
  std::string match_mode;  // "all" or "any"
  std::vector<AutoReplyRuleCondition> conditions;
  // For example {"en": {"body": "Thanks", "subject": "Re: order"}}. A default-constructed rule
  // holds null here, not {}; read_rule_translations is what guarantees an object.
  nlohmann::json translations;  // language tag -> {"body", "subject"}
  std::string default_language;
  std::string note_template;
  // Refers to files by number, while resources below holds whole entries. Nothing in this type
  // keeps the two in step.
  std::vector<std::int64_t> attachment_resource_ids;
  bool enabled = false;
  std::vector<AutoReplyResource> resources;
  std::string created_at;
  std::string updated_at;
  // Vectors compare in order, so the same conditions listed in another order make two rules
  // unequal.
  bool operator==(const AutoReplyRule&) const = default;
};

template <>
struct Schema<AutoReplyRule> {
  using R = AutoReplyRule;
  static constexpr std::string_view name = "AutoReplyRule";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("priority", &R::priority),
      field("matchMode", &R::match_mode),
      field("conditions", &R::conditions),
      field("translations", &R::translations),
      field("defaultLanguage", &R::default_language),
      field("noteTemplate", &R::note_template),
      field("attachmentResourceIds", &R::attachment_resource_ids),
      field("enabled", &R::enabled),
      field("resources", &R::resources),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
  };
};

// Stored JSON text of a rule or history row, read back with the empty value when unreadable.
std::vector<AutoReplyRuleCondition> read_rule_conditions(std::string_view conditions_json);
// The guarantee covers the outer value only: the entries under each language tag are not checked,
// so test for "body" and "subject" before using them.
nlohmann::json read_rule_translations(std::string_view translations_json);  // an object, {} when unreadable
// An empty result can mean a stored empty list or unreadable text; a caller who must tell them
// apart has to look at the text itself.
std::vector<std::int64_t> read_id_list(std::string_view ids_json);
std::vector<std::string> read_text_list(std::string_view texts_json);

// An agent with its prompt, topic limits and files. Topics are single strings here, not lists, and
// this type sets no separator for them.
struct AutoReplyAgent {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::string prompt;
  std::string allowed_topics;
  std::string blocked_topics;
  std::string default_language;
  std::int64_t context_messages = 0;
  bool enabled = false;
  // Absent from SaveAutoReplyAgentInput, so a save request cannot carry it.
  std::string source_folder;
  std::vector<AutoReplyResource> resources;
  std::string created_at;
  std::string updated_at;
  bool operator==(const AutoReplyAgent&) const = default;
};

template <>
struct Schema<AutoReplyAgent> {
  using R = AutoReplyAgent;
  static constexpr std::string_view name = "AutoReplyAgent";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("description", &R::description),
      field("prompt", &R::prompt),
      field("allowedTopics", &R::allowed_topics),
      field("blockedTopics", &R::blocked_topics),
      field("defaultLanguage", &R::default_language),
      field("contextMessages", &R::context_messages),
      field("enabled", &R::enabled),
      field("sourceFolder", &R::source_folder),
      field("resources", &R::resources),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
  };
};

// Links one mail account to the agents and rules that may answer for it. Both lists exist side by
// side whatever the mode, so a filled rule_ids does not by itself mean that mode is "rule".
struct AutoReplyAccountAssignment {
  std::int64_t smtp_account_id = 0;
  std::string account_name{};
  std::string account_email{};
  // Together with enabled = false this makes a default assignment inactive on both counts. The two
  // are separate members, and nothing here stops a pair such as "off" with enabled = true.
  std::string mode = "off";  // "off", "rule" or "ai"
  bool enabled = false;
  std::vector<std::int64_t> agent_ids{};
  std::vector<std::int64_t> rule_ids{};
  bool operator==(const AutoReplyAccountAssignment&) const = default;
};

template <>
struct Schema<AutoReplyAccountAssignment> {
  using R = AutoReplyAccountAssignment;
  static constexpr std::string_view name = "AutoReplyAccountAssignment";
  static constexpr auto fields = std::tuple{
      field("smtpAccountId", &R::smtp_account_id),
      field("accountName", &R::account_name),
      field("accountEmail", &R::account_email),
      field("mode", &R::mode),
      field("enabled", &R::enabled),
      field("agentIds", &R::agent_ids),
      field("ruleIds", &R::rule_ids),
  };
};

// One handled message. The account and worker appear as names, not ids, so an item can be
// displayed without looking them up, but it does not lead back to their records.
struct AutoReplyHistoryItem {
  std::int64_t id = 0;
  std::int64_t incoming_email_id = 0;
  std::string account_name;
  // Has a value that an account assignment lacks, "off_hours", and has no "off", so the two sets
  // of modes are not interchangeable.
  std::string mode;  // "rule", "ai" or "off_hours"
  std::string worker_name;
  std::string sender_email;
  std::string subject;
  std::string action;  // "reply", "skip", "error" or "processing"
  // Finer than action: a "reply" may end as "sent" or as "sent_with_warning", so code that looks
  // for delivered replies has to consider both.
  std::string status;  // "processing", "sent", "sent_with_warning", "skipped" or "failed"
  std::string reply_subject;
  std::string detail;
  // Names only; the sizes and ids of AutoReplyResource are not kept here.
  std::vector<std::string> attachment_names;
  std::string created_at;
  // None is distinct from an empty string, and is the way to say that there is no sending time.
  std::optional<std::string> sent_at;
  bool operator==(const AutoReplyHistoryItem&) const = default;
};

template <>
struct Schema<AutoReplyHistoryItem> {
  using R = AutoReplyHistoryItem;
  static constexpr std::string_view name = "AutoReplyHistoryItem";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("incomingEmailId", &R::incoming_email_id),
      field("accountName", &R::account_name),
      field("mode", &R::mode),
      field("workerName", &R::worker_name),
      field("senderEmail", &R::sender_email),
      field("subject", &R::subject),
      field("action", &R::action),
      field("status", &R::status),
      field("replySubject", &R::reply_subject),
      field("detail", &R::detail),
      field("attachmentNames", &R::attachment_names),
      field("createdAt", &R::created_at),
      field("sentAt", &R::sent_at),
  };
};

// What a caller may set on a rule. Compared with AutoReplyRule it leaves out the resources and
// both timestamps, and its id may be absent.
struct SaveAutoReplyRuleInput {
  std::optional<std::int64_t> id;
  std::string name;
  std::int64_t priority = 0;
  std::string match_mode;
  std::vector<AutoReplyRuleCondition> conditions;
  // Starts as null. Because an array or a number can also arrive here, check is_object() before
  // looking up a language tag.
  nlohmann::json translations;  // any value while reading; the command requires an object
  std::string default_language;
  std::string note_template;
  std::vector<std::int64_t> attachment_resource_ids;
  bool enabled = false;
  bool operator==(const SaveAutoReplyRuleInput&) const = default;
};

template <>
struct Schema<SaveAutoReplyRuleInput> {
  using R = SaveAutoReplyRuleInput;
  static constexpr std::string_view name = "SaveAutoReplyRuleInput";
  // These keys match those of AutoReplyRule, so a rename has to be made in both lists to keep
  // reading and saving alike.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("priority", &R::priority),
      field("matchMode", &R::match_mode),
      field("conditions", &R::conditions),
      field("translations", &R::translations),
      field("defaultLanguage", &R::default_language),
      field("noteTemplate", &R::note_template),
      field("attachmentResourceIds", &R::attachment_resource_ids),
      field("enabled", &R::enabled),
  };
};

// The editable part of an agent. Files, source folder and timestamps are left out, so they cannot
// be changed through this input.
struct SaveAutoReplyAgentInput {
  std::optional<std::int64_t> id;
  std::string name;
  std::string description;
  std::string prompt;
  std::string allowed_topics;
  std::string blocked_topics;
  std::string default_language;
  // Signed and unchecked by the type, so a negative count can be represented and has to be handled
  // by whoever uses it.
  std::int64_t context_messages = 0;
  bool enabled = false;
  bool operator==(const SaveAutoReplyAgentInput&) const = default;
};

template <>
struct Schema<SaveAutoReplyAgentInput> {
  using R = SaveAutoReplyAgentInput;
  static constexpr std::string_view name = "SaveAutoReplyAgentInput";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("description", &R::description),
      field("prompt", &R::prompt),
      field("allowedTopics", &R::allowed_topics),
      field("blockedTopics", &R::blocked_topics),
      field("defaultLanguage", &R::default_language),
      field("contextMessages", &R::context_messages),
      field("enabled", &R::enabled),
  };
};

// Identifies the account by number alone; the name and address shown in AutoReplyAccountAssignment
// are not part of a save.
struct SaveAutoReplyAssignmentInput {
  std::int64_t smtp_account_id = 0;
  // Unlike in AutoReplyAccountAssignment there is no "off" default: an input built in code starts
  // with an empty mode.
  std::string mode;
  bool enabled = false;
  std::vector<std::int64_t> agent_ids;
  std::vector<std::int64_t> rule_ids;
  bool operator==(const SaveAutoReplyAssignmentInput&) const = default;
};

template <>
struct Schema<SaveAutoReplyAssignmentInput> {
  using R = SaveAutoReplyAssignmentInput;
  static constexpr std::string_view name = "SaveAutoReplyAssignmentInput";
  static constexpr auto fields = std::tuple{
      field("smtpAccountId", &R::smtp_account_id),
      field("mode", &R::mode),
      field("enabled", &R::enabled),
      field("agentIds", &R::agent_ids),
      field("ruleIds", &R::rule_ids),
  };
};

// The sample message for a dry run. It carries the sender, subject and body themselves, not the id
// of a stored e-mail, so a preview can use text that was never received.
struct PreviewAutoReplyAiInput {
  std::int64_t smtp_account_id = 0;
  std::string sender_email;
  std::string subject;
  std::string body;
  std::string language;
  bool operator==(const PreviewAutoReplyAiInput&) const = default;
};

template <>
struct Schema<PreviewAutoReplyAiInput> {
  using R = PreviewAutoReplyAiInput;
  static constexpr std::string_view name = "PreviewAutoReplyAiInput";
  static constexpr auto fields = std::tuple{
      field("smtpAccountId", &R::smtp_account_id),
      field("senderEmail", &R::sender_email),
      field("subject", &R::subject),
      field("body", &R::body),
      field("language", &R::language),
  };
};

// Explains a dry run: which agent was picked, on what grounds and with which files. It has no
// member for a reply text.
struct PreviewAutoReplyAiResult {
  std::int64_t agent_id = 0;
  std::string agent_name;
  // Unsigned, so subtracting a higher score from a lower one wraps to a huge number; compare
  // scores directly instead.
  std::uint64_t routing_score = 0;
  bool used_fallback = false;
  std::string preferred_language;
  // A different vocabulary from the "reply" and "skip" of history actions: only "skip" is common
  // to both.
  std::string decision;  // "ready" or "skip"
  std::string detail;
  std::vector<std::string> matched_terms;
  std::vector<std::string> knowledge_files;
  std::vector<std::string> attachment_files;
  // Separate from decision, so a "ready" result can still carry warnings.
  std::vector<std::string> warnings;
  bool operator==(const PreviewAutoReplyAiResult&) const = default;
};

template <>
struct Schema<PreviewAutoReplyAiResult> {
  using R = PreviewAutoReplyAiResult;
  static constexpr std::string_view name = "PreviewAutoReplyAiResult";
  static constexpr auto fields = std::tuple{
      field("agentId", &R::agent_id),
      field("agentName", &R::agent_name),
      field("routingScore", &R::routing_score),
      field("usedFallback", &R::used_fallback),
      field("preferredLanguage", &R::preferred_language),
      field("decision", &R::decision),
      field("detail", &R::detail),
      field("matchedTerms", &R::matched_terms),
      field("knowledgeFiles", &R::knowledge_files),
      field("attachmentFiles", &R::attachment_files),
      field("warnings", &R::warnings),
  };
};

// The structured decision an AI provider answers with; read from the provider's text.
struct AiDecision {
  // Free text from the provider: the type does not limit it to known actions, so compare it with
  // the expected words and allow for others.
  std::string action;
  std::string subject;
  std::string body;
  std::string contact_note;
  // Names, not resource ids, so each has to be matched to a real file before it can be attached.
  std::vector<std::string> attachment_names;
  std::string reason;
  bool operator==(const AiDecision&) const = default;
};

template <>
struct Schema<AiDecision> {
  using R = AiDecision;
  static constexpr std::string_view name = "AiDecision";
  // The keys after action are marked empty_default and action is not, which sets it apart as the
  // one part of the answer without that fallback. Keep this in mind when adding a key, since
  // providers may leave some out.
  static constexpr auto fields = std::tuple{
      field("action", &R::action),
      field("subject", &R::subject, empty_default),
      field("body", &R::body, empty_default),
      field("contactNote", &R::contact_note, empty_default),
      field("attachmentNames", &R::attachment_names, empty_default),
      field("reason", &R::reason, empty_default),
  };
};

}  // namespace quillmarsh::models
