// The account list with today's counters, the metadata edit, bulk updates and deletions.
#include <gtest/gtest.h>

#include "smtp_accounts/smtp_fixture.hpp"
#include "storage/models/json.hpp"
#include "test_support/expected.hpp"

namespace quillmarsh::test {
namespace {

using commands::bulk_update_smtp_accounts;
using commands::delete_smtp_account;
using commands::delete_smtp_accounts;
using commands::list_smtp_accounts;
using commands::update_smtp_account_metadata;

// The helpers write straight into the three tables that today's counters draw on: campaign
// deliveries, usage events and deliveries for other applications. Their time arguments are SQL
// expressions pasted in without quotes, so SQLite works them out when the row is inserted.
class Accounts : public SmtpAccountsTest {
 protected:
  // A campaign that names the account in its selection, with one delivery by it at `sent_at`.
  void delivery(std::int64_t account, const std::string& status, const std::string& sent_at) {
    // The list is shared by repeated calls, so a second insert of id 1 is ignored instead of
    // failing.
    exec("INSERT OR IGNORE INTO email_lists (id, name) VALUES (1, 'L')");
    exec("INSERT INTO contacts (email, consent_source) VALUES ('c' || (SELECT COUNT(*) FROM contacts) || '@example.com', 't')");
    exec("INSERT INTO campaigns (name, subject, list_id) VALUES ('C', 'S', 1)");
    // The highest ids are those of the campaign and contact just inserted above.
    exec("INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at) VALUES "
         "((SELECT max(id) FROM campaigns), (SELECT max(id) FROM contacts), " + std::to_string(account) + ", '" +
         status + "', " + sent_at + ")");
  }
  void usage(std::int64_t account, const std::string& type, const std::string& at) {
    exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type, created_at) VALUES (" +
         std::to_string(account) + ", '" + type + "', " + at + ")");
  }
  void sibling(std::int64_t account, const std::string& app, const std::string& status, const std::string& at) {
    // Eight random bytes give a new source id on each call, so two deliveries of one application
    // do not collide.
    exec("INSERT INTO integration_deliveries (source_app, source_kind, source_id, display_number, recipient, "
         "smtp_account_id, status, sent_at) VALUES ('" + app + "', 'invoice', hex(randomblob(8)), 'N1', 'x@example.com', " +
         std::to_string(account) + ", '" + status + "', " + at + ")");
  }
};

// SQLite's 'now' is in UTC, so these mark the edges of the UTC day: 00:00:00 today, 23:59:59
// yesterday and 23:59:59 today. Rows placed exactly there show whether a counter is off by a
// second at either end.
constexpr const char* kToday = "datetime('now', 'start of day')";
constexpr const char* kLastSecondOfYesterday = "datetime('now', 'start of day', '-1 second')";
constexpr const char* kLastSecondOfToday = "datetime('now', 'start of day', '+1 day', '-1 second')";

TEST_F(Accounts, ListsEveryKeyInOrderWithTodaysCountersOnly) {
  const auto quiet = insert_account("Quiet");
  const auto busy = insert_account("Busy");
  // Both accounts may be created within the same second; moving one back makes the order by
  // creation time certain.
  exec("UPDATE smtp_accounts SET created_at = '2026-01-01 00:00:00' WHERE id = " + std::to_string(quiet));
  // Of these four deliveries two count, the successful ones at the first and last second of today.
  // Yesterday's and the failed one do not.
  delivery(busy, "successful", kToday);
  delivery(busy, "successful", kLastSecondOfToday);
  delivery(busy, "successful", kLastSecondOfYesterday);  // counts for its own UTC day only
  delivery(busy, "failed", kToday);
  // The three usage types share one counter, so testSentToday must be 3; yesterday's test is left
  // out.
  for (const char* type : {"test", "verification", "individual"}) usage(busy, type, kToday);
  usage(busy, "test", kLastSecondOfYesterday);
  // Only the first of these three counts: the second failed, and the third belongs to another
  // application and appears in no counter.
  sibling(busy, "carvello", "successful", kToday);
  sibling(busy, "carvello", "failed", kToday);
  sibling(busy, "other-app", "successful", kToday);

  auto accounts = list_smtp_accounts(database());
  ASSERT_TRUE(accounts.has_value()) << accounts.error();
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].name, "Busy");  // most recently created first
  const auto json = models::to_json((*accounts)[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The list is compared in order, so a key that is added, dropped, renamed or moved fails the
  // test.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "host", "port", "security", "username",
                                            "fromEmail", "replyToEmail", "fromName", "defaultLimit", "sentToday",
                                            "campaignSentToday", "testSentToday", "carvelloSentToday", "isActive",
                                            "isVerified", "verificationRecipient", "lastTestedAt", "createdAt", "passwordMissing"}));
  EXPECT_EQ(json["campaignSentToday"], 2);
  EXPECT_EQ(json["testSentToday"], 3);
  EXPECT_EQ(json["carvelloSentToday"], 1);
  // The total is 2 campaign messages, 3 tests and 1 carvello delivery.
  EXPECT_EQ(json["sentToday"], 6);
  EXPECT_EQ(json["provider"], "custom");
  EXPECT_EQ(json["replyToEmail"], "");
  EXPECT_TRUE(json["lastTestedAt"].is_null());
  // An account without any sends must show 0, not null.
  const auto idle = models::to_json((*accounts)[1]);
  for (const char* key : {"sentToday", "campaignSentToday", "testSentToday", "carvelloSentToday"}) {
    EXPECT_EQ(idle[key], 0) << key;
  }

  auto one = commands::get_smtp(database(), busy);
  ASSERT_TRUE(one.has_value()) << one.error();
  // Reading one account must give the same values as the list, today's counters included.
  EXPECT_EQ(*one, (*accounts)[0]);
  EXPECT_EQ(error_of(commands::get_smtp(database(), 999)), "Unable to read the SMTP account: Query returned no rows");

  // SQLite keeps text that is no number even in an integer column. One such row makes the whole
  // list fail; it is not dropped in silence.
  exec("UPDATE smtp_accounts SET port = 'x' WHERE id = " + std::to_string(quiet));
  EXPECT_EQ(error_of(list_smtp_accounts(database())),
            "Unable to read an SMTP account: the column port holds text where an integer is expected");
}

