/*
 * Validates, stores, lists and deletes reply rules, and keeps account settings in step with them.
 * A save first goes through check_rule, which needs no database, then check_attachments, and only
 * then opens a transaction. Disabling or deleting a rule can leave an account with no enabled
 * rule, so both paths switch such accounts off before they commit. Saved and listed rules are read
 * back through load_rule, so callers get the stored state and not their own input.
 */
#include "auto_reply/rule_commands.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "auto_reply/history.hpp"
#include "auto_reply/off_hours.hpp"
#include "auto_reply/resources.hpp"
#include "auto_reply/rules.hpp"
#include "common/text.hpp"

namespace quillmarsh::auto_reply {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

// A missing member, a value of another type and blank text all give an empty string, so the caller
// needs a single check for them.
std::string text_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return {};
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return {};
  return text::trim(found->get_ref<const std::string&>());
}

// Holds the values that checking trimmed, normalised or serialised. Priority, match mode and the
// enabled flag are stored straight from the input, so a save needs both this and the input.
struct CheckedRule {
  std::string name;
  std::string conditions_json;
  std::string translations_json;
  std::string default_language;
  std::string note_template;
  std::string attachment_ids_json;
};

// Stops at the first problem, whose message is the returned error. Nothing is written here, so a
// refused rule leaves the database as it was.
Result<CheckedRule> check_rule(const models::SaveAutoReplyRuleInput& input) {
  CheckedRule out;
  out.name = text::trim(input.name);
  if (out.name.empty() || input.conditions.empty()) return fail("Enter a rule name and at least one condition.");
  if (input.match_mode != "all" && input.match_mode != "any") {
    return fail("Choose whether all or any rule conditions must match.");
  }
  if (input.priority < 0 || input.priority > 10000) return fail("Rule priority must be between 0 and 10000.");
  // Field and operator names must match exactly, including case. The value only has to be
  // non-blank and is stored as entered, with its outer spaces.
  for (const auto& condition : input.conditions) {
    if (!one_of(condition.field, {"body", "sender", "domain", "subject", "language"}) ||
        !one_of(condition.operator_, {"equals", "contains", "ends_with", "starts_with"}) ||
        text::is_blank(condition.value)) {
      return fail("Every rule condition must have a supported field, operator, and value.");
    }
  }
  // Normalised like the translation keys below, so the two can be compared as plain strings.
  auto default_language = normalize_language_tag(input.default_language);
  if (!default_language) return fail("Enter a valid default language code, such as en, fr, or pt-BR.");
  // The type is checked before the members are walked; a JSON null stops here, while an empty
  // object gets the next message.
  if (!input.translations.is_object()) return fail("Add at least one translated reply.");
  if (input.translations.empty()) return fail("Add at least one reply language.");
  nlohmann::json kept = nlohmann::json::object();
  // Members come in byte order of their keys.
  for (const auto& [key, value] : input.translations.items()) {
    auto tag = normalize_language_tag(key);
    if (!tag) return fail("The reply language code '" + key + "' is not valid.");
    // Keys that differ as entered can normalise to the same tag. Without this check the later one
    // would silently replace the earlier.
    if (kept.contains(*tag)) return fail("The reply language '" + *tag + "' was added more than once.");
    const std::string subject = text_member(value, "subject");
    const std::string body = text_member(value, "body");
    if (body.empty()) return fail("Enter a reply message for " + *tag + ", or remove that language.");
    // The entry is rebuilt from these two members, so anything else in the input is dropped. An
    // empty subject is allowed and stored as "", while an empty body was refused above.
    kept[*tag] = {{"body", body}, {"subject", subject}};
  }
  if (!kept.contains(*default_language)) {
    return fail("The default reply language must be one of the configured reply languages.");
  }
  // dump() throws when a string is not valid UTF-8; the exception becomes an ordinary error result
  // here.
  try {
    nlohmann::json conditions = nlohmann::json::array();
    for (const auto& condition : input.conditions) {
      conditions.push_back({{"field", condition.field}, {"operator", condition.operator_}, {"value", condition.value}});
    }
    out.conditions_json = conditions.dump();
    out.translations_json = kept.dump();
    out.attachment_ids_json = nlohmann::json(input.attachment_resource_ids).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  out.default_language = *default_language;
  out.note_template = text::trim(input.note_template);
  return out;
}

// Attachments belong to a rule id, so a rule that has no id yet cannot select any. For an existing
// rule each id must name an enabled attachment owned by that same rule, which keeps one rule from
// using another's files.
Status check_attachments(db::Connection& connection, const models::SaveAutoReplyRuleInput& input) {
  if (!input.id) {
    if (!input.attachment_resource_ids.empty()) return fail("Save the rule before adding reply attachments.");
    return {};
  }
  // A set drops repeats, so a size difference reveals them: [3,5,3] leaves 2 distinct ids out of
  // 3.
  const std::set<std::int64_t> distinct(input.attachment_resource_ids.begin(), input.attachment_resource_ids.end());
  if (distinct.size() != input.attachment_resource_ids.size()) {
    return fail("A rule attachment was selected more than once.");
  }
  auto statement = connection.prepare(
      "SELECT 1 FROM auto_reply_resources WHERE id = ?1 AND owner_type = 'rule' AND owner_id = ?2 "
      "AND kind = 'attachment' AND enabled = 1");
  if (!statement) return db::unable("validate a rule attachment", statement.error());
  for (const std::int64_t id : input.attachment_resource_ids) {
    statement->reset();
    statement->bind(1, id).bind(2, *input.id);
    auto row = statement->step();
    if (!row) return db::unable("validate a rule attachment", row.error());
    if (!*row) return fail("One or more selected rule attachments are missing or unavailable.");
  }
  return {};
}

}  // namespace

