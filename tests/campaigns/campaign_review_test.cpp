// The two gates before queueing (test send, review) and the recipient filters, against real SMTP
// servers on loopback with passwords from an in-memory keyring.
#include <regex>

#include "campaigns/campaign_commands_support.hpp"
#include "commands/campaigns/campaign_reads.hpp"
#include "commands/campaigns/campaign_review.hpp"
#include "commands/campaigns/campaign_start.hpp"
#include "commands/campaigns/save_campaign.hpp"
#include "fixtures/aiosmtpd_server.hpp"
#include "fixtures/attachment_names.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "storage/secrets.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using quillmarsh::test::CampaignCommands;

namespace {

// Fixture that joins a real database, a loopback SMTP server and an in-memory keyring, so a test
// send runs from campaign row to received bytes. Member order matters: the account's initialiser
// asks the server for its port, so the server must stay declared above it. The constructor body
// runs after all members are built and can therefore use both keyring and account.
class CampaignGates : public CampaignCommands {
 protected:
  CampaignGates() {
    // The process-wide store has to be swapped before the password is written, otherwise the write
    // would go to whatever store was active before.
    secrets::replace_process_store_for_tests(keyring);
    EXPECT_TRUE(secrets::set_smtp_password(account, "secret"));
  }

  std::shared_ptr<test::MemorySecretBackend> keyring = std::make_shared<test::MemorySecretBackend>();
  test::AiosmtpdServer smtp{test::AiosmtpdServer::Mode::Plain};
  std::int64_t list = store.list("Alpha");
  std::int64_t account = store.account(0, 500, 500, smtp.port());

  // A failed save is recorded as a non-fatal failure and gives 0, so the calling test carries on
  // with an id of 0. The error text is read only when the expectation fails, because the streamed
  // part of the macro is not evaluated otherwise.
  std::int64_t saved(models::SaveCampaignInput in) {
    auto campaign = commands::save_campaign(state, in);
    EXPECT_TRUE(campaign) << campaign.error();
    return campaign ? campaign->id : 0;
  }
  std::int64_t saved() { return saved(input({list}, account)); }

  // Runs the asynchronous command to completion on the fixture's runtime, so a caller gets a plain
  // result. A `through` of 0 stands for the fixture's own account; another id selects the account
  // to send with.
  Result<models::Campaign> test_send(std::int64_t campaign, const std::string& recipient, std::int64_t through = 0) {
    models::TestSendInput in{campaign, through ? through : account, recipient};
    return runtime.block_on(
        commands::test_send_campaign(runtime, store.database(), in, mailer::TransportOptions{std::chrono::milliseconds(5000), "", {}}));
  }
  // Flattens the usage table to comma-separated type:recipient pairs. With no rows, group_concat
  // yields SQL NULL, which is why tests for an empty table compare with the text NULL. The order
  // of several rows is not fixed by the query, so exact comparisons suit at most one row.
  std::string usage() { return store.scalar("SELECT group_concat(usage_type || ':' || recipient) FROM smtp_usage_events"); }
  // Writes the settings row with footer texts for en and de alone. Passing another language leaves
  // the lookup without a match and exercises the fallback.
  void footers(bool monitoring, const std::string& language) {
    store.exec("UPDATE settings SET unsubscribe_monitoring_enabled = ?1, language = ?2, "
               "unsubscribe_footers_json = '{\"en\":\"Reply STOP to leave\",\"de\":\"Antworte STOP\"}' WHERE id = 1",
               {monitoring ? "1" : "0", language});
  }
};

// Returns the first part of the given type, so a text body is found ahead of a text/plain
// attachment that follows it. The reference points into the parsed mail, which must outlive it;
// the fallback is static so that its reference stays valid too.
const std::string& body_of(const test::ParsedMail& mail, const std::string& type) {
  static const std::string none = "<no part>";
  for (const auto& part : mail.leaves) {
    if (part.content_type == type) return part.body;
  }
  return none;
}

}  // namespace

