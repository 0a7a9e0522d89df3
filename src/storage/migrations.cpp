// Database start-up: every step is repeatable and runs at every start (there is no schema version);
// the only applied-once markers are keys of content_seed_migrations (the starter templates', the
// mailbox names').
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/body_digest.hpp"
#include "common/boot_id.hpp"
#include "common/imap_utf7.hpp"
#include "common/json_input.hpp"
#include "storage/db.hpp"
#include "storage/schema.hpp"

namespace quillmarsh {

namespace {

using db::Connection;
using db::DbError;
using db::DbResult;

struct Column {
  std::string_view name;
  std::string definition;
};

Status add_columns(Connection& connection, std::string_view table, const std::vector<Column>& columns) {
  for (const auto& column : columns) {
    if (auto done = Database::add_column_if_missing(connection, table, column.name, column.definition); !done) {
      return done;
    }
  }
  return {};
}

std::string text_default(std::string_view text) {
  std::string sql = "TEXT NOT NULL DEFAULT '";
  for (char c : text) {
    sql.push_back(c);
    if (c == '\'') sql.push_back('\'');
  }
  sql.push_back('\'');
  return sql;
}

const std::string kEmptyText = "TEXT NOT NULL DEFAULT ''";
const std::string kFlagOff = "INTEGER NOT NULL DEFAULT 0";
const std::string kFlagOn = "INTEGER NOT NULL DEFAULT 1";
const std::string kOptionalText = "TEXT";
const std::string kOptionalInteger = "INTEGER";

// The sql text sqlite_master keeps for a table.
DbResult<std::string> stored_definition(Connection& connection, std::string_view table) {
  auto statement = connection.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, table);
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError{SQLITE_NOTFOUND, "Query returned no rows"});
  return statement->get_text("sql");
}

DbResult<bool> has_index(Connection& connection, std::string_view name) {
  auto statement = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, name);
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

DbResult<std::vector<std::string>> column_names(Connection& connection, std::string_view table) {
  auto statement = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.push_back(statement->get_text("name"));
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Replaces a table by a copy with its current declaration, keeping every row and id. Foreign keys
// are off for the whole rebuild, so dropping the old table neither cascades into nor fails on the
// tables that refer to it. A failure rolls back: the old table stays whole.
DbResult<void> rebuild_without_foreign_keys(Connection& connection, std::string_view table) {
  if (auto off = connection.execute("PRAGMA foreign_keys = OFF"); !off) return off;
  auto rebuilt = [&]() -> DbResult<void> {
    auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
    if (!transaction) return std::unexpected(transaction.error());
    const std::string copy = std::string(table) + "_v2";
    if (auto made = connection.execute(schema::create_table(schema::table(table), copy)); !made) return made;
    auto columns = column_names(connection, copy);
    if (!columns) return std::unexpected(columns.error());
    const std::string list = joined(*columns);
    std::string batch = "INSERT INTO " + copy + " (" + list + ") SELECT " + list + " FROM " + std::string(table) +
                        "; DROP TABLE " + std::string(table) + "; ALTER TABLE " + copy + " RENAME TO " +
                        std::string(table);
    if (auto moved = connection.execute(batch); !moved) return moved;
    return transaction->commit();
  }();
  auto on = connection.execute("PRAGMA foreign_keys = ON");
  if (!rebuilt) return rebuilt;
  return on;
}

// Step 4: every table of the main schema, the settings row, the campaigns' own lists, the indexes.
Status create_main_schema(Connection& connection) {
  std::string batch;
  for (const auto& table : schema::main_tables()) {
    batch += schema::create_table(table) + ";\n";
    if (table.name == "settings") batch += "INSERT OR IGNORE INTO settings (id) VALUES (1);\n";
    if (table.name == "campaign_lists") {
      batch += "INSERT OR IGNORE INTO campaign_lists (campaign_id, list_id) SELECT id, list_id FROM campaigns;\n";
    }
  }
  for (auto index : {"idx_contacts_email", "idx_contacts_filters", "idx_list_contacts_list", "idx_suppressions_email",
                     "idx_campaigns_status", "idx_campaign_lists_list", "idx_smtp_usage_account_date",
                     "idx_incoming_email_account_date", "idx_incoming_email_unread", "idx_incoming_attachment_email",
                     "idx_integration_deliveries_sent_at", "idx_deliveries_campaign_status",
                     "idx_deliveries_sent_at"}) {
    batch += schema::create_index(index) + ";\n";
  }
  if (auto done = connection.execute(batch); !done) {
    return db::unable("initialize the Quillmarsh database", done.error());
  }
  return {};
}

// Step 5: earlier versions did not allow the usage type 'individual'.
Status migrate_smtp_usage_storage(Connection& connection) {
  auto definition = stored_definition(connection, "smtp_usage_events");
  if (!definition) return db::unable("inspect SMTP usage storage", definition.error());
  if (definition->find("'individual'") != std::string::npos) return {};
  auto rebuilt = [&]() -> DbResult<void> {
    auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
    if (!transaction) return std::unexpected(transaction.error());
    std::string batch = "DROP INDEX IF EXISTS idx_smtp_usage_account_date;\n"
                        "ALTER TABLE smtp_usage_events RENAME TO smtp_usage_events_legacy;\n" +
                        schema::create_table(schema::table("smtp_usage_events"), "smtp_usage_events") +
                        ";\n"
                        "INSERT INTO smtp_usage_events (id, smtp_account_id, usage_type, recipient, created_at) "
                        "SELECT id, smtp_account_id, usage_type, recipient, created_at FROM smtp_usage_events_legacy;\n"
                        "DROP TABLE smtp_usage_events_legacy;\n" +
                        schema::create_index("idx_smtp_usage_account_date");
    if (auto moved = connection.execute(batch); !moved) return moved;
    return transaction->commit();
  }();
  if (!rebuilt) return db::unable("update SMTP usage storage", rebuilt.error());
  return {};
}

// Step 7: earlier versions declared the address unique, which refused contacts without one.
Status migrate_contacts_for_incomplete_imports(Connection& connection) {
  auto definition = stored_definition(connection, "contacts");
  if (!definition) return db::unable("inspect the contacts schema", definition.error());
  if (upper_ascii(*definition).find("EMAIL TEXT NOT NULL UNIQUE") == std::string::npos) return {};
  if (auto rebuilt = rebuild_without_foreign_keys(connection, "contacts"); !rebuilt) {
    return db::unable("migrate contacts for incomplete imports", rebuilt.error());
  }
  return {};
}

// Step 8, at every start: the indexes here, the value fix-ups with the other repairs.
Status finalize_contacts(Connection& connection) {
  std::string batch;
  for (auto index : {"idx_contacts_email", "idx_contacts_phone", "idx_contacts_filters",
                     "idx_contacts_standard_filters", "idx_contacts_sync_email", "idx_contacts_sync_phone",
                     "idx_deliveries_contact_status", "idx_list_contacts_contact", "idx_contacts_listing"}) {
    batch += schema::create_index(index) + ";\n";
  }
  if (auto done = connection.execute(batch); !done) return db::unable("finalize the contact schema", done.error());
  return {};
}

// A CREATE statement as the schema table keeps it: without "IF NOT EXISTS".
std::string as_stored(std::string sql) {
  if (const auto at = sql.find("IF NOT EXISTS "); at != std::string::npos) sql.erase(at, 14);
  return sql;
}

// Whether the contact listing's index is of an earlier form (it held only the order's columns).
DbResult<bool> listing_index_outdated(Connection& connection) {
  auto statement = connection.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view("idx_contacts_listing"));
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row && statement->get_text_at(0) != as_stored(schema::create_index("idx_contacts_listing"));
}

