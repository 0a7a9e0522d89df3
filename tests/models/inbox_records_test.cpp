/*
 * Checks the JSON forms of the inbox records: accounts, attachments, incoming mails and the inputs
 * that change or send mail. Written records are compared with literal text, and inputs are read in
 * object and array form. Attachments get the closest look because their list is also read back
 * from text, where unreadable text gives an empty list instead of an error.
 */
#include <gtest/gtest.h>

#include "models/read_helpers.hpp"
#include "storage/models/inbox.hpp"

namespace quillmarsh::models {
namespace {

using testing::read_value;
using testing::value_error;

TEST(ImapAccountJson, Forms) {
  // The values follow the order of the JSON keys. The fifteenth member, passwordMissing, is not
  // given and shows up as false.
  ImapAccount a{1, "Main", "me@x.y", "imap.x.y", 993, "tls", "u", "INBOX", true, true, std::nullopt, "boom", 2, 5};
  EXPECT_EQ(to_json_text(a),
            R"({"smtpAccountId":1,"accountName":"Main","email":"me@x.y","host":"imap.x.y","port":993,"security":"tls",)"
            R"("username":"u","mailbox":"INBOX","useSmtpPassword":true,"enabled":true,"lastSyncedAt":null,)"
            R"("lastError":"boom","unreadCount":2,"totalCount":5,"passwordMissing":false})");
  // password has no default, so the key must be there; this input has the other eight of the nine.
  EXPECT_EQ(value_error<SaveImapAccountInput>(
                R"({"smtpAccountId":1,"host":"h","port":993,"security":"tls","username":"u","mailbox":"INBOX","useSmtpPassword":false,"enabled":true})"),
            "missing field `password`");
  EXPECT_EQ(value_error<SaveImapAccountInput>(R"([1,"h"])"),
            "invalid length 2, expected struct SaveImapAccountInput with 9 elements");
  EXPECT_EQ(value_error<SaveImapAccountInput>("null"), "invalid type: null, expected struct SaveImapAccountInput");
}

TEST(IncomingAttachmentJson, StoredTextReadsBackWithDefaultsAndFallsBackToNone) {
  // The second attachment has no id, which is written as null and must come back as nullopt.
  const std::vector<IncomingAttachment> attachments{{7, "a.pdf", "application/pdf", 10, "", false, true},
                                                    {std::nullopt, "big.zip", "application/zip", 30000000, "c1", true, false}};
  const std::string text = to_json_text(attachments);
  EXPECT_EQ(text,
            R"([{"id":7,"filename":"a.pdf","contentType":"application/pdf","sizeBytes":10,"contentId":"","isInline":false,)"
            R"("isAvailable":true},{"id":null,"filename":"big.zip","contentType":"application/zip","sizeBytes":30000000,)"
            R"("contentId":"c1","isInline":true,"isAvailable":false}])");
  EXPECT_EQ(read_incoming_attachments(text), attachments);
  // Just filename, contentType and sizeBytes are required here; the id becomes nullopt, the
  // content id empty and both flags false.
  EXPECT_EQ(read_incoming_attachments(R"([{"filename":"a","contentType":"t","sizeBytes":1}])"),
            (std::vector<IncomingAttachment>{{std::nullopt, "a", "t", 1, "", false, false}}));
  // In array form null holds the place of the id, since only positions at the end can be left out.
  EXPECT_EQ(read_incoming_attachments(R"([[null,"a","t",1]])"),
            (std::vector<IncomingAttachment>{{std::nullopt, "a", "t", 1, "", false, false}}));
  // Empty text, a wrong outer type, a missing key, a cut-off list and null all end as an empty
  // list, so a caller cannot tell them from a mail without attachments.
  for (std::string_view bad : {"", "{}", "[{\"filename\":\"a\"}]", "[1,", "null"}) {
    EXPECT_TRUE(read_incoming_attachments(bad).empty()) << bad;
  }
  // The general text reader does report the fault. Column 15 is the bracket that closes the inner
  // array, where the fourth element, sizeBytes, is found missing.
  EXPECT_EQ(testing::text_error<std::vector<IncomingAttachment>>(R"([[null,"a","t"]])"),
            "invalid length 3, expected struct IncomingAttachment with 7 elements at line 1 column 15");
}

TEST(IncomingEmailJson, WritesAttachmentsInPlace) {
  IncomingEmail e;
  e.id = 1;
  e.attachments = {{std::nullopt, "a", "t", 1, "", false, false}};
  e.local_folder = "inbox";
  const std::string text = to_json_text(e);
  // The attachments must appear as a nested array, not as a quoted text holding JSON.
  EXPECT_NE(text.find(R"("htmlBody":"","attachments":[{"id":null,"filename":"a","contentType":"t","sizeBytes":1,)"
                      R"("contentId":"","isInline":false,"isAvailable":false}],"isRead":false,)"),
            std::string::npos)
      << text;
  // Guards the number of keys, which the partial search above would not notice changing.
  EXPECT_EQ(to_json(e).size(), 23u);
  EXPECT_EQ(to_json_text(IncomingAttachmentContent{3, "attachment", "text/plain", 2, "aGk="}),
            R"({"id":3,"filename":"attachment","contentType":"text/plain","sizeBytes":2,"base64Data":"aGk="})");
  EXPECT_EQ(to_json_text(ImapSyncResult{2, 10, 1}), R"({"accountsSynced":2,"messagesReceived":10,"failedAccounts":1})");
}

TEST(InboxInputsJson, Forms) {
  EXPECT_EQ(read_value<UpdateIncomingEmailInput>(R"({"emailId":4})"), (UpdateIncomingEmailInput{4}));
  EXPECT_EQ(value_error<UpdateIncomingEmailInput>("[4,null,null]"),
            "invalid length 3, expected struct UpdateIncomingEmailInput with 6 elements");
  // null leaves an optional field without a value, while false is a value and has to stay apart
  // from it.
  EXPECT_EQ(read_value<UpdateIncomingEmailInput>(R"([4,true,null,"spam",null,false])"),
            (UpdateIncomingEmailInput{4, true, std::nullopt, "spam", std::nullopt, false}));

  const auto minimal =
      read_value<SendIndividualEmailInput>(R"({"smtpAccountId":1,"toEmail":"a@b.c","subject":"s","textBody":"t","htmlBody":""})");
  EXPECT_EQ(minimal, (SendIndividualEmailInput{1, "a@b.c", "", {}, {}, "s", "t", "", std::nullopt, {}}));
  // The array stops after the eighth of ten fields. The name and both address lists lie in the
  // middle, so they must be written out even when empty.
  EXPECT_EQ(read_value<SendIndividualEmailInput>(R"([1,"a@b.c","",[],[],"s","t",""])"), minimal);
  // textBody and htmlBody are missing as well, but the first missing field in declared order is
  // the one named.
  EXPECT_EQ(value_error<SendIndividualEmailInput>(R"({"smtpAccountId":1,"subject":"s"})"), "missing field `toEmail`");
  // recipientName and ccEmails may be absent, yet null is refused for them because their types
  // have no empty state; signatureId is optional and accepts it.
  EXPECT_EQ(value_error<SendIndividualEmailInput>(
                R"({"smtpAccountId":1,"toEmail":"a","recipientName":null,"subject":"s","textBody":"t","htmlBody":""})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(value_error<SendIndividualEmailInput>(
                R"({"smtpAccountId":1,"toEmail":"a","ccEmails":null,"subject":"s","textBody":"t","htmlBody":""})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_value<SendIndividualEmailInput>(
                R"({"smtpAccountId":1,"toEmail":"a","signatureId":null,"subject":"s","textBody":"t","htmlBody":""})")
                .signature_id,
            std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::models
