/*
 * Writes contacts, an import template or generated addresses to a CSV or TXT file and answers with
 * its path. The contact export and the template start with the same columns, the first of which
 * carries the custom field definitions as JSON, so the file brings its own schema along. An
 * unsupported format is refused before a file is created, and the path is returned only after
 * finish has succeeded. Contact rows pass through a buffer that is emptied as it fills, so the
 * whole audience never has to fit in memory as text.
 */
#include "commands/audience/contact_exports.hpp"

#include <set>
#include <string>
#include <vector>

#include "commands/audience/contact_queries.hpp"
#include "commands/audience/custom_fields.hpp"
#include "commands/audience/export_path.hpp"
#include "common/csv.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::commands {

namespace {

// The columns the contact export and the import template share, in their order.
const std::vector<std::string>& shared_columns() {
  // Values are matched to these columns by position. A column added, removed or moved here needs
  // the same change in the cells of export_contacts and in the example row of
  // export_contact_template. The list is built once and shared, so callers copy it before
  // appending.
  static const std::vector<std::string> columns{
      "__custom_fields_schema", "first_name", "last_name", "display_name", "email", "phone", "address",
      "postcode", "country", "country_code", "company", "job_title", "birthday", "language", "language_code",
      "currency", "tax_number", "lead_source", "consent", "notes"};
  return columns;
}

// Anything but "txt" gets a comma; callers have already refused formats other than CSV and TXT.
char delimiter_of(std::string_view format) { return format == "txt" ? '\t' : ','; }

// A missing key, or custom values that are not an object, give an empty cell, so the row keeps its
// width. Strings are taken without JSON quotes, while other values are written as JSON, such as 42
// or true.
std::string custom_cell(const nlohmann::json& values, const std::string& key) {
  if (!values.is_object()) return {};
  auto found = values.find(key);
  if (found == values.end()) return {};
  return found->is_string() ? found->get<std::string>() : models::dump(*found);
}

}  // namespace

Result<std::string> export_contacts(const Database& database, const std::optional<std::int64_t>& list_id,
                                    const std::optional<std::string>& format,
                                    const std::optional<std::string>& output_path) {
  models::ContactQuery query;
  query.list_id = list_id;
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // One read: the columns and the rows come from the same state of the store, however long the walk.
  auto reading = db::Transaction::begin(*connection);
  if (!reading) return db::unable("read contacts", reading.error());
  auto keys = contact_custom_keys(*connection, query);
  if (!keys) return std::unexpected(keys.error());
  auto definitions = list_contact_custom_fields(database, true);
  if (!definitions) return std::unexpected(definitions.error());
  // Adding the defined keys to those found on the contacts gives a defined field its column even
  // when no exported contact has a value for it.
  for (const auto& field : *definitions) keys->insert(field.key);
  // The format defaults to CSV and ignores case: "TXT" becomes "txt", which then serves as the
  // file extension and selects the tab.
  const std::string kind = format ? text::ascii_lower(*format) : "csv";
  if (kind != "csv" && kind != "txt") return fail("Contact exports support CSV or TXT format.");
  auto path = export_path(database, output_path, "contacts-" + time::file_stamp_now() + "." + kind, kind);
  if (!path) return std::unexpected(path.error());
  const char delimiter = delimiter_of(kind);
  auto file = ExportFile::create(*path);
  if (!file) return unable("create the contact export", file.error());

  std::vector<std::string> header = shared_columns();
  header.insert(header.end(), {"verification_status", "consent_source", "consent_at", "status"});
  // The prefix keeps a custom key apart from the fixed columns: a custom field "company" becomes
  // "custom.company".
  for (const auto& key : *keys) header.push_back("custom." + key);
  if (auto done = file->write(csv::line(header, delimiter)); !done) {
    return unable("write contact export headers", done.error());
  }
  // The schema is the same for every contact, so it is turned into text once and repeated in the
  // first cell of each row.
  const std::string schema = models::to_json_text(*definitions);
  // Rows gather in a buffer that goes to the file whenever it holds a few hundred kilobytes.
  constexpr std::size_t kFlushAt = 256 * 1024;
  std::string pending;
  auto flush = [&]() -> Status {
    if (pending.empty()) return {};
    auto done = file->write(pending);
    // The buffer is emptied even when the write failed. The error then ends the walk, so the lost
    // rows are not tried again.
    pending.clear();
    if (!done) return unable("write the contact export", done.error());
    return {};
  };
  auto written = for_each_contact(*connection, query, [&](const models::Contact& c) -> Status {
    // Pointers spare a copy of each text and are used only while this contact is at hand. The
    // order is that of shared_columns, followed by the four columns the header adds after them.
    const std::string* cells[] = {&schema,     &c.first_name, &c.last_name,   &c.display_name, &c.email,
                                  &c.phone,    &c.address,    &c.postcode,    &c.country,      &c.country_code,
                                  &c.company,  &c.job_title,  &c.birthday,    &c.language,     &c.language_code,
                                  &c.currency, &c.tax_number, &c.lead_source, &c.consent,      &c.notes,
                                  &c.verification_status,     &c.consent_source, &c.consent_at, &c.status};
    bool first = true;
    for (const auto* cell : cells) {
      if (!first) pending.push_back(delimiter);
      first = false;
      csv::append_cell(pending, *cell, delimiter);
    }
    // The header was built from the same keys in the same order, so each value lands under its own
    // name.
    for (const auto& key : *keys) {
      pending.push_back(delimiter);
      csv::append_cell(pending, custom_cell(c.custom_fields, key), delimiter);
    }
    pending.push_back('\n');
    // The size is tested after a complete row, so the buffer can pass 262144 bytes by up to one
    // row. A failed flush is returned to the walk as its error.
    return pending.size() >= kFlushAt ? flush() : Status{};
  });
  if (!written) return std::unexpected(written.error());
  // The last rows usually stay below the threshold and would be missing from the file without this
  // flush.
  if (auto done = flush(); !done) return std::unexpected(done.error());
  if (auto done = file->finish(); !done) return unable("finish the contact export", done.error());
  return path->string();
}