// The contact listing's index in its present form, built afresh when it is of an earlier one. One
// statement builds it, so `progress` follows the statement's steps: about this many a contact.
Status keep_listing_index_current(Connection& connection, std::int64_t contacts,
                                  const Database::MigrationProgress& progress) {
  constexpr std::string_view step = "build the contact listing index";
  auto outdated = listing_index_outdated(connection);
  if (!outdated) return db::unable(step, outdated.error());
  if (!*outdated) return {};
  constexpr int kStepsAtATime = 100'000;
  constexpr double kStepsPerContact = 40;
  struct Reporter {
    const Database::MigrationProgress* progress;
    double expected;
    std::int64_t steps = 0;
  } reporter{&progress, std::max(1.0, static_cast<double>(contacts) * kStepsPerContact)};
  if (progress) {
    sqlite3_progress_handler(
        connection.raw(), kStepsAtATime,
        [](void* context) {
          auto& r = *static_cast<Reporter*>(context);
          r.steps += kStepsAtATime;
          (*r.progress)(std::min(0.99, static_cast<double>(r.steps) / r.expected));
          return 0;
        },
        &reporter);
  }
  // The handler goes with the build, however it ends.
  const std::unique_ptr<sqlite3, void (*)(sqlite3*)> unwatched(
      connection.raw(), [](sqlite3* db) { sqlite3_progress_handler(db, 0, nullptr, nullptr); });
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(step, transaction.error());
  if (auto built = connection.execute("DROP INDEX idx_contacts_listing;\n" + schema::create_index("idx_contacts_listing"));
      !built) {
    return db::unable(step, built.error());
  }
  if (auto committed = transaction->commit(); !committed) return db::unable(step, committed.error());
  if (progress) progress(1.0);
  return {};
}

// Guarded so a contact whose names are empty is not rewritten at every start.
Status repair_contacts(Connection& connection) {
  if (auto done = connection.execute(
          "UPDATE contacts SET display_name = trim(first_name || ' ' || last_name) "
          "WHERE display_name = '' AND trim(first_name || ' ' || last_name) <> '';\n"
          "UPDATE contacts SET lead_source = purpose WHERE lead_source = '' AND purpose <> ''");
      !done) {
    return db::unable("finalize the contact schema", done.error());
  }
  return {};
}

Status order_imap_accounts(Connection& connection) {
  if (auto done = connection.execute("UPDATE imap_accounts SET sort_order = smtp_account_id WHERE sort_order = 0");
      !done) {
    return db::unable("initialize IMAP account ordering", done.error());
  }
  return {};
}

Status finalize_inbox(Connection& connection) {
  std::string batch = schema::create_table("blocked_inbox_senders") + ";\n" +
                      schema::create_index("idx_incoming_email_folder") + ";\n" +
                      schema::create_table("incoming_attachments") + ";\n" +
                      schema::create_index("idx_incoming_attachment_email");
  if (auto done = connection.execute(batch); !done) return db::unable("finalize the inbox schema", done.error());
  return {};
}

// Earlier versions removed a campaign's events with its deliveries, so a repeat run (which deletes
// the earlier run's deliveries) erased the event log. Rebuilt once where the old rule is declared.
Status migrate_campaign_event_log(Connection& connection) {
  bool cascades = false;
  {
    auto statement = connection.prepare("PRAGMA foreign_key_list(campaign_events)");
    if (!statement) return db::unable("inspect campaign event storage", statement.error());
    for (;;) {
      auto row = statement->step();
      if (!row) return db::unable("inspect campaign event storage", row.error());
      if (!*row) break;
      if (statement->get_text("from") == "delivery_id" && upper_ascii(statement->get_text("on_delete")) == "CASCADE") {
        cascades = true;
      }
    }
  }
  if (!cascades) return {};
  if (auto rebuilt = rebuild_without_foreign_keys(connection, "campaign_events"); !rebuilt) {
    return db::unable("update campaign event storage", rebuilt.error());
  }
  return {};
}

// Step 18: a footer map that is not a non-empty object of texts is rebuilt from the three columns.
// With `store_deferred`, a rebuilt map that cannot be stored is left for later (flagged there).
Status migrate_footer_languages(Connection& connection, bool* store_deferred = nullptr) {
  std::string stored, en, ms, zh_cn;
  {
    auto statement = connection.prepare(
        "SELECT unsubscribe_footers_json, unsubscribe_footer_en, unsubscribe_footer_ms, unsubscribe_footer_zh_cn "
        "FROM settings WHERE id = 1");
    if (!statement) return db::unable("inspect unsubscribe footer languages", statement.error());
    auto row = statement->step();
    if (!row) return db::unable("inspect unsubscribe footer languages", row.error());
    if (!*row) return quillmarsh::unable("inspect unsubscribe footer languages", "Query returned no rows");
    stored = statement->get_text("unsubscribe_footers_json");
    en = statement->get_text("unsubscribe_footer_en");
    ms = statement->get_text("unsubscribe_footer_ms");
    zh_cn = statement->get_text("unsubscribe_footer_zh_cn");
  }
  auto parsed = json_input::parse(stored).value_or(nullptr);
  bool usable = parsed.is_object() && !parsed.empty() &&
                std::all_of(parsed.begin(), parsed.end(), [](const nlohmann::json& value) { return value.is_string(); });
  if (usable) return {};
  std::string text;
  try {
    text = nlohmann::json{{"en", en}, {"ms", ms}, {"zh-CN", zh_cn}}.dump();
  } catch (const nlohmann::json::exception& error) {
    return quillmarsh::unable("migrate unsubscribe footer languages", error.what());
  }
  auto stored_now = [&]() -> Status {
    auto update = connection.prepare("UPDATE settings SET unsubscribe_footers_json=?1 WHERE id=1");
    if (!update) return db::unable("save migrated unsubscribe footer languages", update.error());
    update->bind(1, text);
    if (auto done = update->run(); !done) return db::unable("save migrated unsubscribe footer languages", done.error());
    return {};
  }();
  if (!stored_now && store_deferred) {
    *store_deferred = true;
    return {};
  }
  return stored_now;
}

// The stored values every start repairs. They write only where something needs repair, and the
// program works without them, so a start that cannot write them (a full disk) goes on and they
// follow later.
Status index_synchronised_mail(Connection& connection);

Status repair_stored_values(Connection& connection) {
  if (auto done = index_synchronised_mail(connection); !done) return done;
  if (auto done = repair_contacts(connection); !done) return done;
  if (auto done = order_imap_accounts(connection); !done) return done;
  return migrate_footer_languages(connection);
}

