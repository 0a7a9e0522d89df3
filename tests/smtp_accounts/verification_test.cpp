// The verification code flow against real SMTP peers on loopback, and the hints of a failed send.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "commands/accounts/smtp_test.hpp"
#include "common/time.hpp"
#include "fixtures/aiosmtpd_server.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "smtp_accounts/smtp_support.hpp"
#include "fixtures/test_certificates.hpp"
#include "smtp_accounts/smtp_fixture.hpp"
#include "test_support/expected.hpp"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the fixture; it gives these tests their own suite name. GoogleTest builds a new
// fixture object per test, so rows, stored passwords, the clock and the drawn code don't carry
// over from one test to the next.
class Verification : public SmtpAccountsTest {};

// Walks the whole flow for one account: begin saves the row and sends the mail, the code is read
// back from the received message, and confirm marks the account verified. The later steps rely on
// the account id and code that the earlier ones produced.
TEST_F(Verification, ANewAccountIsSavedUnverifiedGetsItsCodeAndIsVerifiedByIt) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  ASSERT_TRUE(server.ok());
  // Swaps the fixture's fixed code for the real generator, so the test can't know the code
  // beforehand and has to take it from the mail, as a user would.
  seams.draw_code = commands::real_smtp_seams().draw_code;
  auto started = begin(form(server.port()));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->recipient, "me@example.com");
  EXPECT_EQ(started->smtp_response, mailer::describe_reply_code(250));
  const auto expiry = time::parse_rfc3339(started->expires_at);
  ASSERT_TRUE(expiry.has_value()) << started->expires_at;
  // The fixture's clock stands still, so the difference is the code's lifetime of ten minutes.
  // Rounding to seconds lets a sub-second deviation pass.
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*expiry - now), 600s);
  EXPECT_TRUE(started->expires_at.ends_with("+00:00")) << started->expires_at;

  const auto received = server.messages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].rcpt_tos, std::vector<std::string>{"me@example.com"});
  EXPECT_EQ(received[0].auth_user, "sender");
  const std::string typed = code_in(received[0]);
  // code_in returns an empty string when the plain-text part lacks the expected sentence. Stopping
  // here keeps the hash and confirm checks below from running on an empty code.
  ASSERT_EQ(typed.size(), 6u) << received[0].data;

  const std::string id = std::to_string(started->account_id);
  // Joins the columns into one text so a single comparison covers the row. In SQL a null operand
  // makes the whole concatenation null, so an unset column would fail the test too. The user name
  // is trimmed, while the From address is also lower-cased.
  EXPECT_EQ(scalar("SELECT name || '|' || host || '|' || username || '|' || from_email || '|' || from_name || '|' || "
                   "verification_recipient || '|' || default_limit || '|' || is_verified || '|' || is_active FROM "
                   "smtp_accounts WHERE id = " + id),
            "Newsletter|127.0.0.1|sender|news@sender.example|The News|me@example.com|200|0|1");
  // Only the digest and the expiry are kept; the code itself is nowhere in the row.
  EXPECT_EQ(scalar("SELECT verification_code_hash FROM smtp_accounts"), commands::hash_code(typed));
  EXPECT_EQ(scalar("SELECT verification_expires_at FROM smtp_accounts"), started->expires_at);
  // A 64-character digest may contain the six digits by chance, so a match counts here just when
  // the stored value has some other length.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts WHERE instr(verification_code_hash, '" + typed + "') > 0 "
                   "AND length(verification_code_hash) != 64"), "0");
  EXPECT_EQ(stored_password(started->account_id), "secret");
  EXPECT_EQ(scalar("SELECT usage_type || ':' || recipient FROM smtp_usage_events"), "verification:me@example.com");
  // The one verification mail shows up in both daily counters and sets the last test time,
  // although the account is still unverified at this point.
  auto listed = commands::get_smtp(database(), started->account_id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->test_sent_today, 1);
  EXPECT_EQ(listed->sent_today, 1);
  EXPECT_TRUE(listed->last_tested_at.has_value());

  // The random code could itself be 000000, so the wrong guess switches to 111111 in that case.
  // The successful confirm that follows shows that a wrong guess doesn't use up the pending code.
  EXPECT_EQ(error_of(confirm(started->account_id, "000000" == typed ? "111111" : "000000")),
            "The verification code is incorrect.");
  // Blanks and a line break around a pasted code are ignored: "  123456\n" would count as 123456.
  auto verified = confirm(started->account_id, "  " + typed + "\n");
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_TRUE(verified->is_verified);
  EXPECT_EQ(scalar("SELECT IFNULL(verification_code_hash, 'none') || IFNULL(verification_expires_at, 'none') FROM "
                   "smtp_accounts"), "nonenone");
  // Used once: the pending code is gone.
  EXPECT_EQ(error_of(confirm(started->account_id, typed)),
            "Unable to read SMTP verification: the column verification_code_hash holds null where text is expected");
  // An id without a row gets a different message from an existing account whose code has already
  // been used.
  EXPECT_EQ(error_of(confirm(999, typed)), "No SMTP verification is waiting for this account.");
}

