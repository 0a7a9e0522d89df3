// Whole passes over a store: which mail is taken up, in what order, the reply each path sends,
// the limits, retries, and two passes at once.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "auto_reply/history.hpp"
#include "auto_reply/off_hours.hpp"
#include "auto_reply_support.hpp"
#include "common/base64.hpp"
#include "common/time.hpp"

using namespace quillmarsh;
using namespace quillmarsh::auto_reply;
using namespace std::chrono_literals;

namespace {

// Each test fills the store through SQL and the add_* helpers, runs pass() one or more times, and
// then compares three things: the returned lines, the calls recorded by sender, and the rows in
// auto_reply_history. An error result means the pass as a whole gave up, while a line in a
// successful result reports one message that failed, as "sender: reason". The recorded calls and
// the history rows last for the whole test, so counts after a later pass include those of the
// earlier ones. Timing is steered by rewriting stored timestamps and started_at instead of
// waiting.
class Pass : public test::AutoReplyStore {
 protected:
  // Starting from the always-open setting keeps the outcome independent of the hour the tests run
  // at; the off-hours tests replace it with kAlwaysClosed.
  void SetUp() override {
    add_account(1, "desk@example.com");
    exec(std::string(test::kAlwaysOpen));
  }
};

TEST_F(Pass, OnlyNewMailOfOthersInAnsweredFoldersIsTakenUp) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  // Inserted directly because this account needs a username that differs from its from_email. Mail
  // from either address has to be recognised as the program's own, and the mixed case here and in
  // the mails below shows that the comparison ignores case.
  exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient) "
       "VALUES (2, 'Other', 'h', 25, 'none', 'Login@Example.com', 'sales@example.com', 'x@example.com')");
  exec("INSERT INTO blocked_inbox_senders (email) VALUES ('blocked@example.com')");
  const auto answered = add_mail({.sender = "ann@example.com"});
  add_mail({.sender = "DESK@example.com"});
  add_mail({.sender = "login@EXAMPLE.com"});
  add_mail({.sender = "Sales@Example.com"});
  add_mail({.sender = "BLOCKED@example.com"});
  for (const char* folder : {"sent", "drafts", "spam", "trash"}) add_mail({.sender = "bob@example.com", .folder = folder});
  // Archived mail is still answered, unlike mail in the four folders above.
  const auto archived = add_mail({.sender = "carl@example.com", .folder = "archive"});
  const auto old = add_mail({.sender = "dora@example.com", .received_at = "2025-12-31T23:59:59+00:00"});
  const auto before_activation = add_mail({.sender = "eve@example.com"});
  // Only the time of storing is moved back, not the time of receipt, so this mail is held back by
  // when it was cached relative to the activation.
  exec("UPDATE incoming_emails SET cached_at = '1999-01-01 00:00:00' WHERE id = " + std::to_string(before_activation));

  auto lines = pass();
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_TRUE(lines->empty());
  ASSERT_EQ(sender.calls.size(), 2u);
  EXPECT_EQ(sender.calls[0].input.to_email, "ann@example.com");
  EXPECT_EQ(sender.calls[1].input.to_email, "carl@example.com");
  EXPECT_EQ(history(answered, "status"), "sent");
  EXPECT_EQ(history(archived, "status"), "sent");
  // Mail that is not taken up gets no row at all, not even a skipped one. That is what lets the
  // later pass with process-existing on still pick up the two older messages.
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history"), "2");

  // With process-existing on, older mail and mail from before the activation are taken up too.
  exec("UPDATE settings SET auto_reply_process_existing_on_startup = 1");
  ASSERT_TRUE(pass());
  // Two earlier calls plus the two older messages. Own addresses, the blocked sender and the four
  // unanswered folders stay excluded whatever this setting says.
  EXPECT_EQ(sender.calls.size(), 4u);
  EXPECT_EQ(history(old, "status"), "sent");
  EXPECT_EQ(history(before_activation, "status"), "sent");
}

TEST_F(Pass, NothingPendingWritesNothing) {
  auto lines = pass();
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history"), "0");
  // An account switched off is not looked at at all.
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  // The rule would match and the mail is waiting, so the switched-off account is the only thing
  // that can stop the reply here.
  exec("UPDATE auto_reply_account_settings SET enabled = 0");
  add_mail({});
  ASSERT_TRUE(pass());
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history"), "0");
}

