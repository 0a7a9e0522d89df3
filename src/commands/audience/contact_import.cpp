#include "commands/audience/contact_import.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commands/audience/bulk_contacts.hpp"
#include "commands/audience/custom_fields.hpp"
#include "commands/audience/list_check.hpp"
#include "commands/audience/field_rules.hpp"
#include "common/address.hpp"
#include "common/csv.hpp"
#include "common/json_input.hpp"
#include "common/text.hpp"
#include "common/text_view.hpp"
#include "sending/verification.hpp"
#include "storage/schema.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::commands {

namespace {

using Field = std::string ParsedContact::*;

// Header names that fill a contact field of the same name.
constexpr std::array<std::pair<std::string_view, Field>, 20> kTextColumns{{
    {"first_name", &ParsedContact::first_name},     {"last_name", &ParsedContact::last_name},
    {"display_name", &ParsedContact::display_name}, {"phone", &ParsedContact::phone},
    {"address", &ParsedContact::address},           {"postcode", &ParsedContact::postcode},
    {"country", &ParsedContact::country},           {"country_code", &ParsedContact::country_code},
    {"company", &ParsedContact::company},           {"job_title", &ParsedContact::job_title},
    {"birthday", &ParsedContact::birthday},         {"language", &ParsedContact::language},
    {"language_code", &ParsedContact::language_code}, {"currency", &ParsedContact::currency},
    {"tax_number", &ParsedContact::tax_number},     {"lead_source", &ParsedContact::lead_source},
    {"consent", &ParsedContact::consent},           {"notes", &ParsedContact::notes},
    {"product", &ParsedContact::product},           {"purpose", &ParsedContact::purpose},
}};

constexpr std::string_view kSchemaColumn = "__custom_fields_schema";
// Written by the contact export and read back by nothing.
constexpr std::array<std::string_view, 4> kIgnoredColumns{"status", "consent_source", "consent_at",
                                                          "verification_status"};

bool is_reserved(std::string_view name) {
  if (name == "email" || name == kSchemaColumn) return true;
  if (std::ranges::find(kIgnoredColumns, name) != kIgnoredColumns.end()) return true;
  return std::ranges::any_of(kTextColumns, [&](const auto& column) { return column.first == name; });
}

// The cell as the user meant it: trimmed, and without the apostrophe our exports put before a
// cell a spreadsheet would otherwise run as a formula.
std::string cell_at(const csv::Record& record, std::optional<std::size_t> index) {
  if (!index || *index >= record.size()) return {};
  // Unguarding a trimmed cell leaves it trimmed: what follows the apostrophe is no blank.
  return csv::unguard(text::trim(record[*index]));
}

// ASCII text lowers the same byte by byte; only the rest needs the Unicode rules.
std::string lower_address(std::string value) {
  if (!std::ranges::all_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text::to_lower(value);
  }
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value;
}

// RFC 5321's longest address; the header's bounds.
constexpr std::size_t kLongestAddress = 254;
constexpr std::size_t kLongestColumnName = 1'024;
constexpr std::size_t kMostColumns = 10'000;

bool computed_custom_display_name(const ParsedContact& contact) {
  return !contact.display_name.empty() &&
         contact.display_name != text::trim(contact.first_name + " " + contact.last_name);
}

// Reads a contact file one row at a time, so an import never holds the whole file as records.
// The header is read on `open`; the file's own definitions are known once the row carrying them
// was read, the custom keys once any row was.
class ContactReader {
 public:
  static Result<ContactReader> open(const models::ImportContactsInput& input) {
    const std::string name = text::ascii_lower(input.filename);
    std::string_view content = input.content;
    if (name.size() >= 4 && name.ends_with(".txt")) {
      if (content.substr(0, content.find('\n')).find('\t') == std::string_view::npos) {
        // A byte-order mark would otherwise spoil the first address.
        if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
        return ContactReader(content);
      }
      return open_delimited(content, '\t');
    }
    return open_delimited(content, ',');
  }

  // True and the next row in `contact` (every field overwritten), false at the end.
  Result<bool> next(ParsedContact& contact) {
    if (!reader_) return next_line(contact);
    for (;;) {
      auto more = reader_->next(record_);
      if (!more) return fail("Unable to read a contact row: " + more.error());
      if (!*more) return false;
      const std::uint64_t index = records_++;
      // A column name that cannot be a key fails the file once it has any data.
      if (key_error_) return fail(*key_error_);
      if (index == 0) {
        for (const auto& [key, at, name] : custom_columns_) custom_field_keys_.insert(key);
      }
      contact.custom_fields = nlohmann::json::object();
      contact.too_long.clear();
      // A value too long to keep still counts as one: the row is not dropped as empty for it.
      bool no_custom_value = true;
      bool kept_cut = false;
      for (const auto& [key, at, name] : custom_columns_) {
        const bool too_long = cut(at);
        if (too_long) contact.too_long.push_back(name);
        std::string value = too_long ? std::string() : cell_at(record_, at);
        if (!value.empty() || too_long) no_custom_value = false;
        contact.custom_fields[key] = std::move(value);
      }
      if (custom_field_definitions_.empty()) {
        if (schema_column_ && reader_->overlong(*schema_column_)) {
          return fail("Unable to read custom field definitions: they are longer than 1,048,576 bytes.");
        }
        if (std::string schema = cell_at(record_, schema_column_); !schema.empty()) {
          auto definitions = models::from_json_text<std::vector<models::ContactCustomField>>(schema);
          if (!definitions) return fail("Unable to read custom field definitions: " + definitions.error());
          custom_field_definitions_ = std::move(*definitions);
          definitions_row_ = index;
        }
      }
      for (const auto& [at, field, name] : text_columns_) {
        const bool too_long = cut(at);
        if (too_long) contact.too_long.emplace_back(name);
        contact.*field = too_long ? std::string() : cell_at(record_, at);
        // The fields that keep a row from being dropped as empty.
        if (too_long && (field == &ParsedContact::first_name || field == &ParsedContact::last_name ||
                         field == &ParsedContact::phone)) {
          kept_cut = true;
        }
      }
      // An address never runs past 254 bytes: a longer one is no address, and is not kept.
      contact.email_too_long = address_cut();
      contact.email = contact.email_too_long ? std::string() : lower_address(cell_at(record_, email_column_));
      contact.display_name_custom = computed_custom_display_name(contact);
      contact.consent_given = !contact.consent.empty();
      contact.row = index + 2;
      if (contact.email.empty() && contact.first_name.empty() && contact.last_name.empty() &&
          contact.phone.empty() && no_custom_value && !contact.email_too_long && !kept_cut) {
        continue;
      }
      return true;
    }
  }

  const std::set<std::string>& custom_field_keys() const { return custom_field_keys_; }
  const std::vector<models::ContactCustomField>& custom_field_definitions() const {
    return custom_field_definitions_;
  }
  // Rows read before the file's definitions were found were checked without them.
  bool definitions_came_late() const { return definitions_row_ > 0; }
  // Whether the header names the column of custom-field definitions.
  bool may_carry_definitions() const { return schema_column_.has_value(); }

