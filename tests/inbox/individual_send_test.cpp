// Individual sending in-process against a scripted SMTP server: what leaves (envelope, headers,
// parts), what is stored after acceptance (usage event, Sent copy, attachment rows, all or none),
// and every refusal before anything is sent or stored.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "fixtures/attachment_names.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "inbox/individual_send.hpp"
#include "sending/mime.hpp"
#include "storage/secrets.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expected.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using imap_client::IndividualSendOptions;
using imap_client::IndividualSendResult;
using imap_client::Sent;
using imap_client::SentWithWarning;

namespace {

// 2026-12-15T10:20:30.123456Z
const auto kPrepared = std::chrono::system_clock::time_point(std::chrono::microseconds(1'797'330'030'123'456));

class IndividualSend : public ::testing::Test {
 protected:
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  std::shared_ptr<test::MemorySecretBackend> keyring = std::make_shared<test::MemorySecretBackend>();
  test::ScriptedSmtpServer server;
  std::int64_t account = 0;
  int sends = 0;

  // The secret store is replaced before the password goes in, and the fixture keeps its own
  // pointer to the backend so tests can add passwords for further accounts. The entry name
  // contains the row id, as in smtp-account-1, so it can be written only once the account row
  // exists.
  IndividualSend() {
    secrets::replace_process_store_for_tests(keyring);
    account = add_account("news@Sender.Example", server.port());
    keyring->put(std::string(secrets::kSmtpService), "smtp-account-" + std::to_string(account), "secret");
  }

  void exec(const std::string& sql) { test::exec_sql(database, sql); }
  std::string scalar(const std::string& sql) { return test::scalar_text(database, sql); }

  // The arguments are spliced into the SQL text, so from_email must hold no single quote. No
  // password is stored here: a test that needs the new account to get past the password check puts
  // one in the keyring itself.
  std::int64_t add_account(const std::string& from_email, std::uint16_t port, bool active = true, bool verified = true) {
    exec("INSERT INTO smtp_accounts (name, host, port, security, username, from_email, from_name, "
         "verification_recipient, is_active, is_verified) VALUES ('A', '127.0.0.1', " + std::to_string(port) +
         ", 'none', 'sender', '" + from_email + "', 'The News', 'me@example.com', " + (active ? "1" : "0") + ", " +
         (verified ? "1" : "0") + ")");
    // The highest id is the row just added, because accounts are inserted one at a time and no
    // test deletes one.
    return std::stoll(scalar("SELECT max(id) FROM smtp_accounts"));
  }

  // A request that is valid but untidy: the address has capitals and outer blanks and the subject
  // is padded, so an ordinary send exercises the clean-up as well. It names no signature, copy
  // recipient, attachment or recipient name; a test adds what it is about.
  models::SendIndividualEmailInput input() const {
    models::SendIndividualEmailInput in;
    in.smtp_account_id = account;
    in.to_email = "  Reader@Example.COM ";
    in.subject = " Hello {{first_name}} ";
    in.text_body = "Dear {{display_name}},\nbody";
    in.html_body = "<p>Dear {{display_name}}</p>";
    return in;
  }

  // Blocks until the send has finished, so the tables can be read straight afterwards. The first
  // call runs at kPrepared itself and the second one microsecond later, and the counter also moves
  // on when a send is refused.
  IndividualSendResult send(models::SendIndividualEmailInput in, IndividualSendOptions options = {}) {
    imap_client::IndividualSendSeams seams;
    // Each send one microsecond after the one before: copies of one account need distinct UIDs.
    seams.now = [at = kPrepared + std::chrono::microseconds(sends++)] { return at; };
    seams.transport.timeout = 5s;
    return runtime.block_on(
        imap_client::send_individual_email_for_database(runtime, database, std::move(in), options, seams));
  }

  // Gives usage events, mail copies and attachment rows as one string, so "2/1/1" means two
  // events, one copy and one attachment. One comparison then also exposes a send that was stored
  // in part.
  std::string stored_counts() {
    return scalar("SELECT (SELECT COUNT(*) FROM smtp_usage_events) || '/' || (SELECT COUNT(*) FROM incoming_emails) "
                  "|| '/' || (SELECT COUNT(*) FROM incoming_attachments)");
  }
};

// Flattens the three outcomes into text. Tests compare the first four characters with "Code", so a
// failure ("erro") and a send with a warning ("warn") both fail that check, not just the failure.
std::string reply_of(const IndividualSendResult& result) {
  if (!result) return "error: " + result.error().message;
  if (const auto* warned = std::get_if<SentWithWarning>(&*result)) return "warning: " + warned->warning;
  return std::get<Sent>(*result).reply;
}

// The step is the key under which the server looks up its reply, such as "RCPT" or "DOT"; steps
// without an entry keep the script's defaults.
test::SmtpScript SmtpScriptFor(const std::string& step, int code) {
  test::SmtpScript script;
  script.replies[step] = {code, "scripted"};
  return script;
}

// Takes raw bytes and encodes them, so the content is valid base64 by construction. Cases about
// malformed base64 fill the struct directly instead.
models::CampaignAttachmentInput attachment(const std::string& name, const std::string& type, const std::string& bytes) {
  return {name, type, base64::encode(bytes)};
}

TEST_F(IndividualSend, SendsWithCcBccSignatureAndAttachmentsAndStoresTheSentCopy) {
  // The contact is unsubscribed and is still written to: for an individual send the row supplies
  // the name and the placeholder values, and its status does not block delivery. The city comes
  // from custom_fields.
  exec("INSERT INTO contacts (email, first_name, last_name, display_name, consent_source, status, custom_fields) "
       "VALUES ('reader@example.com', 'Rita', 'Reader', 'Rita R.', 't', 'unsubscribed', '{\"city\":\"Oslo\"}')");
  exec("INSERT INTO email_signatures (name, html_content, text_content) VALUES ('S', '<b>{{city}}</b>', '-- {{city}}')");
  auto in = input();
  in.text_body = "Hi {{first_name}} from {{city}}";
  in.signature_id = std::stoll(scalar("SELECT id FROM email_signatures"));
  // One entry may hold several addresses separated by semicolons or commas. Two@ and two@ become
  // one after lower-casing, and READER@ is dropped because it is already the To recipient. In the
  // Bcc list below, three@ is dropped because Cc has it, which leaves hidden@.
  in.cc_emails = {"Two@Example.com; two@example.com, three@example.com", " READER@example.com "};
  in.bcc_emails = {"three@example.com;hidden@example.com"};
  // The explicit length is needed because the literal contains a zero byte, where construction
  // from a plain C string would stop. The count is 8 for %PDF-1.4, 1 for the zero, 1 for 0xff and
  // 7 for " binary", 17 in all.
  const std::string pdf("%PDF-1.4\0\xff binary", 17);
  // Both names carry a folder path, one with forward slashes and one with backslashes, and must
  // arrive as q4.pdf and notes.txt. The blank type of the second must turn into
  // application/octet-stream.
  in.attachments = {attachment(" docs/reports/q4.pdf ", "application/pdf", pdf),
                    attachment("..\\..\\notes.txt", "  ", "plain notes")};

  auto result = send(in);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(std::holds_alternative<Sent>(*result)) << reply_of(result);
  EXPECT_EQ(std::get<Sent>(*result).reply, "Code { severity: PositiveCompletion, category: MailSystem, detail: Zero }");

  auto sessions = server.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  std::vector<std::string> envelope;
  // Other commands are skipped so that the comparison covers just the sender and the recipients,
  // in the order To, Cc, Bcc. The sender keeps the capitals stored with the account, while
  // recipients are lower-cased.
  for (const auto& c : sessions[0].commands) {
    if (c.starts_with("MAIL") || c.starts_with("RCPT")) envelope.push_back(c);
  }
  EXPECT_EQ(envelope, (std::vector<std::string>{"MAIL FROM:<news@Sender.Example>", "RCPT TO:<reader@example.com>",
                                                "RCPT TO:<two@example.com>", "RCPT TO:<three@example.com>",
                                                "RCPT TO:<hidden@example.com>"}));
  auto mail = test::parse_mail(sessions[0].data);
  ASSERT_TRUE(mail.ok);
  EXPECT_EQ(mail.to_address, "reader@example.com");
  EXPECT_EQ(mail.to_name, "Rita R.");
  EXPECT_EQ(mail.header("Cc"), "two@example.com, three@example.com");
  // The hidden recipient appears in the envelope above and must not show up in the headers that
  // every recipient can read.
  EXPECT_EQ(mail.count("Bcc"), 0);
  EXPECT_EQ(mail.subject, "Hello Rita");
  // Counts cannot be negative, so a sum of zero proves that each of the three reply headers is
  // absent.
  EXPECT_EQ(mail.count("In-Reply-To") + mail.count("References") + mail.count("Auto-Submitted"), 0);
  const std::string id_prefix = "quillmarsh.individual." + std::to_string(account) + ".";
  EXPECT_TRUE(mail.message_id.starts_with(id_prefix)) << mail.message_id;
  EXPECT_TRUE(mail.message_id.ends_with("@sender.example")) << mail.message_id;
  // Fixes the length of the generated middle part at 36 characters without pinning its value,
  // which differs from send to send. The domain is the lower-cased one from the account's From
  // address.
  EXPECT_EQ(mail.message_id.size(), id_prefix.size() + 36 + std::string("@sender.example").size());
  EXPECT_EQ(mail.structure, "mixed(alternative(plain,html),pdf,octet-stream)");
  ASSERT_EQ(mail.leaves.size(), 4u);
  // The text signature follows after one blank line and the HTML one after two breaks inside its
  // own div. Both have their placeholders filled from the same contact as the body.
  EXPECT_EQ(mail.leaves[0].body, "Hi Rita from Oslo\r\n\r\n-- Oslo");  // CRLF on the wire
  EXPECT_EQ(mail.leaves[1].body, "<p>Dear Rita R.</p><br><br><div class=\"quillmarsh-signature\"><b>Oslo</b></div>");
  EXPECT_EQ(mail.leaves[2].filename, "q4.pdf");
  EXPECT_EQ(mail.leaves[2].body, pdf);
  EXPECT_EQ(mail.leaves[3].filename, "notes.txt");
  EXPECT_EQ(mail.leaves[3].content_type, "application/octet-stream");

  EXPECT_EQ(scalar("SELECT smtp_account_id || '|' || usage_type || '|' || recipient FROM smtp_usage_events"),
            std::to_string(account) + "|individual|reader@example.com");
  // The uid is the negated microsecond count of the preparation time, here -1797330030123456. The
  // piece "10sent" is is_read 1, is_starred 0 and local_folder "sent" run together. In SQLite a
  // NULL makes the whole concatenation NULL, so a match also shows that no listed column is NULL.
  EXPECT_EQ(scalar("SELECT mailbox || '|' || uid || '|' || message_id || '|' || sender_name || '|' || sender_email || "
                   "'|' || to_line || '|' || cc_line || '|' || subject || '|' || received_at || '|' || is_read || "
                   "is_starred || local_folder || '|' || html_body FROM incoming_emails"),
            "QUILLMARSH_SENT|-1797330030123456|" + mail.message_id +
                "|The News|news@Sender.Example|reader@example.com|two@example.com, three@example.com|Hello Rita|"
                "2026-12-15T10:20:30.123456+00:00|10sent|" + mail.leaves[1].body);
  EXPECT_EQ(scalar("SELECT snippet FROM incoming_emails"), "Hi Rita from Oslo\n\n-- Oslo");
  // The inner ORDER BY feeds group_concat in row order. The empty ending after the last colon
  // means content_id is an empty string, since a NULL there would drop the row from the list.
  EXPECT_EQ(scalar("SELECT group_concat(part_index || ':' || filename || ':' || content_type || ':' || size_bytes || "
                   "':' || is_inline || ':' || content_id, ',') FROM (SELECT * FROM incoming_attachments ORDER BY id)"),
            "0:q4.pdf:application/pdf:17:0:,1:notes.txt:application/octet-stream:11:0:");
  // Compares the blob as hexadecimal text, because the zero byte could cut it short if it were
  // read as a string.
  EXPECT_EQ(scalar("SELECT hex(data) FROM incoming_attachments WHERE part_index = 0"),
            scalar("SELECT hex(CAST(X'" + [&] {
              std::string hex;
              // The bytes are taken as unsigned char so the shift cannot give a negative index:
              // 0xff becomes 15 and 15, written as "FF".
              for (unsigned char c : pdf) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
              return hex;
            }() + "' AS BLOB))"));
  auto json = nlohmann::json::parse(scalar("SELECT attachments_json FROM incoming_emails"));
  const std::string first = scalar("SELECT min(id) FROM incoming_attachments");
  ASSERT_EQ(json.size(), 2u);
  // The library's default object type keeps keys sorted, so dump() gives one fixed text to compare
  // with. The id inside must be that of the stored attachment row, which is known only after the
  // insert.
  EXPECT_EQ(json[0].dump(), "{\"contentId\":\"\",\"contentType\":\"application/pdf\",\"filename\":\"q4.pdf\",\"id\":" +
                                first + ",\"isAvailable\":true,\"isInline\":false,\"sizeBytes\":17}");
  EXPECT_EQ(json[1]["id"], std::stoll(first) + 1);
}

TEST_F(IndividualSend, AStrangerIsAddressedByTheGivenNameAndBlankBodiesStayBlank) {
  // Archived and deleted contacts with the address are ignored.
  exec("INSERT INTO contacts (email, first_name, consent_source, archived_at) VALUES ('reader@example.com', 'Old', 't', "
       "CURRENT_TIMESTAMP)");
  exec("INSERT INTO contacts (email, first_name, consent_source, status) VALUES ('reader@example.com', 'Gone', 't', "
       "'deleted')");
  exec("INSERT INTO email_signatures (name, html_content, text_content) VALUES ('S', '<i>sig</i>', 'sig')");
  auto in = input();
  // The given name is trimmed at the ends but keeps its inner spacing as the display name. For the
  // placeholders it is split at the first gap: "Anna" is the first name, and the remainder becomes
  // "Maria Berg" with single spaces.
  in.recipient_name = "  Anna  Maria   Berg ";
  in.subject = "{{first_name}}|{{last_name}}|{{display_name}}";
  in.text_body = "{{first_name}}/{{last_name}}/{{email}}";
  // A blank HTML body must stay absent even though the signature has an HTML form: the mail then
  // has a plain part alone, and the stored html_body is empty. The text body does get its
  // signature.
  in.html_body = "  ";
  in.signature_id = std::stoll(scalar("SELECT id FROM email_signatures"));
  ASSERT_EQ(reply_of(send(in)).substr(0, 4), "Code");
  auto mail = test::parse_mail(server.sessions(1).at(0).data);
  EXPECT_EQ(mail.subject, "Anna|Maria Berg|Anna  Maria   Berg");
  EXPECT_EQ(mail.to_name, "Anna  Maria   Berg");
  EXPECT_EQ(mail.structure, "mixed(alternative(plain))");
  EXPECT_EQ(mail.leaves.at(0).body, "Anna/Maria Berg/reader@example.com\r\n\r\nsig");
  EXPECT_EQ(scalar("SELECT html_body || '|' || attachments_json FROM incoming_emails"), "|[]");

  // A text body that is blank leaves only the signature block; no name means no display name.
  in = input();
  // This second input names no signature, so the plain part is still present but empty, next to
  // the HTML one. With no contact and no given name the first-name placeholder renders as nothing.
  in.text_body = "";
  ASSERT_EQ(reply_of(send(in)).substr(0, 4), "Code");
  // The server keeps the earlier session, so the new message is the second one, at index 1.
  mail = test::parse_mail(server.sessions(2).at(1).data);
  EXPECT_EQ(mail.to_name, "");
  EXPECT_EQ(mail.leaves.at(0).body, "");
  EXPECT_EQ(mail.subject, "Hello ");  // trimmed before rendering, as the template was given
}

TEST_F(IndividualSend, ContactDataNeverStartsAHeaderLine) {
  // char(13, 10) puts a real CR LF into the display name and char(10) a lone LF into the first
  // name. These reach the To header and, through the placeholder, the subject; in neither place
  // may the text after the break become a Bcc header.
  exec("INSERT INTO contacts (email, display_name, first_name, consent_source) VALUES ('reader@example.com', "
       "'Eve' || char(13, 10) || 'Bcc: spy@evil.example', 'X' || char(10) || 'Bcc: spy@evil.example', 't')");
  auto in = input();
  in.subject = "Hi {{first_name}}";
  ASSERT_EQ(reply_of(send(in)).substr(0, 4), "Code");
  const auto session = server.sessions(1).at(0);
  auto mail = test::parse_mail(session.data);
  EXPECT_EQ(mail.count("Bcc"), 0);
  EXPECT_EQ(mail.to_address, "reader@example.com");
  EXPECT_EQ(mail.subject, "Hi X\nBcc: spy@evil.example");  // encoded, and exact once decoded
  // The text must not turn into an envelope recipient either, so the SMTP commands are searched as
  // well as the headers.
  for (const auto& c : session.commands) EXPECT_EQ(c.find("spy@"), std::string::npos) << c;
}

TEST_F(IndividualSend, AutomaticRepliesGoOutVerbatimWithTheirReplyHeaders) {
  auto in = input();
  // Both double-brace placeholders and brace groups with a bar would be candidates for rendering
  // in an ordinary send. With verbatim set they have to reach the wire and the stored copy
  // unchanged.
  in.subject = "Re: {{first_name}} {a|b}";
  in.text_body = "Literal {{email}} and {x|y}";
  in.html_body = "";
  IndividualSendOptions options;
  options.verbatim = true;
  options.in_reply_to = "<original@example.com>";
  std::string references;
  // Builds six ids separated by single spaces. Each is 22 characters, so the value is 6 × 22 + 5 =
  // 137 characters, long enough to force folding.
  for (int i = 0; i < 6; ++i) references += (i ? " " : "") + std::string("<thread-") + std::to_string(i) + "@example.com>";
  options.references = references;
  options.auto_submitted = true;
  ASSERT_EQ(reply_of(send(in, options)).substr(0, 4), "Code");
  const std::string data = server.sessions(1).at(0).data;
  auto mail = test::parse_mail(data);
  EXPECT_EQ(mail.subject, "Re: {{first_name}} {a|b}");
  EXPECT_EQ(mail.leaves.at(0).body, "Literal {{email}} and {x|y}");
  EXPECT_EQ(mail.header("In-Reply-To"), "<original@example.com>");
  EXPECT_EQ(mail.header("Auto-Submitted"), "auto-replied");
  // Long References fold between ids and unfold to the same value.
  EXPECT_NE(data.find("References: <thread-0@example.com>"), std::string::npos);
  std::string unfolded = mail.header("References");
  // Folding inserts a CR LF in front of a space that was already there, so removing just the two
  // line-break characters restores the value. The loop ends when find reports no further break.
  for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
  EXPECT_EQ(unfolded, references);
  EXPECT_EQ(scalar("SELECT subject || '|' || text_body FROM incoming_emails"),
            "Re: {{first_name}} {a|b}|Literal {{email}} and {x|y}");
}

// Individual messages and automatic replies (verbatim, with their reply headers) alike.
TEST_F(IndividualSend, AttachmentNamesAndLongSubjectsReachStrictReadersExactly) {
  auto in = input();
  // The subject mixes Latin, Chinese, a dash and an emoji and then adds 60 accented letters, so it
  // has to be encoded and split over several pieces. It contains no placeholder, so the ordinary
  // and the verbatim send must produce the same text.
  in.subject = "Rechnung für Ihre Bestellung — 发票已支付 🎉 " + test::repeated("é", 60);
  for (const auto& name : test::awkward_file_names()) in.attachments.push_back(attachment(name, "application/pdf", "%PDF"));
  IndividualSendOptions reply;
  reply.verbatim = true;
  reply.auto_submitted = true;
  reply.in_reply_to = "<original@example.com>";
  ASSERT_EQ(reply_of(send(in)).substr(0, 4), "Code");
  ASSERT_EQ(reply_of(send(in, reply)).substr(0, 4), "Code");
  const auto sessions = server.sessions(2);
  ASSERT_EQ(sessions.size(), 2u);
  // Each message is checked by two separate parsers, so a form that one reader tolerates and the
  // other does not still fails here.
  for (const auto& session : sessions) {
    test::expect_file_names(session.data, test::awkward_file_names());
    EXPECT_EQ(test::parse_mail(session.data).subject, in.subject);
    EXPECT_EQ(test::strict_read(session.data).subject, in.subject);
  }
}

// Two sends with the same options.message_id both reach the server and both count as usage, yet
// the mail copy and its attachment row exist once. The sends run at different instants and so get
// different uids, which means the shared Message-ID is what joins them, not a uid clash.
TEST_F(IndividualSend, AMessageSentAgainUnderItsKeptMessageIdKeepsOneSentCopy) {
  auto in = input();
  in.attachments = {attachment("a.pdf", "application/pdf", "%PDF-1")};
  IndividualSendOptions options;
  options.message_id = "kept.1@sender.example";
  ASSERT_EQ(reply_of(send(in, options)).substr(0, 4), "Code");
  ASSERT_EQ(reply_of(send(in, options)).substr(0, 4), "Code");
  const auto sessions = server.sessions(2);
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& session : sessions) EXPECT_EQ(test::parse_mail(session.data).message_id, "kept.1@sender.example");
  // Both sends count against the account's day; the Sent folder shows the message once.
  EXPECT_EQ(stored_counts(), "2/1/1");
  EXPECT_EQ(scalar("SELECT message_id FROM incoming_emails"), "kept.1@sender.example");
  // Without a kept one every send is a message of its own.
  ASSERT_EQ(reply_of(send(in)).substr(0, 4), "Code");
  EXPECT_EQ(stored_counts(), "3/2/2");
}

// Calls mime::build directly, since the check belongs to building the message and needs neither
// account nor server. The three values cover a full CR LF with a header after it, a bare trailing
// LF and another control character.
TEST_F(IndividualSend, ReplyHeaderValuesNeverStartAHeaderLine) {
  for (const char* value : {"<a@b>\r\nBcc: x@evil.example", "<a@b>\n", "<a\x01@b>"}) {
    mime::Message message;
    message.from = {"a@example.com", std::nullopt};
    message.to = {"b@example.com", std::nullopt};
    message.in_reply_to = value;
    EXPECT_EQ(test::error_of(mime::build(message)), "the In-Reply-To value holds a line break or control character");
    // Clearing the first field leaves References as the sole bad value, so the second error can
    // only come from its own check.
    message.in_reply_to.clear();
    message.references = value;
    EXPECT_EQ(test::error_of(mime::build(message)), "the References value holds a line break or control character");
  }
}

TEST_F(IndividualSend, RefusalsSendAndStoreNothing) {
  const auto inactive = add_account("a@example.com", server.port(), false, true);
  const auto unverified = add_account("a@example.com", server.port(), true, false);
  const auto no_password = add_account("a@example.com", server.port());
  // These two accounts get a password so that their state is the one reason left for refusal.
  // no_password gets none and is otherwise active and verified, which isolates the password check.
  for (auto id : {inactive, unverified}) {
    keyring->put(std::string(secrets::kSmtpService), "smtp-account-" + std::to_string(id), "secret");
  }
  const std::string twenty_mib_plus_one(20 * 1024 * 1024 + 1, 'x');
  // Two files of 13 MiB each stay under the per-file limit of 20 but add up to 26, so they trip
  // the total limit of 25 alone.
  const std::string thirteen_mib(13 * 1024 * 1024, 'y');
  // change is applied to a fresh copy of the valid input(), so every row breaks its own condition
  // and inherits nothing from the row before.
  struct Case {
    std::function<void(models::SendIndividualEmailInput&)> change;
    std::string error;
  };
  // The messages are compared exactly, including the details they quote. "QUJD\nRA==" fails at
  // offset 4 because the newline, code 10, follows four good symbols; "QUJDRA" lacks its closing
  // "==". A bad Cc address is quoted in its lower-cased form. Names such as "/" and "a/.." leave
  // no usable last path component.
  const std::vector<Case> cases{
      {[](auto& in) { in.to_email = "Reader at example.com"; }, "Enter a valid recipient email address."},
      {[](auto& in) { in.to_email = "Name <reader@example.com>"; }, "Enter a valid recipient email address."},
      {[](auto& in) { in.subject = " \t "; }, "Enter an email subject."},
      {[](auto& in) { in.text_body = " "; in.html_body = "\n"; }, "Write an email message before sending."},
      {[](auto& in) { in.smtp_account_id = 999; }, "The selected sending account no longer exists."},
      {[&](auto& in) { in.smtp_account_id = inactive; }, "Select an active, verified sending account."},
      {[&](auto& in) { in.smtp_account_id = unverified; }, "Select an active, verified sending account."},
      {[&](auto& in) { in.smtp_account_id = no_password; }, "The SMTP password has not been configured."},
      {[](auto& in) { in.signature_id = 42; }, "The selected email signature no longer exists."},
      {[](auto& in) { in.cc_emails = {"ok@example.com; Not-An-Address"}; },
       "Enter a valid Cc email address: not-an-address"},
      {[](auto& in) { in.bcc_emails = {"ok@example.com", "x@"}; }, "Enter a valid Bcc email address: x@"},
      {[](auto& in) { in.attachments = {attachment("/", "text/plain", "x")}; },
       "Every attachment must have a valid filename."},
      {[](auto& in) { in.attachments = {attachment("a/..", "text/plain", "x")}; },
       "Every attachment must have a valid filename."},
      {[](auto& in) { in.attachments = {attachment("C:\\a\\..", "text/plain", "x")}; },
       "Every attachment must have a valid filename."},
      {[](auto& in) { in.attachments = {attachment("  ", "text/plain", "x")}; },
       "Every attachment must have a valid filename."},
      {[](auto& in) { in.attachments = {{"bad.bin", "", "QUJD\nRA=="}}; },
       "Unable to decode attachment bad.bin: Invalid symbol 10, offset 4."},
      {[](auto& in) { in.attachments = {{"short.bin", "", "QUJDRA"}}; },
       "Unable to decode attachment short.bin: Invalid padding"},
      {[&](auto& in) { in.attachments = {attachment("big.bin", "", twenty_mib_plus_one)}; },
       "big.bin exceeds the 20 MB per-file attachment limit."},
      {[&](auto& in) { in.attachments = {attachment("a.bin", "", thirteen_mib), attachment("b.bin", "", thirteen_mib)}; },
       "Email attachments exceed the 25 MB total limit."},
  };
  for (const auto& [change, error] : cases) {
    auto in = input();
    change(in);
    auto result = send(in);
    ASSERT_FALSE(result.has_value()) << error;
    EXPECT_EQ(result.error().message, error);
    EXPECT_FALSE(result.error().transient) << error;
  }
  // The zero timeout asks for the sessions seen so far without waiting for one. Checking once
  // after the loop is enough, because nothing here removes sessions or rows that an earlier case
  // would have left.
  EXPECT_EQ(server.sessions(0, 0ms).size(), 0u);
  EXPECT_EQ(stored_counts(), "0/0/0");
}

// Calls the decoder directly, so the boundary is tested without sending 25 MiB. 20 + 5 MiB meets
// the per-file and the total limit exactly and passes; one more byte in the second file breaks the
// total while that file stays far below its own limit.
TEST_F(IndividualSend, AttachmentLimitsAreInclusive) {
  const std::string twenty_mib(20 * 1024 * 1024, 'a');
  const std::string five_mib(5 * 1024 * 1024, 'b');
  auto decoded = imap_client::decode_individual_attachments(
      {attachment("a.bin", "", twenty_mib), attachment("b.bin", " text/plain ", five_mib)});
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].bytes.size(), twenty_mib.size());
  EXPECT_EQ((*decoded)[1].content_type, "text/plain");
  EXPECT_EQ(test::error_of(imap_client::decode_individual_attachments(
                {attachment("a.bin", "", twenty_mib), attachment("b.bin", "", five_mib + "c")})),
            "Email attachments exceed the 25 MB total limit.");
}

