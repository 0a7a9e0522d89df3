/*
 * Saves and lists which agents or rules serve each receive account. A save runs its checks first,
 * then replaces the settings row and the links of both kinds in one transaction. The position of a
 * worker in the input list is stored as its priority, and listing sorts by that priority, so the
 * order survives a round trip. An account without a settings row is listed as "off" and not
 * enabled.
 */
#include "auto_reply/assignments.hpp"

#include <set>

namespace quillmarsh::auto_reply {

namespace {

// The query must take the account as ?1 and select the id as its first column; the order of the
// result is the order the query asks for. It prepares its own statement, so a caller may be in the
// middle of reading another one on the same connection. No links gives an empty list, not an
// error.
Result<std::vector<std::int64_t>> linked_ids(db::Connection& connection, std::string_view sql, std::int64_t account) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(statement.error().message);
  statement->bind(1, account);
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return fail(row.error().message);
    if (!*row) return ids;
    ids.push_back(statement->get_int_at(0));
  }
}

}  // namespace

Status save_auto_reply_assignment(const Database& database, const models::SaveAutoReplyAssignmentInput& input) {
  const std::string& mode = input.mode;
  if (mode != "off" && mode != "ai" && mode != "rule") return fail("Select AI, rule-based, or off for this account.");
  // An empty list is refused just for an enabled save, so an account can be switched off without
  // naming any worker.
  if (input.enabled && mode == "ai" && input.agent_ids.empty()) return fail("Select at least one AI agent for this account.");
  if (input.enabled && mode == "rule" && input.rule_ids.empty()) return fail("Select at least one rule for this account.");

  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  {
    // The inner join makes an SMTP account with no IMAP account count as unavailable, since there
    // would be no incoming mail to answer.
    auto statement = connection->prepare(
        "SELECT 1 FROM smtp_accounts s JOIN imap_accounts i ON i.smtp_account_id = s.id WHERE s.id = ?1");
    if (!statement) return db::unable("validate the receive account", statement.error());
    statement->bind(1, input.smtp_account_id);
    auto row = statement->step();
    if (!row) return db::unable("validate the receive account", row.error());
    if (!*row) return fail("The selected receive account is no longer available.");
  }
  // The list that does not belong to the mode is ignored. Mode "off" falls to rule_ids, which is
  // still checked for repeats although none of it is stored.
  const auto& workers = mode == "ai" ? input.agent_ids : input.rule_ids;
  // A set drops repeats, so a smaller size reveals them: 3, 5, 3 leaves two ids out of three.
  if (std::set<std::int64_t>(workers.begin(), workers.end()).size() != workers.size()) {
    return fail("The same auto-reply worker cannot be assigned more than once.");
  }
  // This value, not input.enabled, is what gets stored. An enabled save with mode "off" therefore
  // writes enabled as 0 and leaves the activated_at of an existing row alone.
  const bool active = input.enabled && mode != "off";
  if (active) {
    auto statement = connection->prepare(mode == "ai" ? "SELECT 1 FROM auto_reply_agents WHERE id = ?1 AND enabled = 1"
                                                      : "SELECT 1 FROM auto_reply_rules WHERE id = ?1 AND enabled = 1");
    if (!statement) return db::unable("validate an auto-reply assignment", statement.error());
    for (std::int64_t id : workers) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset has to come before the bind on each round.
      statement->reset();
      statement->bind(1, id);
      auto row = statement->step();
      if (!row) return db::unable("validate an auto-reply assignment", row.error());
      if (!*row) return fail("One or more selected auto-reply workers are disabled or unavailable.");
    }
  }

  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not halfway through the changes. The settings row and the links become lasting
  // together at the commit.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("update the auto-reply assignment", transaction.error());
  {
    // A new row is activated now in any mode; an existing one only by an active save.
    auto statement = connection->prepare(
        "INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled, activated_at) "
        "VALUES (?1, ?2, ?3, CURRENT_TIMESTAMP) "
        "ON CONFLICT (smtp_account_id) DO UPDATE SET mode = excluded.mode, enabled = excluded.enabled, "
        "activated_at = CASE WHEN excluded.enabled = 1 THEN CURRENT_TIMESTAMP ELSE activated_at END, "
        "updated_at = CURRENT_TIMESTAMP");
    if (!statement) return db::unable("save the auto-reply assignment", statement.error());
    statement->bind(1, input.smtp_account_id).bind(2, mode).bind(3, active);
    if (auto done = statement->run(); !done) return db::unable("save the auto-reply assignment", done.error());
  }
  // Both tables are cleared whatever the mode, so an account moved from agents to rules keeps no
  // old agent links. An inactive save adds nothing back and leaves both empty.
  for (std::string_view sql : {"DELETE FROM auto_reply_account_agents WHERE smtp_account_id = ?1",
                               "DELETE FROM auto_reply_account_rules WHERE smtp_account_id = ?1"}) {
    auto statement = connection->prepare(sql);
    if (!statement) return fail(statement.error().message);
    statement->bind(1, input.smtp_account_id);
    if (auto done = statement->run(); !done) return fail(done.error().message);
  }
  if (active) {
    const bool ai = mode == "ai";
    const char* step = ai ? "assign an AI agent" : "assign an auto-reply rule";
    auto statement = connection->prepare(
        ai ? "INSERT INTO auto_reply_account_agents (smtp_account_id, agent_id, priority) VALUES (?1, ?2, ?3)"
           : "INSERT INTO auto_reply_account_rules (smtp_account_id, rule_id, priority) VALUES (?1, ?2, ?3)");
    if (!statement) return db::unable(step, statement.error());
    // The list position becomes the priority: ids 7, 3 are stored as 7 with priority 0 and 3 with
    // priority 1, and they are listed again in that order.
    for (std::size_t position = 0; position < workers.size(); ++position) {
      statement->reset();
      statement->bind(1, input.smtp_account_id).bind(2, workers[position]).bind(3, static_cast<std::int64_t>(position));
      if (auto done = statement->run(); !done) return db::unable(step, done.error());
    }
  }
  if (auto done = transaction->commit(); !done) return db::unable("finish the auto-reply assignment", done.error());
  return {};
}

