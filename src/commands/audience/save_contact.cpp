/*
 * Saves one contact from the form in stages. The input is first checked and copied in canonical
 * form into a CheckedContact; the coroutine then reads the settings, optionally verifies the
 * address, and hands contact and verdict to the store step. The write runs in one immediate
 * transaction that covers the duplicate check, the insert or update, the list membership and the
 * stopping of queued mail. Insert and update share one column table, whose order the binding code
 * has to follow.
 */
#include "commands/audience/save_contact.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "commands/audience/bulk_contacts.hpp"
#include "commands/audience/contact_queries.hpp"
#include "commands/audience/custom_fields.hpp"
#include "commands/audience/field_rules.hpp"
#include "common/address.hpp"
#include "common/text.hpp"
#include "common/text_view.hpp"
#include "sending/verification.hpp"
#include "storage/settings.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::commands {

// The status "unknown" is not "invalid", so store_contact lets the save go on and records this
// outcome with the contact.
VerificationOutcome verification_disabled() {
  return {"unknown", "Verification was disabled when the contact was saved."};
}

// Returns at the first failure, so the order of the checks decides which message the user sees
// when several fields are wrong. Values are copied into `checked.values` along the way, and a
// partly filled contact never leaves the method.
Result<CheckedContact> check_contact_save(const Database& database, const models::SaveContactInput& input) {
  CheckedContact checked;
  checked.id = input.id;
  checked.list_id = input.list_id;
  models::Contact& c = checked.values;

  // Nothing longer than a contact field may hold goes further; the address has its own bound below.
  for (const auto& [label, value] : std::initializer_list<std::pair<std::string_view, const std::string*>>{
           {"First name", &input.first_name}, {"Last name", &input.last_name}, {"Display name", &input.display_name},
           {"Phone", &input.phone}, {"Address", &input.address}, {"Postcode", &input.postcode},
           {"Country", &input.country}, {"Country code", &input.country_code}, {"Company", &input.company},
           {"Job title", &input.job_title}, {"Birthday", &input.birthday}, {"Language", &input.language},
           {"Language code", &input.language_code}, {"Currency", &input.currency}, {"Tax number", &input.tax_number},
           {"Lead source", &input.lead_source}, {"Consent", &input.consent}, {"Notes", &input.notes},
           {"Product", &input.product}, {"Purpose", &input.purpose}, {"Consent source", &input.consent_source}}) {
    // Measured after trimming, so surrounding blanks do not count against the limit.
    if (auto short_enough = check_value_length(label, text::trimmed(*value)); !short_enough) {
      return std::unexpected(short_enough.error());
    }
  }
  // An address is at most 254 bytes; a longer one is no address, and is not lowered or copied.
  if (text::trimmed(input.email).size() > 254) return fail("Enter a valid contact email address.");

  c.email = text::to_lower(text::trim(input.email));
  c.first_name = text::trim(input.first_name);
  c.last_name = text::trim(input.last_name);
  // Both names must be present, also because the display name falls back to them further down.
  if (c.first_name.empty()) return fail("First name is required when adding or editing a contact.");
  if (c.last_name.empty()) return fail("Last name is required when adding or editing a contact.");
  if (!address::is_valid(c.email)) return fail("Enter a valid contact email address.");
  c.consent_source = text::trim(input.consent_source);
  if (c.consent_source.empty()) return fail("Record the contact consent source.");
  // Compared exactly as given, without trimming or lowering. This also keeps the form from setting
  // the "deleted" status that the duplicate check looks for.
  if (input.status != "subscribed" && input.status != "unsubscribed") {
    return fail("The contact status must be subscribed or unsubscribed.");
  }
  c.status = input.status;

  auto phone = normalize_phone(input.phone);
  if (!phone) return std::unexpected(phone.error());
  auto country_code = normalize_two_letter_code("Country", input.country, input.country_code);
  if (!country_code) return std::unexpected(country_code.error());
  auto language_code = normalize_two_letter_code("Language", input.language, input.language_code);
  if (!language_code) return std::unexpected(language_code.error());
  auto currency = normalize_currency(input.currency);
  if (!currency) return std::unexpected(currency.error());
  auto consent = validate_consent(input.consent);
  if (!consent) return std::unexpected(consent.error());
  if (auto birthday = validate_birthday(input.birthday); !birthday) return std::unexpected(birthday.error());
  c.phone = std::move(*phone);
  c.country_code = std::move(*country_code);
  // The code rule answers upper case for countries and languages alike; a language code is stored
  // in lower case, so "EN" becomes "en" while a country code such as "US" stays.
  c.language_code = text::ascii_lower(*language_code);
  c.currency = std::move(*currency);
  c.consent = std::move(*consent);
  c.birthday = text::trim(input.birthday);

  const std::string custom_name = text::trim(input.display_name);
  c.display_name_custom = input.display_name_custom;
  // The custom name counts only when the flag is set and the text is not blank. With the flag set
  // and a display name of spaces, "Ada" and "Smith" still give "Ada Smith".
  c.display_name = input.display_name_custom && !custom_name.empty() ? custom_name : c.first_name + " " + c.last_name;

  // The shape is checked first, as the steps below take an object of values by key.
  if (!input.custom_fields.is_object()) return fail("Custom personalization values must be an object.");
  if (auto valid = check_custom_values(input.custom_fields); !valid) return std::unexpected(valid.error());
  auto definitions = list_contact_custom_fields(database, false);
  if (!definitions) return std::unexpected(definitions.error());
  // Needs the definitions just read, since the type of each definition decides the canonical form
  // of its value.
  auto custom_fields = normalize_custom_field_values(*definitions, input.custom_fields);
  if (!custom_fields) return std::unexpected(custom_fields.error());
  c.custom_fields = std::move(*custom_fields);

  c.address = text::trim(input.address);
  c.postcode = text::trim(input.postcode);
  c.country = text::trim(input.country);
  c.company = text::trim(input.company);
  c.job_title = text::trim(input.job_title);
  c.language = text::trim(input.language);
  c.tax_number = text::trim(input.tax_number);
  c.lead_source = text::trim(input.lead_source);
  c.notes = text::trim(input.notes);
  c.product = text::trim(input.product);
  c.purpose = text::trim(input.purpose);

  {
    // A list that is gone is reported here, before the settings read and the address check are
    // spent on the save. EXISTS answers one row either way, so the verdict is in `found`, not in
    // whether a row came.
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare("SELECT EXISTS (SELECT 1 FROM email_lists WHERE id = ?1) AS found");
    if (!statement) return db::unable("validate the email list", statement.error());
    statement->bind(1, input.list_id);
    auto row = statement->step();
    if (!row) return db::unable("validate the email list", row.error());
    if (!*row || !statement->get_bool("found")) return fail("The selected email list no longer exists.");
  }
  return checked;
}