Status create_scheduling_indexes(Connection& connection) {
  std::string batch;
  for (auto index : {"idx_campaigns_scheduled", "idx_deliveries_retrying",
                     "idx_unsubscribe_events_campaign", "idx_auto_reply_history_account",
                     "idx_auto_reply_history_retry", "idx_auto_reply_resources_owner",
                     "idx_deliveries_account_successful", "idx_integration_deliveries_account_sent_at",
                     "idx_deliveries_campaign_account_successful", "idx_auto_reply_history_sender"}) {
    batch += schema::create_index(index) + ";\n";
  }
  // Earlier full forms of the two success indexes: every status change had to update them. The
  // earlier retry index held every delivery, and the Message-ID index served no query (replies are
  // matched through the sender's contact): each cost pages in every commit of the sending path.
  batch += "DROP INDEX IF EXISTS idx_deliveries_account_sent_at;\nDROP INDEX IF EXISTS idx_deliveries_campaign_account;\n"
           "DROP INDEX IF EXISTS idx_deliveries_retry;\nDROP INDEX IF EXISTS idx_deliveries_outbound_message_id;\n";
  if (auto done = connection.execute(batch); !done) return db::unable("create scheduling indexes", done.error());
  return {};
}

Status create_bridge_tables(Connection& connection) {
  std::string batch;
  for (const auto& table : schema::bridge_tables()) {
    if (table.name == "email_bridge_selected_accounts") continue;
    batch += schema::create_table(table) + ";\n";
  }
  if (!connection.execute(batch)) return fail("qlmr.storage");
  if (!connection.execute(schema::create_table("email_bridge_selected_accounts"))) return fail("qlmr.storage");
  return {};
}

// Removing a delivery row must not give its account the day's capacity back: every successful
// send that goes (by a campaign's cascade or a repeat run's clearing) is added to its day's tally.
Status keep_removed_campaign_sends(Connection& connection) {
  if (auto done = connection.execute(
          "CREATE TRIGGER IF NOT EXISTS deliveries_keep_removed_sends AFTER DELETE ON deliveries "
          "WHEN OLD.status = 'successful' AND OLD.smtp_account_id IS NOT NULL AND OLD.sent_at IS NOT NULL BEGIN "
          "INSERT INTO removed_campaign_sends (smtp_account_id, sent_on, sent_count) "
          "VALUES (OLD.smtp_account_id, substr(OLD.sent_at, 1, 10), 1) "
          "ON CONFLICT (smtp_account_id, sent_on) DO UPDATE SET sent_count = sent_count + 1; END");
      !done) {
    return db::unable("create the removed-sends trigger", done.error());
  }
  return {};
}

// The Reports page refreshes a held report with what changed since its last answer. Whoever writes
// a delivery, a change of a shown value gives the row its campaign's next change number (a partial
// index finds them, so rows never changed since queueing cost nothing); a contact's new address does
// the same for its deliveries. The sending path sets the number in the statements that write the
// row; the trigger numbers every other write, so no row is written twice for one change. What
// changed rows cannot carry (deliveries or unsubscribes removed, an account renamed) counts a reset
// of the campaign's report, and the refresh reads it whole.
Status track_report_changes(Connection& connection) {
  if (auto done = Database::add_column_if_missing(connection, "deliveries", "change_seq", kFlagOff); !done) return done;
  constexpr std::string_view kNextChange = schema::kNextReportChange;
  // A statement that numbers the row itself leaves the trigger out.
  constexpr std::string_view kNumberedByStatement = "OLD.change_seq IS NEW.change_seq";
  std::string batch;
  {
    auto statement = connection.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'deliveries_report_change'");
    if (!statement) return db::unable("track report changes", statement.error());
    auto row = statement->step();
    if (!row) return db::unable("track report changes", row.error());
    if (*row && statement->get_text("sql").find(kNumberedByStatement) == std::string::npos) {
      batch += "DROP TRIGGER deliveries_report_change;\n";
    }
  }
  const auto reset = [](std::string_view campaigns) {
    return "INSERT INTO campaign_report_resets (campaign_id, resets) SELECT campaign_id, 1 FROM (" +
           std::string(campaigns) +
           ") WHERE campaign_id IN (SELECT id FROM campaigns) "
           "ON CONFLICT (campaign_id) DO UPDATE SET resets = resets + 1;";
  };
  batch += schema::create_index("idx_deliveries_report_changes") + ";\n";
  batch +=
      "CREATE TRIGGER IF NOT EXISTS deliveries_report_change AFTER UPDATE ON deliveries WHEN ("
      "OLD.status IS NOT NEW.status OR OLD.attempt_count IS NOT NEW.attempt_count OR "
      "OLD.provider_response IS NOT NEW.provider_response OR OLD.error_category IS NOT NEW.error_category OR "
      "OLD.smtp_account_id IS NOT NEW.smtp_account_id OR OLD.contact_id IS NOT NEW.contact_id OR "
      "OLD.queued_at IS NOT NEW.queued_at OR OLD.sent_at IS NOT NEW.sent_at OR "
      "OLD.next_attempt_at IS NOT NEW.next_attempt_at OR OLD.updated_at IS NOT NEW.updated_at) AND " +
      std::string(kNumberedByStatement) + " BEGIN "
      "UPDATE deliveries SET change_seq = " + std::string(kNextChange) + " WHERE id = NEW.id; END;\n";
  batch += "CREATE TRIGGER IF NOT EXISTS contacts_report_email AFTER UPDATE OF email ON contacts "
           "WHEN OLD.email IS NOT NEW.email BEGIN UPDATE deliveries SET change_seq = " + std::string(kNextChange) +
           " WHERE contact_id = NEW.id; END;\n";
  batch += "CREATE TRIGGER IF NOT EXISTS deliveries_report_removed AFTER DELETE ON deliveries BEGIN " +
           reset("SELECT OLD.campaign_id AS campaign_id") + " END;\n";
  batch += "CREATE TRIGGER IF NOT EXISTS contacts_report_removed AFTER DELETE ON contacts BEGIN " +
           reset("SELECT DISTINCT campaign_id FROM deliveries WHERE contact_id = OLD.id") + " END;\n";
  batch += "CREATE TRIGGER IF NOT EXISTS smtp_accounts_report_name AFTER UPDATE OF name ON smtp_accounts "
           "WHEN OLD.name IS NOT NEW.name BEGIN " +
           reset("SELECT campaign_id FROM deliveries WHERE smtp_account_id = NEW.id UNION "
                 "SELECT campaign_id FROM unsubscribe_events WHERE smtp_account_id = NEW.id") +
           " END;\n";
  batch += "CREATE TRIGGER IF NOT EXISTS unsubscribe_events_report_removed AFTER DELETE ON unsubscribe_events BEGIN " +
           reset("SELECT OLD.campaign_id AS campaign_id") + " END;\n";
  batch += "CREATE TRIGGER IF NOT EXISTS unsubscribe_events_report_changed AFTER UPDATE ON unsubscribe_events BEGIN " +
           reset("SELECT OLD.campaign_id AS campaign_id UNION SELECT NEW.campaign_id") + " END;\n";
  if (auto done = connection.execute(batch); !done) return db::unable("track report changes", done.error());
  return {};
}