 private:
  explicit ContactReader(std::string_view lines) : lines_(lines) {}
  ContactReader() = default;

  static Result<ContactReader> open_delimited(std::string_view content, char delimiter) {
    ContactReader file;
    file.reader_.emplace(content, delimiter);
    // Every record is bounded, whatever the file holds: the header's names, then each row's cells.
    file.reader_->limit_cells(kLongestColumnName, kMostColumns);
    csv::Record header;
    auto has_header = file.reader_->next(header);
    if (!has_header) return fail("Unable to read contact import headers: " + has_header.error());
    if (file.reader_->cut_short()) {
      return fail("Unable to read contact import headers: the file has more than 10,000 columns.");
    }
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (file.reader_->overlong(i)) {
        return fail("Unable to read contact import headers: a column name is longer than 1,024 characters.");
      }
    }
    // A cell longer than any column may keep is cut by the reader; the definitions' column is the longest.
    file.reader_->limit_cells(kContactDefinitionsLimit, header.size());

    std::map<std::string, std::size_t> columns;  // later columns of one name win
    for (std::size_t i = 0; i < header.size(); ++i) columns[text::to_lower(text::trim(header[i]))] = i;
    const auto column = [&](std::string_view name) -> std::optional<std::size_t> {
      auto found = columns.find(std::string(name));
      if (found == columns.end()) return std::nullopt;
      return found->second;
    };
    file.email_column_ = column("email");
    if (!file.email_column_) return fail("The contact CSV must include an email column.");
    for (const auto& [name, field] : kTextColumns) file.text_columns_.emplace_back(column(name), field, name);
    for (const auto& [name, index] : columns) {
      if (is_reserved(name)) continue;
      std::string key = name.starts_with("custom.") ? name.substr(7) : name;
      if (auto valid = validate_custom_field_key(key); !valid && !file.key_error_) file.key_error_ = valid.error();
      std::string column_name = "custom." + key;
      file.custom_columns_.emplace_back(std::move(key), index, std::move(column_name));
    }
    file.schema_column_ = column(kSchemaColumn);
    return file;
  }

  Result<bool> next_line(ParsedContact& contact) {
    while (!lines_.empty()) {
      const std::uint64_t number = ++line_number_;
      const std::size_t end = lines_.find('\n');
      std::string_view line = lines_.substr(0, end);
      lines_.remove_prefix(end == std::string_view::npos ? lines_.size() : end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::string_view email = text::trimmed(line);
      if (email.empty()) continue;
      contact = empty_parsed_contact(number);
      contact.email_too_long = email.size() > kLongestAddress;
      if (!contact.email_too_long) contact.email = text::ascii_lower(email);
      return true;
    }
    return false;
  }

  // Whether the cell at `at` of the current record is longer than a field may be once trimmed (or
  // was cut by the reader).
  bool cut(std::optional<std::size_t> at) const {
    if (!at || *at >= record_.size()) return false;
    return reader_->overlong(*at) || text::longer_than(text::trimmed(record_[*at]), kContactFieldLimit);
  }
  // The address is bounded in bytes.
  bool address_cut() const {
    if (!email_column_ || *email_column_ >= record_.size()) return false;
    return reader_->overlong(*email_column_) || text::trimmed(record_[*email_column_]).size() > kLongestAddress;
  }

  // Delimited files.
  std::optional<csv::Reader> reader_;
  csv::Record record_;
  std::uint64_t records_ = 0;
  std::optional<std::size_t> email_column_;
  std::vector<std::tuple<std::optional<std::size_t>, Field, std::string_view>> text_columns_;
  std::vector<std::tuple<std::string, std::size_t, std::string>> custom_columns_;  // key, index, "custom." + key
  std::optional<std::size_t> schema_column_;
  std::optional<std::string> key_error_;
  std::set<std::string> custom_field_keys_;
  std::vector<models::ContactCustomField> custom_field_definitions_;
  std::uint64_t definitions_row_ = 0;
  // One address a line.
  std::string_view lines_;
  std::uint64_t line_number_ = 0;
};

// Live contacts by address (case-insensitive) and by canonical phone; the lowest id wins. The keys
// are read once into memory and kept in step with what the import writes; a key whose contact
// changed in a way the import cannot follow is asked of the database again. A key is held as a
// fingerprint beside its contact's id, not as its text, so a million contacts take a few MB; a
// fingerprint that matches is confirmed against the contact's stored row.
class ContactMatcher {
 public:
  explicit ContactMatcher(db::Connection& connection)
      : connection_(connection),
        by_email_(connection, "SELECT MIN(id) AS id FROM contacts WHERE email = ?1 AND status <> 'deleted'"),
        by_phone_(connection, "SELECT MIN(id) AS id FROM contacts WHERE phone = ?1 AND status <> 'deleted'"),
        keys_of_(connection, "SELECT email, phone FROM contacts WHERE id = ?1") {}

  // Reads the keys again when another connection wrote since the last reading.
  db::DbResult<void> refresh() {
    auto version = data_version();
    if (!version) return std::unexpected(version.error());
    if (loaded_ && *version == version_) return {};
    emails_.clear(expected_);
    phones_.clear(expected_);
    uncertain_emails_.clear();
    uncertain_phones_.clear();
    auto statement = connection_.prepare("SELECT id, email, phone FROM contacts WHERE status <> 'deleted'");
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::int64_t id = statement->get_int_at(0);
      if (!statement->is_null_at(1)) {
        if (auto kept = keep(emails_, Kind::email, lowered(statement->text_view_at(1)), id); !kept) return kept;
      }
      if (!statement->is_null_at(2)) {
        if (auto kept = keep(phones_, Kind::phone, statement->text_view_at(2), id); !kept) return kept;
      }
    }
    loaded_ = true;
    version_ = *version;
    return {};
  }

  // Room for about `keys` addresses and phones, so a large import does not grow its tables as it goes.
  void expect(std::size_t keys) { expected_ = keys; }

  // Forgets the keys, after the writes they followed were rolled back.
  void invalidate() { loaded_ = false; }

  db::DbResult<std::optional<std::int64_t>> find(const std::string& email, const std::string& phone) {
    if (!loaded_) {
      if (auto done = refresh(); !done) return std::unexpected(done.error());
    }
    std::optional<std::int64_t> found;
    if (!email.empty()) {
      auto id = lookup(emails_, Kind::email, uncertain_emails_, lowered(email), by_email_, email);
      if (!id) return id;
      found = *id;
    }
    if (!phone.empty()) {
      auto id = lookup(phones_, Kind::phone, uncertain_phones_, phone, by_phone_, phone);
      if (!id) return id;
      if (*id && (!found || **id < *found)) found = *id;
    }
    return found;
  }

  // A contact the import inserted.
  db::DbResult<void> inserted(std::int64_t id, const std::string& email, const std::string& phone) {
    if (!email.empty()) {
      if (auto kept = keep(emails_, Kind::email, lowered(email), id); !kept) return kept;
    }
    if (!phone.empty()) return keep(phones_, Kind::phone, phone, id);
    return {};
  }

