// Sending documents for the invoicing application against SMTP servers on loopback: the account
// choice, the per-message rules, the shared daily limit, the delivery rows and the response.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "carvello/carvello_support.hpp"
#include "fixtures/aiosmtpd_server.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"

namespace quillmarsh::test {
namespace {

using nlohmann::json;

class CarvelloSend : public CarvelloTest {
 public:
  // Flattens the delivery table into text, one line per row in insertion order with the columns
  // joined by a bar, so a test can compare the whole table at once. The time sent is reduced to 0
  // or 1 because its value changes with each run; an empty table gives an empty string.
  std::string rows() const {
    std::string all;
    for (const auto& row : store().column(
             "SELECT source_app, source_kind, source_id, recipient, status, provider_response, sent_at IS NOT NULL "
             "FROM integration_deliveries ORDER BY id")) {
      all += row + "\n";
    }
    return all;
  }
};

TEST_F(CarvelloSend, StatusNamesTheAccountThatWouldSend) {
  ScriptedSmtpServer server;
  auto older = account(server.port(), 500, "old@example.com");
  // Both accounts are created within moments of each other, so the first is moved back to 2020 to
  // make the order certain. The expected list runs newest first, and the newest is the one picked
  // when a request names no account.
  store().exec("UPDATE smtp_accounts SET created_at = '2020-01-01 00:00:00' WHERE id = ?1", {std::to_string(older)});
  auto newer = account(server.port(), 500, "new@example.com");
  auto unverified = store().account(0, 500, 500, server.port(), "no@example.com");
  store().exec("UPDATE smtp_accounts SET is_verified = 0 WHERE id = ?1", {std::to_string(unverified)});

  const std::string accounts = R"([{"id":)" + std::to_string(newer) + R"(,"name":"Account","fromEmail":"new@example.com"},{"id":)" +
                               std::to_string(older) + R"(,"name":"Account","fromEmail":"old@example.com"}])";
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(process(R"({"version":2,"requestId":"s-1","action":"status"})").dump(),
            R"({"version":2,"requestId":"s-1","ok":true,"ready":true,"appVersion":"2.3.5","smtpAccounts":)" + accounts +
                R"(,"selectedSmtpAccountId":)" + std::to_string(newer) +
                R"(,"smtpAccountName":"Account","smtpFromEmail":"new@example.com","sentCount":0,"failedCount":0,)"
                R"("failures":[],"message":"Quillmarsh is ready to send Carvello documents."})");

  auto chosen = process(R"({"version":2,"requestId":"s-2","action":"status","smtpAccountId":)" + std::to_string(older) + "}");
  EXPECT_EQ(chosen["selectedSmtpAccountId"], older);

  // Asking for an unusable account does not fall back to the newest one. The request itself
  // succeeds, so ok stays true, but ready is false, the selection is null, and the usable accounts
  // are still listed to choose from.
  auto gone = process(R"({"version":2,"requestId":"s-3","action":"status","smtpAccountId":)" + std::to_string(unverified) + "}");
  EXPECT_EQ(gone["ok"], true);
  EXPECT_EQ(gone["ready"], false);
  EXPECT_EQ(gone["selectedSmtpAccountId"], nullptr);
  EXPECT_EQ(gone["smtpAccounts"].dump(), accounts);
  EXPECT_EQ(gone["message"],
            "The SMTP account selected in Carvello is no longer active and verified. Choose another account in Carvello Settings.");

  // An account made directly through the store has no password here. The request is a send with no
  // messages, yet the answer is about the password, so the account is checked before the message
  // count. The selection still names the account, unlike the unverified case.
  auto without = store().account(0, 500, 500, server.port(), "nopass@example.com");
  auto no_password = process(R"({"version":2,"requestId":"s-4","action":"send","smtpAccountId":)" + std::to_string(without) + "}");
  EXPECT_EQ(no_password["ready"], false);
  EXPECT_EQ(no_password["selectedSmtpAccountId"], without);
  EXPECT_EQ(no_password["message"], "The SMTP password has not been configured.");

  EXPECT_EQ(process(R"({"version":3,"requestId":"s-5","action":"status"})")["message"],
            "This Carvello integration request version is not supported. Update both applications.");
  EXPECT_EQ(process(R"({"version":3,"requestId":"s-5","action":"status"})")["requestId"], "s-5");
  EXPECT_EQ(rows(), "");
}

TEST_F(CarvelloSend, TheDocumentArrivesUnderItsNameAtTheTrimmedAddress) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  ASSERT_TRUE(server.ok());
  auto id = account(server.port());
  // The file on disk has no .pdf ending and is still accepted: the ending rule applies to
  // fileName, whose folder part is dropped and whose capitals are kept.
  auto pdf_path = pdf("generated-7f3a.bin", 4096);
  auto m = message("42", pdf_path, "  customer@example.com ");
  m["attachments"][0]["fileName"] = "some/folder/Invoice 42.PDF";
  m["subject"] = "  Invoice 42  ";
  auto response = process(send_request(json::array({m})).dump());
  EXPECT_EQ(response["ok"], true) << response.dump();
  EXPECT_EQ(response["sentCount"], 1);
  EXPECT_EQ(response["message"], "1 email message(s) sent through Quillmarsh.");
  EXPECT_EQ(response["selectedSmtpAccountId"], id);

