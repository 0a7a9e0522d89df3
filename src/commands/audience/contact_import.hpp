#pragma once
// Contact files in: parsing (CSV, tab-separated text, one address a line), the preview of what a
// file holds, and the import under the user's duplicate, unknown-field and error policies.
// The preview and the import read the file through one parse.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/contact.hpp"
#include "storage/models/import.hpp"
#include "storage/models/list.hpp"

namespace quillmarsh::commands {

// One contact read from a file; every text trimmed, the address lower-cased, nothing validated.
struct ParsedContact {
  std::uint64_t row = 0;  // as the user counts: the header is row 1; lines of a plain list from 1
  std::string email;
  std::string first_name, last_name, display_name, phone, address, postcode, country, country_code, company,
      job_title, birthday, language, language_code, currency, tax_number, lead_source, consent, notes, product,
      purpose;
  bool display_name_custom = false;
  // The file gave a consent of its own (a non-empty consent cell); a plain list never does, so an
  // update keeps the consent a contact already has.
  bool consent_given = false;
  nlohmann::json custom_fields = nlohmann::json::object();  // key -> the cell's text
  // The address cell held more than an address may (254 bytes): `email` is left empty.
  bool email_too_long = false;
  // Columns ("notes", "custom." + key) whose cells were longer than a contact field may be, in
  // column order: their values are left empty.
  std::vector<std::string> too_long;
  bool operator==(const ParsedContact&) const = default;
};

// The longest value a contact file may give one field (characters, after trimming); the
// custom-field definitions a file carries may take up to `kContactDefinitionsLimit` bytes.
using models::kContactFieldLimit;
inline constexpr std::size_t kContactDefinitionsLimit = 1'048'576;
// What the preview says of a value over the limit.
inline constexpr std::string_view kTooLongIssue =
    "This value is longer than 16,384 characters. It will be left empty if you continue.";

struct ParsedContactFile {
  std::vector<ParsedContact> contacts;
  std::vector<models::ContactCustomField> custom_field_definitions;  // carried by the file
  std::set<std::string> custom_field_keys;                            // named by its header row
};

// The record of one line of a plain address list: consent "unknown", everything else empty.
ParsedContact empty_parsed_contact(std::uint64_t row);

// Reads only `filename` and `content`. A ".txt" file whose first line holds a tab is
// tab-separated, any other ".txt" file one address a line; every other name is CSV.
Result<ParsedContactFile> parse_contacts(const models::ImportContactsInput& input);

// What a parsed file would give, row by row, without writing anything.
Result<models::ContactImportPreview> import_preview(const Database& database, const ParsedContactFile& file);

Result<models::ContactImportPreview> preview_contact_import(const Database& database,
                                                            const models::ImportContactsInput& input);

// Blocking (DNS when verification before import is on): registered as an asynchronous command.
// A row that cannot be stored is reported as "Row N: ..." in the messages; the other rows go on.
Result<models::ImportResult> import_contacts(const Database& database, const models::ImportContactsInput& input);

}  // namespace quillmarsh::commands
