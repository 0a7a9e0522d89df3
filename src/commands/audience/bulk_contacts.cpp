/*
 * Changes many contacts in one transaction per call: deleting, archiving, moving to a list, or
 * setting shared field values. Each operation refuses an empty selection, runs its prepared
 * statements contact by contact, and commits only after the last one succeeded, so a failure
 * inside the loop names the contact it stopped at and returns before the commit. Where a change
 * ends a contact's eligibility for mail, its queued deliveries are suppressed on the same
 * connection, and so in the same transaction. Changes to the contact rows themselves are announced
 * with publish_contact_mutation after the commit.
 */
#include "commands/audience/bulk_contacts.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "commands/audience/custom_fields.hpp"
#include "commands/audience/field_rules.hpp"
#include "common/json_input.hpp"
#include "common/text_view.hpp"
#include "common/text.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::commands {

namespace {

// Words the failing step for db::unable: "remove contact", 12 and " from lists" give "remove
// contact 12 from lists". The rest is appended as it stands, so it must bring its own leading
// space.
std::string for_contact(std::string_view step, std::int64_t id, std::string_view rest = {}) {
  return std::string(step) + " " + std::to_string(id) + std::string(rest);
}

// The match is exact, without trimming or case folding. "deleted" is refused, as setting it here
// would leave in place the list memberships that delete_contacts drops.
bool is_allowed_status(std::string_view status) { return status == "subscribed" || status == "unsubscribed"; }

}  // namespace

// Clearing next_attempt_at leaves no retry time on a stopped delivery. A delivery that is already
// suppressed no longer matches the WHERE clause, so a second stop changes nothing and the first
// reason stays.
QueuedMail::QueuedMail(db::Connection& connection)
    : update_(connection,
              "UPDATE deliveries SET status = 'suppressed', provider_response = ?1, error_category = ?2, "
              "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
              "WHERE contact_id = ?3 AND status IN ('pending', 'retrying')") {}

// The arguments follow the statement's numbering: ?1 the response, ?2 the category, ?3 the
// contact. Callers run this inside their own transaction, so the suppression is kept or lost
// together with the change that caused it.
db::DbResult<std::int64_t> QueuedMail::stop(std::int64_t contact_id, StopReason reason) {
  return update_.run(reason.response, reason.category, contact_id);
}

Result<std::uint64_t> delete_contacts(const Database& database, const std::vector<std::int64_t>& contact_ids) {
  if (contact_ids.empty()) return fail("Select at least one contact to delete.");
  std::uint64_t count = 0;
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    // An immediate transaction takes the write lock at the start, so no other writer can slip in
    // between the statements that follow.
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable("start deleting contacts", transaction.error());
    QueuedMail mail(*connection);
    Reusable leave(*connection, "DELETE FROM list_contacts WHERE contact_id = ?1");
    Reusable mark(*connection,
                  "UPDATE contacts SET status = 'deleted', updated_at = CURRENT_TIMESTAMP "
                  "WHERE id = ?1 AND status <> 'deleted'");
    for (std::int64_t id : contact_ids) {
      if (auto done = mail.stop(id, kContactDeleted); !done) {
        return db::unable(for_contact("stop queued mail for contact", id), done.error());
      }
      if (auto done = leave.run(id); !done) {
        return db::unable(for_contact("remove contact", id, " from lists"), done.error());
      }
      // Only a contact that was not yet deleted matches, so repeats are not counted. With ids 7, 7
      // and 9, where 9 was deleted earlier, the runs change 1, 0 and 0 rows and the answer is 1.
      auto changed = mark.run(id);
      if (!changed) return db::unable(for_contact("delete contact", id), changed.error());
      count += static_cast<std::uint64_t>(*changed);
    }
    if (auto done = transaction->commit(); !done) return db::unable("commit deleted contacts", done.error());
  }
  // The block above has closed, so the statements, the transaction and the connection are already
  // gone when this is called.
  publish_contact_mutation(database);
  return count;
}

Result<std::uint64_t> set_contacts_archived(const Database& database, const models::SetContactsArchivedInput& input) {
  if (input.contact_ids.empty()) return fail("Select at least one contact.");
  std::uint64_t count = 0;
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable("start updating contact archives", transaction.error());
    QueuedMail mail(*connection);
    // The archived_at condition limits the update to contacts that really change state. The others
    // keep their archived_at and updated_at and add nothing to the count. List memberships are not
    // touched in either direction.
    Reusable update(*connection,
                    input.archived ? "UPDATE contacts SET archived_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
                                     "WHERE id = ?1 AND status <> 'deleted' AND archived_at IS NULL"
                                   : "UPDATE contacts SET archived_at = NULL, updated_at = CURRENT_TIMESTAMP "
                                     "WHERE id = ?1 AND status <> 'deleted' AND archived_at IS NOT NULL");
    for (std::int64_t id : input.contact_ids) {
      // Only archiving stops mail. Restoring a contact does not put its suppressed deliveries back
      // in the queue.
      if (input.archived) {
        if (auto done = mail.stop(id, kContactArchived); !done) {
          return db::unable(for_contact("stop queued mail for contact", id), done.error());
        }
      }
      auto changed = update.run(id);
      if (!changed) return db::unable(for_contact("update contact", id), changed.error());
      count += static_cast<std::uint64_t>(*changed);
    }
    if (auto done = transaction->commit(); !done) return db::unable("commit contact archive changes", done.error());
  }
  publish_contact_mutation(database);
  return count;
}