  auto received = server.messages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].rcpt_tos, std::vector<std::string>{"customer@example.com"});
  auto mail = parse_mail(received[0].data);
  EXPECT_EQ(mail.subject, "Invoice 42");
  // The two leaves are one body and the attachment, so the PDF is at index 1. Its bytes must equal
  // the generated ones, which shows that the transfer encoding loses nothing.
  ASSERT_EQ(mail.leaves.size(), 2u) << mail.structure;
  EXPECT_EQ(mail.leaves[1].content_type, "application/pdf");
  EXPECT_EQ(mail.leaves[1].filename, "Invoice 42.PDF");
  EXPECT_EQ(mail.leaves[1].body, pdf_bytes(4096));

  auto recorded = store().column("SELECT recipient, status, sent_at IS NOT NULL, provider_response <> '' FROM integration_deliveries");
  // The address is trimmed for the envelope only; the row keeps it with its spaces, as the request
  // gave it. The two flags say that a send time and a provider response were stored.
  EXPECT_EQ(recorded, std::vector<std::string>{"  customer@example.com |successful|1|1"});
  // The request and its file stay as they were.
  EXPECT_TRUE(std::filesystem::exists(pdf_path));
}

// One way to spoil a valid message. The change gets the fixture too, because some cases must
// create files or links, and reason is the exact text the matching failure must carry.
struct RuleCase {
  const char* name;
  std::function<void(json&, CarvelloSend&)> change;
  const char* reason;
};