namespace {

// Another live contact (archived ones count) with this address, or with this phone when there is one.
db::DbResult<bool> has_duplicate(db::Connection& connection, const CheckedContact& contact) {
  // `email = ?` compares through the column's NOCASE collation and so uses its index.
  std::string sql =
      "SELECT EXISTS (SELECT 1 FROM contacts WHERE status <> 'deleted' AND (?1 IS NULL OR id <> ?1) AND (email = ?2";
  // Added only for a contact with a phone: an empty one would match every live contact that has
  // none, and the save would be refused as a duplicate.
  if (!contact.values.phone.empty()) sql += " OR phone = ?3";
  sql += ")) AS found";
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // A new contact has no id, which makes `?1 IS NULL` true and compares all live rows. When
  // contact 7 is edited, `id <> 7` leaves out its own row, so keeping its address is no duplicate.
  statement->bind(1, contact.id).bind(2, contact.values.email);
  // ?3 exists in the statement only under this same condition, so the two tests have to stay
  // alike.
  if (!contact.values.phone.empty()) statement->bind(3, contact.values.phone);
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row && statement->get_bool("found");
}

// The columns the save writes, in one order for the insert and the update.
constexpr const char* kWrittenColumns[] = {
    "email", "first_name", "last_name", "display_name", "display_name_custom", "phone", "address", "postcode",
    "country", "country_code", "company", "job_title", "birthday", "language", "language_code", "currency",
    "tax_number", "lead_source", "consent", "notes", "product", "purpose", "custom_fields", "verification_status",
    "verification_detail", "consent_source", "status"};
// The 27 columns take parameters ?1 to ?27, which leaves ?28 for the id in the update.
constexpr int kWrittenCount = static_cast<int>(std::size(kWrittenColumns));

// Binds by position, in exactly the order of kWrittenColumns. A new or moved column has to change
// in both places; two text values in swapped order would be stored in each other's columns without
// an error.
void bind_written(db::Statement& statement, const models::Contact& c, const VerificationOutcome& verification) {
  // Raised before each bind because SQLite numbers its parameters from 1.
  int i = 0;
  for (const std::string* value : {&c.email, &c.first_name, &c.last_name, &c.display_name}) statement.bind(++i, *value);
  statement.bind(++i, c.display_name_custom);
  for (const std::string* value :
       {&c.phone, &c.address, &c.postcode, &c.country, &c.country_code, &c.company, &c.job_title, &c.birthday,
        &c.language, &c.language_code, &c.currency, &c.tax_number, &c.lead_source, &c.consent, &c.notes, &c.product,
        &c.purpose}) {
    statement.bind(++i, *value);
  }
  statement.bind(++i, models::dump(c.custom_fields));
  statement.bind(++i, verification.status);
  statement.bind(++i, verification.detail);
  statement.bind(++i, c.consent_source);
  statement.bind(++i, c.status);
}

// Builds "INSERT INTO contacts (email, first_name, ...) VALUES (?1, ?2, ...)"; numbering from the
// index ties each parameter to its column.
std::string insert_sql() {
  std::string columns, values;
  for (int i = 0; i < kWrittenCount; ++i) {
    columns += (i ? ", " : "") + std::string(kWrittenColumns[i]);
    values += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  return "INSERT INTO contacts (" + columns + ") VALUES (" + values + ")";
}

std::string update_sql() {
  std::string assignments;
  for (int i = 0; i < kWrittenCount; ++i) {
    // Each assignment can end in a comma because updated_at always follows the last one.
    assignments += std::string(kWrittenColumns[i]) + " = ?" + std::to_string(i + 1) + ", ";
  }
  return "UPDATE contacts SET " + assignments + "updated_at = CURRENT_TIMESTAMP WHERE id = ?" +
         std::to_string(kWrittenCount + 1);
}

// Writes the contact, its membership and the change to its queued mail under one commit; a return
// before that commit leaves none of them committed. Answers the id of the new or edited row.
Result<std::int64_t> write_contact(const Database& database, const CheckedContact& contact,
                                   const VerificationOutcome& verification) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // Immediate: the duplicate check and the write hold the write lock together, so two quick saves
  // of one address cannot both pass the check.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("start saving the contact", transaction.error());

  auto duplicate = has_duplicate(*connection, contact);
  if (!duplicate) return db::unable("check for a duplicate contact", duplicate.error());
  if (*duplicate) return fail("Another contact already uses this email address or phone number.");

  std::int64_t id = 0;
  const char* step = contact.id ? "update the contact" : "add the contact";
  auto write = connection->prepare(contact.id ? update_sql() : insert_sql());
  if (!write) return db::unable(step, write.error());
  bind_written(*write, contact.values, verification);
  // Only the update has this extra parameter; the insert ends at kWrittenCount.
  if (contact.id) write->bind(kWrittenCount + 1, *contact.id);
  if (auto done = write->run(); !done) return db::unable(step, done.error());
  // Read before the membership insert below, which could change the last row id of the connection.
  id = contact.id ? *contact.id : connection->last_insert_rowid();

  // An edit may name a list the contact is already on, which OR IGNORE accepts. The save only adds
  // a membership; it takes the contact off no other list.
  auto join = connection->prepare("INSERT OR IGNORE INTO list_contacts (list_id, contact_id) VALUES (?1, ?2)");
  if (!join) return db::unable("add the contact to the list", join.error());
  join->bind(1, contact.list_id).bind(2, id);
  if (auto done = join->run(); !done) return db::unable("add the contact to the list", done.error());

  // Either reason is enough: a subscribed contact whose consent is "opt_out" also has its mail
  // stopped, while the consent "unknown" does not stop it. Using the same connection makes the
  // stop part of this transaction.
  if (contact.values.status != "subscribed" || contact.values.consent == "opt_out") {
    if (auto done = QueuedMail(*connection).stop(id, kContactIneligible); !done) {
      return db::unable("stop queued mail for the contact", done.error());
    }
  }
  if (auto done = transaction->commit(); !done) return db::unable("commit the contact", done.error());
  return id;
}

}  // namespace