Result<std::uint64_t> move_contacts_to_list(const Database& database, const models::MoveContactsToListInput& input) {
  // The set drops repeated ids. Without it a repeated contact would be moved and counted twice,
  // since the move has no "already done" condition like the one in delete_contacts.
  const std::set<std::int64_t> ids(input.contact_ids.begin(), input.contact_ids.end());
  if (ids.empty()) return fail("Select at least one contact to move.");
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("start moving the contacts", transaction.error());

  {
    // The destination is checked inside the transaction, so the list cannot disappear between this
    // check and the inserts below.
    Reusable list(*connection, "SELECT EXISTS (SELECT 1 FROM email_lists WHERE id = ?1) AS found");
    auto statement = list.query(input.list_id);
    if (!statement) return db::unable("validate the destination email list", statement.error());
    auto row = (*statement)->step();
    if (!row) return db::unable("validate the destination email list", row.error());
    if (!*row || !(*statement)->get_bool("found")) return fail("The destination email list no longer exists.");
  }

  // Deleted and archived contacts are never put back on a list.
  Reusable movable(*connection,
                   "SELECT EXISTS (SELECT 1 FROM contacts WHERE id = ?1 AND status <> 'deleted' "
                   "AND archived_at IS NULL) AS found");
  Reusable leave(*connection, "DELETE FROM list_contacts WHERE contact_id = ?1");
  Reusable join(*connection, "INSERT INTO list_contacts (list_id, contact_id) VALUES (?1, ?2)");
  std::uint64_t count = 0;
  for (std::int64_t id : ids) {
    auto statement = movable.query(id);
    if (!statement) return db::unable(for_contact("validate contact", id), statement.error());
    auto row = (*statement)->step();
    if (!row) return db::unable(for_contact("validate contact", id), row.error());
    // A contact that may not be moved is skipped before any delete, so it keeps the memberships it
    // has and is not counted. With ids 5, 5 and 8, where 8 is archived, the answer is 1.
    if (!*row || !(*statement)->get_bool("found")) continue;
    // Leaving comes before joining, and covers the destination too. Otherwise a contact already on
    // that list would be inserted there a second time. Such a contact still counts as moved.
    if (auto done = leave.run(id); !done) {
      return db::unable(for_contact("remove contact", id, " from its current lists"), done.error());
    }
    if (auto done = join.run(input.list_id, id); !done) {
      return db::unable(for_contact("move contact", id, " to the destination list"), done.error());
    }
    ++count;
  }
  if (auto done = transaction->commit(); !done) return db::unable("commit the contact move", done.error());
  return count;
}

namespace {

// Pairs a column of contacts with the input member that fills it, so that checking and updating
// can walk the same table.
struct TextColumn {
  std::string_view column;
  const std::optional<std::string> models::BulkUpdateContactsInput::*field;
};

// The column names go straight into the SQL text, so they must stay fixed literals and match the
// table's columns. Each also has to start with a lower-case ASCII letter, because
// check_bulk_update capitalises it by arithmetic.
constexpr TextColumn kBulkTextColumns[] = {
    {"country", &models::BulkUpdateContactsInput::country},
    {"country_code", &models::BulkUpdateContactsInput::country_code},
    {"company", &models::BulkUpdateContactsInput::company},
    {"job_title", &models::BulkUpdateContactsInput::job_title},
    {"language", &models::BulkUpdateContactsInput::language},
    {"language_code", &models::BulkUpdateContactsInput::language_code},
    {"currency", &models::BulkUpdateContactsInput::currency},
    {"lead_source", &models::BulkUpdateContactsInput::lead_source},
    {"consent", &models::BulkUpdateContactsInput::consent},
    {"product", &models::BulkUpdateContactsInput::product},
    {"purpose", &models::BulkUpdateContactsInput::purpose},
    {"consent_source", &models::BulkUpdateContactsInput::consent_source},
};

// The checks that need no database, in the order the user is told about them.
Status check_bulk_update(const models::BulkUpdateContactsInput& input) {
  if (input.contact_ids.empty()) return fail("Select at least one contact to update.");
  if (input.status && !is_allowed_status(*input.status)) {
    return fail("The contact status must be subscribed or unsubscribed.");
  }
  // A null value is no value.
  const bool custom_given = input.custom_fields && !input.custom_fields->is_null();
  // Presence counts, not content: an empty company is still a given field, passes this test and
  // clears the column.
  bool any_text = input.status.has_value();
  for (const auto& text_column : kBulkTextColumns) any_text = any_text || (input.*text_column.field).has_value();
  if (!any_text && !custom_given) return fail("Choose at least one contact field to update.");
  for (const auto& text_column : kBulkTextColumns) {
    const auto& value = input.*text_column.field;
    if (!value) continue;
    // "job_title" is "Job title" to the user.
    std::string label(text_column.column);
    std::ranges::replace(label, '_', ' ');
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
    // The length is measured without the surrounding spaces because the update stores the trimmed
    // text.
    if (auto short_enough = check_value_length(label, text::trimmed(*value)); !short_enough) return short_enough;
  }
  if (custom_given) {
    if (!input.custom_fields->is_object()) return fail("Custom personalization values must be an object.");
    // An empty object is refused even when other fields were given, while a null one was passed
    // over above.
    if (input.custom_fields->empty()) return fail("Add at least one custom personalization value.");
    if (auto valid = check_custom_values(*input.custom_fields); !valid) return valid;
  }
  return {};
}

}  // namespace

