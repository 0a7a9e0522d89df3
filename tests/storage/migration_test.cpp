/*
 * Runs the storage start-up against databases laid out as earlier ones were and checks what comes
 * out of it. A test loads an SQL fixture into a temporary directory, or initializes a store there
 * and sets parts of it back, then calls Database::initialize on that directory and inspects the
 * result over its own connection. The parameterized tests put both fixtures through the same
 * schema, idempotence and deletion checks, while the later tests pin exact rows, failed rebuilds,
 * mailbox names and index builds. Rows are compared as text in the form
 * "column=value|column=value", so a query's column list and ORDER BY are part of the expected
 * value. The directory has to outlive the connections opened on the database in it, and the
 * fixture has to be in place before initialize runs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/db.hpp"
#include "storage/storage_support.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using test::rows;
using test::scalar;

namespace {

// Both files run through every EveryFixture test. The part of a name before its first dot becomes
// the test's suffix, so it must be unique and hold only letters, digits and underscores.
const std::vector<std::string> kFixtures{"schema_v1.sql", "schema_v2.sql"};

// Takes its argument by value, so a caller can hand over a temporary and get the ordered copy
// back. It makes comparisons independent of the order in which SQLite lists keys and indexes,
// which follows how a table was built.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<std::string> foreign_keys(db::Connection& connection, const std::string& table) {
  return sorted(rows(connection, "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" +
                                     table + "')"));
}

// Each index of a table by what it enforces: explicit ones by name, automatic ones by their columns.
std::vector<std::string> indexes(db::Connection& connection, const std::string& table) {
  std::vector<std::string> described;
  // The name has to stay the first selected column, because the parsing below relies on the row
  // starting with "name=".
  for (const auto& index : rows(connection, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table +
                                                "')")) {
    // Cuts the bare name out of the row. For "name=idx_a|unique=0|origin=c|partial=0" the bar is
    // at position 10, so five characters are taken from position 5, giving "idx_a".
    auto name = index.substr(5, index.find('|') - 5);
    std::string columns;
    for (const auto& column : rows(connection, "SELECT name, desc FROM pragma_index_xinfo('" + name +
                                                   "') WHERE key = 1 ORDER BY seqno")) {
      columns += column + ";";
    }
    // SQLite numbers the indexes behind UNIQUE and PRIMARY KEY constraints by their order in the
    // table, so the same constraint can carry another number after a migration. Such names are
    // replaced by "auto" and told apart by their flags and columns.
    bool automatic = name.starts_with("sqlite_autoindex_");
    // Everything from the first bar on is kept, so the unique, origin and partial flags take part
    // in the comparison. An explicit index reads like "idx_a |unique=0|origin=c|partial=0
    // name=email|desc=0;".
    described.push_back((automatic ? std::string("auto") : name) + " " + index.substr(index.find('|')) + " " + columns);
  }
  return sorted(described);
}

// A migrated database must enforce what a new one does; only the column order may differ,
// and the footer map's declared default (an empty object when the column was appended).
void expect_same_schema(db::Connection& migrated, db::Connection& fresh) {
  const auto tables = test::table_names(fresh);
  // A fatal check, since going through the tables one by one makes no sense when the two sets
  // differ. It leaves this function only; the calling test goes on.
  ASSERT_EQ(test::table_names(migrated), tables);
  for (const auto& table : tables) {
    // The declarations are looked up by column name, so a column appended by a migration equals
    // the same column declared in the middle of a new table.
    auto columns = test::column_declarations(migrated, table);
    auto expected = test::column_declarations(fresh, table);
    if (table == "settings") {
      // If the column were missing, the lookup would yield an empty declaration and the comparison
      // would fail, so erasing it afterwards cannot hide its absence.
      EXPECT_EQ(columns["unsubscribe_footers_json"], "TEXT notnull=1 default='{}' pk=0");
      columns.erase("unsubscribe_footers_json");
      expected.erase("unsubscribe_footers_json");
    }
    EXPECT_EQ(columns, expected) << table;
    EXPECT_EQ(foreign_keys(migrated, table), foreign_keys(fresh, table)) << table;
    EXPECT_EQ(indexes(migrated, table), indexes(fresh, table)) << table;
  }
  EXPECT_EQ(rows(migrated, "PRAGMA foreign_key_check"), std::vector<std::string>{});
  EXPECT_EQ(scalar(migrated, "PRAGMA integrity_check"), "ok");
}

// An old database already taken through one start. The directory is declared before the database
// because the database's initializer reads dir.path(), and members are initialized in the order of
// declaration. For the same reason the directory is destroyed last.
struct Migrated {
  test::TempDir dir;
  Database database = Database::at_path(dir.path() / Database::kFileName);

  explicit Migrated(const std::string& fixture) {
    // The fixture must be loaded first: initialize on an empty directory would create a new
    // database and leave nothing to migrate.
    test::load_fixture(dir.path(), fixture);
    auto initialized = Database::initialize(dir.path());
    // A constructor cannot use the fatal ASSERT macros, which return from the function, so a
    // failed migration is recorded here and the test body still runs. The message is built only
    // when the check fails, so error() is not read after a success.
    EXPECT_TRUE(initialized) << fixture << ": " << initialized.error();
  }
};

}  // namespace

// The parameter is the fixture's file name. Each test builds its own Migrated from it, so changes
// made by one test do not reach another.
class EveryFixture : public ::testing::TestWithParam<std::string> {};

// The expected schema comes from a database created in a second, empty directory, not from a
// written list, so a change to the current schema is followed here without editing the test.
TEST_P(EveryFixture, MigratesToTheSchemaOfANewDatabase) {
  Migrated migrated(GetParam());
  test::TempDir fresh_dir;
  auto fresh = Database::initialize(fresh_dir.path());
  ASSERT_TRUE(fresh);
  auto migrated_connection = test::connect(migrated.database);
  auto fresh_connection = test::connect(*fresh);
  expect_same_schema(migrated_connection, fresh_connection);
}

// Compares three things around a second start: the schema, the data, and SQLite's own mark of
// foreign commits. The last one also notices a write that puts back the same content, which the
// two dumps would miss.
TEST_P(EveryFixture, NextStartLeavesTheMigratedDatabaseAlone) {
  Migrated migrated(GetParam());
  auto connection = test::connect(migrated.database);
  auto schema = test::schema_dump(connection);
  auto data = test::data_dump(connection);
  // data_version changes when another connection commits to the file, and its values can be
  // compared only within one connection. This connection therefore has to stay open across the
  // second start and be used for both readings.
  auto version = scalar(connection, "PRAGMA data_version");
  ASSERT_TRUE(Database::initialize(migrated.dir.path()));
  EXPECT_EQ(test::schema_dump(connection), schema);
  test::expect_same_data(data, test::data_dump(connection));
  EXPECT_EQ(scalar(connection, "PRAGMA data_version"), version);
}

// The events must outlive their deliveries with the reference emptied. The first count shows that
// no event went with its delivery, the second that none still points at a deleted one. A rebuild
// that lost the delete action of the reference would fail here.
TEST_P(EveryFixture, DeletingADeliveryKeepsItsCampaignEvents) {
  Migrated migrated(GetParam());
  auto connection = test::connect(migrated.database);
  auto before = scalar(connection, "SELECT count(*) FROM campaign_events");
  ASSERT_TRUE(connection.execute("DELETE FROM deliveries"));
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM campaign_events"), before);
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM campaign_events WHERE delivery_id IS NOT NULL"), "0");
}

// Names the tests after the fixture: "schema_v1.sql" is cut at its dot to "schema_v1", as a dot is
// not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFixture, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

// The ids in this fixture have gaps, such as contacts 1, 5, 9 and 12. A copy that let SQLite
// number the rows afresh would give 1 to 4 and break the memberships, deliveries and events
// checked below, which refer to the old numbers.
TEST(Migration, EarliestLayoutKeepsIdsMembershipsAndReferences) {
  Migrated migrated("schema_v1.sql");
  auto connection = test::connect(migrated.database);

  EXPECT_EQ(rows(connection, "SELECT id, email, display_name, lead_source, consent, archived_at FROM contacts ORDER BY id"),
            (std::vector<std::string>{
                "id=1|email=ada@example.test|display_name=Ada Lovelace|lead_source=Newsletter|consent=unknown|archived_at=NULL",
                "id=5|email=bo@example.test|display_name=Tan|lead_source=|consent=unknown|archived_at=NULL",
                "id=9|email=cy@example.test|display_name=Cy|lead_source=Event|consent=unknown|archived_at=NULL",
                "id=12|email=dee@example.test|display_name=|lead_source=|consent=unknown|archived_at=NULL"}));
  // The address is no longer unique and may be empty.
  EXPECT_TRUE(connection.execute("INSERT INTO contacts (email, consent_source) VALUES ('ADA@example.test', 'sync'), "
                                 "('', 'import'), ('', 'import')"));
  // Contact 5 is in both lists, so the pairs show that a membership is kept per list and not once
  // per contact.
  EXPECT_EQ(rows(connection, "SELECT list_id, contact_id FROM list_contacts ORDER BY list_id, contact_id"),
            (std::vector<std::string>{"list_id=2|contact_id=1", "list_id=2|contact_id=5", "list_id=6|contact_id=5",
                                      "list_id=6|contact_id=9"}));
  // Dropping the old contacts table touched neither the unsubscribe record nor the deliveries.
  EXPECT_EQ(rows(connection, "SELECT contact_id, delivery_id, campaign_id FROM unsubscribe_events"),
            (std::vector<std::string>{"contact_id=5|delivery_id=11|campaign_id=4"}));
  EXPECT_EQ(rows(connection, "SELECT id, contact_id, status FROM deliveries ORDER BY id"),
            (std::vector<std::string>{"id=10|contact_id=1|status=successful", "id=11|contact_id=5|status=pending",
                                      "id=14|contact_id=9|status=successful"}));
  // Event 1 had no delivery and must stay NULL, while the other two keep the delivery they name.
  EXPECT_EQ(rows(connection, "SELECT id, delivery_id, event_type FROM campaign_events ORDER BY id"),
            (std::vector<std::string>{"id=1|delivery_id=NULL|event_type=started",
                                      "id=2|delivery_id=11|event_type=retry_scheduled",
                                      "id=3|delivery_id=14|event_type=worker_error"}));
  EXPECT_EQ(rows(connection, "SELECT campaign_id, list_id FROM campaign_lists ORDER BY campaign_id"),
            (std::vector<std::string>{"campaign_id=4|list_id=2", "campaign_id=7|list_id=6"}));
  EXPECT_EQ(rows(connection, "SELECT id, status, message_format, recipient_status_filter, unsubscribe_enabled "
                             "FROM campaigns ORDER BY id"),
            (std::vector<std::string>{
                "id=4|status=paused|message_format=html|recipient_status_filter=subscribed|unsubscribe_enabled=1",
                "id=7|status=completed|message_format=html|recipient_status_filter=subscribed|unsubscribe_enabled=1"}));

  // Usage events keep ids and times, and the new usage type is allowed.
  EXPECT_EQ(rows(connection, "SELECT id, usage_type, created_at FROM smtp_usage_events ORDER BY id"),
            (std::vector<std::string>{"id=30|usage_type=verification|created_at=2024-01-01 00:00:00",
                                      "id=31|usage_type=test|created_at=2024-02-01 00:00:00"}));
  EXPECT_TRUE(connection.execute("INSERT INTO smtp_usage_events (smtp_account_id, usage_type) VALUES (3, 'individual')"));
  // No helper table, index or trigger of a rebuild may remain. In LIKE the underscore stands for
  // any one character, so the second pattern matches every name that ends in "v2" after at least
  // one other character.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%legacy%' OR name LIKE '%_v2'"), "0");

  EXPECT_EQ(rows(connection, "SELECT default_smtp_limit, delay_min_seconds, unsubscribe_footers_json, layout_theme "
                             "FROM settings"),
            (std::vector<std::string>{
                "default_smtp_limit=250|delay_min_seconds=45|unsubscribe_footers_json="
                R"({"en":"Reply STOP to stop receiving these emails.","ms":"Balas STOP untuk berhenti menerima e-mel ini.","zh-CN":"回复 STOP 以停止接收这些电子邮件。"})"
                "|layout_theme=office"}));
  EXPECT_EQ(scalar(connection, "SELECT sort_order FROM imap_accounts"), "3");
  // The user's own template keeps its name slot; the other nineteen starters join it.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM html_templates"), "20");
  EXPECT_EQ(rows(connection, "SELECT name, template_format, html_content FROM html_templates WHERE id = 1"),
            (std::vector<std::string>{"name=marketing · flash sale|template_format=html|html_content=<p>my own sale</p>"}));
}

// Covers a layout that already has some of the newer columns, so the stored values must win over
// defaults and only the gaps may be filled. Contacts 4 and 15 share the display name "Eve Ng" and
// must both remain.
TEST(Migration, LaterLayoutKeepsItsRowsAndFillsTheFooterMap) {
  Migrated migrated("schema_v2.sql");
  auto connection = test::connect(migrated.database);
  EXPECT_EQ(rows(connection, "SELECT id, display_name, lead_source, consent FROM contacts ORDER BY id"),
            (std::vector<std::string>{"id=4|display_name=Eve Ng|lead_source=Trade fair|consent=opt_in",
                                      "id=8|display_name=Fay the Buyer|lead_source=Web|consent=unknown",
                                      "id=15|display_name=Eve Ng|lead_source=|consent=opt_out"}));
  // The English and Malay texts differ from those expected for the first layout and come from the
  // stored settings. The Chinese one is the same sentence in both tests, filled in where the
  // settings had none.
  EXPECT_EQ(scalar(connection, "SELECT unsubscribe_footers_json FROM settings"),
            R"({"en":"Reply STOP to leave.","ms":"Balas STOP.","zh-CN":"回复 STOP 以停止接收这些电子邮件。"})");
  EXPECT_EQ(rows(connection, "SELECT language, appearance, layout_theme, off_hours_business_days_json FROM settings"),
            (std::vector<std::string>{
                "language=ms-MY|appearance=dark|layout_theme=classic|off_hours_business_days_json=[1,2,3,4,5]"}));
  EXPECT_EQ(rows(connection, "SELECT smtp_account_id, sort_order FROM imap_accounts ORDER BY smtp_account_id"),
            (std::vector<std::string>{"smtp_account_id=2|sort_order=2", "smtp_account_id=5|sort_order=9"}));
  EXPECT_EQ(rows(connection, "SELECT campaign_id, list_id FROM campaign_lists ORDER BY campaign_id, list_id"),
            (std::vector<std::string>{"campaign_id=6|list_id=1", "campaign_id=6|list_id=3", "campaign_id=9|list_id=3"}));
  // Delivery 21 is waiting for a retry. Its status and its next attempt time have to survive
  // together, or the retry would lose its schedule.
  EXPECT_EQ(rows(connection, "SELECT id, status, next_attempt_at, outbound_message_id FROM deliveries ORDER BY id"),
            (std::vector<std::string>{"id=21|status=retrying|next_attempt_at=2025-02-01 00:05:00|outbound_message_id=",
                                      "id=22|status=successful|next_attempt_at=NULL|outbound_message_id=",
                                      "id=23|status=pending|next_attempt_at=NULL|outbound_message_id="}));
  EXPECT_EQ(rows(connection, "SELECT id, delivery_id FROM campaign_events ORDER BY id"),
            (std::vector<std::string>{"id=5|delivery_id=NULL", "id=6|delivery_id=21", "id=7|delivery_id=23"}));
  EXPECT_EQ(rows(connection, "SELECT status, attempt_count, error_kind FROM auto_reply_history"),
            (std::vector<std::string>{"status=sent|attempt_count=0|error_kind="}));
  // Mail the history already had a row for is marked so; what follows keeps the mark in step.
  EXPECT_EQ(rows(connection, "SELECT id, auto_reply_recorded FROM incoming_emails ORDER BY id"),
            (std::vector<std::string>{"id=40|auto_reply_recorded=1", "id=41|auto_reply_recorded=0"}));
  // Both statements run in one call: mail 41 gains a history row and mail 40 loses its own, so the
  // two marks must change places. This exercises the insert and the delete path at once.
  ASSERT_TRUE(connection.execute(
      "INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, sender_email, action, status) "
      "VALUES (41, 5, 'rule', 'stranger@example.test', 'skip', 'skipped'); "
      "DELETE FROM auto_reply_history WHERE incoming_email_id = 40"));
  EXPECT_EQ(rows(connection, "SELECT id, auto_reply_recorded FROM incoming_emails ORDER BY id"),
            (std::vector<std::string>{"id=40|auto_reply_recorded=0", "id=41|auto_reply_recorded=1"}));
  // No WHERE is needed because the history now holds a single row, the one for mail 41. Moving it
  // to mail 40 has to clear the mark of the mail it leaves as well as set the mark of the one it
  // reaches.
  ASSERT_TRUE(connection.execute("UPDATE auto_reply_history SET incoming_email_id = 40"));
  EXPECT_EQ(rows(connection, "SELECT id, auto_reply_recorded FROM incoming_emails ORDER BY id"),
            (std::vector<std::string>{"id=40|auto_reply_recorded=1", "id=41|auto_reply_recorded=0"}));
  // Already seeded: the user's edits stay and nothing is added.
  EXPECT_EQ(rows(connection, "SELECT id, html_content FROM html_templates ORDER BY id"),
            (std::vector<std::string>{"id=1|html_content=<p>edited by the user</p>", "id=2|html_content="}));
  EXPECT_EQ(rows(connection, "SELECT stable_id FROM email_bridge_selected_accounts"), std::vector<std::string>{});
  EXPECT_EQ(scalar(connection, "SELECT enabled FROM email_bridge_state WHERE id = 1"), "1");
  // The contacts were not rebuilt: their appended columns still stand where they were added.
  EXPECT_EQ(test::column_names(connection, "contacts").at(15), "display_name");
}

// The extra row can be inserted only while CHECK constraints are ignored on this connection. The
// migration opens the database on its own and has the constraint enforced, so its copy stops at
// that row, and the whole step, rename included, has to be rolled back.
TEST(Migration, UsageRebuildThatFailsHalfWayLeavesTheOldTableWhole) {
  test::TempDir dir;
  test::load_fixture(dir.path(), "schema_v1.sql");
  auto connection = test::connect(Database::at_path(dir.path() / Database::kFileName));
  // A row the current declaration refuses makes the copy fail after the rename.
  ASSERT_TRUE(connection.execute("PRAGMA ignore_check_constraints = ON;"
                                 "INSERT INTO smtp_usage_events (id, smtp_account_id, usage_type) VALUES (32, 3, 'bulk');"
                                 "PRAGMA ignore_check_constraints = OFF;"));
  // The stored CREATE statement is captured along with the rows, because a rename that was not
  // undone would show in the text of the definition even if the rows were intact.
  const auto definition = rows(connection, "SELECT sql FROM sqlite_master WHERE name = 'smtp_usage_events'");
  const auto stored = rows(connection, "SELECT * FROM smtp_usage_events ORDER BY id");

  auto failed = Database::initialize(dir.path());
  ASSERT_FALSE(failed);
  // Only the beginning is compared, as SQLite appends the details of the failed constraint to this
  // text.
  EXPECT_TRUE(failed.error().starts_with("Unable to update SMTP usage storage: CHECK constraint failed")) << failed.error();
  EXPECT_EQ(rows(connection, "SELECT sql FROM sqlite_master WHERE name = 'smtp_usage_events'"), definition);
  EXPECT_EQ(rows(connection, "SELECT * FROM smtp_usage_events ORDER BY id"), stored);
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'smtp_usage_events_legacy'"), "0");
  // The index belongs to the table, so it must be back under its own name after the rollback.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_smtp_usage_account_date'"), "1");

  // Once the row is repaired, the next start completes the migration.
  ASSERT_TRUE(connection.execute("DELETE FROM smtp_usage_events WHERE id = 32"));
  // The failed start must leave nothing that blocks a repetition. Of usage rows 30, 31 and 32 the
  // last has been deleted, so two remain after the copy.
  auto completed = Database::initialize(dir.path());
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM smtp_usage_events"), "2");
}

// Here the copy goes into a new table, contacts_v2, and breaks on a contact without a first name.
// The old table, its memberships and all references to it must then be as before the start.
TEST(Migration, ContactRebuildThatFailsHalfWayLeavesTheOldTableWhole) {
  test::TempDir dir;
  test::load_fixture(dir.path(), "contacts_with_missing_names.sql");
  auto connection = test::connect(Database::at_path(dir.path() / Database::kFileName));
  const auto stored = rows(connection, "SELECT id, email, first_name FROM contacts ORDER BY id");
  const auto memberships = rows(connection, "SELECT * FROM list_contacts ORDER BY contact_id");

  auto failed = Database::initialize(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Unable to migrate contacts for incomplete imports: NOT NULL constraint failed: contacts_v2.first_name");
  // The text is put in upper case so that the search does not depend on how the fixture spells its
  // keywords. A unique address marks the old declaration, since the migrated table accepts
  // duplicates.
  EXPECT_NE(scalar(connection, "SELECT upper(sql) FROM sqlite_master WHERE name = 'contacts'")
                .find("EMAIL TEXT NOT NULL UNIQUE"),
            std::string::npos);
  EXPECT_EQ(rows(connection, "SELECT id, email, first_name FROM contacts ORDER BY id"), stored);
  EXPECT_EQ(rows(connection, "SELECT * FROM list_contacts ORDER BY contact_id"), memberships);
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'contacts_v2'"), "0");
  EXPECT_EQ(rows(connection, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

// Earlier versions stored a mailbox name as typed, the encoded form included; the first start after
// them stores it as Unicode in the settings, the new-mail cursor and the messages' rows together,
// and later starts leave every name alone, one that reads like an encoded one too.
TEST(Migration, MailboxNamesTypedInTheirEncodedFormAreStoredAsUnicodeOnce) {
  test::TempDir dir;
  test::load_fixture(dir.path(), "schema_v2.sql");
  const Database database = Database::at_path(dir.path() / Database::kFileName);
  {
    // The block closes this connection before the start below, so the edits are committed and no
    // handle of the setup is left open.
    auto connection = test::connect(database);
    // The values cover each case: an encoded name in both settings columns and in a message, a
    // name in another script, and "R&D", whose ampersand begins no valid encoded run and must stay
    // as typed. Account 5 gets no notification mailbox, so NULL has to pass through unchanged.
    ASSERT_TRUE(connection.execute(
        "ALTER TABLE imap_accounts ADD COLUMN notification_mailbox TEXT; "
        "UPDATE imap_accounts SET mailbox = 'Entw&APw-rfe', notification_mailbox = 'Entw&APw-rfe' WHERE smtp_account_id = 2; "
        "UPDATE imap_accounts SET mailbox = 'R&D' WHERE smtp_account_id = 5; "
        "UPDATE incoming_emails SET mailbox = 'Entw&APw-rfe' WHERE id = 40; "
        "UPDATE incoming_emails SET mailbox = '&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-' WHERE id = 41"));
  }
  ASSERT_TRUE(Database::initialize(dir.path()));
  auto connection = test::connect(database);
  // Reads both tables into one list, settings first, so a single comparison shows that the
  // accounts and the messages were converted together. It queries anew at each call.
  const auto names = [&] {
    auto found = rows(connection, "SELECT smtp_account_id, mailbox, notification_mailbox FROM imap_accounts ORDER BY 1");
    for (auto& row : rows(connection, "SELECT id, mailbox FROM incoming_emails ORDER BY id")) found.push_back(row);
    return found;
  };
  const std::vector<std::string> unicode{
      "smtp_account_id=2|mailbox=Entwürfe|notification_mailbox=Entwürfe",
      "smtp_account_id=5|mailbox=R&D|notification_mailbox=NULL",
      "id=40|mailbox=Entwürfe",
      "id=41|mailbox=Отправленные",
  };
  EXPECT_EQ(names(), unicode);
  // A Unicode name "&-" in it (the folder "A&-B" is written "A&--B" on the wire) stays as it is.
  ASSERT_TRUE(connection.execute("UPDATE imap_accounts SET mailbox = 'A&-B' WHERE smtp_account_id = 5"));
  // In the encoded form "&-" stands for a plain ampersand, so converting a second time would turn
  // "A&-B" into "A&B". The unchanged name shows that the conversion is not repeated.
  ASSERT_TRUE(Database::initialize(dir.path()));
  EXPECT_EQ(scalar(connection, "SELECT mailbox FROM imap_accounts WHERE smtp_account_id = 5"), "A&-B");
}

// A store initialised in `dir`, its search index and triggers then dropped and `sql` run.
static void initialized_without_search_index(const test::TempDir& dir, const std::string& sql) {
  auto database = Database::initialize(dir.path());
  ASSERT_TRUE(database) << database.error();
  auto connection = test::connect(*database);
  // The triggers go before the script runs: left in place, they would try to write each inserted
  // contact into a search table that no longer exists, and the insert would fail.
  ASSERT_TRUE(connection.execute(
      "DROP TRIGGER contacts_search_insert; DROP TRIGGER contacts_search_delete;"
      "DROP TRIGGER contacts_search_update; DROP TABLE contacts_search;" + sql));
}

// A store whose search index is of the earlier form (holding the values as they are, folded by the
// index itself) gets the present form at the next start, built from every row with progress (ids
// below one and far apart included), the earlier triggers replaced; the start after it builds nothing.
TEST(Migration, AnEarlierFormOfTheSearchIndexIsBuiltAgainInThePresentForm) {
  test::TempDir dir;
  {
    // The old table and trigger are created before the contacts, so the earlier index is really
    // filled. The script adds 3000 numbered contacts, every hundredth called "Zoë", and then three
    // with ids -5, 0 and 900000000000, which a build walking up from id 1 in small steps would
    // miss or take very long to reach.
    ASSERT_NO_FATAL_FAILURE(initialized_without_search_index(dir,
        "DROP TABLE contacts_search_terms;"
        "CREATE VIRTUAL TABLE contacts_search USING fts5(email, first_name, last_name, display_name, "
        "content='contacts', content_rowid='id', tokenize='trigram');"
        "CREATE TRIGGER contacts_search_insert AFTER INSERT ON contacts BEGIN "
        "INSERT INTO contacts_search (rowid, email, first_name, last_name, display_name) "
        "VALUES (NEW.id, NEW.email, NEW.first_name, NEW.last_name, NEW.display_name); END;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO contacts (email, first_name, consent_source) SELECT 'p' || i || '@example.com', "
        "CASE WHEN i % 100 = 0 THEN 'Zoë' ELSE 'Ann' END, 'test' FROM n;"
        "INSERT INTO contacts (id, email, first_name, consent_source) VALUES "
        "(-5, 'below@example.com', 'Li', 'test'), (0, 'zero@example.com', '', 'test'), "
        "(900000000000, 'far@example.com', 'ZOË', 'test')"));
  }
  std::vector<double> told;
  auto database = Database::initialize(dir.path(), [&](double done) { told.push_back(done); });
  ASSERT_TRUE(database) << database.error();
  ASSERT_FALSE(told.empty());
  EXPECT_DOUBLE_EQ(told.back(), 1.0);
  auto connection = test::connect(*database);
  // The exact statement is compared, because the table name is the same in both forms. With
  // content='' the index stores no column values, so the checks below read only counts and row ids
  // from it.
  EXPECT_EQ(scalar(connection, "SELECT sql FROM sqlite_master WHERE name = 'contacts_search'"),
            "CREATE VIRTUAL TABLE contacts_search USING fts5(email, first_name, last_name, display_name, content='', "
            "tokenize='trigram case_sensitive 1')");
  // Values are indexed as LIKE folds them: ASCII letters only.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM contacts_search WHERE contacts_search MATCH '\"zoë\"'"), "30");
  // "ZOË" folds to "zoË": the ASCII letters become small and the Ë stays. So the far contact is
  // found under this spelling alone, and the 30 others, 3000 divided by 100, under "zoë".
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM contacts_search WHERE contacts_search MATCH '\"zoË\"'"), "1");
  // Every address contains "example", so this counts the whole table: 3000 numbered contacts and
  // the three with special ids.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM contacts_search WHERE contacts_search MATCH '\"example\"'"), "3003");
  // A trigram index cannot match fewer than three characters, so the short name "Li" is looked up
  // in the terms table, where it is stored folded and followed by character 31. The contact with
  // the negative id must be there too.
  EXPECT_EQ(scalar(connection, "SELECT group_concat(doc) FROM (SELECT DISTINCT doc FROM contacts_search_terms WHERE term = "
                               "'li' || char(31) ORDER BY doc)"),
            "-5");
  EXPECT_EQ(scalar(connection, "SELECT group_concat(rowid) FROM (SELECT rowid FROM contacts_search WHERE "
                               "contacts_search MATCH '\"far@\" OR \"zero@\"' ORDER BY rowid)"),
            "0,900000000000");
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                               "'contacts_search_%'"),
            "3");
  // The list is emptied first, so any entry found afterwards comes from this start. Progress is
  // told only while something is built, and an index in its present form gives no reason for that.
  told.clear();
  ASSERT_TRUE(Database::initialize(dir.path(), [&](double done) { told.push_back(done); }));
  EXPECT_TRUE(told.empty());
}

// A store whose contact listing index holds only the order's columns gets it in its present form at
// the next start, the start's progress moving while the one statement builds it.
TEST(Migration, AnEarlierListingIndexIsBuiltAgainWithMovingProgress) {
  test::TempDir dir;
  {
    auto database = Database::initialize(dir.path());
    ASSERT_TRUE(database) << database.error();
    auto connection = test::connect(*database);
    // The old index carries the same name as the present one, so a check for the name alone would
    // take it as done. The 60000 contacts make the build long enough for progress to be told along
    // the way.
    ASSERT_TRUE(connection.execute(
        "DROP INDEX idx_contacts_listing; CREATE INDEX idx_contacts_listing ON contacts(created_at, id);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
        "INSERT INTO contacts (email, first_name, consent_source) SELECT 'p' || i || '@example.com', 'Ann', 'test' FROM n"));
  }
  std::vector<double> told;
  auto database = Database::initialize(dir.path(), [&](double done) { told.push_back(done); });
  ASSERT_TRUE(database) << database.error();
  // At least three reports, in rising order and beginning below one half, show that progress moves
  // during the build; a single report at the end would fail these checks.
  ASSERT_GE(told.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(told));
  EXPECT_LT(told.front(), 0.5);
  EXPECT_DOUBLE_EQ(told.back(), 1.0);
  auto connection = test::connect(*database);
  // created_at and id must stay in front, as they give the listing its order; the columns after
  // them only add values to each entry.
  EXPECT_EQ(scalar(connection, "SELECT sql FROM sqlite_master WHERE name = 'idx_contacts_listing'"),
            "CREATE INDEX idx_contacts_listing ON contacts(created_at, id, status, archived_at, email, first_name, "
            "last_name, display_name)");
  told.clear();
  ASSERT_TRUE(Database::initialize(dir.path(), [&](double done) { told.push_back(done); }));
  EXPECT_TRUE(told.empty());
}

// A store without the contact search index gets it at the next start, and the start's progress moves
// while it is built instead of standing still until the end; the index then finds what LIKE finds.
TEST(Migration, TheSearchIndexBuildTellsItsProgressAndFindsEveryContact) {
  test::TempDir dir;
  {
    // Contacts are inserted with neither index nor triggers present, so whatever the search finds
    // later was put there by the build at the next start. The terms table is left in place here.
    ASSERT_NO_FATAL_FAILURE(initialized_without_search_index(dir,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120000) "
        "INSERT INTO contacts (email, first_name, consent_source) SELECT 'p' || i || '@example.com', "
        "CASE WHEN i % 1000 = 0 THEN 'Zoë' ELSE 'Ann' END, 'test' FROM n"));
  }
  std::vector<double> told;
  auto database = Database::initialize(dir.path(), [&](double done) { told.push_back(done); });
  ASSERT_TRUE(database) << database.error();
  ASSERT_GE(told.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(told));
  // The first report must already show some work done, and less than half of it, so a leading 0.0
  // fails as much as a jump to the end.
  EXPECT_GT(told.front(), 0.0);
  EXPECT_LT(told.front(), 0.5);
  EXPECT_DOUBLE_EQ(told.back(), 1.0);
  auto connection = test::connect(*database);
  // Every thousandth of the 120000 contacts is called "Zoë", which makes 120. Together with the
  // full count below, this shows that no batch of rows was skipped or indexed under a wrong value.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM contacts_search WHERE contacts_search MATCH '\"zoë\"'"), "120");
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM contacts_search WHERE contacts_search MATCH '\"example\"'"),
            "120000");
  // All three triggers must be back as well, or contacts added, changed or deleted after the build
  // would drift away from the index.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                               "'contacts_search_%'"),
            "3");
}