// Moves the clock and the drawn code through the fixture's members. The seams capture the fixture
// by pointer, so assigning to now or code takes effect at the next call without setting the seams
// again.
TEST_F(Verification, CodesArePaddedExpireAndAreReplacedByTheNextBegin) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  ASSERT_TRUE(server.ok());
  code = 7;
  auto first = begin(form(server.port()));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(code_in(server.messages(1)[0]), "000007");
  // The typed text is compared, not its numeric value: 7 is sent as "000007", and a bare "7" is
  // refused.
  EXPECT_EQ(error_of(confirm(first->account_id, "7")), "The verification code is incorrect.");

  // The expiry instant itself still counts; a nanosecond later the code is refused.
  now += 600s;
  EXPECT_TRUE(confirm(first->account_id, "000007").has_value());
  // The successful confirm above cleared the pending code, so the same digest and expiry are
  // written back to try that code again just past its limit. The table holds one row, which is why
  // the update needs no WHERE.
  exec("UPDATE smtp_accounts SET is_verified = 0, verification_code_hash = '" + commands::hash_code("000007") +
       "', verification_expires_at = '" + first->expires_at + "'");
  now += 1ns;
  EXPECT_EQ(error_of(confirm(first->account_id, "000007")), "The verification code has expired. Send a new code.");

  // Re-verifying the same account without a password uses the stored one and replaces the code.
  now = std::chrono::system_clock::now();
  code = 654321;
  auto again = form(server.port());
  // Setting an id turns the form into a new verification of that account instead of a new row; the
  // empty password is then allowed because one is already stored.
  again.id = first->account_id;
  again.password = "";
  again.default_limit = -3;
  auto second = begin(again);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->account_id, first->account_id);
  // The server's list still holds the mail of the first begin, so the new message is the second
  // entry, at index 1.
  const auto received = server.messages(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].auth_user, "sender");  // logged in with the stored password
  EXPECT_EQ(code_in(received[1]), "654321");
  // The limit of -3 was raised to 1 when the form was saved, and the account waits for its new
  // code.
  EXPECT_EQ(scalar("SELECT default_limit || ':' || is_verified FROM smtp_accounts"), "1:0");
  // The second begin overwrote the digest, so the earlier code no longer matches even though its
  // mail was delivered.
  EXPECT_EQ(error_of(confirm(first->account_id, "000007")), "The verification code is incorrect.");
  EXPECT_TRUE(confirm(first->account_id, "654321").has_value());

  // The expiry lacks the offset that the flow itself writes. The digest 'x' could not match
  // either, so getting the expiry message shows that the expiry is parsed before the code is
  // compared.
  exec("UPDATE smtp_accounts SET verification_code_hash = 'x', verification_expires_at = '2026-01-01 00:00:00'");
  EXPECT_EQ(error_of(confirm(first->account_id, "654321")), "The SMTP verification expiry is invalid.");
}