Status migrate_incoming_uid_validity(Connection& connection);
Status keep_incoming_body_digests(Connection& connection, const Database::MigrationProgress& progress);

// What lets a send that a crash interrupted go again without a second copy reaching anyone: the
// automatic reply's own Message-ID and the run of the program that claimed it, and the invoicing
// request each document was sent for.
Status add_resend_guards(Connection& connection) {
  if (auto done = add_columns(connection, "auto_reply_history", {{"reply_message_id", kEmptyText}, {"claim_run", kEmptyText}});
      !done) {
    return done;
  }
  if (auto done = add_columns(connection, "integration_deliveries", {{"request_id", kEmptyText}}); !done) return done;
  if (auto exists = has_index(connection, "idx_integration_deliveries_request"); !exists) {
    return db::unable("create the integration request index", exists.error());
  } else if (*exists) {
    return {};
  }
  if (auto done = connection.execute(schema::create_index("idx_integration_deliveries_request")); !done) {
    return db::unable("create the integration request index", done.error());
  }
  return {};
}

// Each stored message keeps the start of the run that stored it (the key of its `program_runs`
// row), so a later run tells exactly which mail an earlier one left unanswered; whole seconds
// cannot, when a restart falls in the second the mail was stored. The store does not know the run:
// the newest run kept when the row is inserted is it. Rows stored before the column take the
// newest run that had started by then.
Status keep_storing_runs(Connection& connection) {
  constexpr std::string_view step = "record which run stored each message";
  auto present = connection.prepare("SELECT 1 FROM pragma_table_info('incoming_emails') WHERE name = 'stored_run'");
  if (!present) return db::unable(step, present.error());
  auto row = present->step();
  if (!row) return db::unable(step, row.error());
  std::string batch;
  if (!*row) {
    batch += "ALTER TABLE incoming_emails ADD COLUMN stored_run " + kEmptyText + ";\n";
    batch +=
        "UPDATE incoming_emails SET stored_run = (SELECT r.started_at FROM program_runs r WHERE r.started_second <= "
        "incoming_emails.cached_at ORDER BY r.started_second DESC LIMIT 1) WHERE EXISTS (SELECT 1 FROM program_runs r "
        "WHERE r.started_second <= incoming_emails.cached_at);\n";
  }
  batch +=
      "CREATE TRIGGER IF NOT EXISTS incoming_emails_stored_run AFTER INSERT ON incoming_emails "
      "WHEN NEW.stored_run = '' AND EXISTS (SELECT 1 FROM program_runs) BEGIN "
      "UPDATE incoming_emails SET stored_run = (SELECT started_at FROM program_runs ORDER BY rowid DESC LIMIT 1) "
      "WHERE id = NEW.id; END;";
  present.value().reset();
  // All or nothing: a column added without its values would never get them.
  std::optional<db::Transaction> transaction;
  if (!*row) {
    auto begun = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
    if (!begun) return db::unable(step, begun.error());
    transaction.emplace(std::move(*begun));
  }
  if (auto done = connection.execute(batch); !done) return db::unable(step, done.error());
  if (transaction) {
    if (auto done = transaction->commit(); !done) return db::unable(step, done.error());
  }
  return {};
}

// What keeps each stored message's auto_reply_recorded in step with the history.
constexpr std::pair<std::string_view, std::string_view> kAutoReplyMarkTriggers[] = {
    {"auto_reply_history_recorded",
     "CREATE TRIGGER IF NOT EXISTS auto_reply_history_recorded AFTER INSERT ON auto_reply_history BEGIN "
     "UPDATE incoming_emails SET auto_reply_recorded = 1 WHERE id = NEW.incoming_email_id; END"},
    {"auto_reply_history_removed",
     "CREATE TRIGGER IF NOT EXISTS auto_reply_history_removed AFTER DELETE ON auto_reply_history BEGIN "
     "UPDATE incoming_emails SET auto_reply_recorded = 0 WHERE id = OLD.incoming_email_id; END"},
    {"auto_reply_history_moved",
     "CREATE TRIGGER IF NOT EXISTS auto_reply_history_moved AFTER UPDATE OF incoming_email_id ON auto_reply_history "
     "WHEN OLD.incoming_email_id <> NEW.incoming_email_id BEGIN "
     "UPDATE incoming_emails SET auto_reply_recorded = 0 WHERE id = OLD.incoming_email_id; "
     "UPDATE incoming_emails SET auto_reply_recorded = 1 WHERE id = NEW.incoming_email_id; END"},
};

// Each stored message says whether the auto-reply history has a row for it, kept so by triggers on
// the history, so the pass after every synchronisation finds mail it has not taken up from a
// partial index of such mail alone instead of probing the history for every message since the
// start. Rows stored before the column take it from the history they have.
Status mark_auto_reply_history(Connection& connection) {
  constexpr std::string_view step = "record which messages the auto reply has taken up";
  auto present =
      connection.prepare("SELECT 1 FROM pragma_table_info('incoming_emails') WHERE name = 'auto_reply_recorded'");
  if (!present) return db::unable(step, present.error());
  auto row = present->step();
  if (!row) return db::unable(step, row.error());
  const bool added = *row;
  present.value().reset();
  std::string batch;
  if (!added) {
    batch += "ALTER TABLE incoming_emails ADD COLUMN auto_reply_recorded " + kFlagOff + ";\n";
    batch += "UPDATE incoming_emails SET auto_reply_recorded = 1 "
             "WHERE id IN (SELECT incoming_email_id FROM auto_reply_history);\n";
  }
  for (const auto& trigger : kAutoReplyMarkTriggers) batch += std::string(trigger.second) + ";\n";
  batch += schema::create_index("idx_incoming_email_auto_reply_open") + ";\n"
      // Its earlier form held every message of the answered folders, answered or not.
      "DROP INDEX IF EXISTS idx_incoming_email_auto_reply;";
  // All or nothing: a column added without its values would never get them.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(step, transaction.error());
  if (auto done = connection.execute(batch); !done) return db::unable(step, done.error());
  if (auto done = transaction->commit(); !done) return db::unable(step, done.error());
  return {};
}

// The contact search's objects, each with the statement stored for it once made.
std::vector<std::pair<std::string, std::string>> contact_search_objects() {
  std::vector<std::pair<std::string, std::string>> objects{
      {std::string(schema::kContactSearchTable), schema::create_contact_search_table()},
      {std::string(schema::kContactSearchTerms), schema::create_contact_search_terms()}};
  for (const auto& [name, sql] : schema::contact_search_triggers()) objects.emplace_back(name, sql);
  for (auto& [name, sql] : objects) sql = as_stored(std::move(sql));
  return objects;
}

// Whether the contact search's substring index, its terms or one of its triggers (which a rebuild of
// the contacts table drops) is missing or of an earlier form.
db::DbResult<bool> contact_search_missing(Connection& connection) {
  auto stored = connection.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
  if (!stored) return std::unexpected(stored.error());
  for (const auto& [name, sql] : contact_search_objects()) {
    stored->reset();
    stored->bind(1, name);
    auto row = stored->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || stored->get_text_at(0) != sql) return true;
  }
  return false;
}

