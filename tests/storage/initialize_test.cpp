/*
 * Runs Database::initialize on temporary folders and reads the outcome back through a connection
 * of the test's own. The first tests look at a new store: its folder, tables, indexes and default
 * settings. Later ones write a state that an earlier run could have left, start again on the same
 * folder, and compare what was repaired, reset or left alone. Triggers that raise an error make
 * chosen updates fail, so that a start leaves work pending for finish_recovery(). The remaining
 * tests cover starts that must fail, the rules of the schema and the use of its indexes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/boot_id.hpp"
#include "storage/db.hpp"
#include "storage/schema.hpp"
#include "storage/storage_support.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using test::rows;
using test::scalar;

namespace {

// Column order of a new database, table by table.
const std::map<std::string, std::string> kDeclaredColumns{
    {"email_lists", "id name purpose created_at updated_at"},
    {"contacts_search", "email first_name last_name display_name"},
    {"contacts_search_terms", "term doc col offset"},
    {"contacts",
     "id email first_name last_name display_name display_name_custom phone address postcode country country_code "
     "company job_title birthday language language_code currency tax_number lead_source consent notes product purpose "
     "custom_fields verification_status verification_detail consent_source consent_at status archived_at created_at "
     "updated_at"},
    {"list_contacts", "list_id contact_id created_at"},
    {"contact_custom_fields", "id label field_key field_type options_json archived_at created_at updated_at"},
    {"suppressions", "id email scope list_id reason created_at"},
    {"campaigns",
     "id name subject message_format html_body text_body list_id status delay_min_seconds delay_max_seconds "
     "verify_before_send recipient_consent_filter recipient_status_filter created_at updated_at started_at "
     "completed_at signature_id unsubscribe_enabled signature_html signature_text test_sent_at reviewed_at "
     "scheduled_at cancelled_at repeat_after_seconds ignore_smtp_daily_limit sending_boot"},
    {"campaign_lists", "campaign_id list_id created_at"},
    {"campaign_smtp_accounts", "campaign_id smtp_account_id enabled campaign_limit"},
    {"campaign_attachments", "id campaign_id filename content_type size_bytes data created_at"},
    {"removed_campaign_sends", "smtp_account_id sent_on sent_count"},
    {"campaign_report_resets", "campaign_id resets"},
    {"program_runs", "started_at started_second"},
    {"stop_reply_readings", "incoming_email_id is_stop reading_key"},
    {"secret_steps", "service account label action row_id"},
    {"deliveries",
     "id campaign_id contact_id smtp_account_id status attempt_count provider_response error_category queued_at "
     "sent_at outbound_message_id updated_at next_attempt_at last_attempt_at text_hashes data_started change_seq"},
    {"campaign_events", "id campaign_id delivery_id event_type detail created_at"},
    {"unsubscribe_events",
     "id incoming_email_id contact_id campaign_id delivery_id smtp_account_id sender_email incoming_message_id "
     "matched_keyword attribution detected_at"},
    {"smtp_accounts",
     "id name provider host port security username from_email reply_to_email from_name default_limit is_active "
     "is_verified verification_recipient verification_code_hash verification_expires_at last_tested_at created_at "
     "updated_at"},
    {"smtp_usage_events", "id smtp_account_id usage_type recipient created_at"},
    {"sender_domains", "id domain verification_token status checked_at created_at"},
    {"settings",
     "id default_smtp_limit verify_before_import verify_before_send delay_min_seconds delay_max_seconds "
     "max_retry_attempts unsubscribe_monitoring_enabled unsubscribe_footer_en unsubscribe_footer_ms "
     "unsubscribe_footer_zh_cn unsubscribe_footers_json updated_at ai_provider ai_model background_mode "
     "start_at_login notifications_enabled inbox_notifications_enabled google_analytics_enabled "
     "google_analytics_property_id language appearance layout_theme auto_reply_process_existing_on_startup "
     "off_hours_auto_reply_enabled off_hours_business_days_json off_hours_business_start off_hours_business_end "
     "off_hours_default_language off_hours_replies_json agreement_version agreement_accepted_at"},
    {"html_templates", "id name template_format html_content text_content created_at updated_at"},
    {"email_signatures", "id name html_content text_content is_default created_at updated_at"},
    {"spintax_presets", "id name content created_at updated_at"},
    {"content_seed_migrations", "seed_key applied_at"},
    {"imap_accounts",
     "smtp_account_id host port security username mailbox use_smtp_password enabled sort_order last_synced_at "
     "last_error created_at updated_at notification_mailbox notification_uid_validity notification_last_uid"},
    {"incoming_emails",
     "id smtp_account_id mailbox uid message_id in_reply_to reference_ids auto_submitted precedence sender_name "
     "sender_email to_line cc_line subject received_at snippet text_body html_body attachments_json is_read "
     "is_starred local_folder is_important is_pinned read_override starred_override cached_at updated_at uid_validity "
     "body_digest send_state stored_run auto_reply_recorded"},
    {"incoming_attachments",
     "id incoming_email_id part_index filename content_type size_bytes content_id is_inline data created_at"},
    {"imap_skipped_messages", "smtp_account_id mailbox uid_validity uid limits sender subject size reason created_at"},
    {"blocked_inbox_senders", "email created_at updated_at"},
    {"auto_reply_agents",
     "id name description prompt allowed_topics blocked_topics default_language context_messages enabled "
     "source_folder created_at updated_at"},
    {"auto_reply_resources", "id owner_type owner_id kind display_name stored_path size_bytes enabled created_at"},
    {"auto_reply_rules",
     "id name priority match_mode conditions_json translations_json default_language note_template "
     "attachment_resource_ids_json enabled created_at updated_at"},
    {"auto_reply_account_settings", "smtp_account_id mode enabled activated_at updated_at"},
    {"auto_reply_account_agents", "smtp_account_id agent_id priority"},
    {"auto_reply_account_rules", "smtp_account_id rule_id priority"},
    {"auto_reply_history",
     "id incoming_email_id smtp_account_id mode agent_id rule_id sender_email subject action status reply_subject "
     "reply_body detail attachment_names_json attempt_count next_attempt_at processing_started_at error_kind "
     "created_at sent_at reply_message_id claim_run"},
    {"integration_deliveries",
     "id source_app source_kind source_id display_number smtp_account_id recipient status provider_response sent_at "
     "created_at request_id"},
    {"email_bridge_state", "id instance_id enabled"},
    {"email_bridge_account_ids", "account_id stable_id"},
    {"email_bridge_grants", "id client_instance_id account_ids_json scope revoked created_at"},
    {"email_bridge_selected_accounts", "stable_id"},
};

// The separator depends on whether text is still empty, so no space leads the result: "id" and
// "name" give "id name", the form in which kDeclaredColumns writes its values.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// The store goes into the "data" subfolder. Tests that start a second time must pass that same
// path to initialize, or they would create another new store instead.
Database fresh(const test::TempDir& dir) {
  auto database = Database::initialize(dir.path() / "data");
  EXPECT_TRUE(database) << database.error();
  return *database;
}

}  // namespace

TEST(Initialize, FreshStartCreatesFolderFileAndEveryTableInDeclaredOrder) {
  test::TempDir dir;
  // Neither "missing" nor "parents" exists yet, so initialize has to create the whole chain of
  // folders and not just the last one.
  const auto folder = dir.path() / "missing" / "parents" / "com.quillmarsh.desktop";
  auto database = Database::initialize(folder);
  ASSERT_TRUE(database) << database.error();
  EXPECT_EQ(database->path(), folder / "quillmarsh.sqlite3");
  ASSERT_TRUE(std::filesystem::is_regular_file(database->path()));
  // The word struct is needed here, because stat also names the function called on the next line.
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // st_mode also holds the file type, which the mask 0777 removes. What is left must be 0700: full
  // access for the owner and none for the group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto connection = test::connect(*database);
  auto tables = test::table_names(connection);
  // kDeclaredColumns has 44 entries, one for each table, so a new table needs both a new entry and
  // a higher count here.
  EXPECT_EQ(tables.size(), 44u);
  // Names are compared as one string, which makes their order part of the check. A column that the
  // schema puts at the end of a table must also go at the end of its entry.
  for (const auto& [table, columns] : kDeclaredColumns) {
    EXPECT_EQ(joined(test::column_names(connection, table)), columns) << table;
  }
  // The loop above finds declared tables that are absent or differ. This one works the other way
  // round and names a table that the database has but the map does not.
  for (const auto& table : tables) EXPECT_TRUE(kDeclaredColumns.contains(table)) << "undeclared table " << table;
}

TEST(Initialize, CreatesEveryIndex) {
  test::TempDir dir;
  auto database = fresh(dir);
  auto connection = test::connect(database);
  // SQLite stores a null sql for the indexes it creates itself to back UNIQUE and PRIMARY KEY
  // constraints, so this condition keeps just those made by a CREATE INDEX statement.
  auto indexes = rows(connection, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> expected;
  // The query sorts by name and the vectors are compared in order, so a new index must be inserted
  // at its sorted place. An underscore sorts before a small letter: idx_campaign_lists_list comes
  // before idx_campaigns_scheduled.
  for (auto name : {"idx_auto_reply_history_account", "idx_auto_reply_history_retry", "idx_auto_reply_history_sender",
                    "idx_auto_reply_resources_owner",
                    "idx_campaign_lists_list", "idx_campaigns_scheduled", "idx_campaigns_status",
                    "idx_contacts_email", "idx_contacts_filters", "idx_contacts_listing", "idx_contacts_phone",
                    "idx_contacts_standard_filters", "idx_contacts_sync_email", "idx_contacts_sync_phone",
                    "idx_deliveries_account_successful", "idx_deliveries_campaign_account_successful",
                    "idx_deliveries_campaign_status",
                    "idx_deliveries_contact_status", "idx_deliveries_report_changes", "idx_deliveries_retrying",
                    "idx_deliveries_sent_at", "idx_incoming_attachment_email", "idx_incoming_email_account_date",
                    "idx_incoming_email_auto_reply_open", "idx_incoming_email_catch_up", "idx_incoming_email_flags",
                    "idx_incoming_email_folder", "idx_incoming_email_known",
                    "idx_incoming_email_listing", "idx_incoming_email_undigested",
                    "idx_incoming_email_unread",
                    "idx_integration_deliveries_account_sent_at", "idx_integration_deliveries_request",
                    "idx_integration_deliveries_sent_at",
                    "idx_list_contacts_contact", "idx_list_contacts_list", "idx_smtp_usage_account_date", "idx_suppressions_email",
                    "idx_unsubscribe_events_campaign"}) {
    // rows() renders each column as name=value, so an index arrives as "name=idx_campaigns_status"
    // and the expected text needs the same prefix.
    expected.push_back(std::string("name=") + name);
  }
  EXPECT_EQ(indexes, expected);
}

TEST(Initialize, SettingsRowHoldsEveryDefault) {
  test::TempDir dir;
  auto database = fresh(dir);
  auto connection = test::connect(database);
  auto statement = connection.prepare("SELECT * FROM settings");
  // An error from step() counts as no row through value_or(false), so the test stops here rather
  // than reading columns of a row that is not there.
  ASSERT_TRUE(statement && statement->step().value_or(false));
  // Numbers are written as text because each column is read with get_text: a limit of 500 compares
  // as "500" and a switch that is on as "1".
  const std::vector<std::pair<std::string, std::string>> defaults{
      {"id", "1"},
      {"default_smtp_limit", "500"},
      {"verify_before_import", "1"},
      {"verify_before_send", "1"},
      {"delay_min_seconds", "30"},
      {"delay_max_seconds", "90"},
      {"max_retry_attempts", "3"},
      {"unsubscribe_monitoring_enabled", "0"},
      {"unsubscribe_footer_en", "Reply STOP to stop receiving these emails."},
      {"unsubscribe_footer_ms", "Balas STOP untuk berhenti menerima e-mel ini."},
      {"unsubscribe_footer_zh_cn", "回复 STOP 以停止接收这些电子邮件。"},
      {"unsubscribe_footers_json",
       R"({"en":"Reply STOP to stop receiving these emails.","ms":"Balas STOP untuk berhenti menerima e-mel ini.","zh-CN":"回复 STOP 以停止接收这些电子邮件。"})"},
      {"ai_provider", "openai"},
      {"ai_model", "gpt-5-mini"},
      {"background_mode", "1"},
      {"start_at_login", "0"},
      {"notifications_enabled", "1"},
      {"inbox_notifications_enabled", "1"},
      {"google_analytics_enabled", "0"},
      {"google_analytics_property_id", ""},
      {"language", "en"},
      {"appearance", "light"},
      {"layout_theme", "office"},
      {"auto_reply_process_existing_on_startup", "0"},
      {"off_hours_auto_reply_enabled", "0"},
      {"off_hours_business_days_json", "[1,2,3,4,5]"},
      {"off_hours_business_start", "09:00"},
      {"off_hours_business_end", "17:00"},
      {"off_hours_default_language", "en"},
      {"off_hours_replies_json", std::string(schema::kOffHoursReplies)},
  };
  for (const auto& [column, value] : defaults) EXPECT_EQ(statement->get_text(column), value) << column;
  // Both agreement columns start as NULL, not as empty text, so they are checked apart from the
  // list of defaults.
  EXPECT_TRUE(statement->is_null("agreement_version"));
  EXPECT_TRUE(statement->is_null("agreement_accepted_at"));
  // A time such as 2020-01-01 00:00:00 has 10 characters of date, one space and 8 of time, 19 in
  // all. The value itself changes with each run, so its length is what can be compared.
  EXPECT_EQ(statement->get_text("updated_at").size(), 19u);
  // The list above compares this column with the same constant from the schema. Parsing it shows
  // in addition that the constant is valid JSON and holds the expected texts under its language
  // keys.
  auto replies = nlohmann::json::parse(statement->get_text("off_hours_replies_json"));
  EXPECT_EQ(replies["zh"]["subject"], "我们已收到您的消息");
  EXPECT_EQ(replies["ms"]["body"],
            "Terima kasih atas mesej anda. Kami kini di luar waktu operasi dan akan membalas apabila kami kembali "
            "tersedia.");
  // Here value_or(true) turns an error into a failure as well, the reverse of the first step: the
  // expectation passes only if step() succeeds and reports no further row.
  EXPECT_FALSE(statement->step().value_or(true)) << "exactly one settings row";
}

TEST(Initialize, SecondStartChangesNothing) {
  test::TempDir dir;
  auto database = fresh(dir);
  auto connection = test::connect(database);
  // Contacts whose names are empty stay as they are: the fix-up must not rewrite them at every start.
  ASSERT_TRUE(connection.execute(
      "INSERT INTO contacts (email, consent_source) VALUES ('a@example.test', 'form');"
      "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
      "VALUES ('A', 'h', 25, 'none', 'u', 'a@example.test', 'a@example.test');"
      "INSERT INTO imap_accounts (smtp_account_id, host, username) VALUES (1, 'h', 'u');"));
  // The rows just inserted may give the repairs of a start some work. This start settles them, so
  // that the snapshots below are taken from a store with nothing left to repair.
  ASSERT_TRUE(Database::initialize(dir.path() / "data"));
  auto schema_before = test::schema_dump(connection);
  auto data_before = test::data_dump(connection);
  // SQLite changes data_version when another connection commits to the file, and its values can be
  // compared only within one connection. Reading it twice through this one reveals a commit by
  // initialize even if the rewritten values are the same, which the two dumps could not show.
  auto changes_before = scalar(connection, "PRAGMA data_version");

  ASSERT_TRUE(Database::initialize(dir.path() / "data"));
  EXPECT_EQ(test::schema_dump(connection), schema_before);
  test::expect_same_data(data_before, test::data_dump(connection));
  EXPECT_EQ(scalar(connection, "PRAGMA data_version"), changes_before) << "the second start wrote to the database";
}

TEST(Initialize, StartupResetsInterruptedCampaignsAndDeliveriesOnly) {
  test::TempDir dir;
  auto database = fresh(dir);
  {
    // The inner block closes this connection before the next start, as the end of an earlier run
    // would.
    auto connection = test::connect(database);
    // Ids follow the order of insertion. Campaign 1 is running with no boot recorded and campaign
    // 2 is scheduled. Deliveries 1 to 3 are sending, successful and retrying, and delivery 4 is
    // sending with its data already started. The old date 2020-01-01 lets a later query see which
    // rows were rewritten.
    ASSERT_TRUE(connection.execute(R"(
      INSERT INTO email_lists (name) VALUES ('L');
      INSERT INTO contacts (email, consent_source) VALUES ('a@x.test', 'f'), ('b@x.test', 'f'), ('c@x.test', 'f'),
        ('d@x.test', 'f');
      INSERT INTO campaigns (name, subject, list_id, status, updated_at) VALUES
        ('running', 's', 1, 'running', '2020-01-01 00:00:00'),
        ('scheduled', 's', 1, 'scheduled', '2020-01-01 00:00:00');
      INSERT INTO deliveries (campaign_id, contact_id, status, updated_at) VALUES
        (1, 1, 'sending', '2020-01-01 00:00:00'),
        (1, 2, 'successful', '2020-01-01 00:00:00'),
        (1, 3, 'retrying', '2020-01-01 00:00:00');
      INSERT INTO deliveries (campaign_id, contact_id, status, updated_at, data_started) VALUES
        (1, 4, 'sending', '2020-01-01 00:00:00', 1);)"));
    // Two campaigns whose workers were sending, one on this boot of the machine and one on an earlier.
    auto statement = connection.prepare(
        "INSERT INTO campaigns (name, subject, list_id, status, updated_at, sending_boot) VALUES "
        "('this boot', 's', 1, 'running', '2020-01-01 00:00:00', ?1), "
        "('earlier boot', 's', 1, 'running', '2020-01-01 00:00:00', 'an earlier boot')");
    ASSERT_TRUE(statement);
    // Campaign 3 carries the id of the current boot, which has to be bound because it is known
    // only at run time. Campaign 4 carries a fixed text that cannot equal it.
    statement->bind(1, boot::current_id());
    ASSERT_TRUE(statement->run());
    // These become deliveries 5, 6 and 7. Delivery 5, of this boot, goes back to pending. Delivery
    // 6, of the earlier boot, fails as unconfirmed although its data_started was not set. Delivery
    // 7 belongs to the same campaign but stays as it is, because it is retrying and not sending.
    ASSERT_TRUE(connection.execute(
        "INSERT INTO deliveries (campaign_id, contact_id, status, updated_at) VALUES "
        "(3, 1, 'sending', '2020-01-01 00:00:00'), (4, 1, 'sending', '2020-01-01 00:00:00'), "
        "(4, 2, 'retrying', '2020-01-01 00:00:00')"));
  }
  ASSERT_TRUE(Database::initialize(dir.path() / "data"));
  auto connection = test::connect(database);
  // Times in this format sort as text in the order of time, so the comparison gives 1 for a row
  // stamped by the reset and 0 for one that still has its 2020 date. The three running campaigns
  // are paused whatever their boot, and the scheduled one keeps both status and date.
  EXPECT_EQ(rows(connection, "SELECT status, updated_at > '2020-01-01 00:00:00' AS touched FROM campaigns ORDER BY id"),
            (std::vector<std::string>{"status=paused|touched=1", "status=scheduled|touched=0", "status=paused|touched=1",
                                      "status=paused|touched=1"}));
  // A delivery whose data had started may have arrived: it is failed as unconfirmed, never queued again.
  // So is any left sending on an earlier boot, whose mark a stop of the machine may have lost.
  EXPECT_EQ(rows(connection, "SELECT status, error_category, updated_at > '2020-01-01 00:00:00' AS touched "
                             "FROM deliveries ORDER BY id"),
            (std::vector<std::string>{"status=pending|error_category=|touched=1",
                                      "status=successful|error_category=|touched=0",
                                      "status=retrying|error_category=|touched=0",
                                      "status=failed|error_category=unconfirmed|touched=1",
                                      "status=pending|error_category=|touched=1",
                                      "status=failed|error_category=unconfirmed|touched=1",
                                      "status=retrying|error_category=|touched=0"}));
  // Delivery 4 has failed too, but under campaign 1. The filter on campaign 4 leaves delivery 6 as
  // the single match, whose text speaks of the computer having stopped.
  EXPECT_EQ(scalar(connection, "SELECT provider_response FROM deliveries WHERE campaign_id = 4 AND status = 'failed'"),
            "The computer stopped while the message was being sent: it may have been delivered, so it was not sent "
            "again.");
}

TEST(Initialize, AResetThatCannotBeWrittenWaitsAndThenTouchesOnlyWorkOlderThanTheStart) {
  test::TempDir dir;
  auto database = fresh(dir);
  {
    auto connection = test::connect(database);
    // The trigger is stored in the database file, so it also applies to the connection that
    // initialize opens. It aborts an UPDATE of campaigns with the message a full disk would give,
    // while reads and inserts still work. It comes last in the script, after the rows that the
    // reset will want to change.
    ASSERT_TRUE(connection.execute(R"(
      INSERT INTO email_lists (name) VALUES ('L');
      INSERT INTO contacts (email, consent_source) VALUES ('a@x.test', 'f'), ('b@x.test', 'f');
      INSERT INTO campaigns (name, subject, list_id, status, updated_at) VALUES ('interrupted', 's', 1, 'running', '2020-01-01 00:00:00');
      INSERT INTO deliveries (campaign_id, contact_id, status, updated_at) VALUES (1, 1, 'sending', '2020-01-01 00:00:00');
      CREATE TRIGGER full_disk BEFORE UPDATE ON campaigns BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;)"));
  }
  // The start succeeds and the store can be read.
  auto started = Database::initialize(dir.path() / "data");
  ASSERT_TRUE(started) << started.error();
  // A reset that could not be written does not fail the start. The returned Database remembers it,
  // and recovery_pending() tells the caller that finish_recovery() is still to be called.
  EXPECT_TRUE(started->recovery_pending());
  auto connection = test::connect(*started);
  EXPECT_EQ(scalar(connection, "SELECT status FROM campaigns"), "running");
  // The trigger is still in place, so this attempt fails like the one during the start. The work
  // must stay pending for the call further down to have anything to do.
  EXPECT_FALSE(started->finish_recovery());
  // Work of this run, begun meanwhile, is left alone once the reset can be written.
  ASSERT_TRUE(connection.execute(R"(
      DROP TRIGGER full_disk;
      INSERT INTO campaigns (name, subject, list_id, status, updated_at) VALUES ('resumed', 's', 1, 'running', datetime('now', '+1 seconds'));
      INSERT INTO deliveries (campaign_id, contact_id, status, updated_at) VALUES (2, 2, 'sending', datetime('now', '+1 seconds'));)"));
  // Stored times have whole seconds, so a row written in the same second as the start could carry
  // the same time. The second added above dates the resumed work clearly after it.
  ASSERT_TRUE(started->finish_recovery());
  EXPECT_FALSE(started->recovery_pending());
  // Both campaigns were running. The one dated 2020 is paused, and the one dated after the start
  // goes on.
  EXPECT_EQ(rows(connection, "SELECT name, status FROM campaigns ORDER BY id"),
            (std::vector<std::string>{"name=interrupted|status=paused", "name=resumed|status=running"}));
  // The deliveries divide in the same way: the old one returns to pending, while the one of the
  // resumed campaign is still sending.
  EXPECT_EQ(rows(connection, "SELECT status FROM deliveries ORDER BY id"),
            (std::vector<std::string>{"status=pending", "status=sending"}));
  ASSERT_TRUE(started->finish_recovery());  // nothing left to do
}

TEST(Initialize, RepairsContactNamesLeadSourcesAndImapOrderAtEveryStart) {
  test::TempDir dir;
  auto database = fresh(dir);
  {
    auto connection = test::connect(database);
    // The four contacts have, in turn, no name at all, a last name alone, a first name with outer
    // spaces, and a display name with a lead source already filled in. Of the two IMAP accounts,
    // one has order 0 and the other 7.
    ASSERT_TRUE(connection.execute(R"(
      INSERT INTO contacts (first_name, last_name, display_name, purpose, lead_source, consent_source) VALUES
        ('', '', '', '', '', 'f'),
        ('', 'Tan', '', 'Webinar', '', 'f'),
        ('  Ada ', 'Lovelace', '', '', 'Fair', 'f'),
        ('Ann', 'Lee', 'Custom', 'Event', 'Kept', 'f');
      INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient)
        VALUES ('A', 'h', 25, 'none', 'u', 'a@x.test', 'a@x.test'), ('B', 'h', 25, 'none', 'u', 'b@x.test', 'b@x.test');
      INSERT INTO imap_accounts (smtp_account_id, host, username, sort_order) VALUES (1, 'h', 'u', 0), (2, 'h', 'u', 7);)"));
  }
  ASSERT_TRUE(Database::initialize(dir.path() / "data"));
  auto connection = test::connect(database);
  // The first and last name are joined by a space and the result is trimmed at its ends. "  Ada "
  // and "Lovelace" become "Ada  Lovelace", with two spaces inside, because the parts are not
  // trimmed one by one. An empty lead source takes the purpose, as with Webinar, but Fair and Kept
  // stay, and so does the display name Custom.
  EXPECT_EQ(rows(connection, "SELECT display_name, lead_source FROM contacts ORDER BY id"),
            (std::vector<std::string>{"display_name=|lead_source=", "display_name=Tan|lead_source=Webinar",
                                      "display_name=Ada  Lovelace|lead_source=Fair",
                                      "display_name=Custom|lead_source=Kept"}));
  // An order of 0 is treated as not yet set and becomes 1. The 7 is kept, so an order already
  // chosen survives each start.
  EXPECT_EQ(rows(connection, "SELECT sort_order FROM imap_accounts ORDER BY smtp_account_id"),
            (std::vector<std::string>{"sort_order=1", "sort_order=7"}));
}

TEST(Initialize, RepairsThatCannotBeWrittenWaitAndTheStartGoesOn) {
  test::TempDir dir;
  auto database = fresh(dir);
  {
    auto connection = test::connect(database);
    // The order within this script matters: the rows are inserted and the footer columns set
    // first, and the triggers follow. Had full_settings been created earlier, the UPDATE of
    // settings in this script would have been refused. Each trigger then blocks one of the
    // repairs.
    ASSERT_TRUE(connection.execute(R"(
      INSERT INTO contacts (first_name, last_name, purpose, consent_source) VALUES ('Ada', 'Lee', 'Webinar', 'f');
      INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient)
        VALUES ('A', 'h', 25, 'none', 'u', 'a@x.test', 'a@x.test');
      INSERT INTO imap_accounts (smtp_account_id, host, username, sort_order) VALUES (1, 'h', 'u', 0);
      UPDATE settings SET unsubscribe_footers_json = '{}', unsubscribe_footer_en = 'E', unsubscribe_footer_ms = 'M',
        unsubscribe_footer_zh_cn = 'Z';
      CREATE TRIGGER full_contacts BEFORE UPDATE ON contacts BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
      CREATE TRIGGER full_imap BEFORE UPDATE ON imap_accounts BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
      CREATE TRIGGER full_settings BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;)"));
  }
  auto started = Database::initialize(dir.path() / "data");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->recovery_pending());
  auto connection = test::connect(*started);
  // Puts the results of the contact, IMAP and footer repairs into one line, so that a single
  // comparison covers them before and after. This works because the test has one contact and one
  // IMAP account.
  const auto stored = [&] {
    return rows(connection, "SELECT display_name, lead_source, (SELECT sort_order FROM imap_accounts) AS sort_order, "
                            "(SELECT unsubscribe_footers_json FROM settings) AS footers FROM contacts");
  };
  // The start succeeded, yet none of the values has been repaired: the names are empty, the order
  // is 0 and the footer map is still {}.
  EXPECT_EQ(stored(), (std::vector<std::string>{"display_name=|lead_source=|sort_order=0|footers={}"}));
  auto failed = started->finish_recovery();
  ASSERT_FALSE(failed);
  // With three repairs blocked, the error is that of the contacts. Its text is the name of the
  // step followed by the message raised in the trigger.
  EXPECT_EQ(failed.error(), "Unable to finalize the contact schema: database or disk is full");
  ASSERT_TRUE(connection.execute("DROP TRIGGER full_contacts; DROP TRIGGER full_imap; DROP TRIGGER full_settings"));
  // One call is enough to carry out the repairs that were waiting, not just the one whose error
  // was reported.
  ASSERT_TRUE(started->finish_recovery());
  EXPECT_FALSE(started->recovery_pending());
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          R"(display_name=Ada Lee|lead_source=Webinar|sort_order=1|footers={"en":"E","ms":"M","zh-CN":"Z"})"}));
}

TEST(Initialize, FooterMapThatIsNotANonEmptyObjectOfTextsIsRebuilt) {
  // The map is built from the three separate footer columns, with the keys en, ms and zh-CN. The
  // short values E, M and Z cannot be mistaken for the default texts.
  const std::string rebuilt = R"({"en":"E","ms":"M","zh-CN":"Z"})";
  // The first four are an empty object, text that does not parse, an object whose value is a
  // number, and an array. The last is a usable map with a single language: it is kept as it is,
  // and the missing languages are not filled in from the columns.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{}", rebuilt},
      {"not json", rebuilt},
      {R"({"en":1})", rebuilt},
      {"[]", rebuilt},
      {R"({"en":"Only English"})", R"({"en":"Only English"})"},
  };
  // Each case gets its own folder and store, so a map rebuilt for one case cannot influence the
  // next.
  for (const auto& [stored, expected] : cases) {
    test::TempDir dir;
    auto database = fresh(dir);
    {
      auto connection = test::connect(database);
      auto update = connection.prepare(
          "UPDATE settings SET unsubscribe_footers_json = ?1, unsubscribe_footer_en = 'E', "
          "unsubscribe_footer_ms = 'M', unsubscribe_footer_zh_cn = 'Z'");
      update->bind(1, stored);
      ASSERT_TRUE(update->run());
    }
    ASSERT_TRUE(Database::initialize(dir.path() / "data"));
    auto connection = test::connect(database);
    EXPECT_EQ(scalar(connection, "SELECT unsubscribe_footers_json FROM settings"), expected) << stored;
  }
}

TEST(Initialize, CampaignEventsOutliveTheirDeliveries) {
  test::TempDir dir;
  auto database = fresh(dir);
  auto connection = test::connect(database);
  ASSERT_TRUE(connection.execute(R"(
    INSERT INTO email_lists (name) VALUES ('L');
    INSERT INTO contacts (email, consent_source) VALUES ('a@x.test', 'f');
    INSERT INTO campaigns (name, subject, list_id) VALUES ('C', 's', 1);
    INSERT INTO deliveries (campaign_id, contact_id) VALUES (1, 1);
    INSERT INTO campaign_events (campaign_id, delivery_id, event_type) VALUES (1, 1, 'retry_scheduled');
    DELETE FROM deliveries WHERE campaign_id = 1;)"));
  // Deleting the delivery clears the reference in the event but keeps the row, so the history of a
  // campaign remains when its deliveries are removed.
  EXPECT_EQ(rows(connection, "SELECT id, delivery_id, event_type FROM campaign_events"),
            (std::vector<std::string>{"id=1|delivery_id=NULL|event_type=retry_scheduled"}));
  // Deleting the campaign does take its events with it. SQLite carries out foreign key actions
  // only while enforcement is on for the connection, so a connection without it would give other
  // results here.
  ASSERT_TRUE(connection.execute("DELETE FROM campaigns"));
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM campaign_events"), "0");
}

TEST(Initialize, ConstraintsOfTheSchemaHold) {
  test::TempDir dir;
  auto database = fresh(dir);
  auto connection = test::connect(database);
  // The rows give the statements below valid parents to refer to, so that a refusal comes from the
  // rule being tested. The contacts themselves are a check: two empty addresses and two that
  // differ only in case must be accepted, as email is not unique.
  ASSERT_TRUE(connection.execute(R"(
    INSERT INTO email_lists (name) VALUES ('Customers');
    INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient)
      VALUES ('A', 'h', 25, 'none', 'u', 'a@x.test', 'a@x.test');
    INSERT INTO contacts (email, consent_source) VALUES ('', 'f'), ('', 'f'), ('Same@x.test', 'f'), ('same@x.test', 'f');
    INSERT INTO campaigns (name, subject, list_id) VALUES ('C', 's', 1);
    INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id) VALUES (1, 1, 1);)"));
  // Three kinds of rule are covered. Some statements use a value outside the permitted set, such
  // as the field type colour. Others repeat something unique: CUSTOMERS clashes with Customers
  // regardless of case, and a contact can have one delivery per campaign. The last two delete an
  // account and a contact that delivery 1 still refers to.
  const std::vector<std::string> refused{
      "INSERT INTO settings (id) VALUES (2)",
      "INSERT INTO email_lists (name) VALUES ('CUSTOMERS')",
      "INSERT INTO contact_custom_fields (label, field_key, field_type) VALUES ('L', 'k', 'colour')",
      "INSERT INTO smtp_usage_events (smtp_account_id, usage_type) VALUES (1, 'bulk')",
      "INSERT INTO deliveries (campaign_id, contact_id) VALUES (1, 1)",
      "INSERT INTO campaigns (name, subject, list_id, recipient_status_filter) VALUES ('C', 's', 1, 'some')",
      "UPDATE settings SET layout_theme = 'modern'",
      "INSERT INTO email_bridge_grants (id, client_instance_id, account_ids_json, scope) VALUES ('g', 'c', '[]', 'x')",
      "INSERT INTO imap_accounts (smtp_account_id, host, username, security) VALUES (1, 'h', 'u', 'plain')",
      "DELETE FROM smtp_accounts WHERE id = 1",
      "DELETE FROM contacts WHERE id = 1",
  };
  // A refused statement leaves no change behind, so each one meets the same rows and their order
  // in the list does not matter.
  for (const auto& sql : refused) EXPECT_FALSE(connection.execute(sql)) << sql;
  // The status of a campaign, unlike the values refused above, is not limited by the schema. Code
  // that writes it gets no error for a misspelt one.
  EXPECT_TRUE(connection.execute("UPDATE campaigns SET status = 'anything'"));
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM contacts WHERE email = 'SAME@X.TEST'"), "2");
}

TEST(Initialize, PlainFileWhereTheFolderBelongsFailsWithTheFolderText) {
  test::TempDir dir;
  const auto folder = dir.path() / "com.quillmarsh.desktop";
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before initialize runs.
  std::ofstream(folder) << "not a folder";
  auto database = Database::initialize(folder);
  ASSERT_FALSE(database);
  EXPECT_TRUE(database.error().starts_with("Unable to create Quillmarsh data directory: ")) << database.error();
  // The reason after the prefix comes from the system and its wording can vary, so the test asks
  // just that there is one.
  EXPECT_GT(database.error().size(), std::string("Unable to create Quillmarsh data directory: ").size());
  // The failed start must neither replace nor empty the file that stands in its way.
  EXPECT_EQ(test::read_file(folder.string()), "not a folder");
}

TEST(Initialize, UnreadableFolderFailsWithTheOpenText) {
  test::TempDir dir;
  const auto folder = dir.path() / "com.quillmarsh.desktop";
  std::filesystem::create_directory(folder);
  chmod(folder.c_str(), 0);
  // Root reads every folder: the attempt runs as an unprivileged user in a child process.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // The user id belongs to the whole process and, once given up, cannot be taken back. Changing it
  // in a child leaves the parent able to run the remaining tests.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    if (geteuid() == 0) {
      // The new user must be able to pass through the temporary folder. Otherwise the start would
      // fail there and not at the folder under test.
      chmod(dir.path().c_str(), 0755);
      // The group is changed before the user, because after setuid the process no longer has the
      // right to change it. Exit code 2 marks a failed preparation. Without root this branch is
      // skipped, since mode 0 already keeps an ordinary owner out.
      if (chown(folder.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    }
    auto database = Database::initialize(folder);
    // A start that succeeds sends a text of its own, so it shows up in the parent as a mismatch
    // with the expected error.
    std::string text = database ? "success" : database.error();
    (void)!write(pipe_ends[1], text.data(), text.size());
    // _exit ends the child at once. A normal exit would also flush output buffers copied from the
    // parent and run its exit handlers a second time.
    _exit(0);
  }
  // The parent has to close its copy of the writing end. While any copy is open, read() waits for
  // more data instead of returning 0, and the loop below would not end.
  close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  // A pipe may deliver the text in pieces, so they are appended until read() returns 0 at the end
  // of the data or a negative value on an error.
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Gives the owner access again, so that the folder can be entered and cleared up. It stands
  // before the assertion, which would leave the test on failure.
  chmod(folder.c_str(), 0700);
  // A child that crashed or could not change its user is reported here with its status, apart from
  // a wrong error text.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "Unable to open the Quillmarsh database: unable to open database file");
}

TEST(Initialize, FailingStepsReportTheirOwnText) {
  // A name taken by an index makes the table of that name impossible to create.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"CREATE TABLE t (a); CREATE INDEX spintax_presets ON t(a)", "Unable to initialize the Quillmarsh database: "},
      {"CREATE TABLE t (a); CREATE INDEX email_bridge_grants ON t(a)", "qlmr.storage"},
      {"CREATE TABLE t (a); CREATE INDEX email_bridge_selected_accounts ON t(a)", "qlmr.storage"},
      {"CREATE TABLE t (a); CREATE INDEX content_seed_migrations ON t(a)",
       "Unable to initialize template seed tracking: "},
      // ... and a name taken by a table, the index of that name.
      {"CREATE TABLE idx_contacts_phone (a)", "Unable to finalize the contact schema: "},
      {"CREATE TABLE idx_incoming_email_folder (a)", "Unable to finalize the inbox schema: "},
      {"CREATE TABLE idx_campaigns_scheduled (a)", "Unable to create scheduling indexes: "},
  };
  // Each setup blocks a different step of the start, so the text shows which step failed. A new
  // step with its own text needs a name that it alone creates.
  for (const auto& [setup, text] : cases) {
    test::TempDir dir;
    {
      // SQLite creates a missing database file but not the folder for it, so the folder has to be
      // there before the connection is opened.
      std::filesystem::create_directories(dir.path() / "data");
      // The file must have the name that initialize looks for, or it would start with a new store
      // and never meet the blocked name.
      auto connection = test::connect(Database::at_path(dir.path() / "data" / Database::kFileName));
      ASSERT_TRUE(connection.execute(setup)) << setup;
    }
    auto database = Database::initialize(dir.path() / "data");
    ASSERT_FALSE(database) << setup;
    // This text is the entire error and is compared whole. The others are followed by the detail
    // of the failure, so just their beginning is compared.
    if (text == "qlmr.storage") {
      EXPECT_EQ(database.error(), text);
    } else {
      EXPECT_TRUE(database.error().starts_with(text)) << database.error();
    }
  }
}

TEST(AddColumnIfMissing, AddsOnceAndComparesNamesExactly) {
  test::TempDir dir;
  auto connection = test::connect(Database::at_path(dir.path() / Database::kFileName));
  ASSERT_TRUE(connection.execute("CREATE TABLE t (id INTEGER, Name TEXT)"));
  EXPECT_TRUE(Database::add_column_if_missing(connection, "t", "id", "INTEGER"));
  // SQLite accepts a new NOT NULL column only with a default that is not null, because existing
  // rows need a value for it.
  EXPECT_TRUE(Database::add_column_if_missing(connection, "t", "extra", "TEXT NOT NULL DEFAULT 'x'"));
  // The column now exists, so the same call succeeds without altering the table. The list below
  // would show a second change.
  EXPECT_TRUE(Database::add_column_if_missing(connection, "t", "extra", "TEXT NOT NULL DEFAULT 'x'"));
  EXPECT_EQ(test::column_names(connection, "t"), (std::vector<std::string>{"id", "Name", "extra"}));
  // The engine's own names are case-insensitive, so a differently cased twin cannot be added.
  auto clash = Database::add_column_if_missing(connection, "t", "name", "TEXT");
  // The exact comparison does not find name beside Name, so the column is taken as missing and the
  // statement is sent. The engine's refusal comes back with the table and column in front.
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().starts_with("Unable to add t.name: duplicate column name")) << clash.error();
}

TEST(Initialize, TodaysSentCountsOfAnAccountAreIndexRanges) {
  test::TempDir dir;
  auto database = fresh(dir);
  auto connection = test::connect(database);
  // The bounds are put on the bare column, which lets an index serve them as a range. A date
  // without a time sorts before the times of that day, so 2020-01-01 includes 2020-01-01 00:00:00,
  // and the next day is left out by the less-than sign. The delivery queries must also name the
  // status successful, because SQLite uses a partial index only if the query implies its
  // condition.
  const std::vector<std::pair<std::string, std::string>> queries{
      {"SELECT count(*) FROM deliveries WHERE smtp_account_id = ?1 AND status = 'successful' "
       "AND sent_at >= date('now') AND sent_at < date('now', '+1 day')",
       "idx_deliveries_account_successful"},
      {"SELECT count(*) FROM deliveries WHERE campaign_id = ?2 AND smtp_account_id = ?1 AND status = 'successful'",
       "idx_deliveries_campaign_account_successful"},
      {"SELECT count(*) FROM smtp_usage_events WHERE smtp_account_id = ?1 "
       "AND created_at >= date('now') AND created_at < date('now', '+1 day')",
       "idx_smtp_usage_account_date"},
      {"SELECT count(*) FROM integration_deliveries WHERE smtp_account_id = ?1 AND source_app = 'carvello' "
       "AND status = 'successful' AND sent_at >= date('now') AND sent_at < date('now', '+1 day')",
       "idx_integration_deliveries_account_sent_at"},
  };
  for (const auto& [sql, index] : queries) {
    std::string plan;
    for (const auto& row : rows(connection, "EXPLAIN QUERY PLAN " + sql)) plan += row + "\n";
    // The text matches a plain index as well as a covering one, both of which the plan describes
    // with INDEX and the name. The parenthesis opens the list of columns used for the search and
    // prevents a match with a longer name.
    EXPECT_NE(plan.find("INDEX " + index + " ("), std::string::npos) << plan;
    // SCAN in a plan means that a whole table or index is read, which would make these counts
    // slower as the history grows.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
}

TEST(Initialize, ReplacesTheEarlierFullFormsOfTheSuccessIndexes) {
  test::TempDir dir;
  auto database = fresh(dir);
  {
    auto connection = test::connect(database);
    // Adds the two full indexes by hand beside the partial ones that the new store already has,
    // which gives the next start something to remove.
    ASSERT_TRUE(connection.execute(
        "CREATE INDEX idx_deliveries_account_sent_at ON deliveries(smtp_account_id, sent_at);"
        "CREATE INDEX idx_deliveries_campaign_account ON deliveries(campaign_id, smtp_account_id, status)"));
  }
  ASSERT_TRUE(Database::initialize(dir.path() / "data"));
  auto connection = test::connect(database);
  // The name pattern matches the old and the new pair alike, so two rows in the result mean that
  // the old ones are gone. The partial column is 1 when the stored statement ends with the
  // condition on successful; the doubled quotes stand for single ones inside the SQL text.
  EXPECT_EQ(rows(connection, "SELECT name, sql LIKE '%WHERE status = ''successful''' AS partial FROM sqlite_master "
                             "WHERE name LIKE 'idx_deliveries_%account%' ORDER BY name"),
            (std::vector<std::string>{"name=idx_deliveries_account_successful|partial=1",
                                      "name=idx_deliveries_campaign_account_successful|partial=1"}));
}

// An earlier store's narrower index of the accounts' inbox counts gives way to the index of the message
// flags, whose first columns it held.
TEST(Initialize, TheFlagsIndexReplacesTheAccountsInboxIndex) {
  test::TempDir dir;
  auto database = fresh(dir);
  {
    auto connection = test::connect(database);
    // The new store already has idx_incoming_email_flags, so after this statement both indexes
    // exist, and the start has to drop the narrower one.
    ASSERT_TRUE(connection.execute("CREATE INDEX idx_incoming_email_account_inbox ON incoming_emails(smtp_account_id, "
                                   "local_folder, is_read)"));
  }
  ASSERT_TRUE(Database::initialize(dir.path() / "data"));
  auto connection = test::connect(database);
  // The pattern would list either index. A single row proves both that the old one was dropped and
  // that the one for the flags is still there.
  EXPECT_EQ(rows(connection, "SELECT name FROM sqlite_master WHERE name LIKE 'idx_incoming_email_%' AND "
                             "(name LIKE '%inbox%' OR name LIKE '%flags%')"),
            (std::vector<std::string>{"name=idx_incoming_email_flags"}));
}