  // A contact the import updated: its address and phone were `old_*` and are now `new_*`.
  db::DbResult<void> updated(std::int64_t id, const std::string& old_email, const std::string& new_email,
                             const std::string& old_phone, const std::string& new_phone) {
    if (auto done = moved(emails_, Kind::email, uncertain_emails_, id, text::ascii_lower(old_email),
                          text::ascii_lower(new_email));
        !done) {
      return done;
    }
    return moved(phones_, Kind::phone, uncertain_phones_, id, old_phone, new_phone);
  }

 private:
  enum class Kind { email, phone };

  // Open addressing by a 32-bit fingerprint of each key, which also places it, so the table grows
  // without the keys. Ids beyond 32 bits, which no store of this size reaches, keep their key's text.
  class KeyTable {
   public:
    struct Slot {
      std::uint32_t fingerprint = 0;
      std::uint32_t id = 0;  // 0: empty (ids start at 1)
    };

    void clear(std::size_t expected) {
      std::size_t capacity = 1024;
      while (capacity * 7 / 10 < expected) capacity *= 2;
      slots_.assign(capacity, Slot{});
      used_ = 0;
      wide_.clear();
    }

    static std::uint32_t fingerprint(std::string_view key) {
      return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key) >> 32);
    }

    // Each slot of the fingerprint in probe order, until `visit` answers true; false if none did.
    template <class Visit>
    bool probe(std::uint32_t fingerprint, Visit&& visit) {
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t at = fingerprint & mask; slots_[at].id != 0; at = (at + 1) & mask) {
        if (slots_[at].fingerprint == fingerprint && visit(slots_[at])) return true;
      }
      return false;
    }

    void add(std::uint32_t fingerprint, std::uint32_t id) {
      if ((used_ + 1) * 10 > slots_.size() * 7) {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
          if (slot.id != 0) place(slot);
        }
      }
      place({fingerprint, id});
      ++used_;
    }

   private:
    void place(Slot slot) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t at = slot.fingerprint & mask;
      while (slots_[at].id != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }

    std::vector<Slot> slots_ = std::vector<Slot>(1024);
    std::size_t used_ = 0;
    std::unordered_map<std::string, std::int64_t> wide_;
    friend class ContactMatcher;
  };

  // Whether contact `id` has `key` (its address lowered, or its phone).
  db::DbResult<bool> has_key(std::int64_t id, Kind kind, std::string_view key) {
    auto query = keys_of_.query(id);
    if (!query) return std::unexpected(query.error());
    auto row = (*query)->step();
    if (!row) return std::unexpected(row.error());
    bool same = false;
    if (*row) {
      const int column = kind == Kind::email ? 0 : 1;
      if (!(*query)->is_null_at(column)) {
        const std::string_view stored = (*query)->text_view_at(column);
        same = kind == Kind::email ? lowered(stored, stored_scratch_) == key : stored == key;
      }
    }
    (*query)->reset();
    return same;
  }

  // The lowest id kept for `key`, confirmed; none when no contact has it.
  db::DbResult<std::optional<std::int64_t>> kept_id(KeyTable& keys, Kind kind, std::string_view key) {
    std::optional<std::int64_t> found;
    std::optional<db::DbError> failure;
    keys.probe(KeyTable::fingerprint(key), [&](KeyTable::Slot& slot) {
      auto same = has_key(slot.id, kind, key);
      if (!same) failure = same.error();
      if (same && *same) found = slot.id;
      return !same || *same;
    });
    if (failure) return std::unexpected(*failure);
    if (!keys.wide_.empty()) {
      if (auto wide = keys.wide_.find(std::string(key)); wide != keys.wide_.end() && (!found || wide->second < *found)) {
        found = wide->second;
      }
    }
    return found;
  }

  db::DbResult<void> keep(KeyTable& keys, Kind kind, std::string_view key, std::int64_t id) {
    if (key.empty()) return {};
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      auto [slot, inserted] = keys.wide_.try_emplace(std::string(key), id);
      if (!inserted && id < slot->second) slot->second = id;
      return {};
    }
    const std::uint32_t fingerprint = KeyTable::fingerprint(key);
    std::optional<db::DbError> failure;
    const bool known = keys.probe(fingerprint, [&](KeyTable::Slot& slot) {
      auto same = has_key(slot.id, kind, key);
      if (!same) {
        failure = same.error();
        return true;
      }
      if (*same && id < slot.id) slot.id = static_cast<std::uint32_t>(id);
      return *same;
    });
    if (failure) return std::unexpected(*failure);
    if (!known) keys.add(fingerprint, static_cast<std::uint32_t>(id));
    return {};
  }

  // Addresses from the parser are lower case already; only others need a lowered copy, in `buffer`.
  static std::string_view lowered(std::string_view value, std::string& buffer) {
    if (std::ranges::none_of(value, [](char c) { return c >= 'A' && c <= 'Z'; })) return value;
    buffer = text::ascii_lower(value);
    return buffer;
  }
  std::string_view lowered(std::string_view value) { return lowered(value, scratch_); }

  db::DbResult<void> moved(KeyTable& keys, Kind kind, std::unordered_set<std::string>& uncertain, std::int64_t id,
                           const std::string& before, const std::string& after) {
    if (before == after) return {};
    if (!after.empty()) {
      if (auto kept = keep(keys, kind, after, id); !kept) return kept;
    }
    // Some other contact may still have the old key; the database knows which. The entry left behind
    // no longer confirms, and the key is asked of the database from now on.
    if (before.empty() || uncertain.contains(before)) return {};
    bool held = keys.probe(KeyTable::fingerprint(before), [&](KeyTable::Slot& slot) { return slot.id == id; });
    if (auto wide = keys.wide_.find(before); wide != keys.wide_.end() && wide->second == id) held = true;
    if (held) uncertain.insert(before);
    return {};
  }

  db::DbResult<std::optional<std::int64_t>> lookup(KeyTable& keys, Kind kind,
                                                   const std::unordered_set<std::string>& uncertain,
                                                   std::string_view key, Reusable& statement, const std::string& value) {
    if (uncertain.empty() || !uncertain.contains(std::string(key))) return kept_id(keys, kind, key);
    auto query = statement.query(value);
    if (!query) return std::unexpected(query.error());
    auto row = (*query)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || (*query)->is_null("id")) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{(*query)->get_int("id")};
  }

  db::DbResult<std::int64_t> data_version() {
    auto statement = connection_.prepare("PRAGMA data_version");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    return *row ? statement->get_int_at(0) : 0;
  }

  db::Connection& connection_;
  Reusable by_email_;
  Reusable by_phone_;
  Reusable keys_of_;
  KeyTable emails_;
  KeyTable phones_;
  std::unordered_set<std::string> uncertain_emails_;
  std::unordered_set<std::string> uncertain_phones_;
  std::string scratch_;
  std::string stored_scratch_;
  std::size_t expected_ = 0;
  bool loaded_ = false;
  std::int64_t version_ = 0;
};