// Sends one request of 22 messages: a good one, the 20 spoiled ones in table order, and a good one
// at the upper limits. Each spoiled message departs from a valid one in a single respect, so its
// reason is unambiguous, and the last message going out shows that refusals do not end the run.
TEST_F(CarvelloSend, EachRuleRefusesItsMessageAndTheOthersStillGo) {
  ScriptedSmtpServer server;
  account(server.port());
  const std::string big_text(20'001, 'a');
  const RuleCase cases[] = {
      {"source kind capitalised", [](json& m, auto&) { m["sourceKind"] = "Invoice"; },
       "Quillmarsh only accepts invoice, quote, or payment receipt requests from Carvello."},
      {"source id of spaces", [](json& m, auto&) { m["sourceId"] = "   "; }, "The source document identity is invalid."},
      {"source id of 81 bytes", [](json& m, auto&) { m["sourceId"] = std::string(81, 'x'); },
       "The source document identity is invalid."},
      {"display-name address", [](json& m, auto&) { m["toEmail"] = "Bob <bob@example.com>"; },
       "The contact email address is invalid."},
      {"subject of 201 characters", [](json& m, auto&) { m["subject"] = std::string(201, 's'); },
       "The email subject must contain 1 to 200 characters."},
      {"blank subject", [](json& m, auto&) { m["subject"] = " \t "; }, "The email subject must contain 1 to 200 characters."},
      {"text too long", [&](json& m, auto&) { m["textBody"] = big_text; }, "The email message is too large."},
      {"both bodies blank", [](json& m, auto&) { m["textBody"] = " "; m["htmlBody"] = "\n"; },
       "The email message cannot be empty."},
      {"no attachment", [](json& m, auto&) { m["attachments"] = json::array(); },
       "The email must include the generated PDF attachment."},
      {"content type in capitals", [](json& m, auto&) { m["attachments"][0]["contentType"] = "application/PDF"; },
       "Only generated PDF attachments are accepted from Carvello."},
      {"missing file", [](json& m, auto& t) { m["attachments"][0]["path"] = (t.root() / "gone.pdf").string(); },
       "A generated PDF attachment could not be opened."},
      {"file outside the folder",
       [](json& m, auto& t) {
         auto path = t.environment().temp_folder / "outside.pdf";
         write_text(path, pdf_bytes());
         m["attachments"][0]["path"] = path.string();
       },
       "A generated PDF attachment is outside the approved temporary folder."},
      {"link inside pointing outside",
       [](json& m, auto& t) {
         // The link lies inside the approved folder and only its target is outside, so comparing
         // the path as written would let it through; the path has to be resolved first.
         auto path = t.environment().temp_folder / "target.pdf";
         write_text(path, pdf_bytes());
         std::filesystem::create_symlink(path, t.root() / "link.pdf");
         m["attachments"][0]["path"] = (t.root() / "link.pdf").string();
       },
       "A generated PDF attachment is outside the approved temporary folder."},
      {"a FIFO as attachment",
       [](json& m, auto& t) {
         ::mkfifo((t.root() / "fifo.pdf").c_str(), 0600);
         // Opening a FIFO for reading normally blocks until a writer appears, and none does here,
         // so a plain blocking open would hang the test instead of giving this reason.
         m["attachments"][0]["path"] = (t.root() / "fifo.pdf").string();
       },
       "A generated PDF attachment could not be read."},
      {"a folder as attachment",
       [](json& m, auto& t) {
         std::filesystem::create_directory(t.root() / "dir.pdf");
         m["attachments"][0]["path"] = (t.root() / "dir.pdf").string();
       },
       "A generated PDF attachment could not be read."},
      {"over 20 MiB", [](json& m, auto& t) { m["attachments"][0]["path"] = t.pdf("huge.pdf", 20 * 1024 * 1024 + 1).string(); },
       "A generated PDF attachment exceeds the 20 MB limit."},
      {"two of 15 MiB",
       [](json& m, auto& t) {
         // Each file is 15 MiB and passes the 20 MB limit alone; together they make 30 MiB, over
         // the 25 MB total. The first attachment is copied so that both keep the other valid
         // fields.
         auto first = m["attachments"][0];
         first["path"] = t.pdf("a15.pdf", 15 * 1024 * 1024).string();
         auto second = first;
         second["path"] = t.pdf("b15.pdf", 15 * 1024 * 1024).string();
         m["attachments"] = json::array({first, second});
       },
       "The email attachments exceed the 25 MB total limit."},
      {"marker without its hyphen",
       [](json& m, auto& t) {
         // The text starts with %PDF but lacks the hyphen that belongs to the marker, so a check
         // of the first four bytes alone would accept it.
         write_text(t.root() / "nohyphen.pdf", "%PDF1.7 body");
         m["attachments"][0]["path"] = (t.root() / "nohyphen.pdf").string();
       },
       "A generated attachment is not a valid PDF file."},
      {"name ending .pdf.txt", [](json& m, auto&) { m["attachments"][0]["fileName"] = "invoice.pdf.txt"; },
       "The PDF attachment filename is invalid."},
      {"name ending in a slash", [](json& m, auto&) { m["attachments"][0]["fileName"] = "invoice.pdf/"; },
       "The PDF attachment filename is invalid."},
  };
  auto good_pdf = pdf("good.pdf");
  json messages = json::array();
  messages.push_back(message("first", good_pdf));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index ends up in both the source id and the display number. The failures are matched by
    // display number below because two cases overwrite the source id.
    auto m = message("m" + std::to_string(i), good_pdf);
    cases[i].change(m, *this);
    messages.push_back(m);
  }
  // Sits on the limits: an 80-byte source id, and a subject of 204 characters that trims to 200,
  // so the length is measured after trimming. An empty text body is allowed because the HTML body
  // has content.
  auto edge = message("edge", good_pdf);
  edge["sourceId"] = std::string(80, 'e');
  edge["subject"] = "  " + std::string(200, 's') + "  ";
  edge["textBody"] = "";
  edge["htmlBody"] = "<p>Your invoice.</p>";
  messages.push_back(edge);

  auto response = process(send_request(messages).dump());
  // One failure is enough to make ok false, while ready stays true because the account could send.
  // The 2 sent are the first message and the edge one.
  EXPECT_EQ(response["ok"], false);
  EXPECT_EQ(response["ready"], true);
  EXPECT_EQ(response["sentCount"], 2);
  EXPECT_EQ(response["failedCount"], std::size(cases));
  EXPECT_EQ(response["message"], "2 message(s) sent and " + std::to_string(std::size(cases)) + " failed.");
  ASSERT_EQ(response["failures"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(response["failures"][i]["message"], cases[i].reason) << cases[i].name;
    EXPECT_EQ(response["failures"][i]["displayNumber"], "INV-m" + std::to_string(i)) << cases[i].name;
  }
  EXPECT_EQ(server.accepted_messages(), 2u);
  EXPECT_EQ(store().scalar("SELECT COUNT(*) FROM integration_deliveries WHERE status = 'failed' AND sent_at IS NULL"),
            std::to_string(std::size(cases)));
  // A refused source kind is recorded as the request gave it.
  EXPECT_EQ(store().scalar("SELECT source_kind FROM integration_deliveries WHERE source_id = 'm0'"), "Invoice");
}

TEST_F(CarvelloSend, ARefusalOfTheServerIsRecordedWithItsText) {
  SmtpScript script;
  // The refusal comes at the recipient step. The same composed text, with the code in brackets,
  // must appear in the response and in the row, whose last column is 0 because nothing was sent.
  script.replies["RCPT"] = {550, "5.1.1 No such user"};
  ScriptedSmtpServer server(script);
  account(server.port());
  auto response = process(send_request(json::array({message("1", pdf("a.pdf"))})).dump());
  const std::string reason = "SMTP delivery failed: permanent error (550): 5.1.1 No such user";
  EXPECT_EQ(response["failures"][0]["message"], reason);
  EXPECT_EQ(response["sentCount"], 0);
  EXPECT_EQ(rows(), "carvello|invoice|1|customer@example.com|failed|" + reason + "|0\n");
}

// Today's use is one campaign delivery plus two usage events, 3 in all. A limit of 5 leaves 2
// places for the 4 messages, so ids 0 and 1 go and the first failure is id 2.
TEST_F(CarvelloSend, TheDailyLimitCountsCampaignsAndUsageEvents) {
  ScriptedSmtpServer server;
  auto id = account(server.port(), 5);
  auto list = store().list();
  auto campaign = store().campaign(list);
  auto delivery = store().delivery(campaign, store().contact("c@example.com", list), "successful");
  store().exec("UPDATE deliveries SET smtp_account_id = ?1, sent_at = CURRENT_TIMESTAMP WHERE id = ?2",
               {std::to_string(id), std::to_string(delivery)});
  store().exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type, recipient) VALUES (?1, 'test', 'x'), (?1, 'individual', 'y')",
               {std::to_string(id)});
  // Yesterday's sends do not count.
  store().exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type, recipient, created_at) VALUES (?1, 'test', 'z', datetime('now', '-1 day'))",
               {std::to_string(id)});

  json messages = json::array();
  for (int i = 0; i < 4; ++i) messages.push_back(message(std::to_string(i), pdf("p" + std::to_string(i) + ".pdf")));
  auto response = process(send_request(messages).dump());
  EXPECT_EQ(response["sentCount"], 2);
  EXPECT_EQ(response["failedCount"], 2);
  EXPECT_EQ(response["failures"][0]["message"], "The active SMTP account has reached its daily limit of 5 messages.");
  EXPECT_EQ(response["failures"][0]["sourceId"], "2");

  // Zero is a real limit that lets nothing out, not a sign for unlimited. A new source id is used
  // so the message cannot be taken for one already sent.
  store().exec("UPDATE smtp_accounts SET default_limit = 0");
  auto none = process(send_request(json::array({message("9", pdf("p9.pdf"))})).dump());
  EXPECT_EQ(none["sentCount"], 0);
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["failures"][0]["message"], "The active SMTP account has reached its daily limit of 0 messages.");
}

