/*
 * Checks what a save accepts, what it refuses and what the read commands give back afterwards. The
 * tests start from an input that passes, change a few fields, save it and compare the result with
 * the store. Without an id a save creates a campaign; with the id of an earlier save it edits that
 * campaign, as long as it does not count as queued. Refused saves are compared with a snapshot, so
 * a refusal that comes after rows were written must also undo them.
 */
#include <functional>

#include "campaigns/campaign_commands_support.hpp"
#include "commands/campaigns/campaign_reads.hpp"
#include "commands/campaigns/save_campaign.hpp"
#include "common/attachment_name.hpp"
#include "common/base64.hpp"

using namespace quillmarsh;
using quillmarsh::test::CampaignCommands;

namespace {

// Holds one list and one account, the least a valid input has to select.
class SaveCampaign : public CampaignCommands {
 protected:
  std::int64_t list = store.list("Alpha");
  std::int64_t account = store.account(0);

  // This must pass every rule by itself; otherwise a case could be refused for something other
  // than the field it changes.
  models::SaveCampaignInput valid() { return input({list}, account); }

  // The size is that of the decoded content, which is what the attachment limits measure; the
  // Base64 text is about a third longer. Three bytes, for example, become the four characters
  // eHh4.
  static models::CampaignAttachmentInput file(const std::string& name, std::size_t size, const std::string& type = "") {
    return {name, type, base64::encode(std::string(size, 'x'))};
  }
};

}  // namespace