// A pass handles at most 25 messages, ordered by time of receipt and then by id. The mails are
// stored newest first, so plain insertion order would give a different result.
TEST_F(Pass, TheOldestTwentyFiveComeFirst) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) {
    // Two messages share each second; the smaller id goes first.
    char when[64];
    // Integer division pairs the messages: i = 0 and 1 get minute 59, i = 28 and 29 get minute 45.
    // The first pass therefore takes the twelve pairs from i = 6 to 29 and, as its 25th, s4, the
    // smaller id of the next pair.
    std::snprintf(when, sizeof when, "2026-06-01T10:%02d:00+00:00", 59 - i / 2);
    ids.push_back(add_mail({.sender = "s" + std::to_string(i) + "@example.com", .received_at = when}));
  }
  ASSERT_TRUE(pass());
  ASSERT_EQ(sender.calls.size(), 25u);
  EXPECT_EQ(sender.calls[0].input.to_email, "s28@example.com");
  EXPECT_EQ(sender.calls[1].input.to_email, "s29@example.com");
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history"), "25");
  // The first message inserted is among the newest, so it is beyond the limit and has no row yet.
  EXPECT_EQ(history(ids[0], "count(*)"), "0");
  // The 25 answered messages already have rows and are not taken again, which leaves five for this
  // pass.
  ASSERT_TRUE(pass());
  EXPECT_EQ(sender.calls.size(), 30u);
}

TEST_F(Pass, ARuleReplyWithItsAttachmentNoteAndThreading) {
  // The live contact differs from the sender's address in case, and the deleted one below matches
  // it exactly. The name Ann and the German reply expected later prove that the deleted row is
  // passed over and that case does not matter.
  exec("INSERT INTO contacts (email, first_name, language_code, notes, consent_source) VALUES ('Ann@Example.com', 'Ann', 'de', 'VIP', '')");
  exec("INSERT INTO contacts (email, first_name, language_code, status, consent_source) VALUES ('ann@example.com', 'Gone', 'fr', 'deleted', '')");
  // The reply text holds placeholders and a {a|b} choice that must reach the recipient untouched,
  // and its body is padded to show that outer blanks are trimmed. The note template in the last
  // argument is the one text here whose placeholders are filled in.
  const auto rule = add_rule(1, R"([{"field":"subject","operator":"contains","value":"price"}])",
                             R"({"de":{"subject":"Preise {{name}}","body":"  Siehe Anhang {a|b}.  "},"en":{"subject":"","body":"See attached."}})",
                             100, "Asked about {{subject}} from {{email}}");
  // Stored copies are read only inside managed storage beside the database.
  const auto file = home.path() / "data" / "auto-reply" / ("rule-" + std::to_string(rule)) / "prices.PDF";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "%PDF-1.4 bytes";
  // The size matches the 14 bytes written to the file above. The display name, not the stored file
  // name, becomes the name of the attachment sent.
  exec("INSERT INTO auto_reply_resources (id, owner_type, owner_id, kind, display_name, stored_path, size_bytes) "
       "VALUES (41, 'rule', " + std::to_string(rule) + ", 'attachment', 'Prices 2026.pdf', '" + file.string() + "', 14)");
  // A resource row alone attaches nothing to this rule's reply setup; the rule also lists the
  // resource's id.
  exec("UPDATE auto_reply_rules SET attachment_resource_ids_json = '[41]'");
  // The subject carries a placeholder of its own. It must come out literally in the contact's
  // note: if inserted values were expanded again, a sender could pull the stored notes ("VIP")
  // into the text.
  const auto mail = add_mail({.subject = "{{notes}} price list", .message_id = "<q1@example.com>",
                              .references = "<q0@example.com>"});

  auto lines = pass();
  ASSERT_TRUE(lines) << lines.error();
  // The message after << is built only when the expectation fails, that is when there is a first
  // line, so the index is valid.
  EXPECT_TRUE(lines->empty()) << (*lines)[0];
  ASSERT_EQ(sender.calls.size(), 1u);
  const auto& sent = sender.calls[0];
  EXPECT_EQ(sent.input.smtp_account_id, 1);
  EXPECT_EQ(sent.input.to_email, "ann@example.com");
  EXPECT_EQ(sent.input.recipient_name, "Ann");
  EXPECT_EQ(sent.input.subject, "Preise {{name}}");  // as stored: the send goes out verbatim
  EXPECT_EQ(sent.input.text_body, "Siehe Anhang {a|b}.");
  EXPECT_EQ(sent.input.html_body, "");
  EXPECT_FALSE(sent.input.signature_id.has_value());
  EXPECT_TRUE(sent.input.cc_emails.empty());
  ASSERT_EQ(sent.input.attachments.size(), 1u);
  EXPECT_EQ(sent.input.attachments[0].filename, "Prices 2026.pdf");
  EXPECT_EQ(sent.input.attachments[0].content_type, "application/pdf");
  EXPECT_EQ(sent.input.attachments[0].base64_data, base64::encode("%PDF-1.4 bytes"));
  EXPECT_EQ(sent.headers.in_reply_to, "<q1@example.com>");
  // The reply continues the thread by appending the answered message's id to the references that
  // message already had.
  EXPECT_EQ(sent.headers.references, "<q0@example.com> <q1@example.com>");

  // Joining the columns checks the whole row in one comparison. In SQL, || with a NULL operand
  // gives NULL, so a missing value in one column spoils the whole string.
  EXPECT_EQ(history(mail, "mode || '/' || rule_id || '/' || action || '/' || status || '/' || detail || '/' || "
                          "reply_subject || '/' || attachment_names_json || '/' || attempt_count || '/' || "
                          "(sent_at IS NOT NULL)"),
            "rule/" + std::to_string(rule) + "/reply/sent/Rule-based reply sent/Preise {{name}}/[\"Prices 2026.pdf\"]/1/1");
  // The note is appended on a new line after the existing text. Its time stamp changes with each
  // run, so only the parts before and after it are compared; \xC2\xB7 is the UTF-8 form of the
  // middle dot.
  const std::string notes = scalar("SELECT notes FROM contacts WHERE status <> 'deleted'");
  EXPECT_TRUE(notes.starts_with("VIP\n[Auto reply suggestion \xC2\xB7 ")) << notes;
  EXPECT_TRUE(notes.ends_with(" UTC] Asked about {{notes}} price list from ann@example.com")) << notes;
  EXPECT_EQ(scalar("SELECT notes FROM contacts WHERE status = 'deleted'"), "");
}

