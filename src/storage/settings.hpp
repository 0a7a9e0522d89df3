#pragma once
// The one reader of the settings row. It never writes and never carries a secret: the credential
// store is only asked whether the AI key and the analytics credentials exist.
#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/settings.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::commands {

// Reads the row with id 1 and asks the application's credential store.
Result<models::AppSettings> read_settings(const Database& database);
// The same against a given credential store.
Result<models::AppSettings> read_settings(const Database& database, secrets::CredentialStore& store);

}  // namespace quillmarsh::commands