// The first value of a one-row query, 0 when it fails or gives nothing.
std::int64_t single_integer(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return 0;
  auto row = statement->step();
  return row && *row ? statement->get_int_at(0) : 0;
}

// The contact search's substring index. A store without it (or without one of its triggers) gets it
// built afresh from the rows, in one transaction: a batch of rows at a time, telling `progress` how
// far it came (a single rebuild statement said nothing for the whole build).
Status index_contact_search(Connection& connection, const Database::MigrationProgress& progress) {
  constexpr std::string_view step = "build the contact search index";
  auto missing = contact_search_missing(connection);
  if (!missing) return db::unable(step, missing.error());
  if (!*missing) return {};
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(step, transaction.error());
  const std::string table(schema::kContactSearchTable);
  // An index left from before (a trigger was missing, or it is of an earlier form) starts afresh.
  std::string batch;
  for (const auto& [name, sql] : schema::contact_search_triggers()) {
    batch += "DROP TRIGGER IF EXISTS " + std::string(name) + ";\n";
  }
  batch += "DROP TABLE IF EXISTS " + std::string(schema::kContactSearchTerms) + ";\nDROP TABLE IF EXISTS " + table +
           ";\n" + schema::create_contact_search_table() + ";\n" + schema::create_contact_search_terms() + ";\n";
  for (const auto& [name, sql] : schema::contact_search_triggers()) batch += sql + ";\n";
  if (auto done = connection.execute(batch); !done) return db::unable(step, done.error());
  // A batch at a time by id, however sparse the ids are (a hand-written row may have any).
  const std::int64_t total = single_integer(connection, "SELECT count(*) FROM contacts");
  constexpr std::int64_t kBatch = 50'000;
  auto end_of_batch = connection.prepare(
      "SELECT max(id), count(*) FROM (SELECT id FROM contacts WHERE id > ?1 ORDER BY id LIMIT ?2)");
  auto insert = connection.prepare("INSERT INTO " + table + " (rowid, " + std::string(schema::kContactSearchColumns) +
                                   ") SELECT " + schema::contact_search_values("") +
                                   " FROM contacts WHERE id > ?1 AND id <= ?2");
  if (!end_of_batch) return db::unable(step, end_of_batch.error());
  if (!insert) return db::unable(step, insert.error());
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t indexed = 0; indexed < total;) {
    end_of_batch->reset();
    end_of_batch->bind(1, after).bind(2, kBatch);
    auto row = end_of_batch->step();
    if (!row) return db::unable(step, row.error());
    if (!*row || end_of_batch->get_int_at(1) == 0) break;
    const std::int64_t last = end_of_batch->get_int_at(0);
    indexed += end_of_batch->get_int_at(1);
    insert->reset();
    insert->bind(1, after).bind(2, last);
    if (auto done = insert->run(); !done) return db::unable(step, done.error());
    after = last;
    if (progress) progress(static_cast<double>(std::min(indexed, total)) / static_cast<double>(total));
  }
  if (auto done = transaction->commit(); !done) return db::unable(step, done.error());
  return {};
}

// Earlier versions kept a mailbox name as typed, so one typed in its modified UTF-7 form (the only
// one servers took) is stored so in the settings, the new-mail cursor and the stored messages. They
// are Unicode now, all at once and once (a Unicode name may itself read as an encoded one), with
// the messages' rows keeping their keys in step with their account's name.
constexpr std::string_view kUnicodeMailboxesKey = "imap-mailbox-names-unicode";

Status store_mailbox_names_as_unicode(Connection& connection) {
  constexpr std::string_view step = "store IMAP mailbox names as Unicode";
  {
    auto done = connection.prepare("SELECT EXISTS(SELECT 1 FROM content_seed_migrations WHERE seed_key = ?1)");
    if (!done) return db::unable(step, done.error());
    done->bind(1, kUnicodeMailboxesKey);
    auto row = done->step();
    if (!row) return db::unable(step, row.error());
    if (*row && done->get_int_at(0) != 0) return {};
  }
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(step, transaction.error());
  struct Renamed {
    std::int64_t account_id;
    std::string from;
  };
  // Each (account, name) pair once; names without an "&" are Unicode already.
  std::vector<Renamed> names;
  for (const char* sql :
       {"SELECT smtp_account_id, mailbox FROM imap_accounts WHERE instr(mailbox, '&') > 0",
        "SELECT smtp_account_id, notification_mailbox FROM imap_accounts WHERE instr(notification_mailbox, '&') > 0",
        "SELECT DISTINCT smtp_account_id, mailbox FROM incoming_emails WHERE instr(mailbox, '&') > 0"}) {
    auto read = connection.prepare(sql);
    if (!read) return db::unable(step, read.error());
    for (;;) {
      auto row = read->step();
      if (!row) return db::unable(step, row.error());
      if (!*row) break;
      names.push_back({read->get_int_at(0), read->get_text_at(1)});
    }
  }
  for (const auto& name : names) {
    const std::string unicode = imap_utf7::to_unicode(name.from);
    if (unicode == name.from) continue;
    for (const char* sql : {
             "UPDATE imap_accounts SET mailbox = ?3 WHERE smtp_account_id = ?1 AND mailbox = ?2",
             "UPDATE imap_accounts SET notification_mailbox = ?3 WHERE smtp_account_id = ?1 AND notification_mailbox = ?2",
             // A row that a server taking raw UTF-8 left under the Unicode name keeps its place.
             "UPDATE OR IGNORE incoming_emails SET mailbox = ?3 WHERE smtp_account_id = ?1 AND mailbox = ?2",
         }) {
      auto update = connection.prepare(sql);
      if (!update) return db::unable(step, update.error());
      update->bind(1, name.account_id).bind(2, name.from).bind(3, unicode);
      if (auto done = update->run(); !done) return db::unable(step, done.error());
    }
  }
  auto key = connection.prepare("INSERT INTO content_seed_migrations (seed_key) VALUES (?1)");
  if (!key) return db::unable(step, key.error());
  key->bind(1, kUnicodeMailboxesKey);
  if (auto done = key->run(); !done) return db::unable(step, done.error());
  if (auto done = transaction->commit(); !done) return db::unable(step, done.error());
  return {};
}

// One bar over the long steps of a start: each step's share is the rows it expects to pass.
class StepProgress {
 public:
  StepProgress(const Database::MigrationProgress& report, std::vector<std::int64_t> rows)
      : report_(report), rows_(std::move(rows)) {
    for (auto r : rows_) total_ += r;
  }
  Database::MigrationProgress step(std::size_t index) const {
    if (!report_ || total_ <= 0 || rows_[index] <= 0) return {};
    std::int64_t before = 0;
    for (std::size_t i = 0; i < index; ++i) before += rows_[i];
    const double start = static_cast<double>(before) / static_cast<double>(total_);
    const double share = static_cast<double>(rows_[index]) / static_cast<double>(total_);
    return [report = report_, start, share](double done) { report(start + share * std::clamp(done, 0.0, 1.0)); };
  }

 private:
  Database::MigrationProgress report_;
  std::vector<std::int64_t> rows_;
  std::int64_t total_ = 0;
};