TEST_F(SaveCampaign, ValidationRulesApplyInOrderAndARefusalStoresNothing) {
  struct Case {
    const char* what;
    // Changes a valid input in place. Cases that need the id of the fixture's list or account
    // capture this.
    std::function<void(models::SaveCampaignInput&)> change;
    std::string error;
  };
  // Rows with two faults fix the order of the rules: a blank name is reported before a bad format,
  // and the consent filter before the status filter. Others sit beside a boundary, such as
  // 20'971'521 bytes against 20 * 1024 * 1024 = 20'971'520. In the Base64 row the line break is
  // byte 10 after the four symbols eHh4, hence offset 4. The two rotation rows at the end pass the
  // earlier checks and are refused by database constraints.
  const std::vector<Case> cases{
      {"blank name before a bad format", [](auto& in) { in.name = " \u3000"; in.message_format = "HTML"; },
       "Campaign name and subject are required."},
      {"blank subject", [](auto& in) { in.subject = "\t"; }, "Campaign name and subject are required."},
      {"format in upper case", [](auto& in) { in.message_format = "HTML"; }, "Choose either HTML or plain-text message format."},
      {"format with a space", [](auto& in) { in.message_format = " html"; }, "Choose either HTML or plain-text message format."},
      {"blank html body beside a text body", [](auto& in) { in.html_body = "  "; in.text_body = "Hi"; },
       "Add a html message body."},
      {"empty plain body", [](auto& in) { in.message_format = "plain"; }, "Add a plain message body."},
      {"negative minimum delay", [](auto& in) { in.delay_min_seconds = -1; in.delay_max_seconds = 10; }, "Enter a valid delay range."},
      {"maximum below minimum", [](auto& in) { in.delay_min_seconds = 30; in.delay_max_seconds = 20; }, "Enter a valid delay range."},
      {"both filters wrong: consent first",
       [](auto& in) { in.recipient_consent_filter = "Opt_in"; in.recipient_status_filter = "active"; },
       "Choose All, Opt-in (including Unknown), or Opt-out for consent."},
      {"status filter wrong", [](auto& in) { in.recipient_status_filter = "active"; },
       "Choose All, Subscribe, or Unsubscribe for contact status."},
      {"accounts all disabled", [](auto& in) { in.smtp_accounts[0].enabled = false; },
       "Select at least one SMTP account with a sending limit."},
      {"enabled with limit 0", [](auto& in) { in.smtp_accounts[0].campaign_limit = 0; },
       "Select at least one SMTP account with a sending limit."},
      {"no lists", [](auto& in) { in.list_ids = {}; in.list_id = 0; }, "Select at least one contact list."},
      {"a list id 0 among others", [](auto& in) { in.list_ids = {2, 0}; }, "Select at least one contact list."},
      {"attachment name of spaces", [](auto& in) { in.attachments = {file("   ", 3)}; },
       "Every attachment must have a valid filename."},
      {"attachment name ending in ..", [](auto& in) { in.attachments = {file("docs/..", 3)}; },
       "Every attachment must have a valid filename."},
      {"line break inside the base64",
       [](auto& in) { in.attachments = {{"a.txt", "", "eHh4\neHh4"}}; },
       "Unable to decode attachment a.txt: Invalid symbol 10, offset 4."},
      {"base64 without padding", [](auto& in) { in.attachments = {{"a.txt", "", "eHg"}}; },
       "Unable to decode attachment a.txt: Invalid padding"},
      {"one byte over the file limit", [](auto& in) { in.attachments = {file("big.bin", 20'971'521)}; },
       "big.bin exceeds the 20 MB per-file attachment limit."},
      {"third file passes the total", [](auto& in) {
         // Each file is below the limit per file, and two together make 20'000'000 bytes, still
         // under 25 * 1024 * 1024 = 26'214'400. Only the third takes the sum over it.
         in.attachments = {file("1", 10'000'000), file("2", 10'000'000), file("3", 10'000'000)};
       }, "Campaign attachments exceed the 25 MB total limit."},
      {"a list that does not exist", [](auto& in) { in.list_ids = {9}; }, "Contact list 9 no longer exists."},
      {"a missing list after an existing one", [this](auto& in) { in.list_ids = {list, 99}; }, "Contact list 99 no longer exists."},
      {"a missing signature", [](auto& in) { in.signature_id = 77; }, "The selected email signature no longer exists."},
      {"the same account twice", [this](auto& in) { in.smtp_accounts.push_back({account, false, 3}); },
       "Unable to save SMTP rotation: UNIQUE constraint failed: campaign_smtp_accounts.campaign_id, "
       "campaign_smtp_accounts.smtp_account_id"},
      {"an account that does not exist", [](auto& in) { in.smtp_accounts.push_back({4242, true, 3}); },
       "Unable to save SMTP rotation: FOREIGN KEY constraint failed"},
  };
  // One snapshot serves all cases, since no refusal may change the store. This matters most for
  // the rotation cases, where the repeated account fails only after its first row was written, so
  // the whole save has to be rolled back.
  const auto before = snapshot();
  for (const auto& c : cases) {
    // A fresh input for each case keeps one case's change out of the next.
    auto in = valid();
    c.change(in);
    auto saved = commands::save_campaign(state, in);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

TEST_F(SaveCampaign, StoresTheCleanedInputWithItsAudienceRotationAndAttachments) {
  auto beta = store.list("Beta");
  auto gamma = store.list("Gamma");
  auto spare = store.account(0);
  auto in = valid();
  in.name = "  Spring sale ";
  in.subject = " Hi ";
  in.message_format = "plain";
  in.html_body = "";
  in.text_body = "Plain body";
  // The repeated id is dropped and the rest are put in order, so the result is Alpha, Gamma, and
  // list_id takes the first of them.
  in.list_ids = {gamma, list, gamma};
  // A limit below 1 is refused for an enabled account but raised to 1 for a disabled one, so -3 is
  // stored as 1.
  in.smtp_accounts = {{spare, false, -3}, {account, true, 5}};
  // The first file is exactly as large as a single file may be. Its folders are cut from the name
  // and the spaces from its type. The second keeps notes, the last real component, and its empty
  // type becomes application/octet-stream.
  in.attachments = {file("reports/2024/summary.pdf", 20'971'520, " application/pdf "), file("notes/./", 2)};
  auto saved = commands::save_campaign(state, in);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->name, "Spring sale");
  // The subject keeps its outer spaces, unlike the name, although a blank subject is refused.
  EXPECT_EQ(saved->subject, " Hi ");
  EXPECT_EQ(saved->status, "draft");
  EXPECT_EQ(saved->list_id, list);
  EXPECT_EQ(saved->list_ids, (std::vector<std::int64_t>{list, gamma}));
  EXPECT_EQ(saved->list_name, "Alpha, Gamma");
  EXPECT_EQ(saved->smtp_accounts, (std::vector<models::CampaignSmtpSelection>{{account, true, 5}, {spare, false, 1}}));
  ASSERT_EQ(saved->attachments.size(), 2u);
  EXPECT_EQ(saved->attachments[0].filename, "summary.pdf");
  EXPECT_EQ(saved->attachments[0].content_type, "application/pdf");
  EXPECT_EQ(saved->attachments[0].size_bytes, 20'971'520);
  EXPECT_EQ(saved->attachments[1].filename, "notes");
  EXPECT_EQ(saved->attachments[1].content_type, "application/octet-stream");
  EXPECT_EQ(saved->signature_id, std::nullopt);
  EXPECT_EQ(saved->signature_html, "");
  EXPECT_EQ(saved->total, 0);
  // The mail loader returns the decoded bytes, so the two-byte file comes back as two x characters
  // and not as Base64.
  auto mail = commands::load_mail_attachments(store.database(), saved->id);
  ASSERT_TRUE(mail) << mail.error();
  ASSERT_EQ(mail->size(), 2u);
  EXPECT_EQ((*mail)[1].bytes, (std::vector<unsigned char>{'x', 'x'}));
  // The separate reads must agree with what the save returned.
  EXPECT_EQ(commands::campaign_selections(store.database(), saved->id)->size(), 2u);
  EXPECT_EQ(*commands::campaign_attachments(store.database(), saved->id), saved->attachments);
  (void)beta;

  // Two files of 12.5 MiB make exactly the total limit.
  auto two = valid();
  // 2 * 13'107'200 = 26'214'400 bytes, so a sum equal to the limit is still accepted.
  two.attachments = {file("a", 13'107'200), file("b", 13'107'200)};
  EXPECT_TRUE(commands::save_campaign(state, two));
}

TEST_F(SaveCampaign, CopiesTheSignatureAtSaveTime) {
  auto full = store.exec("INSERT INTO email_signatures (name, html_content, text_content) VALUES ('Full', '<b>Ada</b>', 'Ada')");
  // The HTML part is a single space, which counts as blank: the saved campaign gets no wrapper
  // around it, only the text part.
  auto text_only = store.exec("INSERT INTO email_signatures (name, html_content, text_content) VALUES ('Text', ' ', 'Regards')");
  auto in = valid();
  in.signature_id = full;
  auto saved = commands::save_campaign(state, in);
  ASSERT_TRUE(saved) << saved.error();
  // The copy already contains the separators, two line breaks in either form, and the HTML form
  // also gets its own div.
  EXPECT_EQ(saved->signature_html, "<br><br><div class=\"quillmarsh-signature\"><b>Ada</b></div>");
  EXPECT_EQ(saved->signature_text, "\n\nAda");
  EXPECT_EQ(saved->signature_name, "Full");
  in.signature_id = text_only;
  // The input still has no id, so this creates a second campaign and leaves the first with its own
  // copy.
  auto other = commands::save_campaign(state, in);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->signature_html, "");
  EXPECT_EQ(other->signature_text, "\n\nRegards");

  // Later edits and deletion of the signature leave the copy; only the name goes.
  store.exec("DELETE FROM email_signatures WHERE id = " + std::to_string(full));
  auto read = commands::campaign_by_id(store.database(), saved->id);
  ASSERT_TRUE(read) << read.error();
  // The name is looked up when reading and vanishes with the signature, while the id and both
  // contents are kept with the campaign.
  EXPECT_EQ(read->signature_name, std::nullopt);
  EXPECT_EQ(read->signature_id, full);
  EXPECT_EQ(read->signature_html, "<br><br><div class=\"quillmarsh-signature\"><b>Ada</b></div>");
}