TEST_F(Pass, RuleOrderSkipsAndFailures) {
  // Equal rule priority: the assignment's priority decides, then the id.
  const auto late = add_rule(1, std::string(test::kMatchAll), R"({"en":{"body":"late"}})", 5);
  const auto early = add_rule(1, std::string(test::kMatchAll), R"({"en":{"body":"early"}})", 5);
  // The rule named early was added second and has the larger id, so if the assignment's priority
  // were ignored, the other rule would win.
  exec("UPDATE auto_reply_account_rules SET priority = 1 WHERE rule_id = " + std::to_string(early));
  const auto first = add_mail({});
  ASSERT_TRUE(pass());
  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].input.text_body, "early");
  // The reply has no subject of its own, so the mail's subject is used with "Re: " in front.
  EXPECT_EQ(sender.calls[0].input.subject, "Re: Prices");
  EXPECT_EQ(history(first, "rule_id"), std::to_string(early));

  // With no enabled rule left, both mails below end as skipped, but the automatic one reports the
  // safeguard and not the missing rule: the safeguard's reason takes precedence. Unlike mail that
  // is not taken up, skipped mail does get a row.
  exec("UPDATE auto_reply_rules SET enabled = 0 WHERE id IN (" + std::to_string(late) + ", " + std::to_string(early) + ")");
  const auto unmatched = add_mail({.sender = "bob@example.com"});
  const auto safeguarded = add_mail({.sender = "carl@example.com", .auto_submitted = "auto-replied"});
  ASSERT_TRUE(pass());
  EXPECT_EQ(history(unmatched, "status || '/' || detail || '/' || mode"), "skipped/No rule matched/rule");
  EXPECT_EQ(history(safeguarded, "status || '/' || detail"), "skipped/Auto-Submitted message");

  // No resource has the id 999, so the reply fails before the sender is called. The attempt is
  // counted all the same, and the number of calls stays at one.
  exec("UPDATE auto_reply_rules SET enabled = 1, attachment_resource_ids_json = '[999]' WHERE id = " + std::to_string(early));
  const auto broken = add_mail({.sender = "dora@example.com"});
  auto lines = pass();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], "dora@example.com: One or more rule attachments are missing or unavailable.");
  EXPECT_EQ(history(broken, "status || '/' || error_kind || '/' || attempt_count"), "failed/transient/1");  // "unavailable" reads as passing
  EXPECT_EQ(sender.calls.size(), 1u);
}