// Each case spoils an otherwise complete form. Configuration errors share one message, and the
// address checks have their own; with a bad From and a bad recipient together, From is reported.
TEST_F(Verification, ChecksComeInOrderBeforeAnythingIsReadOrWritten) {
  struct Case {
    std::string name;
    std::function<void(models::BeginSmtpVerificationInput&)> change;
    std::string error;
  };
  const std::string config = "Please enter a complete and valid SMTP configuration.";
  // Host and user name are judged after trimming, so blanks alone count as empty. The security
  // mode has to match exactly: neither "TLS" nor "starttls " with its trailing blank is accepted.
  // Ports 0 and 65536 lie just outside the range 1 to 65535.
  const std::vector<Case> cases{
      {"new account without password", [](auto& f) { f.password = ""; }, config},
      {"blank host", [](auto& f) { f.host = "  "; }, config},
      {"blank user", [](auto& f) { f.username = " "; }, config},
      {"port 0", [](auto& f) { f.port = 0; }, config},
      {"port 65536", [](auto& f) { f.port = 65536; }, config},
      {"upper-case security", [](auto& f) { f.security = "TLS"; }, config},
      {"security with a blank", [](auto& f) { f.security = "starttls "; }, config},
      {"from", [](auto& f) { f.from_email = "news"; }, "Enter a valid From email address."},
      {"reply-to", [](auto& f) { f.reply_to_email = "a@"; }, "Enter a valid Reply-To email address."},
      {"recipient", [](auto& f) { f.verification_recipient = "me@"; },
       "Enter a valid verification recipient email address."},
      {"both from and recipient", [](auto& f) { f.from_email = "x"; f.verification_recipient = "y"; },
       "Enter a valid From email address."},
  };
  for (const auto& c : cases) {
    // Nobody listens on this port, so a form that slipped past the checks would end in a
    // connection error, whose text differs from the expected one.
    auto input = form(closed_port());
    c.change(input);
    EXPECT_EQ(error_of(begin(input)), c.error) << c.name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "0");
  // Not one call reached the credential store, so the checks run before a password is read or
  // saved.
  EXPECT_EQ(backend->counts().store_calls(), 0);

  // An existing account without a stored password: the store's own text.
  const auto id = insert_account();
  auto input = form(closed_port());
  input.id = id;
  input.password = "";
  EXPECT_EQ(error_of(begin(input)), "The SMTP password has not been configured.");
  // The row was inserted as verified and still is: the missing password is noticed before begin
  // resets the flag.
  EXPECT_EQ(scalar("SELECT is_verified FROM smtp_accounts"), "1");
}

// Covers three ways to fail: a refused login for a new account, the same for an existing one, and
// a credential store that refuses the password. New rows are taken back; an existing row stays but
// loses its verified state.
TEST_F(Verification, AFailedFirstSendLeavesNothingBehindAndAnExistingAccountStaysUnverified) {
  SmtpScript script;
  script.replies["AUTH"] = {535, "5.7.8 Authentication credentials invalid"};
  ScriptedSmtpServer refusing(script);
  auto input = form(refusing.port());
  // The provider chooses the hint: with "google" a refused login ends in the App Password advice
  // instead of the general login text.
  input.provider = "google";
  const std::string error = error_of(begin(input));
  EXPECT_TRUE(error.starts_with("Verification email was not sent. SMTP delivery failed: permanent error (535)"))
      << error;
  EXPECT_TRUE(error.ends_with("Google rejected the login. Enable 2-Step Verification and use a Google App Password, "
                              "not the normal account password."))
      << error;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events"), "0");
  EXPECT_FALSE(stored_password(1).has_value());

  const auto id = insert_account();
  input.id = id;
  input.password = "new-secret";
  EXPECT_FALSE(begin(input).has_value());
  // The row was inserted with is_verified 1, so the 0 comes from the failed begin. The last test
  // time stays unset because no mail was accepted.
  EXPECT_EQ(scalar("SELECT host || ':' || is_verified || ':' || IFNULL(last_tested_at, 'never') FROM smtp_accounts"),
            "127.0.0.1:0:never");
  // The new password replaces the stored one before the send and is kept after the failure, so a
  // later attempt can leave the password field empty.
  EXPECT_EQ(stored_password(id), "new-secret");

  // A password the store refuses: the new row goes again.
  backend->fail_with(MemorySecretBackend::Failure::denied);
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  const std::string denied = error_of(begin(form(server.port())));
  EXPECT_TRUE(denied.starts_with("Unable to protect the SMTP password: ")) << denied;
  backend->fail_with(MemorySecretBackend::Failure::none);
  // The remaining row is the one inserted earlier in this test; the row begun while the store
  // refused has been removed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "1");
  // The server would have accepted the mail, so its empty list shows that the password is stored
  // before anything is sent.
  EXPECT_TRUE(server.messages(0, 0ms).empty());
}

// A password is given here, yet the write count stays 0: the row has to be found before the store
// is touched, or a password would remain under an id that has no account.
TEST_F(Verification, ReverifyingAVanishedAccountStoresNoPassword) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  auto input = form(server.port());
  input.id = 4242;
  EXPECT_EQ(error_of(begin(input)), "The SMTP account no longer exists.");
  EXPECT_EQ(backend->counts().write, 0);
  EXPECT_FALSE(stored_password(4242).has_value());
  EXPECT_TRUE(server.messages(0, 0ms).empty());
}