// An "invalid" verdict ends the save before any connection is opened. The contact is read back
// after the commit, so the answer holds what the database stored, and the change is published
// after that.
Result<models::Contact> store_contact(const Database& database, const CheckedContact& contact,
                                      const VerificationOutcome& verification) {
  if (verification.status == "invalid") return fail("This contact could not be added: " + verification.detail);
  auto id = write_contact(database, contact, verification);
  if (!id) return std::unexpected(std::move(id.error()));
  auto stored = contact_by_id(database, *id);
  if (!stored) return stored;
  publish_contact_mutation(database);
  return stored;
}

// `input` is taken by value, so it lives in the coroutine across the waits. `state` is held by
// reference, and its runtime is used again after the first wait, so both have to outlive the task.
runtime::Task<Result<models::Contact>> save_contact(AppState& state, models::SaveContactInput input) {
  const Database database = state.database;
  runtime::Runtime& runtime = state.app_handle.runtime();
  auto checked = check_contact_save(database, input);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  auto read = [database] { return read_settings(database); };
  auto settings = co_await runtime.blocking(std::move(read));
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  // Stands unless the setting below is on. That setting is named for imports but decides about
  // verification for this form too.
  VerificationOutcome outcome = verification_disabled();
  if (settings->verify_before_import) {
    // Captures a copy of the address, so the check on the blocking pool does not depend on
    // `checked`.
    auto check = [email = checked->values.email] { return verification::verify_email_address(email); };
    auto verified = co_await runtime.blocking(std::move(check));
    // Verdicts other than "invalid" are stored with the contact and do not stop the save.
    outcome = {verified.status, verified.detail};
  }
  co_return store_contact(database, *checked, outcome);
}

}  // namespace quillmarsh::commands
