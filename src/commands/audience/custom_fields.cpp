/*
 * Lists, saves, archives and deletes the definitions in contact_custom_fields, and checks the keys
 * and lengths of the values a contact holds under them. A save is cleaned and checked in memory,
 * then written and read back by store_custom_field. A delete strips the field's key from the
 * stored contacts and drops the definition in one transaction. Listing and saving share
 * kFieldColumns and custom_field_from_row, so both give the same shape. A change that succeeds
 * ends in publish_contact_mutation, called after the connection that wrote it has closed.
 */
#include "commands/audience/custom_fields.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "commands/audience/field_rules.hpp"
#include "common/json_input.hpp"
#include "common/text.hpp"
#include "storage/models/contact.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::commands {

namespace {

// The spellings a save accepts, compared exactly, so "Text" is refused.
// normalize_custom_field_value has one branch for each of them and refuses other types, so a type
// added here needs a branch there as well.
constexpr std::array<std::string_view, 6> kFieldTypes = {"text", "number", "boolean",
                                                        "date", "single_select", "multi_select"};
// custom_field_from_row looks these columns up by name, so a select that feeds it must include
// them all; their order is free.
constexpr std::string_view kFieldColumns =
    "id, label, field_key, field_type, options_json, archived_at, created_at, updated_at";
constexpr const char* kMissingField = "The contact field no longer exists.";

}  // namespace

Status validate_custom_field_key(std::string_view key) {
  // The emptiness test has to come first, because front() on an empty view is undefined. "name_2"
  // passes, while "2nd_name" and "_name" fail on their first character.
  bool valid = !key.empty() && text::is_ascii_letter(key.front()) &&
               std::all_of(key.begin() + 1, key.end(),
                           [](char c) { return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '_'; });
  if (valid) return {};
  return fail("Field keys must start with a letter and contain only letters, numbers, or underscores.");
}

Status check_custom_values(const nlohmann::json& values) {
  for (const auto& [key, value] : values.items()) {
    // A key too long to be any field's is not repeated back.
    if (text::longer_than(key, models::kContactFieldLimit)) {
      return fail("Custom field keys must be at most 16,384 characters.");
    }
    // Keys are tested as given, without the trimming and lower-casing that
    // save_contact_custom_field applies: " city" is refused here, and "City" passes without
    // becoming "city".
    if (!validate_custom_field_key(key)) {
      return fail("Custom field \"" + key +
                  "\" must start with a letter and contain only letters, numbers, or underscores.");
    }
    if (models::custom_value_too_long(value)) return fail("Custom field \"" + key + "\" must be at most 16,384 characters.");
  }
  return {};
}

models::ContactCustomField custom_field_from_row(const db::Statement& row) {
  models::ContactCustomField field;
  field.id = row.get_int("id");
  field.label = row.get_text("label");
  field.key = row.get_text("field_key");
  field.field_type = row.get_text("field_type");
  // Text that does not parse becomes a JSON null, which is no array, so the options stay empty.
  // The element test guards the conversion below it, which would throw on an element that is not a
  // string.
  auto options = json_input::parse(row.get_text("options_json")).value_or(nullptr);
  if (options.is_array() && std::all_of(options.begin(), options.end(), [](const auto& o) { return o.is_string(); })) {
    field.options = options.get<std::vector<std::string>>();
  }
  field.archived = !row.is_null("archived_at");
  field.created_at = row.get_text("created_at");
  field.updated_at = row.get_text("updated_at");
  return field;
}

Result<std::vector<models::ContactCustomField>> list_contact_custom_fields(const Database& database,
                                                                          bool include_archived) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // lower() folds ASCII letters only, which is the order asked for; the id settles equal labels.
  std::string sql = "SELECT " + std::string(kFieldColumns) + " FROM contact_custom_fields";
  if (!include_archived) sql += " WHERE archived_at IS NULL";
  // The IS NOT NULL test gives 0 for an active row and 1 for an archived one, so ascending order
  // puts the active rows first.
  sql += " ORDER BY archived_at IS NOT NULL, lower(label), id";
  auto statement = connection->prepare(sql);
  if (!statement) return db::unable("prepare contact fields", statement.error());
  std::vector<models::ContactCustomField> fields;
  // A step ends in an error, in false after the last row, or in true with a row to read. An error
  // drops the fields gathered so far, so a caller never takes a partial list for the whole one.
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("read contact fields", row.error());
    if (!*row) break;
    fields.push_back(custom_field_from_row(*statement));
  }
  return fields;
}