TEST_F(IndividualSend, CopyRecipientsAreNormalisedOnceEach) {
  std::set<std::string> used{"reader@example.com"};
  auto cc = imap_client::normalize_copy_recipients({"A@x.example;a@x.example,b@x.example", ";,", "READER@example.com"},
                                                   "Cc", used);
  ASSERT_TRUE(cc.has_value()) << cc.error();
  EXPECT_EQ(*cc, (std::vector<std::string>{"a@x.example", "b@x.example"}));
  auto bcc = imap_client::normalize_copy_recipients({" B@X.example ", "c@x.example"}, "Bcc", used);
  ASSERT_TRUE(bcc.has_value()) << bcc.error();
  EXPECT_EQ(*bcc, (std::vector<std::string>{"c@x.example"}));
}

TEST_F(IndividualSend, MessageIdDomainFallsBackWithoutASenderDomain) {
  for (const auto& [from, domain] : std::vector<std::pair<std::string, std::string>>{
           {"no-at-sign", "@quillmarsh.local"}, {"a@", "@quillmarsh.local"}, {"a@b@Mail.Example ", "@mail.example"}}) {
    const std::string id = imap_client::individual_message_id(7, from);
    EXPECT_TRUE(id.starts_with("quillmarsh.individual.7.")) << id;
    EXPECT_TRUE(id.ends_with(domain)) << id;
  }
  // The account has a password and is active and verified, so the send gets past those checks and
  // fails on the address "nobody".
  const auto bare = add_account("nobody", server.port());
  keyring->put(std::string(secrets::kSmtpService), "smtp-account-" + std::to_string(bare), "secret");
  // The transport refuses the From address itself, before any connection.
  auto in = input();
  in.smtp_account_id = bare;
  auto result = send(in);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().transient);
  EXPECT_EQ(stored_counts(), "0/0/0");
}

