/*
 * Reads the named contact lists with their member counts and adds new ones. Both counts come from
 * a single grouped query over the memberships and their contacts, so listing needs no further
 * query per list. Creating a list cleans and checks the input before it opens a connection, and
 * answers with a summary of the same type.
 */
#include "commands/audience/email_lists.hpp"

#include "common/text.hpp"
#include "common/time.hpp"

namespace quillmarsh::commands {

Result<std::vector<models::EmailListSummary>> list_email_lists(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // The left joins keep a list without members, for which both counts are 0. contact_count takes
  // in every membership, active_count only contacts that meet all the conditions in the CASE. A
  // list of three members, one of them opted out and one without an email address, can so give 3
  // and at most 1.
  auto statement = connection->prepare(
      "SELECT l.id, l.name, l.purpose, COUNT(lc.contact_id) AS contact_count, "
      "COALESCE(SUM(CASE WHEN c.status = 'subscribed' AND c.archived_at IS NULL AND c.consent <> 'opt_out' "
      "AND c.email <> '' AND c.verification_status NOT IN ('invalid', 'incomplete') THEN 1 ELSE 0 END), 0) "
      "AS active_count, l.created_at "
      "FROM email_lists l LEFT JOIN list_contacts lc ON lc.list_id = l.id LEFT JOIN contacts c ON c.id = lc.contact_id "
      "GROUP BY l.id ORDER BY l.created_at DESC, l.id DESC");
  if (!statement) return db::unable("prepare email lists", statement.error());
  std::vector<models::EmailListSummary> lists;
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("read email lists", row.error());
    if (!*row) break;
    lists.push_back(models::EmailListSummary{
        .id = statement->get_int("id"),
        .name = statement->get_text("name"),
        .purpose = statement->get_text("purpose"),
        .contact_count = statement->get_int("contact_count"),
        .active_count = statement->get_int("active_count"),
        .created_at = statement->get_text("created_at"),
    });
  }
  return lists;
}

Result<models::EmailListSummary> create_email_list(const Database& database, const models::CreateEmailListInput& input) {
  const std::string name = text::trim(input.name);
  const std::string purpose = text::trim(input.purpose);
  // Tested after trimming, so a name of spaces is refused; the purpose may be empty.
  if (name.empty()) return fail("List name is required.");
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto insert = connection->prepare("INSERT INTO email_lists (name, purpose) VALUES (?1, ?2)");
  if (!insert) return db::unable("create the email list", insert.error());
  insert->bind(1, name).bind(2, purpose);
  if (auto done = insert->run(); !done) return db::unable("create the email list", done.error());
  // A list just inserted has no members, so the counts are zero without a query.
  return models::EmailListSummary{
      .id = connection->last_insert_rowid(),
      .name = name,
      .purpose = purpose,
      .contact_count = 0,
      .active_count = 0,
      .created_at = time::rfc3339_now(),
  };
}

}  // namespace quillmarsh::commands