// Unlike a broken rule in one message, a wrong count stops the request before anything is sent or
// recorded. The answer is not ready and lists no accounts, but it still carries the request id.
TEST_F(CarvelloSend, TheMessageCountFailsTheWholeSend) {
  ScriptedSmtpServer server;
  account(server.port());
  auto pdf_path = pdf("a.pdf");
  json many = json::array();
  for (int i = 0; i < 101; ++i) many.push_back(message(std::to_string(i), pdf_path));
  for (const auto& messages : {json::array(), many}) {
    auto response = process(send_request(messages).dump());
    EXPECT_EQ(response["message"], "An integration send must contain between 1 and 100 messages.");
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["ready"], false);
    EXPECT_EQ(response["requestId"], "req-1");
    EXPECT_EQ(response["smtpAccounts"].size(), 0u);
  }
  EXPECT_EQ(process(R"({"version":2,"requestId":"r","action":"send"})")["message"],
            "An integration send must contain between 1 and 100 messages.");
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(server.accepted_messages(), 0u);
}

TEST_F(CarvelloSend, ARecordingFailureAfterMailWentOutAnswersWhatWasSent) {
  ScriptedSmtpServer server;
  account(server.port());
  // The trigger makes the insert for b fail after its mail has been accepted. Its text comes back
  // as the database error and ends up in the response message.
  store().exec("CREATE TRIGGER refuse_second BEFORE INSERT ON integration_deliveries WHEN NEW.source_id = 'b' "
               "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto pdf_path = pdf("a.pdf");
  auto refused = message("x", pdf_path);
  refused["sourceKind"] = "letter";
  // The order matters: a is sent and recorded, x is refused and recorded, b is sent but its row
  // fails, and c is not tried. So 2 were sent and 1 failed, and the recording error replaces the
  // usual summary.
  auto response = process(
      send_request(json::array({message("a", pdf_path), refused, message("b", pdf_path), message("c", pdf_path)})).dump());
  EXPECT_EQ(response["ok"], false);
  EXPECT_EQ(response["ready"], true);
  EXPECT_EQ(response["sentCount"], 2) << "the message whose row failed went out";
  EXPECT_EQ(response["failedCount"], 1);
  EXPECT_EQ(response["failures"][0]["sourceId"], "x");
  EXPECT_EQ(response["message"], "Unable to record the Carvello email delivery: disk is full");
  EXPECT_EQ(server.accepted_messages(), 2u) << "later messages are not attempted";
  EXPECT_EQ(store().column("SELECT source_id || ':' || status FROM integration_deliveries ORDER BY id"),
            (std::vector<std::string>{"a:successful", "x:failed"}));
}

TEST_F(CarvelloSend, ARequestSentAgainSendsOnlyWhatItHadNotSent) {
  ScriptedSmtpServer server;
  account(server.port());
  auto pdf_path = pdf("a.pdf");
  // The first try stopped after "a" had gone out and "b" had been refused.
  SmtpScript refused;
  refused.replies["RCPT"] = {451, "4.3.0 Mailbox busy"};
  // Scripts are handed out by session: the first accepts, the second refuses the recipient. The
  // test relies on each message using a session of its own, in order, so a goes and b fails.
  server.set_session_scripts({SmtpScript{}, refused});
  auto first = process(send_request(json::array({message("a", pdf_path), message("b", pdf_path)})).dump());
  EXPECT_EQ(first["sentCount"], 1);
  ASSERT_EQ(server.accepted_messages(), 1u);
  // The same request again: "a" is answered as sent without a second copy, "b" and "c" go.
  auto again = process(
      send_request(json::array({message("a", pdf_path), message("b", pdf_path), message("c", pdf_path)})).dump());
  EXPECT_EQ(again["ok"], true) << again.dump();
  // The count of 3 includes a, which went out on the first try, while the server's total rises
  // only from 1 to 3. The caller therefore sees the request as complete.
  EXPECT_EQ(again["sentCount"], 3);
  EXPECT_EQ(again["message"], "3 email message(s) sent through Quillmarsh.");
  EXPECT_EQ(server.accepted_messages(), 3u);
  // The same document to another recipient, or in a request of another id, is a send of its own.
  auto other = send_request(json::array({message("a", pdf_path, "second@example.com"), message("c", pdf_path)}));
  // The new id covers both messages. Here c differs from its earlier send in nothing but this id
  // and goes again, which takes the server's total from 3 to 5.
  other["requestId"] = "req-2";
  EXPECT_EQ(process(other.dump())["sentCount"], 2);
  EXPECT_EQ(server.accepted_messages(), 5u);
  // The failed row of b stays beside its later success: a retry adds a row and leaves the earlier
  // one alone.
  EXPECT_EQ(store().column("SELECT request_id || ':' || source_id || ':' || status FROM integration_deliveries ORDER BY id"),
            (std::vector<std::string>{"req-1:a:successful", "req-1:b:failed", "req-1:b:successful", "req-1:c:successful",
                                      "req-2:a:successful", "req-2:c:successful"}));
}

// Two requests of 2 messages want 4 places and the limit gives 3. If each request read the count
// and sent without regard to the other, both could pass the check for the last place.
TEST_F(CarvelloSend, ConcurrentRequestsTogetherKeepTheDailyLimit) {
  ScriptedSmtpServer server;
  account(server.port(), 3);
  auto pdf_path = pdf("a.pdf");
  std::vector<std::filesystem::path> requests;
  for (int r = 0; r < 2; ++r) {
    json messages = json::array();
    for (int i = 0; i < 2; ++i) messages.push_back(message(std::to_string(r) + "-" + std::to_string(i), pdf_path));
    requests.push_back(request_file(send_request(messages).dump(), "r" + std::to_string(r) + ".json"));
  }
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<carvello::IntegrationResponse> responses(2);
  {
    // Both threads are joined when this block ends, so the responses are complete before they are
    // read.
    std::jthread first([&] { responses[0] = carvello::process_request(store().database(), requests[0], environment()); });
    std::jthread second([&] { responses[1] = carvello::process_request(store().database(), requests[1], environment()); });
  }
  // Which request loses a message depends on timing, so only the sum is fixed.
  EXPECT_EQ(responses[0].sent_count + responses[1].sent_count, 3);
  EXPECT_EQ(server.accepted_messages(), 3u);
  EXPECT_EQ(store().scalar("SELECT COUNT(*) FROM integration_deliveries WHERE status = 'successful'"), "3");
}

}  // namespace
}  // namespace quillmarsh::test