const models::ContactCustomField* definition_of(const std::vector<models::ContactCustomField>& stored,
                                                const std::vector<models::ContactCustomField>& carried,
                                                const std::string& key) {
  for (const auto* list : {&stored, &carried}) {
    for (const auto& field : *list) {
      if (field.key == key) return &field;
    }
  }
  return nullptr;
}

// The error issues of one row, each given to `issue(field, message)`; answers the canonical phone.
template <class Issue>
Result<std::string> check_row(const ParsedContact& contact, const std::vector<models::ContactCustomField>& stored,
                              const std::vector<models::ContactCustomField>& carried,
                              std::chrono::year_month_day today, Issue&& issue) {
  if (contact.email_too_long || (!contact.email.empty() && !address::is_valid(contact.email))) {
    issue("email", "Email format is invalid. This contact will be imported as incomplete if you continue.");
  } else if (contact.email.empty()) {
    issue("email", "Email is required for Quillmarsh. This contact will be imported as incomplete if you continue.");
  }
  for (const auto& field : contact.too_long) issue(field, std::string(kTooLongIssue));
  auto phone = normalize_phone(contact.phone);
  if (!phone) issue("phone", phone.error());
  if (auto country = normalize_two_letter_code("Country", contact.country, contact.country_code); !country) {
    issue("country", country.error());
  }
  if (auto language = normalize_two_letter_code("Language", contact.language, contact.language_code); !language) {
    issue("language", language.error());
  }
  if (auto currency = normalize_currency(contact.currency); !currency) issue("currency", currency.error());
  if (auto birthday = validate_birthday(contact.birthday, today); !birthday) issue("birthday", birthday.error());
  if (auto consent = validate_consent(contact.consent.empty() ? "unknown" : contact.consent); !consent) {
    issue("consent", consent.error());
  }
  for (const auto& [key, value] : contact.custom_fields.items()) {
    const auto* field = definition_of(stored, carried, key);
    if (!field) continue;
    if (auto canonical = normalize_custom_field_value(*field, value, today); !canonical) {
      issue("custom." + key, canonical.error());
    }
  }
  return phone;
}

// The preview of the rows `each_row(visit)` gives, checked against the file's own definitions
// `carried`; `keys` are the custom keys the file's header names.
template <class EachRow>
Result<models::ContactImportPreview> preview(const Database& database, EachRow&& each_row,
                                             const std::vector<models::ContactCustomField>& carried,
                                             const std::set<std::string>& keys) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto stored = list_contact_custom_fields(database, true);
  if (!stored) return std::unexpected(stored.error());
  std::set<std::string> known;
  for (const auto& field : *stored) known.insert(field.key);

  models::ContactImportPreview report;
  ContactMatcher matcher(*connection);
  const auto today = utc_today();
  std::set<std::uint64_t> error_rows;
  std::set<std::uint64_t> duplicate_rows;
  std::uint64_t rows = 0;
  auto checked = each_row([&](const ParsedContact& contact) -> Status {
    ++rows;
    auto phone = check_row(contact, *stored, carried, today, [&](std::string field, std::string message) {
      error_rows.insert(contact.row);
      report.issues.push_back({contact.row, std::move(field), "error", std::move(message)});
    });
    auto existing = matcher.find(contact.email, phone.value_or(""));
    if (!existing) return db::unable("check imported duplicates", existing.error());
    if (*existing) {
      duplicate_rows.insert(contact.row);
      report.issues.push_back({contact.row, "duplicate", "warning", "Email or phone matches an existing contact."});
    }
    return {};
  });
  if (!checked) return std::unexpected(checked.error());
  report.total_rows = rows;
  report.ready_rows = report.total_rows - std::min<std::uint64_t>(report.total_rows, error_rows.size());
  report.duplicate_rows = duplicate_rows.size();
  for (const auto& key : keys) {
    if (!known.contains(key)) report.unknown_fields.push_back(key);
  }
  return report;
}

// ---- The import ----

// A row ready to be written: canonical values, invalid ones emptied.
struct PreparedRow {
  std::uint64_t row = 0;
  std::string email, first_name, last_name, display_name, phone, address, postcode, country, country_code, company,
      job_title, birthday, language, language_code, currency, tax_number, lead_source, notes, product, purpose;
  bool display_name_custom = false;
  std::string consent;  // canonical, or empty when the file gave none or an invalid one
  nlohmann::json custom_fields = nlohmann::json::object();
  std::string custom_fields_text;  // `custom_fields` as stored by an insert
  std::string verification_status;
  std::string verification_detail;
  // Set when the row says nothing new about its address (no address, or no check made), so an
  // update keeps the stored outcome.
  bool keep_stored_verification = false;
  bool address_valid = false;
  std::vector<std::string> messages;
};

Result<bool> verify_before_import(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("SELECT verify_before_import FROM settings WHERE id = 1");
  if (!statement) return db::unable("read settings", statement.error());
  auto row = statement->step();
  if (!row) return db::unable("read settings", row.error());
  return *row && statement->get_bool("verify_before_import");
}