// An edit drops the review and the test send, because they applied to the earlier content, but
// keeps the repeat interval and the start time.
TEST_F(SaveCampaign, AnEditReturnsANeverQueuedCampaignToDraftAndAddsFiles) {
  auto in = valid();
  in.attachments = {file("first.txt", 20'971'520)};
  auto saved = commands::save_campaign(state, in);
  ASSERT_TRUE(saved) << saved.error();
  approve(saved->id);
  store.exec("UPDATE campaigns SET repeat_after_seconds = 120, started_at = '2030-01-01 00:00:00'");
  in.id = saved->id;
  in.subject = "Changed";
  // The total limit applies to the files of one save. These come to 20'971'521 bytes and pass,
  // although first.txt is already stored with the campaign.
  in.attachments = {file("second.txt", 20'971'520), file("third.txt", 1)};
  auto edited = commands::save_campaign(state, in);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->status, "draft");
  EXPECT_EQ(edited->subject, "Changed");
  EXPECT_EQ(edited->reviewed_at, std::nullopt);
  EXPECT_EQ(edited->test_sent_at, std::nullopt);
  EXPECT_EQ(edited->repeat_after_seconds, 120);
  EXPECT_EQ(edited->started_at, "2030-01-01 00:00:00");
  std::vector<std::string> names;
  for (const auto& a : edited->attachments) names.push_back(a.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"first.txt", "second.txt", "third.txt"}));
  // Attachments are added and never replaced by a save, so an empty list leaves the three stored
  // files in place.
  in.attachments.clear();
  auto again = commands::save_campaign(state, in);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->attachments.size(), 3u);
}

