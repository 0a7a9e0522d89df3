#pragma once
// The current declaration of every table and index. A table is created once with the columns its
// CREATE TABLE knows; columns that only later versions added are appended by the migration steps.
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::schema {

inline constexpr std::string_view kFooterEn = "Reply STOP to stop receiving these emails.";
inline constexpr std::string_view kFooterMs = "Balas STOP untuk berhenti menerima e-mel ini.";
inline constexpr std::string_view kFooterZhCn = "回复 STOP 以停止接收这些电子邮件。";

// The next change number of the campaign of the deliveries row being written: a statement that writes
// a shown value of a delivery sets `change_seq` to it, so the Reports page's refresh finds the row.
inline constexpr std::string_view kNextReportChange =
    "(SELECT COALESCE(MAX(c.change_seq), 0) + 1 FROM deliveries c WHERE c.campaign_id = deliveries.campaign_id "
    "AND c.change_seq > 0)";

// Default of settings.off_hours_replies_json: reply subject and body per language (en, ms, zh).
extern const std::string_view kOffHoursReplies;

struct Table {
  std::string_view name;
  // The column and constraint list between the parentheses of CREATE TABLE.
  std::string_view columns;
};

struct Index {
  std::string_view name;
  std::string_view table;
  std::string_view columns;
  std::string_view where = {};  // a partial index's condition
};

// The tables of the main schema batch, in creation order.
std::span<const Table> main_tables();
// The four email-bridge tables, created by their own steps.
std::span<const Table> bridge_tables();
// content_seed_migrations, created by the starter-template seed.
const Table& seed_table();

// Looks up a table or index by name; an unknown name is a programming error and aborts.
const Table& table(std::string_view name);
const Index& index(std::string_view name);

// "CREATE TABLE IF NOT EXISTS <name> (<columns>)"; with as_name, "CREATE TABLE <as_name> (...)"
// (the form a rebuild uses for the new copy).
std::string create_table(const Table& table, std::string_view as_name = {});
std::string create_table(std::string_view name);
// "CREATE INDEX IF NOT EXISTS <name> ON <table>(<columns>)".
std::string create_index(std::string_view name);

// The substring index of the contact search: a trigram index over the searched columns of
// `contacts` keyed by the contact's id, holding no copy of their text, and the triggers that keep it
// in step with the rows. Each value is indexed lower-cased as LIKE folds letters (ASCII only) and
// followed by two marks, so every character of it, the last two included, begins a trigram: the
// terms a one- or two-character search begins are every place it occurs.
inline constexpr std::string_view kContactSearchTable = "contacts_search";
inline constexpr std::string_view kContactSearchColumns = "email, first_name, last_name, display_name";
// The index's terms, one row for each place a term occurs (its contact id in `doc`), in term order.
inline constexpr std::string_view kContactSearchTerms = "contacts_search_terms";
std::string create_contact_search_table();
std::string create_contact_search_terms();
// The id and the indexed values of the row whose columns are named with `row` ("NEW.", "OLD." or
// ""), in the index's column order.
std::string contact_search_values(std::string_view row);
// Trigger name -> its CREATE TRIGGER IF NOT EXISTS statement.
std::span<const std::pair<std::string_view, std::string>> contact_search_triggers();

}  // namespace quillmarsh::schema