Result<std::vector<models::AutoReplyAccountAssignment>> list_auto_reply_assignments(const Database& database) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // The left join keeps accounts that were never saved, and COALESCE gives them "off" and 0. Equal
  // sort_order values fall back to the name compared by bytes, so "Zeta" comes before "alpha".
  auto statement = connection->prepare(
      "SELECT s.id AS id, s.name AS name, s.from_email AS from_email, COALESCE(a.mode, 'off') AS mode, "
      "COALESCE(a.enabled, 0) AS enabled FROM smtp_accounts s "
      "JOIN imap_accounts i ON i.smtp_account_id = s.id "
      "LEFT JOIN auto_reply_account_settings a ON a.smtp_account_id = s.id "
      "ORDER BY i.sort_order ASC, s.name COLLATE BINARY ASC");
  if (!statement) return db::unable("prepare auto-reply account assignments", statement.error());
  std::vector<models::AutoReplyAccountAssignment> out;
  while (true) {
    auto row = statement->step();
    if (!row) return db::unable("read an auto-reply account", row.error());
    if (!*row) break;
    models::AutoReplyAccountAssignment item;
    item.smtp_account_id = statement->get_int("id");
    // The outer statement stays on its current row while these two queries run on the same
    // connection, so its name, address and mode can still be read afterwards. An error in either
    // one abandons the whole listing.
    auto agents = linked_ids(*connection,
                             "SELECT agent_id FROM auto_reply_account_agents WHERE smtp_account_id = ?1 "
                             "ORDER BY priority",
                             item.smtp_account_id);
    if (!agents) return fail(agents.error());
    auto rules = linked_ids(*connection,
                            "SELECT rule_id FROM auto_reply_account_rules WHERE smtp_account_id = ?1 "
                            "ORDER BY priority",
                            item.smtp_account_id);
    if (!rules) return fail(rules.error());
    item.agent_ids = std::move(*agents);
    item.rule_ids = std::move(*rules);
    item.account_name = statement->get_text("name");
    item.account_email = statement->get_text("from_email");
    item.mode = statement->get_text("mode");
    item.enabled = statement->get_int("enabled") != 0;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quillmarsh::auto_reply