TEST_F(Pass, FiveRepliesPerSenderAndAccountInADay) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  for (int i = 0; i < 4; ++i) {
    const auto earlier = add_mail({.sender = "Ann@example.com"});
    // The four earlier replies are written straight into the history, one as off-hours and one as
    // sent with a warning, since both kinds count towards the limit. The address is in capitals to
    // show that case is ignored, and 23 hours ago is just inside the window.
    exec("INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, sender_email, action, status, "
         "sent_at) VALUES (" + std::to_string(earlier) + ", 1, '" + (i == 0 ? "off_hours" : "rule") +
         "', 'ANN@example.com', 'reply', '" + (i == 1 ? "sent_with_warning" : "sent") + "', datetime('now', '-23 hours'))");
  }
  // Failed and skipped rows do not count.
  const auto skipped = add_mail({});
  // This row has a current sent_at, so only its status keeps it out of the count. If it counted,
  // the next mail would already be the sixth.
  exec("INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, sender_email, action, status, sent_at) "
       "VALUES (" + std::to_string(skipped) + ", 1, 'rule', 'ann@example.com', 'skip', 'skipped', datetime('now'))");
  const auto fifth = add_mail({});
  ASSERT_TRUE(pass());
  EXPECT_EQ(history(fifth, "status"), "sent");
  // Four stored replies plus the one just sent make five, so this mail is refused, and the refusal
  // is recorded as a skipped row.
  const auto sixth = add_mail({});
  ASSERT_TRUE(pass());
  EXPECT_EQ(history(sixth, "mode || '/' || status || '/' || detail"), "rule/skipped/24-hour sender safety limit reached");
  EXPECT_EQ(sender.calls.size(), 1u);
}

TEST_F(Pass, AMessageIdTheAccountAnsweredIsNeverAnsweredAgain) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  add_account(2, "other@example.com");
  add_rule(2, std::string(test::kMatchAll), std::string(test::kEnglish));
  const auto first = add_mail({.message_id = "<same@example.com>"});
  ASSERT_TRUE(pass());
  EXPECT_EQ(history(first, "status"), "sent");
  // The same message stored again (a second copy), to the same account and to another one.
  const auto copy = add_mail({.message_id = "<same@example.com>"});
  const auto elsewhere = add_mail({.account = 2, .message_id = "<same@example.com>"});
  ASSERT_TRUE(pass());
  // The second copy is left without a row instead of being marked skipped. The check goes by
  // account and Message-ID together, which is why the other account still answers.
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history WHERE incoming_email_id = " + std::to_string(copy)), "0");
  EXPECT_EQ(history(elsewhere, "status"), "sent");
  EXPECT_EQ(sender.calls.size(), 2u);
}

TEST_F(Pass, TransientFailuresAreRetriedWhenDue) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  // The script supplies the result of the first send only; the later send in this test succeeds.
  // The true marks the error as transient, which makes it eligible for a retry.
  sender.script = {std::unexpected(mailer::SendError{"451 4.3.0 Mailbox busy", true})};
  const auto mail = add_mail({});
  auto lines = pass();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], "ann@example.com: 451 4.3.0 Mailbox busy");
  // The first retry is due 30 seconds after the failure. The range down to 27 leaves room for the
  // seconds that pass between the write and this query.
  EXPECT_EQ(history(mail, "status || '/' || error_kind || '/' || attempt_count || '/' || "
                          "(strftime('%s', next_attempt_at) - strftime('%s', 'now') BETWEEN 27 AND 30)"),
            "failed/transient/1/1");
  ASSERT_TRUE(pass());  // not due yet
  EXPECT_EQ(sender.calls.size(), 1u);
  // Moving the due time into the past stands in for waiting out the delay.
  exec("UPDATE auto_reply_history SET next_attempt_at = datetime('now', '-1 seconds')");
  ASSERT_TRUE(pass());
  EXPECT_EQ(sender.calls.size(), 2u);
  // Success clears the error kind to an empty string, and the count includes the failed attempt.
  EXPECT_EQ(history(mail, "status || '/' || attempt_count || '/' || error_kind"), "sent/2/");
}

