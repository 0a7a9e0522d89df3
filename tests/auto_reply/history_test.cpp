// The history row: claims between passes, skip records, the outcome after sending, failures with
// their retry times, and the list the interface reads.
#include <gtest/gtest.h>

#include "auto_reply/history.hpp"
#include "auto_reply_support.hpp"

using namespace quillmarsh;
using namespace quillmarsh::auto_reply;

namespace {

// Each test starts with one account, one mail and a candidate filled in by hand to match them. The
// candidate's history_attempts stays unset, as for a mail that has no history row yet.
class History : public test::AutoReplyStore {
 protected:
  void SetUp() override {
    add_account(1, "desk@example.com");
    mail = add_mail({});
    candidate.id = mail;
    candidate.smtp_account_id = 1;
    candidate.sender_email = "ann@example.com";
    candidate.subject = "Prices";
  }
  // The entry a pass claims with; tests also copy it and change the action and status to describe
  // an outcome.
  HistoryEntry processing() {
    HistoryEntry e;
    e.mode = "rule";
    e.action = "processing";
    e.status = "processing";
    e.detail = "Preparing rule-based reply";
    return e;
  }
  // Puts the row into a state directly, without the history functions. Columns that are not named
  // keep what the previous step left in them.
  void set_row(const std::string& assignments) {
    exec("UPDATE auto_reply_history SET " + assignments + " WHERE incoming_email_id = " + std::to_string(mail));
  }
  std::int64_t mail = 0;
  Candidate candidate;
};

TEST_F(History, ClaimsTakeOnlyRowsThatAreFreeAndDue) {
  ASSERT_EQ(claim_history(database, candidate, processing(), 4), true);
  EXPECT_EQ(history(mail, "status || '/' || action || '/' || attempt_count || '/' || (processing_started_at IS NOT NULL)"),
            "processing/processing/1/1");
  // A second pass meets the fresh claim.
  EXPECT_EQ(claim_history(database, candidate, processing(), 4), false);

  struct Case {
    std::string state;
    bool claimed;
  };
  // The cases run in order on one row. A claim started 4 minutes ago still holds and one started 6
  // minutes ago may be taken over; without a start time, the row's creation time is used instead.
  // A transient failure is free once its retry time has passed or is NULL, but not when its
  // attempts have reached the limit of 4.
  const Case cases[] = {
      {"status = 'sent', processing_started_at = NULL", false},
      {"status = 'skipped'", false},
      {"status = 'failed', error_kind = 'permanent'", false},
      {"status = 'failed', error_kind = 'transient', next_attempt_at = datetime('now', '+30 seconds')", false},
      {"status = 'processing', processing_started_at = datetime('now', '-4 minutes')", false},
      {"status = 'failed', error_kind = 'transient', next_attempt_at = datetime('now', '-1 seconds'), attempt_count = 4",
       false},
      {"status = 'failed', error_kind = 'transient', next_attempt_at = datetime('now', '-1 seconds'), attempt_count = 1",
       true},
      {"status = 'failed', error_kind = 'transient', next_attempt_at = NULL, attempt_count = 1", true},
      {"status = 'processing', processing_started_at = datetime('now', '-6 minutes'), attempt_count = 1", true},
      {"status = 'processing', processing_started_at = NULL, created_at = datetime('now', '-6 minutes'), "
       "attempt_count = 1",
       true},
  };
  for (const auto& c : cases) {
    set_row(c.state);
    // Several states do not set the count, so it is read just before the claim instead of being
    // written into the table of cases.
    const std::string before = history(mail, "attempt_count");
    EXPECT_EQ(claim_history(database, candidate, processing(), 4), c.claimed) << c.state;
    if (c.claimed) {
      EXPECT_EQ(history(mail, "attempt_count"), std::to_string(std::stoi(before) + 1)) << c.state;
      // Taking over a failed row also clears its error kind and retry time, so nothing of the old
      // failure remains while the new attempt runs.
      EXPECT_EQ(history(mail, "status || '/' || error_kind || '/' || COALESCE(next_attempt_at, 'none')"),
                "processing//none");
    } else {
      // A refused claim must not use up an attempt.
      EXPECT_EQ(history(mail, "attempt_count"), before) << c.state;
    }
  }
}

TEST_F(History, SkipsNeverOverwriteAFinalRow) {
  // A skip needs no claim before it and counts no attempt, hence the 0 at the end.
  ASSERT_EQ(record_history(database, candidate, skip_entry("rule", "No rule matched")), true);
  EXPECT_EQ(history(mail, "mode || '/' || action || '/' || status || '/' || detail || '/' || attempt_count"),
            "rule/skip/skipped/No rule matched/0");
  // A second skip is refused as well, so the first reason stands.
  EXPECT_EQ(record_history(database, candidate, skip_entry("rule", "Other")), false);
  set_row("status = 'sent', sent_at = '2026-01-01 00:00:00'");
  EXPECT_EQ(record_history(database, candidate, skip_entry("rule", "Other")), false);
  EXPECT_EQ(history(mail, "status"), "sent");
  // A failure that still awaits its retry is not final: a skip may replace it, clearing the error
  // and the retry time so that it is not tried again. The two attempts already made stay counted.
  set_row("status = 'failed', action = 'error', error_kind = 'transient', next_attempt_at = '2030-01-01 00:00:00', "
          "attempt_count = 2");
  EXPECT_EQ(record_history(database, candidate, skip_entry("rule", "Unsubscribe request")), true);
  EXPECT_EQ(history(mail, "status || '/' || action || '/' || detail || '/' || error_kind || '/' || "
                          "COALESCE(next_attempt_at, 'none') || '/' || attempt_count"),
            "skipped/skip/Unsubscribe request//none/2");
}

TEST_F(History, UpdatingAfterSendingKeepsTheFirstSentTime) {
  ASSERT_TRUE(claim_history(database, candidate, processing(), 4).value());
  HistoryEntry sent = processing();
  sent.action = "reply";
  sent.status = "sent";
  sent.detail = "Rule-based reply sent";
  sent.attachment_names = {"prices.pdf"};
  ASSERT_TRUE(update_history(database, mail, sent));
  // A fixed old time makes the check meaningful: had the second update stamped the current time,
  // the two values would differ.
  set_row("sent_at = '2026-01-01 00:00:00'");
  sent.status = "sent_with_warning";
  ASSERT_TRUE(update_history(database, mail, sent));
  // The update also clears processing_started_at, which ends the claim.
  EXPECT_EQ(history(mail, "status || '/' || sent_at || '/' || attachment_names_json || '/' || "
                          "COALESCE(processing_started_at, 'none')"),
            "sent_with_warning/2026-01-01 00:00:00/[\"prices.pdf\"]/none");
  EXPECT_TRUE(update_history(database, 999999, sent));  // no row is no error
}

TEST_F(History, FailuresGetTheirRetryTimesUntilTheLimit) {
  const auto transient = AutoReplyFailure::classify("Connection reset by peer");
  // Waits in seconds after attempts 1, 2 and 3, doubling each time; a fourth failure has no wait
  // because it reaches the limit.
  const std::int64_t delays[] = {30, 60, 120};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // As the pass selected it: no row at first, then the row of the previous failure.
    candidate.history_attempts = attempt == 1 ? std::nullopt : std::optional<std::int64_t>(attempt - 1);
    // Without this the claim would be refused, since the retry time set by the previous failure is
    // still ahead.
    if (attempt > 1) set_row("next_attempt_at = NULL");  // due now
    ASSERT_TRUE(claim_history(database, candidate, processing(), 4).value()) << attempt;
    ASSERT_TRUE(record_failure(database, candidate, "rule", transient, 4));
    EXPECT_EQ(history(mail, "status || '/' || action || '/' || error_kind || '/' || attempt_count || '/' || detail"),
              "failed/error/transient/" + std::to_string(attempt) + "/Connection reset by peer");
    // The window allows up to three seconds between writing and reading the time: for attempt 2
    // the remaining wait must be 57 to 60. SQLite gives 1 for true.
    EXPECT_EQ(history(mail, "CAST(strftime('%s', next_attempt_at) - strftime('%s', 'now') AS INTEGER) BETWEEN " +
                                std::to_string(delays[attempt - 1] - 3) + " AND " + std::to_string(delays[attempt - 1])),
              "1");
  }
  set_row("next_attempt_at = NULL");
  // This claim raises the count to 4, the limit, so the same transient error now becomes
  // permanent, loses its retry time and gets a closing sentence. The candidate still says 2 from
  // the last round, yet the message reports 4, the count in the row.
  ASSERT_TRUE(claim_history(database, candidate, processing(), 4).value());
  ASSERT_TRUE(record_failure(database, candidate, "rule", transient, 4));
  EXPECT_EQ(history(mail, "error_kind || '/' || COALESCE(next_attempt_at, 'none') || '/' || detail"),
            "permanent/none/Connection reset by peer Retry limit reached after 4 attempts.");
  EXPECT_EQ(claim_history(database, candidate, processing(), 4), false);
}