TEST_F(Accounts, MetadataEditNormalisesAndKeepsTheRest) {
  const auto id = insert_account();
  // The limit is given a value of its own, so the check below can tell "kept" from "reset to the
  // default".
  exec("UPDATE smtp_accounts SET default_limit = 42, last_tested_at = '2026-01-01 00:00:00' WHERE id = " +
       std::to_string(id));
  // Blanks around all four texts go, the sender address is put in lower case, and a reply address
  // of blanks alone becomes empty instead of being refused.
  auto edited = update_smtp_account_metadata(database(), {id, "  Renamed ", " News@Sender.EXAMPLE ", "   ", " Fred "});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->name, "Renamed");
  EXPECT_EQ(edited->from_email, "news@sender.example");
  EXPECT_EQ(edited->reply_to_email, "");
  EXPECT_EQ(edited->from_name, "Fred");
  EXPECT_TRUE(edited->is_verified);
  EXPECT_EQ(edited->default_limit, 42);

  auto with_reply = update_smtp_account_metadata(database(), {id, "N", "a@example.com", " Replies@Example.COM ", ""});
  ASSERT_TRUE(with_reply.has_value()) << with_reply.error();
  EXPECT_EQ(with_reply->reply_to_email, "replies@example.com");

  struct Case {
    models::UpdateSmtpAccountMetadataInput input;
    std::string error;
  };
  // Each input has one fault, so each message can be tied to its rule. The last is valid in itself
  // but names an id that does not exist.
  for (const auto& [input, error] : std::vector<Case>{
           {{id, "  ", "a@example.com", "", ""}, "Enter an SMTP account name."},
           {{id, "N", "not an address", "", ""}, "Enter a valid From email address."},
           {{id, "N", "a@example.com", "nope", ""}, "Enter a valid Reply-To email address."},
           {{id + 100, "N", "a@example.com", "", ""}, "The SMTP account no longer exists."},
       }) {
    EXPECT_EQ(error_of(update_smtp_account_metadata(database(), input)), error);
  }
  // The name is still the one from the last accepted edit; the blank name of the first refused
  // case was not stored.
  EXPECT_EQ(scalar("SELECT name FROM smtp_accounts WHERE id = " + std::to_string(id)), "N");
}