TEST_F(Pass, NoRetriesMakeTheFirstFailureFinal) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  // The setting counts retries after the first attempt, so zero allows one attempt in total.
  exec("UPDATE settings SET max_retry_attempts = 0");
  sender.script = {std::unexpected(mailer::SendError{"451 4.3.0 Mailbox busy", true})};
  const auto mail = add_mail({});
  ASSERT_TRUE(pass());
  // Though the server's error is transient, using up the last attempt stores it as permanent and
  // adds the reason to the detail.
  EXPECT_EQ(history(mail, "error_kind || '/' || detail"),
            "permanent/451 4.3.0 Mailbox busy Retry limit reached after 1 attempts.");
  // Without a due time nothing about timing holds the row back, so the missing second call is down
  // to the permanent failure.
  exec("UPDATE auto_reply_history SET next_attempt_at = NULL");
  ASSERT_TRUE(pass());
  EXPECT_EQ(sender.calls.size(), 1u);
}

TEST_F(Pass, WarningsAfterTheSendKeepTheReply) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  // The mail did go out and only the bookkeeping after it failed. Reporting this as a failure
  // could lead to a second reply, so it is kept as sent, with the warning in the detail and no
  // line returned.
  sender.script = {SentReply{"250 OK", "The email was sent, but its usage could not be recorded: disk full"}};
  const auto mail = add_mail({});
  auto lines = pass();
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(history(mail, "status || '/' || detail"),
            "sent_with_warning/Rule-based reply sent. Local record warning: The email was sent, but its usage could "
            "not be recorded: disk full");
}

TEST_F(Pass, OffHoursRepliesByLanguageOncePerSenderAndAccount) {
  exec(std::string(test::kAlwaysClosed));
  exec("UPDATE settings SET off_hours_default_language = 'en'");
  // The second account uses another mode, yet when the office is closed it also gets the off-hours
  // reply.
  add_account(2, "sales@example.com", "ai");
  // The contact's language, with its region part, selects the Chinese reply over the English
  // default set above.
  exec("INSERT INTO contacts (email, language_code, consent_source) VALUES ('ann@example.com', 'zh_CN', '')");
  const auto first = add_mail({});
  // Later than the first mail but handled in the same pass, so the once-a-day check has to see the
  // reply sent moments before.
  const auto second = add_mail({.received_at = "2026-06-01T11:00:00+00:00"});
  const auto other_account = add_mail({.account = 2, .received_at = "2026-06-01T12:00:00+00:00"});
  const auto newsletter = add_mail({.sender = "bob@example.com", .subject = "Our newsletter"});
  auto lines = pass();
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_TRUE(lines->empty());
  ASSERT_EQ(sender.calls.size(), 2u);
  EXPECT_EQ(sender.calls[0].input.subject, "我们已收到您的消息");
  EXPECT_EQ(sender.calls[0].input.text_body, "感谢您的消息。我们目前不在办公时间内，将在恢复办公后尽快回复。");
  EXPECT_TRUE(sender.calls[0].input.attachments.empty());
  EXPECT_EQ(sender.calls[1].input.smtp_account_id, 2);
  EXPECT_EQ(history(first, "mode || '/' || action || '/' || status || '/' || detail || '/' || reply_subject"),
            "off_hours/reply/sent/Off-hours reply sent/我们已收到您的消息");
  EXPECT_EQ(history(second, "status || '/' || detail"),
            "skipped/Off-hours reply already sent to this sender in the last 24 hours");
  EXPECT_EQ(history(other_account, "status"), "sent");
  // The safeguards apply to off-hours replies too, and the skipped row keeps the off-hours mode.
  EXPECT_EQ(history(newsletter, "mode || '/' || detail"), "off_hours/Automated, security, or marketing subject");
  EXPECT_EQ(scalar("SELECT notes FROM contacts"), "");  // no note in the off-hours form
}