TEST_F(History, OneAttemptWithoutRetriesAndPermanentFailures) {
  // With a limit of 1 the first claim is also the last, so even a timeout ends as permanent.
  ASSERT_TRUE(claim_history(database, candidate, processing(), 1).value());
  ASSERT_TRUE(record_failure(database, candidate, "rule", AutoReplyFailure::classify("SMTP timeout"), 1));
  EXPECT_EQ(history(mail, "error_kind || '/' || detail"), "permanent/SMTP timeout Retry limit reached after 1 attempts.");

  const auto other = add_mail({.subject = "Other"});
  Candidate second = candidate;
  second.id = other;
  // No claim was made for this mail, so recording the failure creates the row and counts attempt
  // 1. The error is permanent by its own text, and the retry-limit sentence is therefore not
  // added.
  ASSERT_TRUE(record_failure(database, second, "off_hours",
                             AutoReplyFailure::classify("No usable off-hours reply language is configured."), 4));
  EXPECT_EQ(history(other, "mode || '/' || status || '/' || error_kind || '/' || COALESCE(next_attempt_at, 'none') || "
                           "'/' || attempt_count || '/' || detail"),
            "off_hours/failed/permanent/none/1/No usable off-hours reply language is configured.");
}

// A pass that fails late never turns a reply that another pass has sent into a failure.
TEST_F(History, AFailureLeavesASentOrSkippedRowAlone) {
  ASSERT_TRUE(claim_history(database, candidate, processing(), 4).value());
  HistoryEntry sent = processing();
  sent.action = "reply";
  sent.status = "sent";
  ASSERT_TRUE(update_history(database, mail, sent));
  // An out-of-date view: the candidate says 0 attempts while the row already has 1 and is marked
  // sent.
  candidate.history_attempts = 0;
  ASSERT_TRUE(record_failure(database, candidate, "rule", AutoReplyFailure::classify("Connection lost"), 4));
  // The call succeeds but changes nothing: the error kind stays empty and the count stays at 1.
  EXPECT_EQ(history(mail, "status || '/' || action || '/' || error_kind || '/' || attempt_count"), "sent/reply//1");
}