TEST_F(IndividualSend, TransportFailuresArePassedOnWithTheirFlag) {
  // The scripts are used up one per session in order: the first send meets 550 and the second 451.
  // The pair shows that the transient flag follows the reply code, and that both kinds of failure
  // leave no rows behind.
  server.set_session_scripts({SmtpScriptFor("RCPT", 550), SmtpScriptFor("RCPT", 451)});
  auto refused = send(input());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("SMTP delivery failed: permanent error (550)")) << refused.error().message;
  EXPECT_FALSE(refused.error().transient);
  auto later = send(input());
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().message.starts_with("SMTP delivery failed: transient error (451)")) << later.error().message;
  EXPECT_TRUE(later.error().transient);
  EXPECT_EQ(stored_counts(), "0/0/0");
}

// One trigger per round blocks one of the four local writes. The mail still goes out, so the
// result is a value with a warning and not an error, and the writes that had succeeded must be
// undone too. Zero counts after each round also keep the rounds independent.
TEST_F(IndividualSend, RefusedLocalRecordsAfterTheSendGiveTheirWarningAndLeaveNothing) {
  struct Case {
    std::string trigger;
    std::string warning;
  };
  for (const auto& [trigger, warning] : std::vector<Case>{
           {"BEFORE INSERT ON smtp_usage_events", "The email was sent, but its usage could not be recorded: refused"},
           {"BEFORE INSERT ON incoming_emails", "The email was sent, but its Sent Mail copy could not be saved: refused"},
           {"BEFORE INSERT ON incoming_attachments",
            "The email was sent, but an attachment copy could not be saved: refused"},
           {"BEFORE UPDATE ON incoming_emails",
            "The email was sent, but its attachment details could not be linked: refused"},
       }) {
    // RAISE(ABORT) fails the blocked statement with the text 'refused', which is what ends each
    // expected warning. The trigger name is reused, so it must be dropped before the next round
    // creates its own.
    exec("CREATE TRIGGER refuse " + trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto in = input();
    // Without an attachment no attachment row would be inserted, and the third trigger would have
    // nothing to block.
    in.attachments = {attachment("a.txt", "text/plain", "a")};
    auto result = send(in);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(std::holds_alternative<SentWithWarning>(*result)) << trigger;
    EXPECT_EQ(std::get<SentWithWarning>(*result).warning, warning);
    EXPECT_EQ(std::get<SentWithWarning>(*result).reply.substr(0, 4), "Code");
    EXPECT_EQ(stored_counts(), "0/0/0") << trigger;
    exec("DROP TRIGGER refuse");
  }
  EXPECT_EQ(server.accepted_messages(), 4u);

  // The command answers the reply text, one space and the warning.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON smtp_usage_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // From here on the calls go through the command that takes AppState, which offers no seams and
  // reports errors as plain text. It reduces both kinds of success to one string, and a send
  // without a warning returns the reply with nothing added.
  runtime::App app{runtime, runtime::App::Services{}};
  AppState state = AppState::create(database, app);
  auto answer = runtime.block_on(imap_client::send_individual_email(state, input()));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer,
            "Code { severity: PositiveCompletion, category: MailSystem, detail: Zero } The email was sent, but its usage "
            "could not be recorded: refused");
  exec("DROP TRIGGER refuse");
  auto clean = runtime.block_on(imap_client::send_individual_email(state, input()));
  ASSERT_TRUE(clean.has_value()) << clean.error();
  EXPECT_EQ(*clean, "Code { severity: PositiveCompletion, category: MailSystem, detail: Zero }");
  auto bad = runtime.block_on(imap_client::send_individual_email(state, [&] {
    auto in = input();
    in.subject = "";
    return in;
  }()));
  EXPECT_EQ(test::error_of(bad), "Enter an email subject.");
}