// Fills `row` (a slot reused from row to row) from `contact`, whose values it takes.
void prepare(PreparedRow& row, ParsedContact&& contact, const std::vector<models::ContactCustomField>& definitions,
             const std::set<std::string>& known, const std::string& unknown_action, const nlohmann::json& mappings,
             std::chrono::year_month_day today) {
  for (auto* value : {&row.country, &row.country_code, &row.language, &row.language_code, &row.birthday, &row.consent})
    value->clear();
  row.messages.clear();
  row.keep_stored_verification = false;
  row.row = contact.row;
  row.display_name = contact.display_name.empty()
                         ? text::trim(text::trim(contact.first_name) + " " + text::trim(contact.last_name))
                         : std::move(contact.display_name);
  row.email = std::move(contact.email);
  row.first_name = std::move(contact.first_name);
  row.last_name = std::move(contact.last_name);
  row.display_name_custom = contact.display_name_custom;
  row.phone = normalize_phone(contact.phone).value_or("");
  if (auto code = normalize_two_letter_code("Country", contact.country, contact.country_code)) {
    row.country = contact.country;
    row.country_code = *code;
  }
  if (auto code = normalize_two_letter_code("Language", contact.language, contact.language_code)) {
    row.language = contact.language;
    row.language_code = text::ascii_lower(*code);
  }
  row.currency = normalize_currency(contact.currency).value_or("");
  if (validate_birthday(contact.birthday, today)) row.birthday = contact.birthday;
  if (contact.consent_given) row.consent = validate_consent(contact.consent).value_or("");
  row.address = std::move(contact.address);
  row.postcode = std::move(contact.postcode);
  row.company = std::move(contact.company);
  row.job_title = std::move(contact.job_title);
  row.tax_number = std::move(contact.tax_number);
  row.lead_source = std::move(contact.lead_source);
  row.notes = std::move(contact.notes);
  row.product = std::move(contact.product);
  row.purpose = std::move(contact.purpose);

  nlohmann::json values = std::move(contact.custom_fields);
  if (unknown_action != "create") {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values.items()) keys.push_back(key);
    for (const auto& key : keys) {
      if (known.contains(key)) continue;
      nlohmann::json value = std::move(values[key]);
      values.erase(key);
      if (unknown_action != "map" || !mappings.contains(key)) continue;
      const auto& target = mappings[key];
      if (target.is_string() && known.contains(target.get<std::string>())) values[target.get<std::string>()] = value;
    }
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : values.items()) keys.push_back(key);
  for (const auto& key : keys) {
    const auto* field = definition_of(definitions, {}, key);
    if (!field) continue;
    auto canonical = normalize_custom_field_value(*field, values[key], today);
    if (canonical) {
      values[key] = std::move(*canonical);
    } else {
      values.erase(key);
      row.messages.push_back("Row " + std::to_string(contact.row) + ": " + canonical.error() +
                             " The invalid custom value was left empty.");
    }
  }
  row.custom_fields = std::move(values);
  row.custom_fields_text = models::dump(row.custom_fields);
  for (const auto& field : contact.too_long) {
    row.messages.push_back("Row " + std::to_string(contact.row) + ": The " + field +
                           " value is longer than 16,384 characters and was left empty.");
  }

  row.address_valid = !row.email.empty() && address::is_valid(row.email);
  if (contact.email_too_long) {
    // No address is kept, so an update keeps the stored address and its outcome.
    row.verification_status = "incomplete";
    row.verification_detail = "The imported email format is invalid.";
    row.keep_stored_verification = true;
  } else if (row.email.empty()) {
    row.verification_status = "incomplete";
    row.verification_detail = "Email is required before this contact can receive a campaign.";
    row.keep_stored_verification = true;
  } else if (!row.address_valid) {
    row.verification_status = "incomplete";
    row.verification_detail = "The imported email format is invalid.";
  } else {
    row.verification_status = "unknown";
    row.verification_detail = "Verification was disabled during import.";
    row.keep_stored_verification = true;
  }
}

// Checks each domain of the file once: every address of one domain gets the same answer.
void verify_addresses(std::vector<PreparedRow>& rows) {
  std::unordered_map<std::string, std::pair<std::string, std::string>> answers;
  for (auto& row : rows) {
    if (!row.address_valid) continue;
    const std::string domain(address::domain_of(row.email));
    auto found = answers.find(domain);
    if (found == answers.end()) {
      auto result = verification::verify_email_address(row.email);
      found = answers.emplace(domain, std::pair{result.status, result.detail}).first;
    }
    row.verification_status = found->second.first;
    row.verification_detail = found->second.second;
    row.keep_stored_verification = false;
  }
}

// The columns an update under "update" may change, in the order the stored row is read.
constexpr std::array<std::string_view, 25> kUpdatedColumns{
    "email",    "first_name", "last_name",     "phone",       "address",     "postcode",     "country",
    "country_code", "company", "job_title",    "birthday",    "language",    "language_code", "currency",
    "tax_number", "lead_source", "consent",    "notes",       "product",     "purpose",      "display_name",
    "display_name_custom", "custom_fields", "verification_status", "verification_detail"};
constexpr std::size_t kCustomFlagColumn = kUpdatedColumns.size();  // display_name_custom = 1

// The statements of the import, prepared once for all rows.
class RowWriter {
 public:
  RowWriter(db::Connection& connection, std::int64_t list_id, std::string consent_source)
      : connection_(connection),
        list_id_(list_id),
        consent_source_(std::move(consent_source)),
        matcher_(connection),
        insert_(connection,
                "INSERT INTO contacts (email, first_name, last_name, display_name, display_name_custom, phone, "
                "address, postcode, country, country_code, company, job_title, birthday, language, language_code, "
                "currency, tax_number, lead_source, consent, notes, product, purpose, custom_fields, "
                "verification_status, verification_detail, consent_source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)",
                Reusable::Texts::borrowed),
        stored_(connection, stored_sql()),
        member_(connection, "INSERT OR IGNORE INTO list_contacts (list_id, contact_id) VALUES (?1, ?2)"),
        members_(connection,
                 "INSERT OR IGNORE INTO list_contacts (list_id, contact_id) SELECT ?1, value FROM json_each(?2)",
                 Reusable::Texts::borrowed),
        index_(connection,
               "INSERT INTO " + std::string(schema::kContactSearchTable) + " (rowid, " +
                   std::string(schema::kContactSearchColumns) + ") SELECT " + schema::contact_search_values("") +
                   " FROM contacts WHERE id IN (SELECT value FROM json_each(?1))",
               Reusable::Texts::borrowed) {}

  enum class Outcome { imported, updated, skipped };

  // Why a row was not stored; `partial` when part of it was written and must be undone.
  struct Failure {
    std::string message;
    bool partial = false;
  };

  std::expected<std::pair<Outcome, bool>, Failure> write(const PreparedRow& row, const std::string& duplicate_action) {
    auto whole = [](std::unexpected<std::string> error) { return std::unexpected(Failure{std::move(error.error())}); };
    auto existing = matcher_.find(row.email, row.phone);
    if (!existing) return whole(db::unable("check for duplicate contacts", existing.error()));
    std::int64_t contact_id = 0;
    Outcome outcome = Outcome::imported;
    if (*existing && duplicate_action == "skip") return std::pair{Outcome::skipped, true};
    if (*existing && duplicate_action == "update") {
      // The update's own trigger tells the search index the row's old values, so the index must have them.
      if (auto indexed = index_inserted(); !indexed) {
        return std::unexpected(Failure{db::unable("index imported contacts", indexed.error()).error(), true});
      }
      if (auto done = update(**existing, row); !done) return whole(std::unexpected(done.error()));
      contact_id = **existing;
      outcome = Outcome::updated;
    } else {
      auto done = insert_.run(row.email, row.first_name, row.last_name, row.display_name, row.display_name_custom,
                              row.phone, row.address, row.postcode, row.country, row.country_code, row.company,
                              row.job_title, row.birthday, row.language, row.language_code, row.currency,
                              row.tax_number, row.lead_source, row.consent.empty() ? kUnknown : row.consent,
                              row.notes, row.product, row.purpose, row.custom_fields_text,
                              row.verification_status, row.verification_detail, consent_source_);
      if (!done) return whole(db::unable(*existing ? "import a duplicate contact" : "add a contact", done.error()));
      contact_id = connection_.last_insert_rowid();
      if (auto kept = matcher_.inserted(contact_id, row.email, row.phone); !kept) {
        return std::unexpected(Failure{db::unable("check for duplicate contacts", kept.error()).error(), true});
      }
      if (index_later_) unindexed_.push_back(contact_id);
    }
    if (defer_members_) {
      pending_members_.push_back(contact_id);
    } else if (auto done = member_.run(list_id_, contact_id); !done) {
      return std::unexpected(Failure{db::unable("add a contact to the list", done.error()).error(), true});
    }
    return std::pair{outcome, existing->has_value()};
  }