namespace {

// Writes a checked definition and reads it back; the connection closes before anything is published.
Result<models::ContactCustomField> store_custom_field(const Database& database, std::optional<std::int64_t> edit_id,
                                                      const std::string& label, const std::string& key,
                                                      const std::string& field_type, const std::string& options_json) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  std::int64_t id = 0;
  if (edit_id) {
    id = *edit_id;
    auto read = connection->prepare("SELECT field_key FROM contact_custom_fields WHERE id = ?1");
    if (!read) return fail(kMissingField);
    read->bind(1, id);
    auto row = read->step();
    if (!row || !*row) return fail(kMissingField);
    // Contacts keep their values in a JSON object under this key, so a changed key would leave the
    // values already stored without a definition.
    if (read->get_text("field_key") != key) return fail("A custom field key cannot be changed after creation.");
    // The key and archived_at are left out of the update, so editing an archived field keeps it
    // archived.
    auto update = connection->prepare(
        "UPDATE contact_custom_fields SET label = ?1, field_type = ?2, options_json = ?3, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?4");
    if (!update) return db::unable("update the contact field", update.error());
    update->bind(1, label).bind(2, field_type).bind(3, options_json).bind(4, id);
    if (auto done = update->run(); !done) return db::unable("update the contact field", done.error());
  } else {
    auto insert = connection->prepare(
        "INSERT INTO contact_custom_fields (label, field_key, field_type, options_json) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return db::unable("add the contact field", insert.error());
    insert->bind(1, label).bind(2, key).bind(3, field_type).bind(4, options_json);
    if (auto done = insert->run(); !done) return db::unable("add the contact field", done.error());
    // The row id belongs to the connection that ran the insert, so it must be taken from this one,
    // before any other insert on it.
    id = connection->last_insert_rowid();
  }
  // The database sets the timestamps, so the caller's copy is read from the stored row instead of
  // being built from the arguments.
  auto read_back =
      connection->prepare("SELECT " + std::string(kFieldColumns) + " FROM contact_custom_fields WHERE id = ?1");
  if (!read_back) return db::unable("read the saved contact field", read_back.error());
  read_back->bind(1, id);
  auto row = read_back->step();
  if (!row) return db::unable("read the saved contact field", row.error());
  if (!*row) return unable("read the saved contact field", "Query returned no rows");
  return custom_field_from_row(*read_back);
}

}  // namespace

Result<models::ContactCustomField> save_contact_custom_field(const Database& database,
                                                             const models::SaveContactCustomFieldInput& input) {
  const std::string label = text::trim(input.label);
  // " Home_City " becomes "home_city"; the key rule, the comparison on an edit and the insert all
  // work on this cleaned form.
  const std::string key = text::ascii_lower(text::trim(input.key));
  if (label.empty()) return fail("Field label is required.");
  if (auto valid = validate_custom_field_key(key); !valid) return std::unexpected(valid.error());
  if (std::find(kFieldTypes.begin(), kFieldTypes.end(), input.field_type) == kFieldTypes.end()) {
    return fail("Choose a supported custom field type.");
  }
  std::vector<std::string> options;
  for (const auto& option : input.options) {
    std::string trimmed = text::trim(option);
    if (!trimmed.empty()) options.push_back(std::move(trimmed));
  }
  // unique() removes only neighbouring duplicates, so the sort must come first. " Red", "Blue", ""
  // and "Red" become Red, Blue, Red after trimming, then Blue, Red, Red, and finally Blue, Red.
  // The order the user gave is not kept, and "red" and "Red" count as two choices.
  std::sort(options.begin(), options.end());
  options.erase(std::unique(options.begin(), options.end()), options.end());
  // Tested after the cleaning, so a list of blank choices counts as having none. The other types
  // may come without options and then store an empty array.
  if ((input.field_type == "single_select" || input.field_type == "multi_select") && options.empty()) {
    return fail("Add at least one choice for a select field.");
  }
  const std::string options_json = models::dump(nlohmann::json(options));

  auto saved = store_custom_field(database, input.id, label, key, input.field_type, options_json);
  if (saved) publish_contact_mutation(database);
  return saved;
}