TEST_F(Pass, OffHoursWithoutAUsableReplyFailsPermanently) {
  exec(std::string(test::kAlwaysClosed));
  // A subject of blanks counts as empty, which leaves the only configured language unusable.
  // Trying again could not change that, so the failure is permanent.
  exec("UPDATE settings SET off_hours_replies_json = '{\"en\":{\"subject\":\" \",\"body\":\"x\"}}'");
  const auto mail = add_mail({});
  auto lines = pass();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], "ann@example.com: No usable off-hours reply language is configured.");
  EXPECT_EQ(history(mail, "mode || '/' || status || '/' || error_kind"), "off_hours/failed/permanent");
}

TEST_F(Pass, StoredOffHoursSettingsAreReadStrictly) {
  struct Case {
    // The assignment is placed into an UPDATE as it stands. The error is compared as a prefix,
    // because some messages go on with the parser's own text.
    std::string assignment, error;
  };
  const Case cases[] = {
      {"off_hours_business_days_json = '[1,-2]'", "The saved business days are invalid: "},
      {"off_hours_business_days_json = '[1.5]'", "The saved business days are invalid: "},
      {"off_hours_business_days_json = '[1] x'", "The saved business days are invalid: "},
      {"off_hours_business_start = '9am'", "The saved business start time is invalid."},
      {"off_hours_business_end = '25:00'", "The saved business end time is invalid."},
      {"off_hours_replies_json = '{\"en\":{\"subject\":\"a\"}}'", "The saved off-hours replies are invalid: "},
      {"off_hours_replies_json = '{\"en\":{\"subject\":\"a\",\"body\":\"b\",\"body\":\"c\"}}'",
       "The saved off-hours replies are invalid: "},
  };
  for (const auto& c : cases) {
    // The previous round switched the feature off, so the open setting has to be applied again
    // before the next broken value can be noticed.
    exec(std::string(test::kAlwaysOpen));
    exec("UPDATE settings SET " + c.assignment);
    auto config = load_off_hours_config(database);
    ASSERT_FALSE(config) << c.assignment;
    EXPECT_TRUE(config.error().starts_with(c.error)) << config.error();
    // A broken setting fails the pass as a whole instead of being replaced by a guess about the
    // office hours.
    EXPECT_FALSE(pass()) << c.assignment;
    // With the feature off nothing is read.
    exec("UPDATE settings SET off_hours_auto_reply_enabled = 0");
    EXPECT_TRUE(load_off_hours_config(database)) << c.assignment;
    // Puts valid values back so that the next round's error can come only from its own assignment.
    exec("UPDATE settings SET off_hours_business_days_json = '[1,2,3,4,5]', off_hours_business_start = '09:00', "
         "off_hours_business_end = '17:00', off_hours_replies_json = '{}'");
  }
  // Values that are whole numbers outside 1 to 7 are dropped without an error and duplicates
  // merge, so [7,1,0,8,1] becomes {1, 7}. A reply may also be stored as a pair of subject and
  // body.
  exec("UPDATE settings SET off_hours_auto_reply_enabled = 1, off_hours_business_days_json = '[7,1,0,8,1]', "
       "off_hours_replies_json = '{\"ms\":[\"Subjek\",\"Isi\"]}'");
  auto config = load_off_hours_config(database);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->business_days, (std::set<int>{1, 7}));
  EXPECT_EQ(config->replies.at("ms").body, "Isi");
}

TEST_F(Pass, TwoPassesAtOnceAnswerEachMessageOnce) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  for (int i = 0; i < 6; ++i) add_mail({.sender = "s" + std::to_string(i) + "@example.com"});
  // The delay holds each send open so that the two passes overlap while messages are claimed but
  // not yet finished.
  sender.delay = 100ms;
  PassSeams seams;
  seams.send = sender.sender();
  // Each thread writes only its own result, and both are read after the joins.
  Result<std::vector<std::string>> a, b;
  std::thread one([&] { a = runtime.block_on(process_pending(database, started_at, seams)); });
  std::thread two([&] { b = runtime.block_on(process_pending(database, started_at, seams)); });
  one.join();
  two.join();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->empty() && b->empty());
  EXPECT_EQ(sender.calls.size(), 6u);
  std::set<std::string> recipients;
  for (const auto& call : sender.calls) recipients.insert(call.input.to_email);
  EXPECT_EQ(recipients.size(), 6u);
  // An attempt count of one shows that no message was claimed a second time, which the number of
  // calls alone would not reveal.
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history WHERE status = 'sent' AND attempt_count = 1"), "6");
}

