/*
 * Lets a command stop with a message for the user when the chosen list does not exist.
 */
#include "commands/audience/list_check.hpp"

namespace quillmarsh::commands {

Status require_email_list(db::Connection& connection, std::int64_t list_id) {
  auto list = connection.prepare("SELECT 1 FROM email_lists WHERE id = ?1");
  if (!list) return db::unable("check the contact list", list.error());
  list->bind(1, list_id);
  // A row, whatever its value, proves the list exists; a failed step is reported apart from a
  // missing list.
  auto found = list->step();
  if (!found) return db::unable("check the contact list", found.error());
  if (!*found) return fail("Create or select a contact list first.");
  return {};
}

}  // namespace quillmarsh::commands