// Call it on the connection whose transaction changed the rules, after that change, so both take
// effect together. An account linked to rules 1 and 2 stays on while either is enabled and goes
// off when neither is. An account in rule mode with no linked rules goes off too, and other modes
// are left alone. Nothing here switches an account back on when a rule is enabled again.
Status disable_rule_accounts_without_enabled_rules(db::Connection& transaction) {
  auto statement = transaction.prepare(
      "UPDATE auto_reply_account_settings SET mode = 'off', enabled = 0, updated_at = CURRENT_TIMESTAMP "
      "WHERE mode = 'rule' AND enabled = 1 AND NOT EXISTS (SELECT 1 FROM auto_reply_account_rules ar "
      "JOIN auto_reply_rules r ON r.id = ar.rule_id "
      "WHERE ar.smtp_account_id = auto_reply_account_settings.smtp_account_id AND r.enabled = 1)");
  if (!statement) return db::unable("update affected auto-reply accounts", statement.error());
  if (auto done = statement->run(); !done) return db::unable("update affected auto-reply accounts", done.error());
  return {};
}

// An input with an id updates that rule, one without an id inserts a new rule. Checks come before
// the immediate transaction, so invalid input never takes the write lock.
Result<models::AutoReplyRule> save_auto_reply_rule(const Database& database, const models::SaveAutoReplyRuleInput& input) {
  auto checked = check_rule(input);
  if (!checked) return fail(checked.error());
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  if (auto attachments = check_attachments(*connection, input); !attachments) return fail(attachments.error());

  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("prepare the auto-reply rule", transaction.error());
  std::int64_t rule_id = 0;
  if (input.id) {
    auto update = connection->prepare(
        "UPDATE auto_reply_rules SET name = ?2, priority = ?3, match_mode = ?4, conditions_json = ?5, "
        "translations_json = ?6, default_language = ?7, note_template = ?8, attachment_resource_ids_json = ?9, "
        "enabled = ?10, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!update) return db::unable("update the auto-reply rule", update.error());
    // The update uses ?1 for the id, so its remaining parameters sit one place higher than in the
    // insert below. A new column has to be added to both statements and both sets of bindings.
    update->bind(1, *input.id);
    update->bind(2, checked->name).bind(3, input.priority).bind(4, input.match_mode).bind(5, checked->conditions_json);
    update->bind(6, checked->translations_json).bind(7, checked->default_language).bind(8, checked->note_template);
    update->bind(9, checked->attachment_ids_json).bind(10, input.enabled);
    auto changed = update->run();
    if (!changed) return db::unable("update the auto-reply rule", changed.error());
    // No changed row means the id does not exist. The save ends before the commit instead of
    // creating a rule under that id.
    if (*changed == 0) return fail("The auto-reply rule no longer exists.");
    rule_id = *input.id;
  } else {
    auto insert = connection->prepare(
        "INSERT INTO auto_reply_rules (name, priority, match_mode, conditions_json, translations_json, "
        "default_language, note_template, attachment_resource_ids_json, enabled) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) return db::unable("save the auto-reply rule", insert.error());
    insert->bind(1, checked->name).bind(2, input.priority).bind(3, input.match_mode).bind(4, checked->conditions_json);
    insert->bind(5, checked->translations_json).bind(6, checked->default_language).bind(7, checked->note_template);
    insert->bind(8, checked->attachment_ids_json).bind(9, input.enabled);
    if (auto done = insert->run(); !done) return db::unable("save the auto-reply rule", done.error());
    // The row id belongs to this connection, so it is read here before any other insert can
    // replace it.
    rule_id = connection->last_insert_rowid();
  }
  // Only a save that leaves the rule disabled can take away an account's last enabled rule, so an
  // enabled save skips the update.
  if (!input.enabled) {
    if (auto switched = disable_rule_accounts_without_enabled_rules(*connection); !switched) {
      return fail(switched.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return db::unable("finish saving the auto-reply rule", committed.error());
  }
  // The rule is already committed at this point, so an error from reading it back does not undo
  // the save.
  return load_rule(database, rule_id);
}

// Ids are read in full and the connection is closed before each rule is loaded in the same order.
// If one rule cannot be loaded, the whole listing fails and no partial list is returned.
Result<std::vector<models::AutoReplyRule>> list_auto_reply_rules(const Database& database) {
  std::vector<std::int64_t> ids;
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto statement = connection->prepare("SELECT id FROM auto_reply_rules ORDER BY priority ASC, name COLLATE NOCASE ASC");
    if (!statement) return db::unable("prepare auto-reply rules", statement.error());
    // The flag only selects the error wording: a failure on the first step concerns the query as a
    // whole, a later one a single row.
    for (bool first = true;; first = false) {
      auto row = statement->step();
      if (!row) return db::unable(first ? "read auto-reply rules" : "read an auto-reply rule", row.error());
      if (!*row) break;
      ids.push_back(statement->get_int("id"));
    }
  }
  std::vector<models::AutoReplyRule> rules;
  for (const std::int64_t id : ids) {
    auto rule = load_rule(database, id);
    if (!rule) return fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// Files go first, each in its own transaction, and the rule row follows in another. A failure
// among the files leaves the rule and the remaining files in place, so the call can be repeated.
// An id without a rule is no error.
Status delete_auto_reply_rule(const Database& database, std::int64_t rule_id) {
  auto files = resources_for(database, "rule", rule_id);
  if (!files) return fail(files.error());
  // This loop must finish before the transaction below begins, because each deletion opens its own
  // connection and needs the write lock itself.
  for (const auto& file : *files) {
    if (auto deleted = delete_auto_reply_resource(database, file.id); !deleted) return deleted;
  }
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("prepare rule deletion", transaction.error());
  auto remove = connection->prepare("DELETE FROM auto_reply_rules WHERE id = ?1");
  if (!remove) return db::unable("delete the auto-reply rule", remove.error());
  remove->bind(1, rule_id);
  if (auto done = remove->run(); !done) return db::unable("delete the auto-reply rule", done.error());
  // Runs after the row is deleted. The query joins links to existing rules, so a link that still
  // names the deleted id does not keep an account on.
  if (auto switched = disable_rule_accounts_without_enabled_rules(*connection); !switched) return switched;
  if (auto committed = transaction->commit(); !committed) return db::unable("finish rule deletion", committed.error());
  return {};
}

}  // namespace quillmarsh::auto_reply