TEST_F(Verification, TlsModesTrustTheTestAuthorityThroughTheSeam) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  const auto cert = certs.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  // The certificate comes from a test authority that the system doesn't know. Naming its file in
  // the transport seam lets the normal certificate check succeed instead of being turned off.
  seams.transport.ca_file = certs.ca_file();
  // STARTTLS begins in plain text and upgrades, while "tls" and "ssl" both mean TLS from the first
  // byte. The form has no id, so each pass creates another account with the same name.
  for (auto [mode, security] : {std::pair{AiosmtpdServer::Mode::StartTls, "starttls"},
                                std::pair{AiosmtpdServer::Mode::ImplicitTls, "tls"},
                                std::pair{AiosmtpdServer::Mode::ImplicitTls, "ssl"}}) {
    AiosmtpdServer server(mode, cert);
    ASSERT_TRUE(server.ok());
    auto input = form(server.port(), security);
    input.host = "localhost";
    auto started = begin(input);
    ASSERT_TRUE(started.has_value()) << security << ": " << started.error();
    const auto received = server.messages(1);
    ASSERT_EQ(received.size(), 1u) << security;
    EXPECT_TRUE(received[0].tls) << security;
    EXPECT_TRUE(confirm(started->account_id, code_in(received[0])).has_value()) << security;
  }
  // Without the authority the certificate is refused, and the hint says TLS.
  seams.transport.ca_file.clear();
  AiosmtpdServer server(AiosmtpdServer::Mode::ImplicitTls, cert);
  auto input = form(server.port(), "tls");
  input.host = "localhost";
  const std::string error = error_of(begin(input));
  EXPECT_TRUE(error.ends_with("The TLS connection failed. Port 465 normally uses TLS; port 587 normally uses "
                              "STARTTLS."))
      << error;
}

// The hints are tried in a fixed order, which matters when a message fits several: "bad
// credentials, then timed out" gets the login hint, and "bad CERTIFICATE; connection refused" gets
// the TLS one. Upper and lower case in the message make no difference.
TEST(SmtpHints, FirstMatchingRowWins) {
  struct Case {
    std::string message, provider, hint;
  };
  const std::string google = "Google rejected the login. Enable 2-Step Verification and use a Google App Password, "
                             "not the normal account password.";
  const std::string login = "The server rejected the username or password. Confirm whether the provider requires an "
                            "app-specific password.";
  const std::string slow = "The server did not respond within 30 seconds. Check the host, port, firewall, VPN, and "
                           "security mode.";
  const std::string tls = "The TLS connection failed. Port 465 normally uses TLS; port 587 normally uses STARTTLS.";
  const std::string connect = "Quillmarsh could not connect to that host and port. Check the server address, port, "
                              "firewall, and provider SMTP access.";
  const std::string other = "Check the SMTP host, port, security mode, credentials, From address, and provider SMTP "
                            "permissions.";
  for (const auto& c : std::vector<Case>{
           {"permanent error (535): no", "google", google},
           {"AUTHENTICATION failed", "Google", login},
           {"bad credentials, then timed out", "custom", login},
           {"Operation Timeout", "custom", slow},
           {"Unable to configure STARTTLS SMTP: x", "custom", tls},
           {"bad CERTIFICATE; connection refused", "custom", tls},
           {"connection refused", "custom", connect},
           {"Refused", "custom", connect},
           // The port only looks like a refused login's reply code.
           {"Connection error: Failed to connect to 127.0.0.1 port 54535 after 0 ms: Couldn't connect to server", "custom",
            connect},
           {"535 5.7.8 Bad", "custom", login},
           {"permanent error (550): no such user", "custom", other},
       }) {
    // Compares the full text: the fixed opening, the unchanged message, one space and the hint. A
    // message that fits no specific row, such as the 550 one, still gets the general hint.
    EXPECT_EQ(commands::smtp_verification_error(c.message, c.provider),
              "Verification email was not sent. " + c.message + " " + c.hint)
        << c.message;
  }
}