// A message that fails before its claim still uses up its attempts instead of coming back every pass.
TEST_F(History, AFailureBeforeTheClaimCountsAsAnAttempt) {
  const auto transient = AutoReplyFailure::classify("database is locked, try again");
  // No attempts recorded, as for a mail selected before it had any row.
  candidate.history_attempts.reset();
  ASSERT_TRUE(record_failure(database, candidate, "rule", transient, 2));
  EXPECT_EQ(history(mail, "attempt_count || '/' || error_kind"), "1/transient");
  // The candidate and the row now both say 1, which shows that no claim has counted this attempt,
  // so the failure adds it. That makes 2, the limit, and the error becomes permanent. After a
  // claim the row would already be one ahead and nothing would be added.
  candidate.history_attempts = 1;  // selected again with its row, fails again before any claim
  ASSERT_TRUE(record_failure(database, candidate, "rule", transient, 2));
  EXPECT_EQ(history(mail, "attempt_count || '/' || error_kind || '/' || COALESCE(next_attempt_at, 'none')"),
            "2/permanent/none");
}

TEST_F(History, TheListNewestFirstWithItsLimits) {
  exec("INSERT INTO auto_reply_rules (id, name, translations_json) VALUES (7, 'Prices rule', '{}')");
  // The fixture's own mail gets no history row, so these three take ids 1 to 3.
  for (int i = 0; i < 3; ++i) {
    Candidate c = candidate;
    c.id = add_mail({.subject = "S" + std::to_string(i)});
    ASSERT_TRUE(record_history(database, c, skip_entry("rule", "No rule matched")).value());
  }
  exec("UPDATE auto_reply_history SET rule_id = 7, attachment_names_json = '[\"a.pdf\"]' WHERE id = 1");
  // Valid JSON that is not an array must give an empty list of names, not an error for the whole
  // listing.
  exec("UPDATE auto_reply_history SET attachment_names_json = '{\"x\":1}' WHERE id = 2");
  auto all = list_auto_reply_history(database, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, 3);
  // The newest comes first, so row 1, the one given a rule, is last; its worker_name is the rule's
  // name and stays empty for rows without a rule.
  EXPECT_EQ((*all)[2].worker_name, "Prices rule");
  EXPECT_EQ((*all)[2].attachment_names, std::vector<std::string>{"a.pdf"});
  EXPECT_TRUE((*all)[1].attachment_names.empty());
  EXPECT_EQ((*all)[0].worker_name, "");
  EXPECT_EQ((*all)[0].account_name, "Desk 1");
  EXPECT_FALSE((*all)[0].sent_at.has_value());
  // Limits below 1 are raised to 1, so neither zero nor a negative number returns an empty or
  // unlimited list.
  for (const std::int64_t limit : {0, -5}) EXPECT_EQ(list_auto_reply_history(database, limit)->size(), 1u);
  EXPECT_EQ(list_auto_reply_history(database, 2)->size(), 2u);
  EXPECT_EQ(list_auto_reply_history(database, 5000)->size(), 3u);
}

TEST_F(History, TheDefaultAndLargestListSizes) {
  // The uids start above 100000 to keep clear of the small ones that add_mail hands out.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
       "INSERT INTO incoming_emails (smtp_account_id, uid, received_at) SELECT 1, 100000 + i, '2026-01-01' FROM n");
  // Covers the 2100 new mails and the fixture's own, 2101 rows in all, which is more than both the
  // default of 500 and the cap of 2000.
  exec("INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, sender_email, action, status) "
       "SELECT id, 1, 'rule', 'a@example.com', 'skip', 'skipped' FROM incoming_emails");
  EXPECT_EQ(list_auto_reply_history(database, std::nullopt)->size(), 500u);
  EXPECT_EQ(list_auto_reply_history(database, 5000)->size(), 2000u);
}

}  // namespace