Result<std::uint64_t> bulk_update_contacts(const Database& database, const models::BulkUpdateContactsInput& input) {
  if (auto checked = check_bulk_update(input); !checked) return std::unexpected(checked.error());
  const bool merge_custom = input.custom_fields && !input.custom_fields->is_null();

  // One statement for every contact: the given columns, then the id.
  std::vector<std::string> values;
  std::string assignments;
  for (const auto& text_column : kBulkTextColumns) {
    if (!(input.*text_column.field)) continue;
    values.push_back(text::trim(*(input.*text_column.field)));
    // Every assignment ends with a comma and a space. That is valid because updated_at always
    // follows as the last one.
    assignments += std::string(text_column.column) + " = ?" + std::to_string(values.size()) + ", ";
  }
  if (input.status) {
    values.push_back(*input.status);
    assignments += "status = ?" + std::to_string(values.size()) + ", ";
  }
  // Placeholders count from 1: the text values, then status, then the merged custom fields if any,
  // then the id. With country, status and custom values they are ?1, ?2, ?3 and ?4; without custom
  // values the id moves up to ?3.
  const std::size_t custom_index = values.size() + 1;
  if (merge_custom) assignments += "custom_fields = ?" + std::to_string(custom_index) + ", ";
  const std::size_t id_index = custom_index + (merge_custom ? 1 : 0);
  const std::string update_sql = "UPDATE contacts SET " + assignments + "updated_at = CURRENT_TIMESTAMP WHERE id = ?" +
                                 std::to_string(id_index) + " AND status <> 'deleted'";
  // Either an unsubscribed status or an opt_out consent makes the contact ineligible. The consent
  // is trimmed first, so the test sees the same text as the column will.
  const bool stops_mail = (input.status && *input.status == "unsubscribed") ||
                          (input.consent && text::trim(*input.consent) == "opt_out");

  std::uint64_t count = 0;
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable("start the bulk contact update", transaction.error());
    // The number of values is known only at run time, so they are bound in a loop instead of
    // through Reusable. A failed prepare is reported inside the loop, where there is a contact to
    // name.
    auto update = connection->prepare(update_sql);
    Reusable read_custom(*connection, "SELECT custom_fields FROM contacts WHERE id = ?1 AND status <> 'deleted'");
    QueuedMail mail(*connection);
    for (std::int64_t id : input.contact_ids) {
      std::string merged;
      if (merge_custom) {
        auto statement = read_custom.query(id);
        if (!statement) return db::unable(for_contact("read custom values for contact", id), statement.error());
        auto row = (*statement)->step();
        if (!row) return db::unable(for_contact("read custom values for contact", id), row.error());
        // No row means the contact is missing or deleted. It is skipped entirely, including the
        // mail stop below.
        if (!*row) continue;
        // Stored text that does not parse becomes null, and anything that is not an object is
        // replaced by an empty one, so the merge always has an object to write into.
        auto object = json_input::parse((*statement)->get_text("custom_fields")).value_or(nullptr);
        if (!object.is_object()) object = nlohmann::json::object();
        // The merge goes one level deep: stored tier "gold" and city "Rome" with a given tier
        // "silver" become tier "silver" and city "Rome". Keys that are not given stay.
        for (const auto& [key, value] : input.custom_fields->items()) object[key] = value;
        merged = models::dump(object);
      }
      if (!update) return db::unable(for_contact("update contact", id), update.error());
      // The statement has already run for the previous contact and must be reset before it takes
      // new values.
      update->reset();
      for (std::size_t i = 0; i < values.size(); ++i) update->bind(static_cast<int>(i + 1), values[i]);
      if (merge_custom) update->bind(static_cast<int>(custom_index), merged);
      update->bind(static_cast<int>(id_index), id);
      auto changed = update->run();
      if (!changed) return db::unable(for_contact("update contact", id), changed.error());
      count += static_cast<std::uint64_t>(*changed);
      if (stops_mail) {
        if (auto done = mail.stop(id, kContactIneligible); !done) {
          return db::unable(for_contact("stop queued mail for contact", id), done.error());
        }
      }
    }
    if (auto done = transaction->commit(); !done) return db::unable("commit the bulk contact update", done.error());
  }
  publish_contact_mutation(database);
  return count;
}

}  // namespace quillmarsh::commands