  // While deferred, list memberships are kept and added in row order by one statement at
  // `add_members`, instead of one statement a row.
  void defer_members(bool deferred) {
    defer_members_ = deferred;
    pending_members_.clear();
  }

  db::DbResult<void> add_members() {
    if (pending_members_.empty()) return {};
    if (auto done = members_.run(list_id_, id_array(pending_members_)); !done) return std::unexpected(done.error());
    return {};
  }

  // A statement that inserts into the search index saves the index's pending terms as a segment of
  // their own (every statement of a transaction does), so one row at a time the index is written and
  // merged again row by row. While deferred, the insert trigger is dropped for the transaction and the
  // rows inserted are added to the index by one statement before it commits (`index_inserted`, then
  // `index_rows_now`). A rollback brings the trigger back with everything else.
  db::DbResult<void> index_rows_later(bool later) {
    unindexed_.clear();
    index_later_ = false;
    if (!later) return {};
    if (auto dropped = connection_.execute("DROP TRIGGER " + std::string(insert_trigger().first)); !dropped) {
      return dropped;
    }
    index_later_ = true;
    return {};
  }

  db::DbResult<void> index_rows_now() {
    if (!index_later_) return {};
    if (auto indexed = index_inserted(); !indexed) return indexed;
    index_later_ = false;
    return connection_.execute(std::string(insert_trigger().second));
  }

  ContactMatcher& matcher() { return matcher_; }

 private:
  inline static const std::string kUnknown = "unknown";

  static const std::pair<std::string_view, std::string>& insert_trigger() {
    return schema::contact_search_triggers().front();
  }

  db::DbResult<void> index_inserted() {
    if (unindexed_.empty()) return {};
    if (auto done = index_.run(id_array(unindexed_)); !done) return std::unexpected(done.error());
    return {};
  }

  // `ids` as a JSON array for json_each, in a buffer kept from batch to batch; `ids` is emptied.
  const std::string& id_array(std::vector<std::int64_t>& ids) {
    ids_text_ = "[";
    for (const std::int64_t id : ids) {
      ids_text_ += std::to_string(id);
      ids_text_ += ',';
    }
    ids_text_.back() = ']';
    ids.clear();
    return ids_text_;
  }

  static std::string stored_sql() {
    std::string sql = "SELECT ";
    // The flag is read as SQL text, so only a stored integer equals "0" or "1".
    for (const auto column : kUpdatedColumns) {
      sql += column == "display_name_custom" ? "quote(display_name_custom)" : std::string(column);
      sql += ", ";
    }
    return sql + "display_name_custom = 1 FROM contacts WHERE id = ?1";
  }

  // Every column keeps its stored value when the row has none for it; the statement names only
  // the columns whose value changes, so an index over unchanged columns is left alone.
  Result<void> update(std::int64_t contact_id, const PreparedRow& row) {
    auto query = stored_.query(contact_id);
    if (!query) return db::unable("read existing custom values", query.error());
    db::Statement& stored = **query;
    auto found = stored.step();
    if (!found) return db::unable("read existing custom values", found.error());
    // An empty text cell keeps what is stored; any other value replaces it.
    nlohmann::json merged = nlohmann::json::object();
    if (*found) merged = json_input::parse(stored.text_view_at(22)).value_or(nullptr);
    if (!merged.is_object()) merged = nlohmann::json::object();
    for (const auto& [key, value] : row.custom_fields.items()) {
      if (value != "") merged[key] = value;
    }
    const std::string custom_fields = models::dump(merged);
    const std::string flag = row.display_name_custom ? "1" : "0";
    const std::array<const std::string*, 25> values{
        &row.email,        &row.first_name, &row.last_name,  &row.phone,        &row.address,  &row.postcode,
        &row.country,      &row.country_code, &row.company,  &row.job_title,    &row.birthday, &row.language,
        &row.language_code, &row.currency,  &row.tax_number, &row.lead_source,  &row.consent,  &row.notes,
        &row.product,      &row.purpose,    &row.display_name, &flag,           &custom_fields,
        &row.verification_status, &row.verification_detail};
    const bool name_locked = *found && !stored.is_null_at(kCustomFlagColumn) && stored.get_int_at(kCustomFlagColumn) == 1;
    std::uint32_t changed = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string& value = *values[i];
      bool given = !value.empty();
      if (i == 20) given = given && !name_locked;                      // display_name
      if (i == 21) given = !row.display_name.empty();                  // display_name_custom
      if (i == 22) given = true;                                       // custom_fields
      if (i >= 23) given = !row.keep_stored_verification;              // the verification outcome
      if (!given) continue;
      const bool same = *found && stored.is_text_at(i) && stored.text_view_at(i) == value;
      if (!same) changed |= 1u << i;
    }
    std::string old_email, old_phone;
    if (*found) {
      old_email = stored.get_text_at(0);
      old_phone = stored.get_text_at(3);
    }
    stored.reset();
    auto statement = update_statement(changed);
    if (!statement) return db::unable("update a contact", statement.error());
    (*statement)->reset();
    int index = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!(changed & (1u << i))) continue;
      if (i == 21) {
        (*statement)->bind(++index, row.display_name_custom);
      } else {
        (*statement)->bind_view(++index, *values[i]);
      }
    }
    (*statement)->bind(++index, contact_id);
    if (auto done = (*statement)->run(); !done) return db::unable("update a contact", done.error());
    if (auto kept = matcher_.updated(contact_id, old_email, row.email.empty() ? old_email : row.email, old_phone,
                                     row.phone.empty() ? old_phone : row.phone);
        !kept) {
      return db::unable("check for duplicate contacts", kept.error());
    }
    return {};
  }

  db::DbResult<db::Statement*> update_statement(std::uint32_t changed) {
    auto found = updates_.find(changed);
    if (found == updates_.end()) {
      std::string sql = "UPDATE contacts SET ";
      int index = 0;
      for (std::size_t i = 0; i < kUpdatedColumns.size(); ++i) {
        if (changed & (1u << i)) sql += std::string(kUpdatedColumns[i]) + " = ?" + std::to_string(++index) + ", ";
      }
      sql += "updated_at = CURRENT_TIMESTAMP WHERE id = ?" + std::to_string(++index);
      found = updates_.emplace(changed, connection_.prepare(sql)).first;
    }
    if (!found->second) return std::unexpected(found->second.error());
    return &*found->second;
  }

  db::Connection& connection_;
  std::int64_t list_id_;
  std::string consent_source_;
  ContactMatcher matcher_;
  Reusable insert_;
  Reusable stored_;
  Reusable member_;
  Reusable members_;
  Reusable index_;
  bool index_later_ = false;
  std::vector<std::int64_t> unindexed_;
  std::string ids_text_;
  bool defer_members_ = false;
  std::vector<std::int64_t> pending_members_;
  // One update statement for each set of changed columns met.
  std::unordered_map<std::uint32_t, db::DbResult<db::Statement>> updates_;
};