// `repairs_deferred` is set when a repair of stored values could not be written.
Status migrate(Connection& connection, bool& repairs_deferred, const Database::MigrationProgress& report) {
  if (auto done = create_main_schema(connection); !done) return done;
  // The long steps of a start, by the rows each will pass: stored messages without their body
  // digest, then the contacts of a search index to build, then those of the listing index.
  std::vector<std::int64_t> long_steps{0, 0, 0};
  if (report) {
    long_steps[0] = single_integer(connection,
                                   "SELECT count(*) FROM incoming_emails INDEXED BY idx_incoming_email_undigested "
                                   "WHERE body_digest = ''");
    if (long_steps[0] == 0) {
      // Before the digest's column or its index exists, every stored message may need one.
      auto indexed = single_integer(connection,
                                    "SELECT count(*) FROM sqlite_master WHERE name = 'idx_incoming_email_undigested'");
      if (indexed == 0) long_steps[0] = single_integer(connection, "SELECT coalesce(max(id), 0) FROM incoming_emails");
    }
    if (auto missing = contact_search_missing(connection); missing && *missing) {
      long_steps[1] = single_integer(connection, "SELECT count(*) FROM contacts");
    }
    if (auto outdated = listing_index_outdated(connection); outdated && *outdated) {
      long_steps[2] = single_integer(connection, "SELECT count(*) FROM contacts");
    }
  }
  const StepProgress progress(report, long_steps);
  if (auto done = migrate_smtp_usage_storage(connection); !done) return done;

  std::vector<Column> contact_columns{{"display_name", kEmptyText}, {"display_name_custom", kFlagOff}};
  for (auto name : {"phone", "address", "postcode", "country_code", "company", "job_title", "birthday", "language",
                    "language_code", "currency", "tax_number", "lead_source"}) {
    contact_columns.push_back({name, kEmptyText});
  }
  contact_columns.push_back({"consent", text_default("unknown")});
  contact_columns.push_back({"notes", kEmptyText});
  contact_columns.push_back({"archived_at", kOptionalText});
  if (auto done = add_columns(connection, "contacts", contact_columns); !done) return done;
  if (auto done = migrate_contacts_for_incomplete_imports(connection); !done) return done;
  if (auto done = finalize_contacts(connection); !done) return done;
  if (auto done = keep_listing_index_current(connection, long_steps[2], progress.step(2)); !done) return done;
  if (!repair_contacts(connection)) repairs_deferred = true;

  if (auto done = add_columns(connection, "smtp_accounts", {{"reply_to_email", kEmptyText}}); !done) return done;
  if (auto done = add_columns(connection, "imap_accounts",
                              {{"sort_order", kFlagOff},
                               {"notification_mailbox", kOptionalText},
                               {"notification_uid_validity", kOptionalInteger},
                               {"notification_last_uid", kOptionalInteger}});
      !done) {
    return done;
  }
  if (!order_imap_accounts(connection)) repairs_deferred = true;
  if (auto done = add_columns(connection, "incoming_emails",
                              {{"local_folder", text_default("inbox")},
                               {"is_important", kFlagOff},
                               {"is_pinned", kFlagOff},
                               {"read_override", kOptionalInteger},
                               {"starred_override", kOptionalInteger},
                               {"in_reply_to", kEmptyText},
                               {"reference_ids", kEmptyText},
                               {"auto_submitted", kEmptyText},
                               {"precedence", kEmptyText},
                               {"send_state", kEmptyText}});
      !done) {
    return done;
  }
  if (auto done = finalize_inbox(connection); !done) return done;
  if (auto done = add_columns(
          connection, "campaigns",
          {{"signature_id", kOptionalInteger},
           {"unsubscribe_enabled", "INTEGER NOT NULL DEFAULT 1 CHECK (unsubscribe_enabled IN (0, 1))"},
           {"signature_html", kEmptyText},
           {"signature_text", kEmptyText},
           {"test_sent_at", kOptionalText},
           {"reviewed_at", kOptionalText},
           {"scheduled_at", kOptionalText},
           {"cancelled_at", kOptionalText},
           {"repeat_after_seconds", kFlagOff},
           {"ignore_smtp_daily_limit", kFlagOff},
           // The boot of the machine its last sending worker ran on (see the reset of interrupted work).
           {"sending_boot", kEmptyText},
           {"message_format", text_default("html")},
           {"recipient_consent_filter",
            "TEXT NOT NULL DEFAULT 'all' CHECK (recipient_consent_filter IN ('all', 'opt_in', 'opt_out'))"},
           {"recipient_status_filter",
            "TEXT NOT NULL DEFAULT 'subscribed' CHECK (recipient_status_filter IN ('all', 'subscribed', "
            "'unsubscribed'))"}});
      !done) {
    return done;
  }
  if (auto done = add_columns(connection, "deliveries",
                              {{"next_attempt_at", kOptionalText},
                               {"last_attempt_at", kOptionalText},
                               {"outbound_message_id", kEmptyText},
                               // What a reply's quote of the message sent is recognised by.
                               {"text_hashes", "BLOB NOT NULL DEFAULT x''"},
                               // Set once the message's data starts to leave: from then on it may arrive.
                               {"data_started", kFlagOff}});
      !done) {
    return done;
  }
  if (auto done = migrate_campaign_event_log(connection); !done) return done;
  if (auto done = add_columns(connection, "html_templates",
                              {{"template_format", text_default("html")}, {"text_content", kEmptyText}});
      !done) {
    return done;
  }
  if (auto done = add_columns(
          connection, "settings",
          {{"ai_provider", text_default("openai")},
           {"ai_model", text_default("gpt-5-mini")},
           {"background_mode", kFlagOn},
           {"start_at_login", kFlagOff},
           {"notifications_enabled", kFlagOn},
           {"inbox_notifications_enabled",
            "INTEGER NOT NULL DEFAULT 1 CHECK (inbox_notifications_enabled IN (0, 1))"},
           {"google_analytics_enabled", kFlagOff},
           {"google_analytics_property_id", kEmptyText},
           {"language", text_default("en")},
           {"appearance", text_default("light")},
           {"layout_theme", "TEXT NOT NULL DEFAULT 'office' CHECK (layout_theme IN ('classic', 'office'))"},
           {"unsubscribe_monitoring_enabled", kFlagOff},
           {"unsubscribe_footer_en", text_default(schema::kFooterEn)},
           {"unsubscribe_footer_ms", text_default(schema::kFooterMs)},
           {"unsubscribe_footer_zh_cn", text_default(schema::kFooterZhCn)},
           {"unsubscribe_footers_json", text_default("{}")}});
      !done) {
    return done;
  }
  if (auto done = migrate_footer_languages(connection, &repairs_deferred); !done) return done;
  if (auto done = add_columns(connection, "settings",
                              {{"auto_reply_process_existing_on_startup", kFlagOff},
                               {"off_hours_auto_reply_enabled", kFlagOff},
                               {"off_hours_business_days_json", text_default("[1,2,3,4,5]")},
                               {"off_hours_business_start", text_default("09:00")},
                               {"off_hours_business_end", text_default("17:00")},
                               {"off_hours_default_language", text_default("en")},
                               {"off_hours_replies_json", text_default(schema::kOffHoursReplies)}});
      !done) {
    return done;
  }
  if (auto done = add_columns(connection, "auto_reply_history",
                              {{"attempt_count", kFlagOff},
                               {"next_attempt_at", kOptionalText},
                               {"processing_started_at", kOptionalText},
                               {"error_kind", kEmptyText}});
      !done) {
    return done;
  }
  if (auto done = add_columns(connection, "settings",
                              {{"agreement_version", kOptionalText}, {"agreement_accepted_at", kOptionalText}});
      !done) {
    return done;
  }
  if (auto done = create_scheduling_indexes(connection); !done) return done;
  if (auto done = Database::seed_starter_email_templates(connection); !done) return done;
  if (auto done = create_bridge_tables(connection); !done) return done;
  if (auto done = keep_removed_campaign_sends(connection); !done) return done;
  if (auto done = track_report_changes(connection); !done) return done;
  if (auto done = add_resend_guards(connection); !done) return done;
  // Before the rebuild below, which copies every column the schema names.
  if (auto done = keep_incoming_body_digests(connection, progress.step(0)); !done) return done;
  if (auto done = migrate_incoming_uid_validity(connection); !done) return done;
  if (!index_synchronised_mail(connection)) repairs_deferred = true;
  if (auto done = keep_storing_runs(connection); !done) return done;
  if (auto done = mark_auto_reply_history(connection); !done) return done;
  if (auto done = store_mailbox_names_as_unicode(connection); !done) return done;
  return index_contact_search(connection, progress.step(1));
}