Result<std::string> export_contact_template(const Database& database, const std::string& format,
                                            const std::optional<std::string>& output_path) {
  const std::string kind = text::ascii_lower(format);
  if (kind != "csv" && kind != "txt") return fail("Contact templates support CSV or TXT format.");
  auto definitions = list_contact_custom_fields(database, false);
  if (!definitions) return std::unexpected(definitions.error());
  auto path = export_path(database, output_path, "quillmarsh-contact-template." + kind, kind);
  if (!path) return std::unexpected(path.error());
  const char delimiter = delimiter_of(kind);
  auto file = ExportFile::create(*path);
  if (!file) return unable("create the contact template", file.error());
  std::vector<std::string> header = shared_columns();
  // One value for each shared column, in the same order, starting with the schema text.
  std::vector<std::string> example{models::to_json_text(*definitions),
                                   "Alex",
                                   "Tan",
                                   "Alex Tan",
                                   "alex.tan@example.com",
                                   "+6591234567",
                                   "10 Example Street",
                                   "018956",
                                   "Singapore",
                                   "SG",
                                   "Example Pte Ltd",
                                   "Marketing Manager",
                                   "1990-04-12",
                                   "English",
                                   "en",
                                   "SGD",
                                   "TAX-12345",
                                   "Website",
                                   "unknown",
                                   "Example contact"};
  // Each custom field adds a header and an empty example cell together, so both lines keep the
  // same number of columns.
  for (const auto& field : *definitions) {
    header.push_back("custom." + field.key);
    example.emplace_back();
  }
  if (auto done = file->write(csv::line(header, delimiter)); !done) {
    return unable("write template headers", done.error());
  }
  if (auto done = file->write(csv::line(example, delimiter)); !done) {
    return unable("write the template example", done.error());
  }
  if (auto done = file->finish(); !done) return unable("finish the contact template", done.error());
  return path->string();
}

Result<std::string> export_generated_emails(const Database& database,
                                            const models::ExportGeneratedEmailsInput& input) {
  if (input.emails.empty()) return fail("Generate at least one email address before exporting.");
  // The format is compared as given, without lowering its case as the contact exports do, so "TXT"
  // is refused here.
  if (input.format != "txt" && input.format != "csv") return fail("Choose TXT or CSV export format.");
  auto path = export_path(database, input.output_path,
                          "quillmarsh-generated-emails-" + time::file_stamp_now() + "." + input.format, input.format);
  if (!path) return std::unexpected(path.error());
  if (input.format == "txt") {
    std::string text;
    // The line break goes before each address except the first, so the text has one address per
    // line and no trailing break. The TXT form leaves out the verification results.
    for (const auto& entry : input.emails) text += (text.empty() ? "" : "\n") + entry.email;
    auto file = ExportFile::create(*path);
    if (!file) return unable("save generated email export", file.error());
    if (auto done = file->write(text); !done) return unable("save generated email export", done.error());
    if (auto done = file->finish(); !done) return unable("save generated email export", done.error());
    return path->string();
  }
  auto file = ExportFile::create(*path);
  if (!file) return unable("create generated email export", file.error());
  if (auto done = file->write(csv::line({"email", "verification_status", "verification_detail"}, ',')); !done) {
    return unable("write generated email headers", done.error());
  }
  for (const auto& entry : input.emails) {
    // The cells follow the order of the header written above.
    if (auto done = file->write(csv::line({entry.email, entry.verification_status, entry.verification_detail}, ','));
        !done) {
      return unable("write a generated email", done.error());
    }
  }
  if (auto done = file->finish(); !done) return unable("save generated email export", done.error());
  return path->string();
}

}  // namespace quillmarsh::commands
