/*
 * Pins the JSON contract of the mail account, sender domain, agreement and update status records.
 * Writing is checked as exact text from to_json_text, so key order, key spelling and the choice
 * between null and an empty string are all part of what passes. Reading goes through read_value
 * for accepted input and value_error for the exact refusal message. The make_ functions are
 * checked on their results, since they derive fields from their arguments.
 */
#include <gtest/gtest.h>

#include "models/read_helpers.hpp"
#include "storage/models/agreement.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::models {
namespace {

using testing::read_value;
using testing::value_error;

// Reply address and sender name are left unset and come out as "", while the unset test time comes
// out as null. A reader of this JSON can thus treat the texts as plain strings, but must handle
// null for lastTestedAt. The output has no password key, only the passwordMissing flag.
TEST(SmtpAccountJson, WrittenWithoutSecretsAndWithEmptyTextsNeverNull) {
  SmtpAccount a;
  a.id = 1;
  a.name = "Main";
  a.provider = "custom";
  a.host = "smtp.example.com";
  a.port = 587;
  a.security = "starttls";
  a.username = "u";
  a.from_email = "me@example.com";
  a.default_limit = 500;
  a.campaign_sent_today = 1;
  a.test_sent_today = 2;
  a.sent_today = 3;
  a.is_active = true;
  a.verification_recipient = "v@example.com";
  a.created_at = "c";
  EXPECT_EQ(to_json_text(a),
            R"({"id":1,"name":"Main","provider":"custom","host":"smtp.example.com","port":587,"security":"starttls",)"
            R"("username":"u","fromEmail":"me@example.com","replyToEmail":"","fromName":"","defaultLimit":500,)"
            R"("sentToday":3,"campaignSentToday":1,"testSentToday":2,"carvelloSentToday":0,"isActive":true,)"
            R"("isVerified":false,"verificationRecipient":"v@example.com","lastTestedAt":null,"createdAt":"c",)"
            R"("passwordMissing":false})");
}

TEST(SmtpAccountInputsJson, Forms) {
  // Port 70000 is above the TCP maximum of 65535, yet the read accepts it. Reading checks shape
  // and type only, so a range check has to happen elsewhere.
  const std::string begin =
      R"({"id":null,"name":"N","provider":"custom","host":"h","port":70000,"security":"tls","username":"u",)"
      R"("password":"","fromEmail":"f","replyToEmail":"","fromName":"","verificationRecipient":"v","defaultLimit":1})";
  const auto read = read_value<BeginSmtpVerificationInput>(begin);
  EXPECT_EQ(read.id, std::nullopt);
  EXPECT_EQ(read.port, 70000);
  // The array form gives the same 13 values by position, with null holding the place of the id.
  // Reordering the struct's fields would change what each position means.
  EXPECT_EQ(read, read_value<BeginSmtpVerificationInput>(
                      R"([null,"N","custom","h",70000,"tls","u","","f","","","v",1])"));
  // An empty replyToEmail is accepted above, but leaving the key out is an error.
  auto without_reply_to = nlohmann::json::parse(begin);
  without_reply_to.erase("replyToEmail");
  EXPECT_EQ(value_error<BeginSmtpVerificationInput>(without_reply_to.dump()), "missing field `replyToEmail`");
  EXPECT_EQ(value_error<BeginSmtpVerificationInput>(R"([null,"N","custom","h",25,"tls","u","","f","","","v"])"),
            "invalid length 12, expected struct BeginSmtpVerificationInput with 13 elements");
  auto float_port = nlohmann::json::parse(begin);
  // Integers are strict: 25.0 is refused although it is a whole number.
  float_port["port"] = 25.0;
  EXPECT_EQ(value_error<BeginSmtpVerificationInput>(float_port.dump()),
            "invalid type: floating point `25.0`, expected i64");

  // The two optional settings may be absent in object form. The array case below shows that null
  // also means unset, while false is a real value and stays distinct from unset.
  EXPECT_EQ(read_value<BulkUpdateSmtpAccountsInput>(R"({"accountIds":[1]})"),
            (BulkUpdateSmtpAccountsInput{{1}, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_value<BulkUpdateSmtpAccountsInput>("[[1,2],null,false]"),
            (BulkUpdateSmtpAccountsInput{{1, 2}, std::nullopt, false}));
  // The code must arrive as text; a number is not converted.
  EXPECT_EQ(value_error<ConfirmSmtpVerificationInput>(R"({"accountId":1,"code":123456})"),
            "invalid type: integer `123456`, expected a string");
  EXPECT_EQ(value_error<TestSmtpCredentialsInput>(R"({"host":"h","port":1,"security":"none","username":"u"})"),
            "missing field `password`");
  // The null in the fourth position is refused, whereas the empty string is the form that a text
  // field without content takes.
  EXPECT_EQ(value_error<UpdateSmtpAccountMetadataInput>(R"([1,"n","f",null,""])"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_value<ImportSmtpInput>(R"(["a.csv","x"])"), (ImportSmtpInput{"a.csv", "x"}));
  EXPECT_EQ(to_json_text(SmtpTestResult{true, "250 OK"}), R"({"success":true,"response":"250 OK"})");
  EXPECT_EQ(to_json_text(SmtpVerificationStarted{4, "2026-01-01T00:10:00.000000Z", "v@x.y", "250"}),
            R"({"accountId":4,"expiresAt":"2026-01-01T00:10:00.000000Z","recipient":"v@x.y","smtpResponse":"250"})");
}

TEST(SenderDomainJson, DerivesTheDnsRecord) {
  // Only the domain and token are passed in. The DNS name is the domain behind "_quillmarsh.", and
  // the DNS value is the token behind "quillmarsh-verification=".
  const auto d = make_sender_domain(2, "example.com", "0123456789abcdef0123456789abcdef", "pending", std::nullopt, "c");
  EXPECT_EQ(to_json_text(d),
            R"({"id":2,"domain":"example.com","verificationToken":"0123456789abcdef0123456789abcdef",)"
            R"("dnsName":"_quillmarsh.example.com","dnsValue":"quillmarsh-verification=0123456789abcdef0123456789abcdef",)"
            R"("status":"pending","checkedAt":null,"createdAt":"c"})");
}

TEST(AgreementStatusJson, AcceptedOnlyForTheStoredVersionWithATime) {
  EXPECT_EQ(to_json_text(make_agreement_status("2026-07-31", std::nullopt, std::nullopt)),
            R"({"accepted":false,"acceptedVersion":null,"acceptedAt":null})");
  // Spaces around the first version do not prevent a match with the stored one.
  EXPECT_TRUE(make_agreement_status(" 2026-07-31 ", "2026-07-31", "t").accepted);
  // An outdated acceptance still reports its version, so the caller can tell it from no acceptance
  // at all.
  const auto older = make_agreement_status("2026-07-31", "2025-01-01", "t");
  EXPECT_FALSE(older.accepted);
  EXPECT_EQ(older.accepted_version, "2025-01-01");
  // Matching versions are not enough: without a time the status stays unaccepted.
  EXPECT_FALSE(make_agreement_status("2026-07-31", "2026-07-31", std::nullopt).accepted);
}

TEST(UpdateStatusJson, MessageFollowsAvailability) {
  EXPECT_EQ(to_json_text(make_update_status("2.3.5", false, std::nullopt, "n", std::nullopt)),
            R"({"configured":true,"available":false,"currentVersion":"2.3.5","latestVersion":null,"notes":"n",)"
            R"("downloadUrl":null,"message":"Quillmarsh is up to date."})");
  // The available flag alone selects the message, even when the latest version is unknown.
  const auto newer = make_update_status("2.3.5", true, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(newer.available);
  EXPECT_EQ(newer.message, "A newer Quillmarsh installer is available.");
}

}  // namespace
}  // namespace quillmarsh::models