// What every synchronisation pass and the inbox list read of the stored mail. The program works
// without these indexes (only slower), so a start that cannot build them (a full disk) goes on and
// they follow with the repairs.
Status index_synchronised_mail(Connection& connection) {
  if (auto done = connection.execute(schema::create_index("idx_incoming_email_known") + ";\n" +
                                     schema::create_index("idx_incoming_email_catch_up") + ";\n" +
                                     schema::create_index("idx_incoming_email_listing") + ";\n" +
                                     schema::create_index("idx_incoming_email_flags") +
                                     // Its first columns, now served by the one above.
                                     ";\nDROP INDEX IF EXISTS idx_incoming_email_account_inbox");
      !done) {
    return db::unable("index incoming messages", done.error());
  }
  return {};
}

// A message that comes back under a new UIDVALIDITY without a Message-ID is known again by its
// sender, subject and bodies: rows stored before the digest was kept get theirs, a few thousand to
// a commit (one commit per row cost a sync each), so a kill keeps every batch done before it.
Status keep_incoming_body_digests(Connection& connection, const Database::MigrationProgress& progress) {
  if (auto done = Database::add_column_if_missing(connection, "incoming_emails", "body_digest", kEmptyText); !done) {
    return done;
  }
  constexpr std::string_view step = "update incoming email storage";
  // Found through the index of rows without one, which the store never adds to: a start otherwise
  // reads every stored body to learn that none is missing.
  if (auto done = connection.execute(schema::create_index("idx_incoming_email_undigested")); !done) {
    return db::unable(step, done.error());
  }
  constexpr std::int64_t kBatch = 4000;
  // Progress by the ids passed, which costs no count of the rows.
  std::int64_t last_id = 0;
  if (progress) {
    auto last = connection.prepare("SELECT coalesce(max(id), 0) FROM incoming_emails");
    if (!last) return db::unable(step, last.error());
    if (auto row = last->step(); row && *row) last_id = last->get_int_at(0);
  }
  for (std::int64_t after = 0;;) {
    auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable(step, transaction.error());
    std::vector<std::pair<std::int64_t, std::string>> digests;
    {
      auto rows = connection.prepare_cached(
          "SELECT id, text_body, html_body FROM incoming_emails INDEXED BY idx_incoming_email_undigested "
          "WHERE body_digest = '' AND id > ?1 ORDER BY id LIMIT ?2");
      if (!rows) return db::unable(step, rows.error());
      rows->bind(1, after).bind(2, kBatch);
      for (;;) {
        auto row = rows->step();
        if (!row) return db::unable(step, row.error());
        if (!*row) break;
        digests.emplace_back(rows->get_int_at(0), body_digest(rows->get_text_at(1), rows->get_text_at(2)));
      }
    }
    if (digests.empty()) return {};
    for (const auto& [id, digest] : digests) {
      auto update = connection.prepare_cached("UPDATE incoming_emails SET body_digest = ?1 WHERE id = ?2");
      if (!update) return db::unable(step, update.error());
      update->bind(1, digest).bind(2, id);
      if (auto done = update->run(); !done) return db::unable(step, done.error());
    }
    if (auto done = transaction->commit(); !done) return db::unable(step, done.error());
    after = digests.back().first;
    if (progress && last_id > 0) progress(static_cast<double>(after) / static_cast<double>(last_id));
  }
}

// Earlier versions keyed stored messages by account, mailbox and UID alone, so a server that
// renumbered its mailbox (a new UIDVALIDITY) had new messages overwrite older rows. Every row is
// kept; rows of the mailbox the new-mail cursor names take the cursor's UIDVALIDITY, the rest 0
// (unknown), and no later message merges into them.
Status migrate_incoming_uid_validity(Connection& connection) {
  auto definition = stored_definition(connection, "incoming_emails");
  if (!definition) return db::unable("inspect incoming email storage", definition.error());
  if (definition->find("uid_validity, uid)") != std::string::npos) return {};
  if (auto done = Database::add_column_if_missing(connection, "incoming_emails", "uid_validity",
                                                  "INTEGER NOT NULL DEFAULT 0");
      !done) {
    return done;
  }
  if (auto done = connection.execute(
          "UPDATE incoming_emails SET uid_validity = (SELECT a.notification_uid_validity FROM imap_accounts a "
          "WHERE a.smtp_account_id = incoming_emails.smtp_account_id AND a.notification_mailbox = incoming_emails.mailbox) "
          "WHERE uid_validity = 0 AND EXISTS (SELECT 1 FROM imap_accounts a WHERE a.smtp_account_id = "
          "incoming_emails.smtp_account_id AND a.notification_mailbox = incoming_emails.mailbox "
          "AND a.notification_uid_validity IS NOT NULL)");
      !done) {
    return db::unable("update incoming email storage", done.error());
  }
  // The history's triggers name the table, which a rebuild cannot replace under them: they go first, and
  // the step that keeps them makes them again with the column (which the rebuild leaves out).
  std::string triggers;
  for (const auto& trigger : kAutoReplyMarkTriggers) {
    triggers += "DROP TRIGGER IF EXISTS " + std::string(trigger.first) + ";\n";
  }
  if (auto done = connection.execute(triggers); !done) return db::unable("update incoming email storage", done.error());
  if (auto rebuilt = rebuild_without_foreign_keys(connection, "incoming_emails"); !rebuilt) {
    return db::unable("update incoming email storage", rebuilt.error());
  }
  std::string batch;
  for (auto index : {"idx_incoming_email_account_date", "idx_incoming_email_unread", "idx_incoming_email_folder",
                     "idx_incoming_email_undigested"}) {
    batch += schema::create_index(index) + ";\n";
  }
  if (auto done = connection.execute(batch); !done) return db::unable("update incoming email storage", done.error());
  return {};
}