// Archiving only stamps the definition; the values in contacts are not touched, unlike in a
// delete. The inner block exists to close the connection before the publish. Archiving a field
// that is already archived moves its archived_at to the present.
Status set_contact_custom_field_archived(const Database& database, std::int64_t field_id, bool archived) {
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto update = connection->prepare(
        archived ? "UPDATE contact_custom_fields SET archived_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
                   "WHERE id = ?1"
                 : "UPDATE contact_custom_fields SET archived_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!update) return db::unable("update the contact field", update.error());
    update->bind(1, field_id);
    auto changed = update->run();
    if (!changed) return db::unable("update the contact field", changed.error());
    // SQLite counts the rows matched, even when their values stay the same, so zero means that the
    // id does not exist and not that the field already was in the wanted state.
    if (*changed == 0) return fail(kMissingField);
  }
  publish_contact_mutation(database);
  return {};
}

namespace {

// Works in a fixed order: find the key, collect the contacts, rewrite those that hold the key,
// delete the definition, commit. A return before the commit leaves none of it committed.
Status remove_custom_field(const Database& database, std::int64_t field_id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change a contact between the read below and its rewrite, which would otherwise overwrite that
  // change.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("start deleting the contact field", transaction.error());

  auto read = connection->prepare("SELECT field_key FROM contact_custom_fields WHERE id = ?1");
  if (!read) return fail(kMissingField);
  read->bind(1, field_id);
  auto found = read->step();
  if (!found || !*found) return fail(kMissingField);
  // The key is the only link from the definition to the values in contacts, so it is copied before
  // the row goes.
  const std::string key = read->get_text("field_key");

  // Read every contact first: rewriting rows while stepping over the same table is unsafe.
  std::vector<std::pair<std::int64_t, std::string>> contacts;
  {
    // With no WHERE clause this takes in archived and deleted contacts too, so none of them keeps
    // a value of the removed field. The custom values of the whole table are in memory at once.
    auto values = connection->prepare("SELECT id, custom_fields FROM contacts");
    if (!values) return db::unable("prepare contact values", values.error());
    // `first` only chooses the wording of the error: a failure on the first step is told apart
    // from one further into the rows.
    for (bool first = true;; first = false) {
      auto row = values->step();
      if (!row) return db::unable(first ? "read contact values" : "read a contact value", row.error());
      if (!*row) break;
      contacts.emplace_back(values->get_int("id"), values->get_text("custom_fields"));
    }
  }
  auto rewrite = connection->prepare("UPDATE contacts SET custom_fields = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2");
  if (!rewrite) return db::unable("remove custom values", rewrite.error());
  for (const auto& [id, text] : contacts) {
    auto object = json_input::parse(text).value_or(nullptr);
    // Skips a contact whose text is not a JSON object or lacks the key, so its text and updated_at
    // stay as they were. For the key "city", {"age":3,"city":"Oslo"} is rewritten as {"age":3},
    // while {"age":3} is left alone.
    if (!object.is_object() || object.erase(key) == 0) continue;
    // One prepared statement serves all contacts; SQLite refuses new bindings on a statement that
    // has been stepped until it is reset.
    rewrite->reset();
    rewrite->bind(1, models::dump(object)).bind(2, id);
    if (auto done = rewrite->run(); !done) return db::unable("remove custom values", done.error());
  }

  auto remove = connection->prepare("DELETE FROM contact_custom_fields WHERE id = ?1");
  if (!remove) return db::unable("delete the contact field", remove.error());
  remove->bind(1, field_id);
  if (auto done = remove->run(); !done) return db::unable("delete the contact field", done.error());
  if (auto done = transaction->commit(); !done) return db::unable("commit the field deletion", done.error());
  return {};
}

}  // namespace

Status delete_contact_custom_field(const Database& database, std::int64_t field_id) {
  auto removed = remove_custom_field(database, field_id);
  if (removed) publish_contact_mutation(database);
  return removed;
}

void publish_contact_mutation(const Database& database) {
  (void)database.sync_contacts();
}

}  // namespace quillmarsh::commands