TEST_F(Pass, AReplySentAgainAfterACrashKeepsItsMessageId) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  const auto mail = add_mail({});
  // The transient failure stands for the send a crash cut short; its retry keeps the Message-ID.
  sender.script = {std::unexpected(mailer::SendError{"451 4.3.0 Mailbox busy", true})};
  ASSERT_TRUE(pass());
  ASSERT_EQ(sender.calls.size(), 1u);
  const std::string first = sender.calls[0].headers.message_id;
  EXPECT_TRUE(first.starts_with("quillmarsh.individual.1.")) << first;
  EXPECT_TRUE(first.ends_with("@example.com")) << first;
  // The id is stored even though the send failed; the retry below takes it from the row instead of
  // making a new one.
  EXPECT_EQ(history(mail, "reply_message_id"), first);
  exec("UPDATE auto_reply_history SET next_attempt_at = datetime('now', '-1 seconds')");
  ASSERT_TRUE(pass());
  ASSERT_EQ(sender.calls.size(), 2u);
  EXPECT_EQ(sender.calls[1].headers.message_id, first);

  // Killed after the send: the fresh claim stays this run's own; the next run takes it over at once,
  // and the reply goes under the same Message-ID.
  exec("UPDATE auto_reply_history SET status = 'processing', action = 'processing', sent_at = NULL, "
       "processing_started_at = CURRENT_TIMESTAMP");
  // A run is identified by its start time. The claim still carries this run's, so the next pass
  // leaves the row alone, as another pass of the same run might be working on it.
  EXPECT_EQ(history(mail, "claim_run"), started_at);
  ASSERT_TRUE(pass());
  EXPECT_EQ(sender.calls.size(), 2u);
  // One second later is enough to count as a new run. The claim is still recent, so it is the
  // different run and not its age that frees it.
  started_at = "2026-01-01T00:00:01+00:00";
  ASSERT_TRUE(pass());
  ASSERT_EQ(sender.calls.size(), 3u);
  EXPECT_EQ(sender.calls[2].headers.message_id, first);
  EXPECT_EQ(history(mail, "status || '/' || attempt_count || '/' || reply_message_id"), "sent/3/" + first);
  // Another message gets its own.
  add_mail({.sender = "bob@example.com"});
  ASSERT_TRUE(pass());
  ASSERT_EQ(sender.calls.size(), 4u);
  EXPECT_NE(sender.calls[3].headers.message_id, first);
}

// Mail is measured against the start of the run that stored it, not of the run now answering. The
// times are 240 minutes ago (before the first run), 180 (first run starts), 150 (mail stored by
// it), 90 (mail while closed) and 60 (second run starts); only the mail from 150 minutes ago is
// answered.
TEST_F(Pass, MailARunStoredAndLeftUnansweredIsAnsweredAfterTheRestart) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  const auto now = std::chrono::system_clock::now();
  auto at = [&](std::chrono::minutes before) { return time::format_rfc3339(now - before); };
  // The run that stored a message is the newest one kept when it was stored.
  auto stored_run = [&](std::int64_t mail) {
    return scalar("SELECT stored_run FROM incoming_emails WHERE id = " + std::to_string(mail));
  };
  // The first run: started three hours ago, it stored mail and stopped before answering it.
  started_at = at(180min);
  ASSERT_TRUE(pass());
  const auto during_first = add_mail({.sender = "new@example.com", .received_at = at(150min)});
  const auto older_than_first = add_mail({.sender = "old@example.com", .received_at = at(240min)});
  EXPECT_EQ(stored_run(during_first), started_at);
  EXPECT_EQ(stored_run(older_than_first), started_at);
  // The second run, started an hour ago; it stores mail that came while the program was closed.
  started_at = at(60min);
  // The new run must be noted before the next mail is stored. Otherwise that mail would be
  // credited to the first run, whose start lies before its receipt, and it would be answered.
  ASSERT_TRUE(note_program_run(database, started_at));
  const auto while_closed = add_mail({.sender = "closed@example.com", .received_at = at(90min)});
  EXPECT_EQ(stored_run(while_closed), started_at);
  ASSERT_TRUE(pass());
  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].input.to_email, "new@example.com");
  EXPECT_EQ(history(during_first, "status"), "sent");
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history"), "1");
  // The second run was noted explicitly and then ran a pass, yet it has a single row.
  EXPECT_EQ(scalar("SELECT count(*) FROM program_runs"), "2");
  // With process-existing on, the rest is answered as before.
  exec("UPDATE settings SET auto_reply_process_existing_on_startup = 1");
  ASSERT_TRUE(pass());
  EXPECT_EQ(sender.calls.size(), 3u);
}

