/*
 * Deletes a resource in three stages: read its path and owner, change the database, then remove
 * the copy on disk. The path must be read first because the row holding it is about to go. The
 * file is touched only after the commit, so a failed database step returns with the copy still in
 * place.
 */
#include "auto_reply/resources.hpp"

#include "auto_reply/managed_files.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

Status delete_auto_reply_resource(const Database& database, std::int64_t resource_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  std::string stored_path, owner_type;
  std::int64_t owner_id = 0;
  {
    auto statement =
        connection->prepare("SELECT stored_path, owner_type, owner_id FROM auto_reply_resources WHERE id = ?1");
    if (!statement) return db::unable("read the auto-reply resource", statement.error());
    statement->bind(1, resource_id);
    auto row = statement->step();
    if (!row) return db::unable("read the auto-reply resource", row.error());
    if (!*row) return {};
    stored_path = statement->get_text("stored_path");
    owner_type = statement->get_text("owner_type");
    owner_id = statement->get_int("owner_id");
  }
  // An immediate transaction takes the write lock at once, so no other writer can change the
  // rule's id list between the read and the write below.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("prepare auto-reply resource deletion", transaction.error());
  if (owner_type == "rule") {
    std::vector<std::int64_t> ids;
    {
      auto read = connection->prepare("SELECT attachment_resource_ids_json FROM auto_reply_rules WHERE id = ?1");
      if (!read) return db::unable("inspect the rule attachment selection", read.error());
      read->bind(1, owner_id);
      auto row = read->step();
      if (!row) return db::unable("inspect the rule attachment selection", row.error());
      if (*row) ids = models::read_id_list(read->get_text("attachment_resource_ids_json"));
    }
    // For example, removing 7 from [4,7,9] writes back [4,9]. An id that was not selected leaves
    // the list as it was. If the rule row is gone, the list stays empty and the update matches no
    // row.
    std::erase(ids, resource_id);
    auto write = connection->prepare(
        "UPDATE auto_reply_rules SET attachment_resource_ids_json = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!write) return db::unable("update the rule attachment selection", write.error());
    write->bind(1, owner_id).bind(2, nlohmann::json(ids).dump());
    if (auto done = write->run(); !done) return db::unable("update the rule attachment selection", done.error());
  }
  {
    auto remove = connection->prepare("DELETE FROM auto_reply_resources WHERE id = ?1");
    if (!remove) return db::unable("delete the auto-reply resource", remove.error());
    remove->bind(1, resource_id);
    if (auto done = remove->run(); !done) return db::unable("delete the auto-reply resource", done.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return db::unable("finish auto-reply resource deletion", committed.error());
  }
  // The row is gone; a copy that cannot be removed (or is already gone) changes nothing for the caller.
  // Only a copy inside managed storage is removed: a row naming any other file loses the row alone.
  if (auto copy = managed_copy(database, stored_path)) {
    // With an error code the call reports file system errors there instead of throwing, so the
    // deletion still ends in success.
    std::error_code ignored;
    std::filesystem::remove(*copy, ignored);
  }
  return {};
}

}  // namespace quillmarsh::auto_reply