TEST_F(IndividualSend, ADailyLimitAlreadyReachedDoesNotStopAnIndividualSend) {
  // One earlier event uses up the limit of 1. It is of type 'test', so the count at the end,
  // filtered on 'individual', can be satisfied only by the new send.
  exec("UPDATE smtp_accounts SET default_limit = 1");
  exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type) VALUES (" + std::to_string(account) + ", 'test')");
  ASSERT_EQ(reply_of(send(input())).substr(0, 4), "Code");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events WHERE usage_type = 'individual'"), "1");
}

}  // namespace

namespace {

// A message that left without an answer to its final dot comes back unconfirmed and not transient,
// so neither the user's send nor an automatic reply's retry sends it again by itself.
TEST_F(IndividualSend, NoAnswerAfterTheMessageLeftIsUnconfirmedAndNeverTransient) {
  test::SmtpScript script;
  script.stall_at = "DOT";
  // A second server is needed with its own script, and the account's port is then pointed at it;
  // the fixture's server plays no part in this test.
  test::ScriptedSmtpServer silent(script);
  exec("UPDATE smtp_accounts SET port = " + std::to_string(silent.port()));
  imap_client::IndividualSendSeams seams;
  seams.now = [] { return kPrepared; };
  seams.transport.timeout = 5s;
  // The wait for the answer to the final dot has its own timeout. send() does not set it, so the
  // seams are built here; two seconds keeps the deliberate silence short.
  seams.transport.final_reply_timeout = 2s;
  auto result = runtime.block_on(imap_client::send_individual_email_for_database(runtime, database, input(), {}, seams));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "No answer from the server after the message was sent: it may have been delivered, so it was not sent again.");
  EXPECT_FALSE(result.error().transient);
  EXPECT_TRUE(result.error().unconfirmed);
  EXPECT_EQ(silent.received_messages(), 1u);
  // Its records stay: it counts toward the day and shows in Sent as perhaps sent.
  EXPECT_EQ(stored_counts(), "1/1/0");
  EXPECT_EQ(scalar("SELECT local_folder || '/' || send_state FROM incoming_emails"), "sent/unconfirmed");
}