// The transport's own failure texts carry the words the hints look for.
TEST(SmtpHints, TransportFailuresGetTheirHints) {
  struct Case {
    std::string name;
    SmtpScript script;
    std::string security;
    std::string hint_start;
  };
  // The last script keeps its default replies, which offer no STARTTLS; asking for that mode is
  // enough to make the attempt fail.
  SmtpScript login, recipient, stalled, no_starttls;
  login.replies["AUTH"] = {535, "5.7.8 Bad"};
  recipient.replies["RCPT"] = {550, "5.1.1 No such user"};
  stalled.stall_at = "GREETING";
  for (const auto& c : std::vector<Case>{
           {"refused login", login, "none", "The server rejected the username or password."},
           {"refused recipient", recipient, "none", "Check the SMTP host, port"},
           {"stalled greeting", stalled, "none", "The server did not respond within 30 seconds."},
           {"no STARTTLS", no_starttls, "starttls", "The TLS connection failed."},
           // The plain server's greeting meets the handshake: read as a bad TLS record, or, when the
           // greeting and the hello cross, a handshake left waiting. Either hint is a true one.
           {"TLS to a plain server", {}, "tls", "The TLS connection failed.|The server did not respond within 30 seconds."},
       }) {
    ScriptedSmtpServer server(c.script);
    commands::SmtpSeams quick = commands::real_smtp_seams();
    // Shortens the wait so the stalled greeting fails after about a second. The hint still speaks
    // of 30 seconds because its text is fixed and doesn't follow the seam.
    quick.transport.timeout = 1s;
    models::TestSmtpCredentialsInput input{"127.0.0.1", server.port(), c.security, "sender", "secret",
                                           "news@sender.example", "me@example.com"};
    const std::string error = error_of(commands::test_smtp_credentials(input, quick));
    bool hinted = false;
    // Splits the accepted beginnings at '|' and passes if one of them is found. For the last case
    // the first bar is at 26, so the next part starts at 27. Without a further bar, min turns npos
    // into the length, and from moves past it and ends the loop.
    for (std::size_t from = 0; from <= c.hint_start.size();) {
      const auto bar = std::min(c.hint_start.find('|', from), c.hint_start.size());
      hinted = hinted || error.find(" " + c.hint_start.substr(from, bar - from)) != std::string::npos;
      from = bar + 1;
    }
    EXPECT_TRUE(hinted) << c.name << ": " << error;
  }
  // Uses the default seams: a closed loopback port refuses at once, so no shortened timeout is
  // needed.
  models::TestSmtpCredentialsInput closed{"127.0.0.1", closed_port(), "none", "sender", "secret",
                                          "news@sender.example", "me@example.com"};
  const std::string error = error_of(commands::test_smtp_credentials(closed));
  EXPECT_NE(error.find(" Quillmarsh could not connect to that host and port."), std::string::npos) << error;
}

// Needs no fixture, since testing credentials takes neither a database nor an account id. The
// values are trimmed and the addresses lower-cased as in the account flow, which the recipient and
// sender checks below show.
TEST(SmtpConnectionTest, SendsTheCodeMailAsTheTesterAndChecksItsInput) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  ASSERT_TRUE(server.ok());
  models::TestSmtpCredentialsInput input{" 127.0.0.1 ", server.port(), "none", " sender ", "secret",
                                         " News@Sender.Example ", " Me@Example.COM "};
  auto tested = commands::test_smtp_credentials(input);
  ASSERT_TRUE(tested.has_value()) << tested.error();
  EXPECT_TRUE(tested->success);
  EXPECT_EQ(tested->response, mailer::describe_reply_code(250));
  const auto received = server.messages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].rcpt_tos, std::vector<std::string>{"me@example.com"});
  const auto mail = parse_mail(received[0].data);
  EXPECT_EQ(mail.from_name, "Quillmarsh SMTP Tester");
  EXPECT_EQ(mail.from_address, "news@sender.example");
  EXPECT_EQ(mail.subject, "Your Quillmarsh SMTP verification code");
  EXPECT_NE(received[0].data.find("SMTP-TEST"), std::string::npos);

  const std::string credentials = "Enter complete and valid SMTP credentials.";
  const std::string addresses = "Enter valid From and test recipient email addresses.";
  struct Case {
    std::function<void(models::TestSmtpCredentialsInput&)> change;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {[](auto& i) { i.password = ""; }, credentials},
           {[](auto& i) { i.host = " "; }, credentials},
           {[](auto& i) { i.port = 70000; }, credentials},
           {[](auto& i) { i.security = "SSL"; }, credentials},
           {[](auto& i) { i.recipient = "nobody"; }, addresses},
       }) {
    // Works on a copy of the input that was just accepted, so the one changed field must cause the
    // error. An unusable recipient gets the address message; the other cases get the credentials
    // message.
    auto changed = input;
    c.change(changed);
    EXPECT_EQ(error_of(commands::test_smtp_credentials(changed)), c.error);
  }
}

}  // namespace
}  // namespace quillmarsh::test
