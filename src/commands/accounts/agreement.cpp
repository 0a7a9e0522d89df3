/*
 * Reads and records acceptance of the license agreement, which is kept in the settings row with id
 * 1. Both commands trim the version and end in status_on, so an acceptance is reported from what
 * the database holds after the write.
 */
#include "commands/accounts/agreement.hpp"

#include "common/text.hpp"

namespace quillmarsh::commands {
namespace {

Result<models::AgreementStatus> status_on(db::Connection& connection, const std::string& version) {
  auto statement = connection.prepare("SELECT agreement_version, agreement_accepted_at FROM settings WHERE id = 1");
  if (!statement) return db::unable("read the license agreement status", statement.error());
  auto row = statement->step();
  if (!row) return db::unable("read the license agreement status", row.error());
  // The row must already exist, as nothing here creates it.
  if (!*row) return fail("Unable to read the license agreement status: query returned no rows");
  return models::make_agreement_status(version, statement->get_optional_text("agreement_version"),
                                       statement->get_optional_text("agreement_accepted_at"));
}

}  // namespace

Result<models::AgreementStatus> get_agreement_status(AppState& state, const std::string& version) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  return status_on(*connection, text::trim(version));
}

Result<models::AgreementStatus> accept_agreement(AppState& state, const std::string& version) {
  const std::string trimmed = text::trim(version);
  // A blank version is refused before the database is opened, so it cannot overwrite a recorded
  // acceptance.
  if (trimmed.empty()) return fail("The agreement version is required.");
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "UPDATE settings SET agreement_version = ?1, agreement_accepted_at = CURRENT_TIMESTAMP, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = 1");
  if (!statement) return db::unable("record agreement acceptance", statement.error());
  statement->bind(1, trimmed);
  if (auto ran = statement->run(); !ran) return db::unable("record agreement acceptance", ran.error());
  // Reads back over the same connection. An UPDATE that matches no row is not an SQL error, so a
  // missing settings row comes to light here.
  return status_on(*connection, trimmed);
}

}  // namespace quillmarsh::commands