// The records exist before the server is asked: at the moment the server holds the final dot (where
// a stopped run leaves them) the usage counts and the Sent copy says it may have been sent; the
// answer then makes it an ordinary Sent copy. A refusal takes them back.
TEST_F(IndividualSend, IsRecordedAsBeingSentBeforeTheServerIsAsked) {
  test::SmtpScript script;
  script.hold_at = "DOT";
  test::ScriptedSmtpServer held(script);
  exec("UPDATE smtp_accounts SET port = " + std::to_string(held.port()));
  // The server answers the final dot only once the records were read while it held the message.
  std::string at_the_dot = "the message never reached the server's final dot";
  // Lets the watcher stop waiting when send() returns without the server having held anything;
  // otherwise the join would take up to 120 seconds.
  std::atomic<bool> finished{false};
  // A second thread is needed because send() blocks this one until the server answers. The watcher
  // must read the tables before release_held(), since the reply changes the state it wants to see,
  // and it releases in every case so that the send can end.
  std::thread watcher([&] {
    test::eventually([&] { return held.held_sessions() > 0 || finished; }, 120s);
    if (held.held_sessions() == 1) at_the_dot = stored_counts() + " " + scalar("SELECT send_state FROM incoming_emails");
    held.release_held();
  });
  auto in = input();
  in.attachments = {attachment("a.txt", "text/plain", "a")};
  const auto sent = send(in);
  finished = true;
  // Joining first makes the watcher's write to at_the_dot complete and visible before this thread
  // reads it.
  watcher.join();
  EXPECT_EQ(reply_of(sent).substr(0, 4), "Code");
  EXPECT_EQ(at_the_dot, "1/1/1 sending");
  // After acceptance send_state is an empty string, hence the blank at the end of the expected
  // text.
  EXPECT_EQ(stored_counts() + " " + scalar("SELECT send_state FROM incoming_emails"), "1/1/1 ");

  test::SmtpScript refusing;
  refusing.replies["DOT"] = {554, "5.7.1 Rejected"};
  held.set_session_scripts({refusing});
  const auto refused = send(input());
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().unconfirmed);
  // The counts are those of the first, accepted send; the refused one has added nothing lasting.
  EXPECT_EQ(stored_counts(), "1/1/1");
}