TEST_F(CampaignGates, TestMessageIsRenderedForThePreviewContactWithTheSettingsFooterAndItsOwnMessageId) {
  footers(true, "de");
  auto in = input({list}, account);
  // The unknown placeholder at the end must vanish: the expected subject has the exclamation mark
  // directly after the company name.
  in.subject = "Hello {{first_name}} of {{company}}{{favourite}}!";
  in.html_body = "<p>Hi {{first_name}} {{last_name}} ({{country_code}})</p>";
  in.text_body = "Hi {{display_name}}";
  in.unsubscribe_enabled = true;
  in.attachments = {{"notes.txt", "text/plain", "aGVsbG8gd29ybGQ="}};
  auto campaign = saved(in);
  // The signatures are put straight into the row and carry placeholders of their own, so rendering
  // must cover them as well as the body. Starting from reviewed makes the later checks for draft
  // and an empty review time meaningful; a fresh draft would pass them without any reset.
  store.exec("UPDATE campaigns SET signature_html = '<p>-- {{purpose}}</p>', signature_text = ' -- {{lead_source}}', "
             "status = 'reviewed', reviewed_at = CURRENT_TIMESTAMP WHERE id = ?1", {std::to_string(campaign)});

  auto tested = test_send(campaign, "Tester@Example.COM");
  ASSERT_TRUE(tested) << tested.error();
  auto received = smtp.messages(1);
  ASSERT_EQ(received.size(), 1u);
  // The envelope recipient keeps the typed capitals, while the usage row checked further down
  // holds the lower-cased form.
  EXPECT_EQ(received[0].rcpt_tos, (std::vector<std::string>{"Tester@Example.COM"}));
  auto mail = test::parse_mail(received[0].data);
  ASSERT_TRUE(mail.ok);
  EXPECT_EQ(mail.subject, "[Quillmarsh test] Hello Preview of Quillmarsh!");
  EXPECT_EQ(mail.to_address, "Tester@Example.COM");
  EXPECT_EQ(mail.to_name, "");
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. Because regex_match must cover the whole string, extra text around the id fails too.
  EXPECT_TRUE(std::regex_match(mail.message_id, std::regex("quillmarsh\\.test\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                           "[89ab][0-9a-f]{3}-[0-9a-f]{12}@example\\.com")))
      << mail.message_id;
  // Within alternative, plain comes before html, since MIME readers prefer the last form they can
  // show. The attachment is the second plain, outside that group.
  EXPECT_EQ(mail.structure, "mixed(alternative(plain,html),plain)");
  // The footer of the settings' language, not of the preview contact's "en".
  const auto& text = body_of(mail, "text/plain");
  // Body and signature are joined without a separator: the space before the dashes comes from the
  // signature text itself.
  EXPECT_TRUE(text.starts_with("Hi Preview Recipient -- Campaign preview")) << text;
  EXPECT_NE(text.find("Antworte STOP"), std::string::npos) << text;
  EXPECT_EQ(text.find("Reply STOP"), std::string::npos) << text;
  const auto& html = body_of(mail, "text/html");
  EXPECT_NE(html.find("<p>Hi Preview Recipient (TS)</p><p>-- Campaign preview</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("data-quillmarsh-unsubscribe-footer=\"true\""), std::string::npos) << html;
  EXPECT_EQ(mail.leaves.back().filename, "notes.txt");
  EXPECT_EQ(mail.leaves.back().body, "hello world");

  // Tested: back to draft without review; the usage row trimmed and lower-cased, the event as typed.
  EXPECT_EQ(tested->status, "draft");
  EXPECT_NE(tested->test_sent_at, std::nullopt);
  EXPECT_EQ(tested->reviewed_at, std::nullopt);
  EXPECT_EQ(usage(), "test:tester@example.com");
  auto all = events();
  ASSERT_EQ(all.size(), 1u);
  // Compares a prefix only, leaving the rest of the server's reply unchecked.
  EXPECT_TRUE(all[0].starts_with("test_sent: Test message sent to Tester@Example.COM. SMTP response: Code { severity: "
                                 "PositiveCompletion"))
      << all[0];
}

TEST_F(CampaignGates, AttachmentNamesAndALongSubjectReachAStrictServerAndStrictReadersExactly) {
  auto in = input({list}, account);
  // With twelve repeats the subject is 6 + 1 + 144 = 151 UTF-8 bytes, too long for a single
  // encoded word, which RFC 2047 caps at 75 characters. The one-byte letter shifts the three-byte
  // characters after it, so a split at a fixed byte count can fall inside a character.
  in.subject = "季度" + std::string("a") + test::repeated("财务报告", 12);
  for (const auto& name : test::awkward_file_names()) in.attachments.push_back({name, "application/pdf", "JVBERg=="});
  auto campaign = saved(in);
  auto tested = test_send(campaign, "tester@example.com");
  ASSERT_TRUE(tested) << tested.error();
  auto received = smtp.messages(1);
  ASSERT_EQ(received.size(), 1u);
  test::expect_file_names(received[0].data, test::awkward_file_names());
  EXPECT_EQ(test::parse_mail(received[0].data).subject, "[Quillmarsh test] " + in.subject);
  // The same bytes go through a second, strict reader, so a subject that only a lenient parser can
  // restore does not pass.
  EXPECT_EQ(test::strict_read(received[0].data).subject, "[Quillmarsh test] " + in.subject);
}

TEST_F(CampaignGates, FooterOnlyWhenMonitoringAndTheCampaignBothAskAndAPlainCampaignSendsTextOnly) {
  struct Case {
    bool monitoring, campaign_footer;
    std::string format;
    std::string structure;
    bool footer;
  };
  // The first case has both switches on, the other two have one off each, so neither switch alone
  // may add the footer. The plain case also shows that the alternative wrapper stays even with a
  // single part inside.
  const Case cases[] = {{true, true, "plain", "mixed(alternative(plain))", true},
                        {false, true, "html", "mixed(alternative(plain,html))", false},
                        {true, false, "html", "mixed(alternative(plain,html))", false}};
  // The server is shared by the loop and keeps earlier messages, so the expected total grows by
  // one per case and the newest message is the last.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + (c.monitoring ? " monitoring" : "") + (c.campaign_footer ? " footer" : ""));
    footers(c.monitoring, "fr");  // no French text: "en" is the fallback
    auto in = input({list}, account);
    in.name = "Case " + std::to_string(sent);
    in.message_format = c.format;
    in.text_body = "Plain {{first_name}}";
    in.unsubscribe_enabled = c.campaign_footer;
    auto tested = test_send(saved(in), "t@example.com");
    ASSERT_TRUE(tested) << tested.error();
    auto received = smtp.messages(++sent);
    ASSERT_EQ(received.size(), sent);
    auto mail = test::parse_mail(received.back().data);
    EXPECT_EQ(mail.structure, c.structure);
    // Comparing the search result with the flag checks both directions: the footer must be there
    // when expected and absent when not.
    EXPECT_EQ(body_of(mail, "text/plain").find("Reply STOP to leave") != std::string::npos, c.footer);
    EXPECT_EQ(body_of(mail, "text/plain").starts_with("Plain Preview"), true);
  }
}

TEST_F(CampaignGates, EveryGateRefusesWithItsSentenceAndRecordsNothing) {
  auto campaign = saved();
  // This account exists but is never linked to the campaign, unlike the disabled one below, which
  // is linked with enabled set to 0. Both must give the same refusal.
  auto other = store.account(0, 500, 500, smtp.port());
  auto disabled = store.account(0, 500, 500, smtp.port());
  store.exec("INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id, campaign_limit, enabled) VALUES (?1, ?2, 10, 0)",
             {std::to_string(campaign), std::to_string(disabled)});
  auto inactive = store.account(0, 500, 500, smtp.port());
  auto unverified = store.account(0, 500, 500, smtp.port());
  auto keyless = store.account(0, 500, 500, smtp.port());
  // These three are properly selected, so their refusals have to come from the account state or
  // the password and not from the selection check.
  for (auto id : {inactive, unverified, keyless}) {
    store.exec("INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id, campaign_limit) VALUES (?1, ?2, 10)",
               {std::to_string(campaign), std::to_string(id)});
  }
  store.exec("UPDATE smtp_accounts SET is_active = 0 WHERE id = " + std::to_string(inactive));
  store.exec("UPDATE smtp_accounts SET is_verified = 0 WHERE id = " + std::to_string(unverified));
  // Passwords are stored for the four accounts that must fail earlier checks, so a missing
  // password cannot be what stops them. The keyless account is left out on purpose of its own
  // case.
  for (auto id : {other, disabled, inactive, unverified}) ASSERT_TRUE(secrets::set_smtp_password(id, "secret"));

  struct Case {
    std::string what;
    std::int64_t campaign, through;
    std::string recipient, status, error;
  };
  // The expected text is taken from the keyring lookup itself, so the test requires the command to
  // pass that error on unchanged.
  const std::string no_password = secrets::get_smtp_password(keyless).error();
  // The first case pairs a bad address with campaign 999, which does not exist; getting the
  // address error proves the order of the checks. The last cases run in draft, paused and reviewed
  // and still reach the account or password error, so those three statuses pass the status check.
  const std::vector<Case> cases{
      {"no @, before the campaign is read", 999, account, "nobody", "draft", "Enter a valid test recipient email address."},
      {"running", campaign, account, "t@example.com", "running", "Test sends are only available before a campaign is queued."},
      {"scheduled", campaign, account, "t@example.com", "scheduled", "Test sends are only available before a campaign is queued."},
      {"completed", campaign, account, "t@example.com", "completed", "Test sends are only available before a campaign is queued."},
      {"cancelled", campaign, account, "t@example.com", "cancelled", "Test sends are only available before a campaign is queued."},
      {"another campaign's account", campaign, other, "t@example.com", "draft", "Choose one of this campaign's selected SMTP accounts."},
      {"a disabled selection", campaign, disabled, "t@example.com", "draft", "Choose one of this campaign's selected SMTP accounts."},
      {"inactive", campaign, inactive, "t@example.com", "draft", "The selected SMTP account must be active and verified."},
      {"unverified", campaign, unverified, "t@example.com", "paused", "The selected SMTP account must be active and verified."},
      {"no password", campaign, keyless, "t@example.com", "reviewed", no_password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store.exec("UPDATE campaigns SET status = ?1 WHERE id = ?2", {c.status, std::to_string(campaign)});
    // Taken after the status update, so the test's own write does not show up as a difference.
    const auto before = snapshot();
    auto refused = test_send(c.campaign, c.recipient, c.through);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(usage(), "NULL");
  EXPECT_TRUE(smtp.messages(0, 0ms).empty());
}

TEST_F(CampaignGates, ARefusedSendRecordsNothingAndAnswersTheTransportsText) {
  test::SmtpScript script;
  // The server turns down the recipient with a permanent 550, so the failure arises in the SMTP
  // dialogue after the command's own checks have passed.
  script.replies["RCPT"] = {550, "No such user"};
  test::ScriptedSmtpServer refusing(script);
  store.exec("UPDATE smtp_accounts SET port = ?1", {std::to_string(refusing.port())});
  auto campaign = saved();
  const auto before = snapshot();
  auto refused = test_send(campaign, "t@example.com");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("SMTP delivery failed: ")) << refused.error();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(usage(), "NULL");
}

TEST_F(CampaignGates, TheTestCountsAgainstTheAccountsDailyCapacityButIgnoresItsLimit) {
  // Lowered before the campaign is saved, so the selection is made under the limit of 3.
  store.exec("UPDATE smtp_accounts SET default_limit = 3");
  // Five contacts exceed the capacity of 3, so the recipient count checked at the end cannot be
  // confused with the capacity.
  for (int i = 0; i < 5; ++i) store.contact("c" + std::to_string(i) + "@example.com", list);
  auto campaign = saved();
  auto before = commands::check_campaign_start(state, campaign);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->remaining_daily_capacity, 3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(test_send(campaign, "t@example.com"));  // past the limit of 3
  auto after = commands::check_campaign_start(state, campaign);
  ASSERT_TRUE(after) << after.error();
  // Four tests against a limit of 3 leave 0 and not -1: the remaining capacity stops at zero. The
  // start check itself still succeeds, reporting the figure instead of an error.
  EXPECT_EQ(after->remaining_daily_capacity, 0);
  EXPECT_EQ(after->recipient_count, 5);
}

// A campaign started while its test was on the wire keeps running; the test still counts.
TEST_F(CampaignGates, ACampaignStartedDuringItsTestIsNotTurnedBackIntoADraft) {
  test::SmtpScript script;
  script.delay_at = "DOT";
  // The timings depend on each other: the status changes at about 800 ms, the reply comes after
  // 2500 ms, and the helper's transport timeout is 5000 ms. Keep that order, or the change no
  // longer falls within the send, or the send times out.
  script.delay = 2500ms;
  test::ScriptedSmtpServer slow(script);
  store.exec("UPDATE smtp_accounts SET port = ?1", {std::to_string(slow.port())});
  auto campaign = saved();
  std::thread starter([&] {
    std::this_thread::sleep_for(800ms);  // the message is held at its final dot meanwhile
    store.exec("UPDATE campaigns SET status = 'running', reviewed_at = '2031-01-01 00:00:00' WHERE id = ?1",
               {std::to_string(campaign)});
  });
  auto tested = test_send(campaign, "t@example.com");
  // The join must come before the fatal assertion: returning from the test with a thread still
  // joinable would end the process through std::terminate.
  starter.join();
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(tested->status, "running");
  // The distinctive review time proves that finishing the test left the started campaign's
  // approval alone; a rewritten time would differ.
  EXPECT_EQ(tested->reviewed_at, "2031-01-01 00:00:00");
  EXPECT_EQ(tested->test_sent_at, std::nullopt);
  EXPECT_EQ(usage(), "test:t@example.com");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(CampaignGates, ReviewNeedsATestADraftAndAnEligibleRecipient) {
  auto campaign = saved();
  auto id = std::to_string(campaign);
  // The campaign is a draft without a test, so the missing test is reported even though the list
  // has no contacts yet either.
  EXPECT_EQ(commands::review_campaign(state, campaign).error(), "Send a successful test email before approving the final campaign.");
  EXPECT_EQ(commands::review_campaign(state, 999).error(), "Unable to read the campaign review state: Query returned no rows");
  // Opens the test gate by hand, so the refusals that follow must come from the status and then
  // from the recipients.
  store.exec("UPDATE campaigns SET test_sent_at = CURRENT_TIMESTAMP WHERE id = ?1", {id});
  for (const std::string status : {"paused", "running", "scheduled", "completed", "cancelled"}) {
    store.exec("UPDATE campaigns SET status = ?1 WHERE id = ?2", {status, id});
    EXPECT_EQ(commands::review_campaign(state, campaign).error(), "Only a draft campaign can be approved for sending.") << status;
  }
  store.exec("UPDATE campaigns SET status = 'draft' WHERE id = ?1", {id});
  store.contact("a@example.com", list);
  store.contact("b@example.com", list);
  // Both suppressions differ in letter case from the contacts they match, one in the local part
  // and one in the domain. The two contacts must still count as suppressed, leaving nobody
  // eligible.
  store.exec("INSERT INTO suppressions (email, scope, reason) VALUES ('A@example.com', 'global', 't'), "
             "('b@EXAMPLE.com', 'global', 't')");
  EXPECT_EQ(commands::review_campaign(state, campaign).error(), "This list has no eligible, non-suppressed recipients.");
  EXPECT_TRUE(events().empty());

  // Now two of four contacts are eligible, which is the 2 in the event text; the suppressed pair
  // is not counted.
  store.contact("c@example.com", list);
  store.contact("d@example.com", list);
  auto reviewed = commands::review_campaign(state, campaign);
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_EQ(reviewed->status, "reviewed");
  EXPECT_NE(reviewed->reviewed_at, std::nullopt);
  // Approving again renews the approval and records it again.
  ASSERT_TRUE(commands::review_campaign(state, campaign));
  EXPECT_EQ(events(), (std::vector<std::string>{"reviewed: Final campaign review approved for 2 eligible recipient(s).",
                                                "reviewed: Final campaign review approved for 2 eligible recipient(s)."}));
}

TEST_F(CampaignGates, FiltersChangeOnlyBeforeQueueingAndAChangeClearsBothGates) {
  // Checked before anything is read, consent first, case-sensitive.
  const std::pair<models::SetCampaignRecipientFiltersInput, std::string> refused[] = {
      {{999, "Opt_in", "nope"}, "Choose All, Opt-in (including Unknown), or Opt-out for consent."},
      {{999, "opt_in", "Subscribed"}, "Choose All, Subscribe, or Unsubscribe for contact status."},
  };
  // The first input has both filters wrong and must answer for consent; the second has valid
  // consent and a capital S in the status. Campaign 999 does not exist, yet no read error appears.
  for (const auto& [in, error] : refused) EXPECT_EQ(commands::set_campaign_recipient_filters(state, in).error(), error);

  auto campaign = saved();
  auto id = std::to_string(campaign);
  store.exec("UPDATE campaigns SET test_sent_at = CURRENT_TIMESTAMP, reviewed_at = CURRENT_TIMESTAMP, status = 'reviewed' "
             "WHERE id = ?1", {id});
  // These are the values the campaign already has, so the call succeeds without touching the
  // approval or writing an event.
  auto same = commands::set_campaign_recipient_filters(state, {campaign, "all", "subscribed"});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->status, "reviewed");
  EXPECT_NE(same->reviewed_at, std::nullopt);
  EXPECT_TRUE(events().empty());

  auto changed = commands::set_campaign_recipient_filters(state, {campaign, "opt_in", "all"});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->recipient_consent_filter, "opt_in");
  EXPECT_EQ(changed->recipient_status_filter, "all");
  EXPECT_EQ(changed->status, "draft");
  EXPECT_EQ(changed->test_sent_at, std::nullopt);
  EXPECT_EQ(changed->reviewed_at, std::nullopt);
  EXPECT_EQ(events(), (std::vector<std::string>{"recipient_filters_updated: Campaign consent and status filters were "
                                                "updated; test and review approval reset."}));

  const std::string queued = "Recipient filters can only be changed before a campaign is queued.";
  // Paused is refused here, although a test send accepts that status.
  store.exec("UPDATE campaigns SET status = 'paused' WHERE id = ?1", {id});
  EXPECT_EQ(commands::set_campaign_recipient_filters(state, {campaign, "all", "all"}).error(), queued);
  store.exec("UPDATE campaigns SET status = 'draft' WHERE id = ?1", {id});
  // The status is draft again, so the delivery row alone causes the refusal: even a cancelled
  // delivery marks the campaign as already queued.
  store.delivery(campaign, store.contact("q@example.com", list), "cancelled");
  EXPECT_EQ(commands::set_campaign_recipient_filters(state, {campaign, "all", "all"}).error(), queued);
  // With valid filter values the command gets as far as reading the campaign, and the missing row
  // shows up as a read error.
  EXPECT_EQ(commands::set_campaign_recipient_filters(state, {999, "all", "all"}).error(),
            "Unable to read the campaign recipient filters: Query returned no rows");
}

// A test message that left without an answer to its final dot is reported as such and not sent
// again; nothing is recorded as tested.
TEST_F(CampaignGates, ATestWithoutAnAnswerAfterItsDataIsNotSentAgain) {
  test::SmtpScript script;
  script.stall_at = "DOT";
  test::ScriptedSmtpServer silent(script);
  store.exec("UPDATE smtp_accounts SET port = ?1", {std::to_string(silent.port())});
  auto campaign = saved();
  mailer::TransportOptions transport{std::chrono::milliseconds(5000), "", {}};
  // The wait for the final reply has its own limit, set here to 2 seconds and below the general
  // 5000 ms. The command is called directly because the fixture helper builds its own transport
  // options.
  transport.final_reply_timeout = std::chrono::seconds(2);
  models::TestSendInput in{campaign, account, "t@example.com"};
  auto tested = runtime.block_on(commands::test_send_campaign(runtime, store.database(), in, transport));
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error(),
            "No answer from the server after the message was sent: it may have been delivered, so it was not sent again.");
  EXPECT_EQ(silent.received_messages(), 1u);
  // One message in one session rules out a resend over a new connection as well as over the same
  // one.
  EXPECT_EQ(silent.sessions(1).size(), 1u);
  // COALESCE turns a null test time into a dash, so the dash means the campaign was not marked as
  // tested.
  EXPECT_EQ(store.scalar("SELECT COALESCE(test_sent_at, '-') FROM campaigns WHERE id = " + std::to_string(campaign)), "-");
}