TEST_F(Accounts, BulkUpdateChangesAllOrNothing) {
  const auto a = insert_account("A"), b = insert_account("B");
  // One limit differs from the default of 500, so the result shows whether an update without a
  // limit leaves both as they were.
  exec("UPDATE smtp_accounts SET default_limit = 7 WHERE id = " + std::to_string(a));
  // A setting without a value means "do not change": the limits stay 7 and 500 while both accounts
  // are switched off.
  auto off = bulk_update_smtp_accounts(database(), {{a, b}, std::nullopt, false});
  ASSERT_TRUE(off.has_value()) << off.error();
  ASSERT_EQ(off->size(), 2u);
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || default_limit || ':' || is_active) FROM smtp_accounts"),
            std::to_string(a) + ":7:0," + std::to_string(b) + ":500:0");

  // The same id twice is accepted and ends in the same state as once.
  auto twice = bulk_update_smtp_accounts(database(), {{a, a}, 9, true});
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(scalar("SELECT default_limit || ':' || is_active FROM smtp_accounts WHERE id = " + std::to_string(a)),
            "9:1");

  // One call per case: an initializer list of inputs holding vectors draws GCC 12's false
  // -Wmaybe-uninitialized in an optimised build.
  const auto refused = [&](models::BulkUpdateSmtpAccountsInput input) {
    return error_of(bulk_update_smtp_accounts(database(), input));
  };
  EXPECT_EQ(refused({{}, 5, true}), "Select at least one SMTP account.");
  EXPECT_EQ(refused({{a}, std::nullopt, std::nullopt}), "Choose at least one setting to update.");
  EXPECT_EQ(refused({{a}, 0, std::nullopt}), "The daily sending limit must be at least 1.");
  // The unknown id stands between two good ones, so the first account has its turn before the
  // failure is found.
  EXPECT_EQ(refused({{a, 4242, b}, 100, std::nullopt}), "SMTP account 4242 no longer exists.");
  // The failed update rolled back the change of the first id.
  EXPECT_EQ(scalar("SELECT group_concat(default_limit) FROM smtp_accounts"), "9,500");
}

TEST_F(Accounts, DeletionRemovesRowThenBothPasswordsAndRefusesAccountsInUse) {
  const auto free = insert_account("Free"), used = insert_account("Used"), other = insert_account("Other");
  // Each account gets both passwords, so a deletion that forgets one of the two kinds is noticed.
  for (auto id : {free, used, other}) {
    ASSERT_TRUE(secrets::set_smtp_password(id, "pw"));
    ASSERT_TRUE(secrets::set_imap_password(id, "imap"));
  }
  usage(free, "test", kToday);  // cascades with the account
  exec("INSERT INTO email_lists (name) VALUES ('L')");
  exec("INSERT INTO campaigns (name, subject, list_id) VALUES ('C', 'S', 1)");
  // This reference is what makes the account undeletable; the foreign key refuses to let its row
  // go.
  exec("INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id) VALUES (1, " + std::to_string(used) + ")");

  // The free account comes first and could be deleted on its own. It must still be there
  // afterwards, so the deletion is all or nothing.
  const std::string refused = error_of(delete_smtp_accounts(database(), {free, used}));
  EXPECT_TRUE(refused.starts_with("Unable to delete the selected SMTP accounts. An account may be used by a "
                                  "campaign: FOREIGN KEY constraint failed"))
      << refused;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "3");
  // Passwords are removed only after the rows are gone; otherwise the refused deletion would have
  // cost this account its password.
  EXPECT_TRUE(stored_password(free).has_value());

  const std::string one = error_of(delete_smtp_account(database(), used));
  EXPECT_TRUE(one.starts_with("Unable to delete this SMTP account. It may be used by a campaign: ")) << one;
  EXPECT_TRUE(stored_password(used).has_value());

  EXPECT_EQ(error_of(delete_smtp_accounts(database(), {})), "Select at least one SMTP account.");
  ASSERT_TRUE(delete_smtp_accounts(database(), {free, other}));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM smtp_accounts"), std::to_string(used));
  // The usage event of the free account went with its row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events"), "0");
  for (auto id : {free, other}) {
    EXPECT_FALSE(stored_password(id).has_value());
    // The store is looked into directly, under the service and entry name of the IMAP password.
    EXPECT_FALSE(backend->peek(std::string(secrets::kImapService), "imap-account-" + std::to_string(id)).has_value());
  }

  // An id with no row is no error, and its stray entries still go.
  ASSERT_TRUE(secrets::set_smtp_password(777, "stray"));
  ASSERT_TRUE(delete_smtp_account(database(), 777));
  EXPECT_FALSE(stored_password(777).has_value());

  // A credential store that fails leaves the row deleted and says why.
  const auto last = insert_account("Last");
  backend->fail_with(MemorySecretBackend::Failure::locked);
  // The row goes first and the passwords after it, so a locked store can fail the command when the
  // account is already gone. The error names the IMAP password.
  const std::string locked = error_of(delete_smtp_account(database(), last));
  EXPECT_TRUE(locked.starts_with("Unable to remove the protected IMAP password: ")) << locked;
  // The store works again from here on, so that the failure does not reach beyond this step.
  backend->fail_with(MemorySecretBackend::Failure::none);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts WHERE id = " + std::to_string(last)), "0");
}

}  // namespace
}  // namespace quillmarsh::test
