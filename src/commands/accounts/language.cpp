/*
 * Reads and writes the language column of the single settings row, id 1, opening a connection for
 * each call and giving back the tag as stored or as just saved.
 */
#include "commands/accounts/language.hpp"

#include "common/text.hpp"

namespace quillmarsh::commands {

Result<std::string> get_language(AppState& state) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("SELECT language FROM settings WHERE id = 1");
  if (!statement) return db::unable("read the language preference", statement.error());
  auto row = statement->step();
  if (!row) return db::unable("read the language preference", row.error());
  // A step that succeeds without a row is kept apart from a step that fails: here the settings row
  // itself is absent.
  if (!*row) return fail("Unable to read the language preference: query returned no rows");
  return statement->get_text_at(0);
}

Result<std::string> set_language(AppState& state, const std::string& language) {
  std::string tag = text::trim(language);
  // The comparison is exact after trimming, so " en " passes while "EN" or "zh-cn" is refused
  // before a connection is opened.
  if (tag != "en" && tag != "ms-MY" && tag != "zh-CN") return fail("The selected language is not supported.");
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("UPDATE settings SET language = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = 1");
  if (!statement) return db::unable("save the language preference", statement.error());
  statement->bind(1, tag);
  if (auto ran = statement->run(); !ran) return db::unable("save the language preference", ran.error());
  return tag;
}

}  // namespace quillmarsh::commands
