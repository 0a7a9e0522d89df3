/*
 * Saves, lists and deletes auto-reply agents in the database. Saving trims and checks its input
 * before it opens a connection, writes one row and returns it as load_agent reads it back; listing
 * uses the same loader for each id. Deleting removes the agent's resources first and its row last,
 * so a resource that cannot be deleted leaves the agent in place for another try.
 */
#include "auto_reply/agents.hpp"

#include "auto_reply/resources.hpp"
#include "auto_reply/rules.hpp"
#include "auto_reply/routing.hpp"
#include "common/text.hpp"

namespace quillmarsh::auto_reply {

Result<models::AutoReplyAgent> save_auto_reply_agent(const Database& database,
                                                     const models::SaveAutoReplyAgentInput& input) {
  const std::string name = text::trim(input.name);
  const std::string prompt = text::trim(input.prompt);
  if (name.empty() || prompt.empty()) return fail("Enter an agent name and prompt.");
  if (input.context_messages < 1 || input.context_messages > 30) {
    return fail("Conversation context must be between 1 and 30 messages.");
  }
  // The normalised tag is what gets stored, not the text as typed.
  const auto language = text::normalize_language_tag(input.default_language);
  if (!language) return fail("Enter a valid default language code, such as en, fr, or pt-BR.");

  std::int64_t id = 0;
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    const bool update = input.id.has_value();
    auto statement = connection->prepare(
        update ? "UPDATE auto_reply_agents SET name = ?1, description = ?2, prompt = ?3, allowed_topics = ?4, "
                 "blocked_topics = ?5, default_language = ?6, context_messages = ?7, enabled = ?8, "
                 "updated_at = CURRENT_TIMESTAMP WHERE id = ?9"
               : "INSERT INTO auto_reply_agents (name, description, prompt, allowed_topics, blocked_topics, "
                 "default_language, context_messages, enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    const char* step = update ? "update the auto-reply agent" : "save the auto-reply agent";
    if (!statement) return db::unable(step, statement.error());
    // Parameters 1 to 8 mean the same in both statements, so one chain of binds serves them; only
    // the update has a ninth, the id. A column added to one statement must keep this numbering in
    // the other.
    statement->bind(1, name)
        .bind(2, text::trim(input.description))
        .bind(3, prompt)
        .bind(4, text::trim(input.allowed_topics))
        .bind(5, text::trim(input.blocked_topics))
        .bind(6, *language)
        .bind(7, input.context_messages)
        .bind(8, input.enabled);
    if (update) statement->bind(9, *input.id);
    auto changed = statement->run();
    if (!changed) return db::unable(step, changed.error());
    // SQLite counts the rows an update matches, even when the values stay the same, so zero means
    // that no row has this id.
    if (update && *changed == 0) return fail("The auto-reply agent no longer exists.");
    id = update ? *input.id : connection->last_insert_rowid();
  }
  return load_agent(database, id);
}

Result<std::vector<models::AutoReplyAgent>> list_auto_reply_agents(const Database& database) {
  // The ids are collected first so that the statement and its connection are closed before
  // load_agent runs. Loading in this order keeps the sorting by name.
  std::vector<std::int64_t> ids;
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto statement = connection->prepare("SELECT id FROM auto_reply_agents ORDER BY name COLLATE NOCASE");
    if (!statement) return db::unable("prepare auto-reply agents", statement.error());
    while (true) {
      auto row = statement->step();
      if (!row) return db::unable("read an auto-reply agent", row.error());
      if (!*row) break;
      ids.push_back(statement->get_int("id"));
    }
  }
  std::vector<models::AutoReplyAgent> agents;
  for (std::int64_t id : ids) {
    auto agent = load_agent(database, id);
    // One agent that cannot be loaded fails the whole list; no partial list is returned.
    if (!agent) return fail(agent.error());
    agents.push_back(std::move(*agent));
  }
  return agents;
}

Status delete_auto_reply_agent(const Database& database, std::int64_t agent_id) {
  auto resources = resources_for(database, "agent", agent_id);
  if (!resources) return fail(resources.error());
  for (const auto& resource : *resources) {
    if (auto deleted = delete_auto_reply_resource(database, resource.id); !deleted) return deleted;
  }
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare("DELETE FROM auto_reply_agents WHERE id = ?1");
  if (!statement) return db::unable("delete the auto-reply agent", statement.error());
  statement->bind(1, agent_id);
  // The number of deleted rows is not looked at, so an id without a row also counts as success.
  if (auto done = statement->run(); !done) return db::unable("delete the auto-reply agent", done.error());
  return {};
}

}  // namespace quillmarsh::auto_reply