// Rows read and prepared on a second thread while the rows before them are written. The slots
// form a ring two batches deep: a batch stays in place until it is committed (a batch that runs
// again row by row reads it again), while the next one is filled.
class PreparedRows {
 public:
  // `fill` prepares the next row of the file into a slot: true, or false at the end of the file.
  using Fill = std::function<Result<bool>(PreparedRow&)>;

  PreparedRows(std::size_t batch, Fill fill) : capacity_(2 * batch), fill_(std::move(fill)) {
    slots_.reserve(capacity_);
    base_ = slots_.data();
    try {
      worker_ = std::thread([this] { produce(); });
    } catch (const std::system_error& error) {
      // No row is read then: the import ends with this error before writing anything.
      error_ = std::string("Unable to start reading the contact rows: ") + error.what();
      finished_ = true;
    }
  }
  PreparedRows(const PreparedRows&) = delete;
  PreparedRows& operator=(const PreparedRows&) = delete;
  ~PreparedRows() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Row `index` of the file (counted from 0), once prepared; null after the last row.
  Result<const PreparedRow*> at(std::size_t index) {
    if (index >= seen_) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return index < ready_ || finished_; });
      seen_ = ready_;
      if (index >= seen_) {
        if (error_) return std::unexpected(*error_);
        return nullptr;
      }
    }
    return &base_[index % capacity_];
  }

  // Rows before `index` are written for good: their slots take later rows.
  void release(std::size_t index) {
    {
      std::lock_guard lock(mutex_);
      released_ = index;
    }
    changed_.notify_all();
  }

 private:
  // Rows are handed over in small groups, so the writer starts soon and rarely waits.
  static constexpr std::size_t kGroup = 256;

  void produce() {
    std::size_t limit = 0;  // rows that may be prepared before the writer releases more
    for (std::size_t index = 0;; ++index) {
      if (index == limit) {
        std::unique_lock lock(mutex_);
        ready_ = index;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopping_ || index < released_ + capacity_; });
        if (stopping_) return;
        limit = released_ + capacity_;
      }
      if (slots_.size() < capacity_) slots_.emplace_back();
      auto more = fill(slots_[index % capacity_]);
      if (!more || !*more) {
        std::lock_guard lock(mutex_);
        if (!more) error_ = more.error();
        ready_ = index;
        finished_ = true;
        changed_.notify_all();
        return;
      }
      if ((index + 1) % kGroup == 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ready_ = index + 1;
        changed_.notify_all();
      }
    }
  }

  // Nothing may escape the worker thread: a failure comes back to the writer as an error.
  Result<bool> fill(PreparedRow& slot) {
    try {
      return fill_(slot);
    } catch (const std::exception& error) {
      return fail(std::string("Unable to read a contact row: ") + error.what());
    }
  }

  const std::size_t capacity_;
  Fill fill_;
  // Only the worker adds slots, within the room reserved, so `base_` stays valid.
  std::vector<PreparedRow> slots_;
  PreparedRow* base_ = nullptr;
  std::size_t seen_ = 0;  // rows known ready, read by the writer without the lock
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ready_ = 0;
  std::size_t released_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  std::optional<std::string> error_;
  std::thread worker_;
};

// Rows per transaction: large enough that commits cost little, small enough that other writers get
// a turn during a long import and the two batches of prepared rows held stay a few MB.
constexpr std::size_t kRowsPerTransaction = 10'000;

}  // namespace

ParsedContact empty_parsed_contact(std::uint64_t row) {
  ParsedContact contact;
  contact.row = row;
  contact.consent = "unknown";
  return contact;
}

Result<ParsedContactFile> parse_contacts(const models::ImportContactsInput& input) {
  auto reader = ContactReader::open(input);
  if (!reader) return std::unexpected(reader.error());
  ParsedContactFile file;
  for (ParsedContact contact;;) {
    auto more = reader->next(contact);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    file.contacts.push_back(std::move(contact));
  }
  file.custom_field_definitions = reader->custom_field_definitions();
  file.custom_field_keys = reader->custom_field_keys();
  return file;
}

Result<models::ContactImportPreview> import_preview(const Database& database, const ParsedContactFile& file) {
  const auto each_row = [&](const auto& visit) -> Status {
    for (const auto& contact : file.contacts) {
      if (auto done = visit(contact); !done) return done;
    }
    return {};
  };
  return preview(database, each_row, file.custom_field_definitions, file.custom_field_keys);
}

Result<models::ContactImportPreview> preview_contact_import(const Database& database,
                                                            const models::ImportContactsInput& input) {
  if (text::is_blank(input.consent_source)) return fail("Record the consent source before importing contacts.");
  auto opened = ContactReader::open(input);
  if (!opened) return std::unexpected(opened.error());
  // The file is read row by row and never held as records. The definitions it carries are known
  // only once their row was read: when that row is not the first, the rows are read once to find
  // them and then checked.
  std::vector<models::ContactCustomField> carried;
  if (opened->may_carry_definitions()) {
    ContactReader scan = *opened;
    for (ParsedContact contact; scan.custom_field_definitions().empty();) {
      auto more = scan.next(contact);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    carried = scan.custom_field_definitions();
  }
  // Filled as the rows are read, before the preview lists the unknown ones.
  std::set<std::string> keys;
  const auto each_row = [&](const auto& visit) -> Status {
    ContactReader reader = *opened;
    for (ParsedContact contact;;) {
      auto more = reader.next(contact);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto done = visit(contact); !done) return done;
    }
    keys = reader.custom_field_keys();
    return {};
  };
  return preview(database, each_row, carried, keys);
}