// Until its data starts nothing can have arrived: the copy is only prepared (shown as not sent) and
// counts nothing; a send that stops there takes it back.
TEST_F(IndividualSend, BeforeItsDataLeavesTheCopyIsPreparedAndCountsNothing) {
  // The order matters: the released round leaves an accepted copy behind, and the second round's
  // expected values build on it.
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "kept back");
    std::string before_data;
    imap_client::IndividualSendSeams seams;
    // These calls bypass send(), so the two rounds set their own instants, one microsecond apart,
    // to give the copies different uids.
    seams.now = [at = kPrepared + std::chrono::microseconds(release ? 1 : 2)] { return at; };
    seams.transport.timeout = 5s;
    // Runs when the transport is ready to send the message data, and its return value decides
    // whether it goes ahead. Reading the tables here captures the state just before anything
    // leaves.
    seams.transport.release_data = [&] {
      before_data = stored_counts() + " " + scalar("SELECT group_concat(send_state) FROM incoming_emails");
      return release;
    };
    const auto accepted = server.accepted_messages();
    auto result = runtime.block_on(imap_client::send_individual_email_for_database(runtime, database, input(), {}, seams));
    // The second round finds the first one's copy, sent, beside its own.
    EXPECT_EQ(before_data, release ? "0/1/0 prepared" : "1/2/0 ,prepared");
    if (release) {
      EXPECT_EQ(reply_of(result).substr(0, 4), "Code");
      EXPECT_EQ(stored_counts() + " " + scalar("SELECT send_state FROM incoming_emails"), "1/1/0 ");
      EXPECT_EQ(server.accepted_messages(), accepted + 1);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, "SMTP delivery abandoned before the message was sent");
      EXPECT_FALSE(result.error().unconfirmed);
      // The prepared copy of this round is gone again, and what remains is the event and the copy
      // of the first round.
      EXPECT_EQ(stored_counts(), "1/1/0");
      EXPECT_EQ(server.accepted_messages(), accepted);
    }
  }
}

}  // namespace