// `sql` may read this machine's boot as ?2.
Status run_recovery_step(Connection& connection, std::string sql, std::string_view before, std::string_view step) {
  // Once this run may have started work of its own, only what is older than its start is reset.
  if (!before.empty()) sql += " AND updated_at < ?1";
  auto statement = connection.prepare(sql);
  if (!statement) return db::unable(step, statement.error());
  if (!before.empty()) statement->bind(1, before);
  if (sql.find("?2") != std::string::npos) statement->bind(2, boot::current_id());
  if (auto done = statement->run(); !done) return db::unable(step, done.error());
  return {};
}

constexpr std::string_view kStoppedAfterData =
    "The program was stopped after the message was sent, before the server answered: it may have been delivered, "
    "so it was not sent again.";
constexpr std::string_view kMachineStoppedWhileSending =
    "The computer stopped while the message was being sent: it may have been delivered, so it was not sent again.";

// Work a previous run left half done waits for the user: nothing resumes by itself.
Status recover_interrupted_work(Connection& connection, std::string_view before = {}) {
  // A cancelled campaign has no unsent work, whatever an earlier version or a stopped worker left.
  if (auto done = run_recovery_step(
          connection,
          "UPDATE deliveries SET status = 'cancelled', next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
          "WHERE status IN ('pending', 'sending', 'retrying') "
          "AND campaign_id IN (SELECT id FROM campaigns WHERE status = 'cancelled')",
          before, "recover cancelled deliveries");
      !done) {
    return done;
  }
  if (auto done = run_recovery_step(
          connection, "UPDATE campaigns SET status = 'paused', updated_at = CURRENT_TIMESTAMP WHERE status = 'running'",
          before, "recover interrupted campaigns");
      !done) {
    return done;
  }
  // A message whose data had started may have arrived: it is never queued again.
  if (auto done = run_recovery_step(
          connection,
          "UPDATE deliveries SET status = 'failed', error_category = 'unconfirmed', provider_response = '" +
              std::string(kStoppedAfterData) +
              "', next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE status = 'sending' AND data_started = 1",
          before, "recover interrupted deliveries");
      !done) {
    return done;
  }
  // The mark is written without a sync to disk (the next commit carries it there): after a restart of
  // the machine a delivery without it may have lost it, and is never queued again either.
  if (auto done = run_recovery_step(
          connection,
          "UPDATE deliveries SET status = 'failed', error_category = 'unconfirmed', provider_response = '" +
              std::string(kMachineStoppedWhileSending) +
              "', next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE status = 'sending' AND campaign_id IN "
              "(SELECT id FROM campaigns WHERE sending_boot <> '' AND sending_boot IS NOT ?2)",
          before, "recover interrupted deliveries");
      !done) {
    return done;
  }
  return run_recovery_step(
      connection, "UPDATE deliveries SET status = 'pending', updated_at = CURRENT_TIMESTAMP WHERE status = 'sending'",
      before, "recover interrupted deliveries");
}

std::string sql_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

constexpr std::uintmax_t kSpaceReserveBytes = 2u * 1024u * 1024u;

bool no_room_left(const std::filesystem::path& folder) {
  std::error_code error;
  const auto space = std::filesystem::space(folder, error);
  return !error && space.available < kSpaceReserveBytes;
}

Status create_data_folder(const std::filesystem::path& folder) {
  std::error_code error;
  bool created = std::filesystem::create_directories(folder, error);
  if (error) return quillmarsh::unable("create Quillmarsh data directory", error.message());
  if (created) {
    // The database holds the user's contacts and mail: only the user may enter the folder.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error) return quillmarsh::unable("create Quillmarsh data directory", error.message());
  }
  return {};
}

}  // namespace

Status Database::add_column_if_missing(db::Connection& connection, std::string_view table, std::string_view column,
                                       std::string_view definition) {
  const std::string name(table);
  auto statement = connection.prepare("PRAGMA table_info(" + name + ")");
  if (!statement) return db::unable("inspect the " + name + " schema", statement.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("inspect " + name + " columns", row.error());
    if (!*row) break;
    if (statement->get_text("name") == column) return {};
  }
  std::string sql = "ALTER TABLE " + name + " ADD COLUMN " + std::string(column) + " " + std::string(definition);
  if (auto done = connection.execute(sql); !done) {
    return db::unable("add " + name + "." + std::string(column), done.error());
  }
  return {};
}

struct Database::PendingRecovery {
  std::mutex mutex;
  bool repairs = false;
  bool pending = false;
  std::string before;  // this start, as SQLite writes times
};

Result<Database> Database::initialize(const std::filesystem::path& data_folder, const MigrationProgress& progress) {
  if (auto done = create_data_folder(data_folder); !done) return std::unexpected(done.error());
  Database database(data_folder / kFileName);
  database.recovery_ = std::make_shared<PendingRecovery>();
  const std::string started = sql_now();
  // With nothing to migrate, a start writes nothing: a store that cannot be written (a full disk)
  // still opens, so the user can read it, and what the start could not write follows later.
  bool repairs_deferred = false;
  {
    auto connection = database.connect();
    // Too full even to open (the log's index needs room): the room kept for the worker goes first.
    if (!connection && no_room_left(data_folder) && database.release_space_reserve()) connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    if (auto done = migrate(*connection, repairs_deferred, progress); !done) return std::unexpected(done.error());
  }
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  std::lock_guard lock(database.recovery_->mutex);
  database.recovery_->repairs = repairs_deferred;
  if (auto done = recover_interrupted_work(*connection); !done) {
    database.recovery_->pending = true;
    database.recovery_->before = started;
  }
  return database;
}

Status Database::finish_recovery() const {
  if (!recovery_) return {};
  std::lock_guard lock(recovery_->mutex);
  if (!recovery_->repairs && !recovery_->pending) return {};
  auto connection = connect();
  if (!connection) return std::unexpected(connection.error());
  if (recovery_->repairs) {
    if (auto done = repair_stored_values(*connection); !done) return done;
    recovery_->repairs = false;
  }
  if (recovery_->pending) {
    if (auto done = recover_interrupted_work(*connection, recovery_->before); !done) return done;
    recovery_->pending = false;
  }
  return {};
}

bool Database::recovery_pending() const {
  if (!recovery_) return false;
  std::lock_guard lock(recovery_->mutex);
  return recovery_->repairs || recovery_->pending;
}

namespace {

std::filesystem::path space_reserve_path(const std::filesystem::path& database_path) {
  return database_path.parent_path() / ".quillmarsh-space-reserve";
}

}  // namespace

void Database::keep_space_reserve() const {
  const auto reserve = space_reserve_path(path_);
  std::error_code error;
  if (std::filesystem::file_size(reserve, error) == kSpaceReserveBytes && !error) return;
  const int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Real blocks, not a hole: the room must exist when the disk is full.
  const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(kSpaceReserveBytes)) == 0;
  ::close(fd);
  if (!made) ::unlink(reserve.c_str());
}

bool Database::release_space_reserve() const {
  return ::unlink(space_reserve_path(path_).c_str()) == 0;
}

}  // namespace quillmarsh
