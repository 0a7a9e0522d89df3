#pragma once
// Contacts out: the contact export and the import template, both in the column names the import
// reads back, and the export of generated test addresses.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh::commands {

// Every live, unarchived contact (of one list when given), newest first, as "csv" or "txt"
// (tab-separated); answers the written path.
Result<std::string> export_contacts(const Database& database, const std::optional<std::int64_t>& list_id,
                                    const std::optional<std::string>& format,
                                    const std::optional<std::string>& output_path);

// The header row and one example row, with a column per active custom field.
Result<std::string> export_contact_template(const Database& database, const std::string& format,
                                            const std::optional<std::string>& output_path);

Result<std::string> export_generated_emails(const Database& database, const models::ExportGeneratedEmailsInput& input);

}  // namespace quillmarsh::commands