TEST_F(SaveCampaign, AQueuedCampaignIsNotEdited) {
  auto saved = commands::save_campaign(state, valid());
  ASSERT_TRUE(saved) << saved.error();
  auto contact = store.contact("ada@example.com", list);
  const std::string id = std::to_string(saved->id);
  auto in = valid();
  in.id = saved->id;
  in.subject = "Changed";
  // Running and scheduled campaigns are queued whatever their rows; the others once they have deliveries.
  for (const std::string status : {"running", "scheduled", "paused", "completed", "cancelled", "draft"}) {
    store.exec("UPDATE campaigns SET status = ?1 WHERE id = " + id, {status});
    // Inserted once, at the third status, so running and scheduled are tested without any delivery
    // and the four after them with one. The row is itself cancelled, which shows that its outcome
    // does not matter; even a draft is refused once it has a row.
    if (status == "paused") store.delivery(saved->id, contact, "cancelled");
    const auto before = snapshot();
    auto edited = commands::save_campaign(state, in);
    ASSERT_FALSE(edited) << status;
    EXPECT_EQ(edited.error(), "A queued campaign is an immutable snapshot. Duplicate it to change its content.");
    EXPECT_EQ(snapshot(), before) << status;
  }
  // For an edit the status is read first, so an unknown id is reported as a failed read of that
  // status.
  in.id = 4242;
  auto missing = commands::save_campaign(state, in);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to read the campaign status: Query returned no rows");
}

TEST_F(SaveCampaign, ReadsCountDeliveriesAndListNewestFirst) {
  auto list_result = commands::list_campaigns(state);
  ASSERT_TRUE(list_result) << list_result.error();
  EXPECT_TRUE(list_result->empty());

  auto alpha = store.list("Alpha4");
  auto beta = store.list("Beta2");
  auto in = valid();
  in.list_ids = {alpha, beta};
  auto first = commands::save_campaign(state, in);
  ASSERT_TRUE(first) << first.error();
  auto second = commands::save_campaign(state, valid());
  ASSERT_TRUE(second) << second.error();
  int n = 0;
  // Pending, sending and retrying all count as pending, which gives 3. The two cancelled rows
  // appear only in the total: 1 + 1 + 1 + 3 + 2 = 8.
  for (const std::string status : {"cancelled", "cancelled", "successful", "failed", "suppressed", "pending", "sending", "retrying"}) {
    store.delivery(first->id, store.contact("c" + std::to_string(n++) + "@example.com", 0), status);
  }
  auto read = commands::campaign_by_id(store.database(), first->id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->total, 8);
  EXPECT_EQ(read->successful, 1);
  EXPECT_EQ(read->failed, 1);
  EXPECT_EQ(read->suppressed, 1);
  EXPECT_EQ(read->pending, 3);
  EXPECT_EQ(read->list_names, (std::vector<std::string>{"Alpha4", "Beta2"}));

  // Moves the older campaign ahead by its update time, so a list ordered by creation, newest
  // first, would fail the comparison below.
  store.exec("UPDATE campaigns SET updated_at = '2030-01-01 00:00:00' WHERE id = " + std::to_string(first->id));
  auto all = commands::list_campaigns(state);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], *commands::campaign_by_id(store.database(), first->id));
  EXPECT_EQ((*all)[1], *commands::campaign_by_id(store.database(), second->id));

  auto none = commands::campaign_by_id(store.database(), 4242);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Unable to read the campaign: Query returned no rows");
}

// Both slashes separate components, whatever the platform. Trailing separators and a final dot are
// skipped, so dir/. gives dir, but a final .. gives an empty name instead of falling back to the
// folder before it. Spaces around the chosen component are trimmed. An empty result is what makes
// a save refuse the attachment.
TEST(AttachmentFileName, KeepsTheLastComponentOfEitherKindOfPath) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"reports/2024/summary.pdf", "summary.pdf"}, {" a.txt ", "a.txt"}, {"dir/ b.txt", "b.txt"},
           {"dir/", "dir"}, {"dir/.", "dir"}, {"a/..", ""}, {"..", ""}, {"/", ""}, {"   ", ""}, {".", ""},
           {"..\\..\\boot.ini", "boot.ini"}, {"C:\\Users\\ada\\plan.pdf", "plan.pdf"}, {"a\\..", ""},
           {"mixed/path\\to/file.txt", "file.txt"}, {"dir\\", "dir"}, {"\\", ""}}) {
    EXPECT_EQ(attachment_file_name(in), out) << in;
  }
}