TEST_F(Pass, AbandonedClaimsWithTheirAttemptsUsedUpFailWithTheReasonUnlessTheirSentCopyProvesThem) {
  add_rule(1, std::string(test::kMatchAll), std::string(test::kEnglish));
  const std::string stopped = "The program was stopped while this reply was being sent; it was not sent again";
  struct Case {
    std::string sender;
    std::string claim_run;  // "" for this run's own fresh claim
    int attempts;           // the limit is four
    std::string reply_message_id;
    bool sent_copy;
    std::string expected;  // status / detail afterwards
  };
  // The cases differ in three things: whether the claim belongs to another run, whether attempts
  // are left, and whether a sent copy carries the reply's Message-ID. A sent copy settles the row
  // as sent even with attempts left (d), so the reply does not go out twice. Without one, a
  // used-up claim fails, and a stored Message-ID adds the caution that the reply may have arrived
  // (b, not a).
  const std::vector<Case> cases = {
      {"a@example.com", "2020-01-01T00:00:00+00:00", 4, "", false, "failed/" + stopped + "."},
      {"b@example.com", "2020-01-01T00:00:00+00:00", 4, "r2@desk", false,
       "failed/" + stopped + ", though it may already have reached the recipient's server."},
      {"c@example.com", "2020-01-01T00:00:00+00:00", 4, "r3@desk", true,
       "sent/Reply sent; the program was stopped before it could record this"},
      {"d@example.com", "2020-01-01T00:00:00+00:00", 2, "r4@desk", true,
       "sent/Reply sent; the program was stopped before it could record this"},
      {"e@example.com", "", 4, "r5@desk", false, "processing/Preparing rule-based reply"},
      {"f@example.com", "2020-01-01T00:00:00+00:00", 3, "r6@desk", false, "sent/Rule-based reply sent"},
  };
  std::vector<std::int64_t> mails;
  for (const auto& c : cases) {
    const auto mail = add_mail({.sender = c.sender});
    mails.push_back(mail);
    // Every claim is stamped with the current time, so abandoned ones can be told apart only by
    // their run.
    exec("INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, sender_email, action, status, "
         "detail, attempt_count, processing_started_at, claim_run, reply_message_id) VALUES (" + std::to_string(mail) +
         ", 1, 'rule', '" + c.sender + "', 'processing', 'processing', 'Preparing rule-based reply', " +
         std::to_string(c.attempts) + ", CURRENT_TIMESTAMP, '" + (c.claim_run.empty() ? started_at : c.claim_run) +
         "', '" + c.reply_message_id + "')");
    if (c.sent_copy) {
      // The negated mail id gives each sent copy a uid of its own that cannot clash with a
      // positive one.
      exec("INSERT INTO incoming_emails (smtp_account_id, mailbox, uid, message_id, sender_email, received_at, "
           "local_folder) VALUES (1, 'Sent', -" + std::to_string(mail) + ", '" + c.reply_message_id +
           "', 'desk@example.com', '2026-06-01T10:00:00+00:00', 'sent')");
    }
  }
  auto lines = pass();
  ASSERT_TRUE(lines) << lines.error();
  // Only the two failures are reported; the rows settled by a sent copy produce no line.
  EXPECT_EQ(*lines, (std::vector<std::string>{"a@example.com: " + stopped + ".",
                                              "b@example.com: " + stopped +
                                                  ", though it may already have reached the recipient's server."}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(history(mails[i], "status || '/' || detail"), cases[i].expected) << cases[i].sender;
  }
  // Only the one with attempts left was sent again, under its kept Message-ID.
  ASSERT_EQ(sender.calls.size(), 1u);
  EXPECT_EQ(sender.calls[0].input.to_email, "f@example.com");
  EXPECT_EQ(sender.calls[0].headers.message_id, "r6@desk");
}

}  // namespace
