/*
 * Checks how rows of a real database become account and sender domain records. Each test seeds
 * tables through the fixture's exec, selects with the shared column list, steps to a row and hands
 * the statement to the matching from_row function. The column list and the from_row function must
 * agree on the columns, which is why the tests use them as a pair. Both successful values and the
 * error for a badly typed column are covered.
 */
#include <gtest/gtest.h>

#include <memory>

#include "storage/account_rows.hpp"
#include "storage/db.hpp"
#include "models/database_fixture.hpp"

namespace quillmarsh {
namespace {

class AccountRows : public test::InitializedDatabase {
 protected:
  // Reads one account by id. The statement must already stand on a row when it reaches
  // smtp_account_from_row, so a failed step and an empty result both end early with "no row".
  // Errors from the conversion itself pass through unchanged, which lets a test compare their
  // text.
  Result<models::SmtpAccount> account(int id) {
    auto statement = connection_->prepare("SELECT " + smtp_account_select_list() + " FROM smtp_accounts AS a WHERE a.id = ?1");
    if (!statement) return fail(statement.error().message);
    statement->bind(1, id);
    auto row = statement->step();
    if (!row || !*row) return fail("no row");
    return smtp_account_from_row(*statement);
  }
};

TEST_F(AccountRows, AnAccountCarriesTodaysCountsAndNoSecret) {
  // Parent rows go in before the rows that name their ids. Of the two deliveries dated now, only
  // the successful one counts, giving campaignSentToday 1. The verification and individual usage
  // events both land in testSentToday, giving 2, and sentToday is 1 + 2 = 3. The code hash is
  // stored so that the exact JSON comparison would expose it if it were ever written out.
  exec(R"(
    INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient,
                               verification_code_hash, created_at)
      VALUES (1, 'Main', 'smtp.x.y', 587, 'starttls', 'u', 'me@x.y', 'v@x.y', 'digest-of-the-code', '2025-01-01 00:00:00');
    INSERT INTO email_lists (id, name) VALUES (1, 'L');
    INSERT INTO campaigns (id, name, subject, list_id) VALUES (1, 'C', 'S', 1);
    INSERT INTO contacts (id, email, consent_source) VALUES (1, 'a@x.y', 'f'), (2, 'b@x.y', 'f');
    INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at)
      VALUES (1, 1, 1, 'successful', datetime('now')), (1, 2, 1, 'failed', datetime('now'));
    INSERT INTO smtp_usage_events (smtp_account_id, usage_type) VALUES (1, 'verification'), (1, 'individual');
  )");
  auto read = account(1);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(models::to_json_text(*read),
            R"({"id":1,"name":"Main","provider":"custom","host":"smtp.x.y","port":587,"security":"starttls",)"
            R"("username":"u","fromEmail":"me@x.y","replyToEmail":"","fromName":"","defaultLimit":500,"sentToday":3,)"
            R"("campaignSentToday":1,"testSentToday":2,"carvelloSentToday":0,"isActive":true,"isVerified":false,)"
            R"("verificationRecipient":"v@x.y","lastTestedAt":null,"createdAt":"2025-01-01 00:00:00","passwordMissing":false})");

  // SQLite can keep '25a' as text because it is not a well-formed number. The read must then fail
  // and name the column rather than yield 25 or 0.
  exec("UPDATE smtp_accounts SET port = '25a' WHERE id = 1");
  read = account(1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Unable to read the SMTP account: the column port holds text where an integer is expected");
}

TEST_F(AccountRows, ASenderDomainDerivesItsRecord) {
  exec("INSERT INTO sender_domains (id, domain, verification_token, created_at) "
       "VALUES (3, 'example.com', 'abcdef0123456789abcdef0123456789', 'c')");
  auto statement = connection_->prepare("SELECT " + sender_domain_select_list() + " FROM sender_domains AS d");
  ASSERT_TRUE(statement);
  auto row = statement->step();
  // The first test covers a failed step, the second a step that found no row.
  ASSERT_TRUE(row && *row);
  auto domain = sender_domain_from_row(*statement);
  ASSERT_TRUE(domain) << domain.error();
  // The insert supplies neither DNS value, so both are built from the domain and token. Status was
  // also left out and reads as pending, and the missing check time reads as nullopt.
  EXPECT_EQ(domain->dns_name, "_quillmarsh.example.com");
  EXPECT_EQ(domain->dns_value, "quillmarsh-verification=abcdef0123456789abcdef0123456789");
  EXPECT_EQ(domain->status, "pending");
  EXPECT_EQ(domain->checked_at, std::nullopt);
}

}  // namespace
}  // namespace quillmarsh