Result<models::ImportResult> import_contacts(const Database& database, const models::ImportContactsInput& input) {
  if (text::is_blank(input.consent_source)) return fail("Record the consent source before importing contacts.");
  auto verify = verify_before_import(database);
  if (!verify) return std::unexpected(verify.error());
  auto opened = ContactReader::open(input);
  if (!opened) return std::unexpected(opened.error());
  // The whole file must read, and hold no error row unless the user continues past them, before
  // anything is written; this first pass keeps nothing of the rows.
  auto stored = list_contact_custom_fields(database, true);
  const auto today = utc_today();
  bool has_errors = false;
  const auto check_file = [&](ContactReader reader, const std::vector<models::ContactCustomField>* carried)
      -> Result<ContactReader> {
    const auto flag = [&](std::string, std::string) { has_errors = true; };
    for (ParsedContact contact;;) {
      auto more = reader.next(contact);
      if (!more) return std::unexpected(more.error());
      if (!*more) return reader;
      if (has_errors || input.continue_on_errors || !stored) continue;
      (void)check_row(contact, *stored, carried ? *carried : reader.custom_field_definitions(), today, flag);
    }
  };
  auto file = check_file(*opened, nullptr);
  if (!file) return std::unexpected(file.error());
  if (!stored) return std::unexpected(stored.error());
  if (!has_errors && !input.continue_on_errors && file->definitions_came_late()) {
    // Rows before the one carrying the file's definitions are checked against them as well.
    if (auto again = check_file(*opened, &file->custom_field_definitions()); !again) {
      return std::unexpected(again.error());
    }
  }
  if (has_errors && !input.continue_on_errors) {
    return fail("Review the import errors and choose Continue import to keep incomplete rows.");
  }
  const auto& duplicate_action = input.duplicate_action;
  if (duplicate_action != "update" && duplicate_action != "skip" && duplicate_action != "duplicate") {
    return fail("Choose how duplicate contacts should be handled.");
  }
  const auto& unknown_action = input.unknown_field_action;
  if (unknown_action != "create" && unknown_action != "map" && unknown_action != "reject") {
    return fail("Choose how unknown custom fields should be handled.");
  }
  const nlohmann::json mappings = input.field_mappings.is_object() ? input.field_mappings : nlohmann::json::object();
  auto definitions = list_contact_custom_fields(database, true);
  if (!definitions) return std::unexpected(definitions.error());

  if (unknown_action == "create") {
    std::set<std::string> known;
    for (const auto& field : *definitions) known.insert(field.key);
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    Reusable create(*connection,
                    "INSERT INTO contact_custom_fields (label, field_key, field_type, options_json) "
                    "VALUES (?1, ?2, ?3, ?4)");
    for (const auto& key : file->custom_field_keys()) {
      if (known.contains(key)) continue;
      std::string label = key;
      std::ranges::replace(label, '_', ' ');
      std::string type = "text";
      std::vector<std::string> options;
      if (const auto* carried = definition_of(file->custom_field_definitions(), {}, key)) {
        label = carried->label;
        type = carried->field_type;
        options = carried->options;
      }
      auto done = create.run(label, key, type, models::to_json_text(options));
      // A key stored in another letter case, or a type outside the vocabulary: nothing to create.
      if (!done && (done.error().code & 0xff) != 19 /* SQLITE_CONSTRAINT */) {
        return db::unable("create imported custom field " + key, done.error());
      }
    }
    definitions = list_contact_custom_fields(database, true);
    if (!definitions) return std::unexpected(definitions.error());
  }
  std::set<std::string> known;
  for (const auto& field : *definitions) known.insert(field.key);

  // Rows are read and prepared as they are written, so a large file is never held as records;
  // with verification every DNS answer is in before the first write begins, so all of them are first.
  ContactReader source = *opened;
  ParsedContact contact;
  const auto fill = [&](PreparedRow& slot) -> Result<bool> {
    auto more = source.next(contact);
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
    prepare(slot, std::move(contact), *definitions, known, unknown_action, mappings, today);
    return true;
  };
  const auto lines = static_cast<std::size_t>(std::ranges::count(input.content, '\n')) + 1;
  std::vector<PreparedRow> rows;  // with verification: every row of the file
  if (*verify) {
    rows.reserve(lines + 1);
    for (;;) {
      auto more = fill(rows.emplace_back());
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    rows.pop_back();
    verify_addresses(rows);
  }
  // Declared after everything its thread touches, so an early return stops that thread first.
  std::optional<PreparedRows> ahead;
  // Room for two whole batches whatever the count of line feeds says (a bare carriage return ends a
  // row too); slots are made only as rows come, so a short file takes only what it needs.
  if (!*verify) ahead.emplace(kRowsPerTransaction, fill);
  const auto row_at = [&](std::size_t index) -> Result<const PreparedRow*> {
    if (ahead) return ahead->at(index);
    return index < rows.size() ? &rows[index] : nullptr;
  };

  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  if (auto list = require_email_list(*connection, input.list_id); !list) return std::unexpected(list.error());

  models::ImportResult result;
  RowWriter writer(*connection, input.list_id, text::trim(input.consent_source));
  Reusable mark(*connection, "SAVEPOINT import_row");
  Reusable release(*connection, "RELEASE import_row");
  Reusable undo(*connection, "ROLLBACK TO import_row");
  // A savepoint journals the pages it changes: in memory, never in a temporary file.
  (void)connection->execute("PRAGMA temp_store=MEMORY");
  ContactMatcher& matcher = writer.matcher();
  matcher.expect(lines);
  // Each batch of rows is one transaction; `first` is the number of its first row in the file.
  for (std::size_t first = 0, count = 0;; first += count) {
    if (auto head = row_at(first); !head) {
      return std::unexpected(head.error());
    } else if (!*head) {
      break;
    }
    const models::ImportResult before = result;
    // A row whose first statement fails leaves nothing (the database undoes the statement), so a
    // batch runs without savepoints; one that fails halfway sends its batch back to run again
    // with a savepoint per row.
    bool careful = false;
    for (bool done = false; !done;) {
      auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
      if (!transaction) return db::unable("start the contact import", transaction.error());
      if (auto fresh = matcher.refresh(); !fresh) return db::unable("check for duplicate contacts", fresh.error());
      writer.defer_members(!careful);
      if (auto later = writer.index_rows_later(!careful); !later) {
        return db::unable("start the contact import", later.error());
      }
      // Undoes the batch so far, to run it again row by row, each row under a savepoint.
      const auto run_carefully = [&] {
        transaction->rollback();
        result = before;
        matcher.invalidate();
        careful = true;
        done = false;
      };
      done = true;
      for (count = 0; count < kRowsPerTransaction; ++count) {
        auto next = row_at(first + count);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        const PreparedRow& row = **next;
        if (careful) {
          if (auto marked = mark.run(); !marked) return db::unable("start the contact import", marked.error());
        }
        auto written = writer.write(row, duplicate_action);
        if (!written) {
          if (!careful && written.error().partial) {
            run_carefully();
            break;
          }
          if (careful) {
            (void)undo.run();
            (void)release.run();
            matcher.invalidate();
          } else if (!connection->in_transaction()) {
            // The database gave up the whole transaction: the rows before it stay committed.
            return fail(written.error().message);
          }
          result.messages.push_back("Row " + std::to_string(row.row) + ": " + written.error().message);
          continue;
        }
        if (careful) {
          if (auto released = release.run(); !released) {
            return db::unable("save an imported contact", released.error());
          }
        }
        result.messages.insert(result.messages.end(), row.messages.begin(), row.messages.end());
        const auto [outcome, duplicate] = *written;
        if (duplicate) ++result.duplicates;
        ++(outcome == RowWriter::Outcome::skipped   ? result.skipped
           : outcome == RowWriter::Outcome::updated ? result.updated
                                                    : result.imported);
        if (!row.address_valid || row.verification_status == "invalid") ++result.invalid;
        if (row.verification_status == "risky") ++result.risky;
      }
      if (!done) continue;
      if (!careful && (!writer.add_members() || !writer.index_rows_now())) {
        // Which row's membership or index entry failed is known only row by row.
        run_carefully();
        continue;
      }
      if (auto committed = transaction->commit(); !committed) {
        return db::unable("save imported contacts", committed.error());
      }
    }
    if (ahead) ahead->release(first + count);
  }
  publish_contact_mutation(database);
  return result;
}

}  // namespace quillmarsh::commands
