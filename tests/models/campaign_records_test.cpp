/*
 * Pins the JSON of campaigns, their reports and the content library. The save input is tested
 * through copies of one constant, each altered in a single respect or filled out completely. The
 * output tests share sample_campaign, so a change to it affects both the campaign text and the
 * report. Expected strings fix key order and null handling, and expected messages fix which
 * problem is reported when input is wrong.
 */
#include <gtest/gtest.h>

#include "models/read_helpers.hpp"
#include "storage/models/campaign.hpp"
#include "storage/models/campaign_report.hpp"
#include "storage/models/content.hpp"

namespace quillmarsh::models {
namespace {

using testing::read_value;
using testing::text_error;
using testing::value_error;

TEST(CampaignSmtpSelectionJson, TheWorkedExamples) {
  EXPECT_EQ(to_json_text(CampaignSmtpSelection{3, true, 250}), R"({"smtpAccountId":3,"enabled":true,"campaignLimit":250})");
  // Array positions follow the field order, while object keys may come in any order, as the next
  // check shows with the keys shuffled.
  EXPECT_EQ(read_value<CampaignSmtpSelection>("[1,true,250]"), (CampaignSmtpSelection{1, true, 250}));
  EXPECT_EQ(read_value<CampaignSmtpSelection>(R"({"campaignLimit":250,"enabled":true,"smtpAccountId":1})"),
            (CampaignSmtpSelection{1, true, 250}));
  // Each pair is an input and its exact refusal. An empty object reports its first missing key. A
  // wrong type is reported ahead of missing keys: "yes" fails as a boolean although smtpAccountId
  // is absent too. Arrays that are too short name the struct and its size, and arrays that are too
  // long do not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `smtpAccountId`"},
      {R"({"smtpAccountId":1,"enabled":true})", "missing field `campaignLimit`"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"[1,true]", "invalid length 2, expected struct CampaignSmtpSelection with 3 elements"},
      {"[1,true,250,4]", "invalid length 4, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct CampaignSmtpSelection with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct CampaignSmtpSelection"},
  };
  // The input is streamed into the assertion so that a failure shows which case broke.
  for (const auto& [json, expected] : cases) EXPECT_EQ(value_error<CampaignSmtpSelection>(json), expected) << json;
  // A parsed nlohmann object holds one entry per key, so the repeat has to be caught while the
  // text is being read. Column 49 is the end of the second smtpAccountId key, before its value is
  // reached.
  EXPECT_EQ(text_error<CampaignSmtpSelection>(R"({"smtpAccountId":1,"enabled":true,"smtpAccountId":2})"),
            "duplicate field `smtpAccountId` at line 1 column 49");
}

// The smallest accepted save request: 11 of the 17 fields. The six left out are id, listIds,
// unsubscribeEnabled, the two recipient filters and signatureId. The sending account is in array
// form, so nested arrays are read as well.
constexpr std::string_view kSave =
    R"({"name":"N","subject":"S","messageFormat":"html","htmlBody":"<p>","textBody":"t","listId":3,)"
    R"("delayMinSeconds":30,"delayMaxSeconds":90,"verifyBeforeSend":true,"smtpAccounts":[[1,true,10]],"attachments":[]})";

TEST(SaveCampaignInputJson, DefaultsAndRequiredKeys) {
  const auto input = read_value<SaveCampaignInput>(kSave);
  EXPECT_EQ(input.id, std::nullopt);
  EXPECT_TRUE(input.list_ids.empty());
  EXPECT_FALSE(input.unsubscribe_enabled);
  // The filters have their own defaults instead of an empty text, so a request without them
  // selects subscribed contacts of any consent.
  EXPECT_EQ(input.recipient_consent_filter, "all");
  EXPECT_EQ(input.recipient_status_filter, "subscribed");
  EXPECT_EQ(input.signature_id, std::nullopt);
  EXPECT_EQ(input.smtp_accounts, (std::vector<CampaignSmtpSelection>{{1, true, 10}}));

  // The copy is parsed afresh in each round, so exactly one key is missing at a time. A filled
  // listIds does not stand in for listId: the single id is required even when the list of ids is
  // given.
  for (const char* key : {"attachments", "smtpAccounts", "listId"}) {
    auto j = nlohmann::json::parse(kSave);
    j.erase(key);
    j["listIds"] = {3, 4};
    EXPECT_EQ(value_error<SaveCampaignInput>(j.dump()), std::string("missing field `") + key + "`");
  }
  auto null_filter = nlohmann::json::parse(kSave);
  // The default applies to an absent filter only. An explicit null is a type error.
  null_filter["recipientConsentFilter"] = nullptr;
  EXPECT_EQ(value_error<SaveCampaignInput>(null_filter.dump()), "invalid type: null, expected a string");
  auto bad_attachment = nlohmann::json::parse(kSave);
  // An array with one attachment object that has a name and type but no data. The error names the
  // inner key without saying which element or outer key it belongs to.
  bad_attachment["attachments"] = {{{"filename", "a.pdf"}, {"contentType", "application/pdf"}}};
  EXPECT_EQ(value_error<SaveCampaignInput>(bad_attachment.dump()), "missing field `base64Data`");
}

TEST(SaveCampaignInputJson, ArrayFormEqualsObjectForm) {
  // Starts from the minimal request and fills in the six optional keys, so that all 17 positions
  // of the array form have a counterpart to be compared with.
  auto object = nlohmann::json::parse(kSave);
  object["id"] = 5;
  object["listIds"] = {3, 7};
  object["unsubscribeEnabled"] = true;
  object["recipientConsentFilter"] = "opt_in";
  object["recipientStatusFilter"] = "all";
  object["signatureId"] = nullptr;
  // Three strings in the inner braces stay an array, since nlohmann builds an object only from
  // pairs. The attachment is therefore in array form here and in object form in the text below.
  object["attachments"] = {{"a.txt", "text/plain", "aGk="}};
  const auto from_object = read_value<SaveCampaignInput>(object.dump());
  // The positions do not follow the key order of kSave: listIds comes right after listId, and
  // signatureId sits between the sending accounts and the attachments. The nested account is an
  // object here but an array in kSave, so equality also shows that both nested forms mean the
  // same.
  const auto array = R"([5,"N","S","html","<p>","t",3,[3,7],30,90,true,true,"opt_in","all",[{"smtpAccountId":1,)"
                     R"("enabled":true,"campaignLimit":10}],null,[{"filename":"a.txt","contentType":"text/plain",)"
                     R"("base64Data":"aGk="}]])";
  EXPECT_EQ(read_value<SaveCampaignInput>(array), from_object);
  EXPECT_EQ(from_object.attachments, (std::vector<CampaignAttachmentInput>{{"a.txt", "text/plain", "aGk="}}));
}

TEST(SmallCampaignInputsJson, EveryKeyRequired) {
  EXPECT_EQ(value_error<SetCampaignRecipientFiltersInput>(R"({"campaignId":1,"recipientConsentFilter":"all"})"),
            "missing field `recipientStatusFilter`");
  EXPECT_EQ(read_value<ScheduleCampaignInput>(R"([1,"2026-01-01T00:00:00Z"])"),
            (ScheduleCampaignInput{1, "2026-01-01T00:00:00Z"}));
  // An id given as text is not converted to a number.
  EXPECT_EQ(value_error<ScheduleCampaignInput>(R"(["1","t"])"), "invalid type: string \"1\", expected i64");
  EXPECT_EQ(read_value<SetCampaignRepeatInput>(R"({"campaignId":1,"repeatAfterSeconds":60})"),
            (SetCampaignRepeatInput{1, 60}));
  // The choice to ignore the daily limit has no default, so a caller has to state it when starting
  // a campaign.
  EXPECT_EQ(value_error<StartCampaignInput>(R"({"campaignId":1})"), "missing field `ignoreSmtpDailyLimit`");
  EXPECT_EQ(value_error<TestSendInput>(R"([1,2])"), "invalid length 2, expected struct TestSendInput with 3 elements");
}

// Builds a draft with two lists, one attachment and one sending account. The fields it leaves
// alone, such as most of the times and the signature name, let the tests see how unset values are
// written. The joined list name and the separate names are both set by hand and have to be kept in
// step when edited.
Campaign sample_campaign() {
  Campaign c;
  c.id = 1;
  c.name = "Spring";
  c.message_format = "html";
  c.list_id = 3;
  c.list_name = "A, B";
  c.list_ids = {3, 7};
  c.list_names = {"A", "B"};
  c.status = "draft";
  c.recipient_consent_filter = "all";
  c.recipient_status_filter = "subscribed";
  c.signature_id = 4;
  c.attachments = {{2, "a.pdf", "application/pdf", 10}};
  c.total = 10;
  c.created_at = "2025-01-01 00:00:00";
  c.smtp_accounts = {{1, true, 500}};
  return c;
}

TEST(CampaignJson, WritesThirtyNineKeysWithNullsForAbsentValues) {
  // Unset values take two forms. The signature name and the event times, such as startedAt, become
  // null, whereas updatedAt and the signature bodies are plain texts and become "". Changing a
  // field between optional and plain text would alter this output.
  EXPECT_EQ(to_json_text(sample_campaign()),
            R"({"id":1,"name":"Spring","subject":"","messageFormat":"html","htmlBody":"","textBody":"","listId":3,)"
            R"("listName":"A, B","listIds":[3,7],"listNames":["A","B"],"status":"draft","delayMinSeconds":0,)"
            R"("delayMaxSeconds":0,"verifyBeforeSend":false,"unsubscribeEnabled":false,"recipientConsentFilter":"all",)"
            R"("recipientStatusFilter":"subscribed","signatureId":4,"signatureName":null,"signatureHtml":"",)"
            R"("signatureText":"","attachments":[{"id":2,"filename":"a.pdf","contentType":"application/pdf","sizeBytes":10}],)"
            R"("total":10,"successful":0,"failed":0,"unconfirmed":0,"suppressed":0,"pending":0,"createdAt":"2025-01-01 00:00:00",)"
            R"("updatedAt":"","startedAt":null,"completedAt":null,"testSentAt":null,"reviewedAt":null,"scheduledAt":null,)"
            R"("cancelledAt":null,"repeatAfterSeconds":0,"ignoreSmtpDailyLimit":false,)"
            R"("smtpAccounts":[{"smtpAccountId":1,"enabled":true,"campaignLimit":500}]})");
  // Counts top-level keys only; the keys of nested attachments and accounts are not included.
  EXPECT_EQ(to_json(sample_campaign()).size(), 39u);
  // The sample numbers agree with the flag: 5 recipients against a remaining capacity of 2 exceed
  // the limit.
  EXPECT_EQ(to_json_text(CampaignStartCheck{5, 2, true, "w"}),
            R"({"recipientCount":5,"remainingDailyCapacity":2,"willExceedDailyLimit":true,"warning":"w"})");
}

TEST(CampaignReportJson, NestsTheCampaignAndItsLists) {
  CampaignReport report;
  report.campaign = sample_campaign();
  // A queued delivery with no attempt behind it. It has no account, sent time or next attempt, so
  // those four keys must be null, while its attempt count is 0 and its response texts are empty.
  DeliveryReport never_tried;
  never_tried.id = 9;
  never_tried.campaign_id = 1;
  never_tried.contact_id = 2;
  never_tried.email = "a@b.c";
  never_tried.status = "pending";
  never_tried.queued_at = "q";
  never_tried.updated_at = "u";
  report.deliveries = {never_tried};
  // The later event, t2, is placed first and must stay first: writing keeps the given order and
  // does not sort by time.
  report.events = {{"reviewed", "Approved", "t2"}, {"test_sent", "Sent", "t1"}};
  // The capital A must survive, since the address is written as it was recorded. The count is a
  // field of its own and is set separately from the list.
  report.unsubscribes = {{4, "A@b.c", "", "sender_fallback", "d"}};
  report.unsubscribe_count = 1;
  const std::string text = to_json_text(report);
  // The first 12 characters are the opening brace, the quoted key and the colon, which proves that
  // the campaign comes first without repeating its whole text.
  EXPECT_EQ(text.substr(0, 12), R"({"campaign":)");
  // One unbroken piece from the deliveries to the final brace, so it also fixes the order of the
  // sections: deliveries, events, the unsubscribe count and then the unsubscribes. The full text
  // is printed on failure because a failed search alone would not show the difference.
  EXPECT_NE(text.find(R"("deliveries":[{"id":9,"campaignId":1,"contactId":2,"email":"a@b.c","smtpAccountId":null,)"
                      R"("smtpAccountName":null,"status":"pending","attemptCount":0,"providerResponse":"",)"
                      R"("errorCategory":"","queuedAt":"q","sentAt":null,"nextAttemptAt":null,"updatedAt":"u"}],)"
                      R"("events":[{"eventType":"reviewed","detail":"Approved","createdAt":"t2"},)"
                      R"({"eventType":"test_sent","detail":"Sent","createdAt":"t1"}],"unsubscribeCount":1,)"
                      R"("unsubscribes":[{"id":4,"email":"A@b.c","accountName":"","attribution":"sender_fallback",)"
                      R"("detectedAt":"d"}]})"),
            std::string::npos)
      << text;
}

TEST(ContentLibraryJson, Forms) {
  EXPECT_EQ(to_json_text(HtmlTemplate{1, "T", "plain", "", "x", "c", "u"}),
            R"({"id":1,"name":"T","templateFormat":"plain","htmlContent":"","textContent":"x","createdAt":"c","updatedAt":"u"})");
  EXPECT_EQ(to_json_text(EmailSignature{2, "S", "<b>", "b", true, "c", "u"}),
            R"({"id":2,"name":"S","htmlContent":"<b>","textContent":"b","isDefault":true,"createdAt":"c","updatedAt":"u"})");
  // The braces and bar are written as they stand; no variant is picked when a preset is turned
  // into JSON.
  EXPECT_EQ(to_json_text(SpintaxPreset{3, "P", "{Hi|Hello}", "c", "u"}),
            R"({"id":3,"name":"P","content":"{Hi|Hello}","createdAt":"c","updatedAt":"u"})");
  // Whether a signature is the default has to be stated on saving, with no fallback to false.
  EXPECT_EQ(value_error<SaveSignatureInput>(R"({"name":"S","htmlContent":"","textContent":"t"})"),
            "missing field `isDefault`");
  // Even a plain template must carry htmlContent; an empty text is the accepted way to say there
  // is none, as the next check shows.
  EXPECT_EQ(value_error<SaveHtmlTemplateInput>(R"({"name":"T","templateFormat":"plain","textContent":"t"})"),
            "missing field `htmlContent`");
  EXPECT_EQ(read_value<SaveHtmlTemplateInput>(R"({"id":null,"name":"T","templateFormat":"plain","htmlContent":"","textContent":"t"})"),
            read_value<SaveHtmlTemplateInput>(R"([null,"T","plain","","t"])"));
  EXPECT_EQ(read_value<SaveSpintaxPresetInput>(R"({"name":"P","content":"{a|b}"})"),
            (SaveSpintaxPresetInput{std::nullopt, "P", "{a|b}"}));
  // An object may omit the id, but an array needs null in its place, so two elements out of three
  // are refused.
  EXPECT_EQ(value_error<SaveSpintaxPresetInput>(R"([null,"P"])"),
            "invalid length 2, expected struct SaveSpintaxPresetInput with 3 elements");
}

}  // namespace
}  // namespace quillmarsh::models
