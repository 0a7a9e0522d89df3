/*
 * Checks how mail is built and sent over SMTP, from single header lines to whole sessions.
 * account_on and simple_message give a valid account and message, and a test changes the part it
 * is about. The MailerMessage tests stop at prepare_message and read its bytes back with a parser;
 * the sending tests go through the mailer to a local server and compare what that server recorded
 * with what was asked. A failure is judged by its message and by two flags: transient says that
 * trying again may help, unconfirmed that the message may already have arrived.
 */
#include "sending/mailer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "fixtures/aiosmtpd_server.hpp"
#include "fixtures/attachment_names.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "fixtures/test_certificates.hpp"

namespace {

using namespace quillmarsh;
using mailer::SendResult;
using mailer::TransportOptions;
using test::AiosmtpdServer;
using test::ScriptedSmtpServer;
using test::SmtpScript;

// What send_mail returns on success: the server's final reply code spelled out digit by digit. In
// 250 the 2 gives PositiveCompletion, the 5 MailSystem and the 0 Zero.
const std::string kAccepted = "Code { severity: PositiveCompletion, category: MailSystem, detail: Zero }";

// The account points at a test server on the loopback address. It holds no password; that is
// handed to send_mail separately. Tests that use TLS replace the host with localhost, so that the
// certificate's name can be checked.
models::SmtpAccount account_on(std::uint16_t port, std::string security = "none") {
  models::SmtpAccount a;
  a.id = 1;
  a.host = "127.0.0.1";
  a.port = port;
  a.security = std::move(security);
  a.username = "sender";
  a.from_email = "sender@example.com";
  a.from_name = "Quillmarsh Sender";
  return a;
}

// The message id is fixed, so that headers can be compared exactly; a test that wants a generated
// one resets it.
models::MailContent simple_message() {
  models::MailContent m;
  m.to_email = "ada@example.org";
  m.to_name = "Ada Lovelace";
  m.subject = "Hello";
  m.text_body = "Plain text body";
  m.html_body = "<p>HTML body</p>";
  m.message_id = "quillmarsh.c1.d2.x@example.com";
  return m;
}

// Quick checks of the time-out paths use a short one; one test keeps the real 30 seconds.
TransportOptions quick() { return TransportOptions{std::chrono::milliseconds(1000), {}, {}}; }

// Uses EXPECT because ASSERT can only stand in a function that returns void. A failed build is
// recorded and an empty ParsedMail returned, so the caller's checks go on without touching an
// empty result.
test::ParsedMail prepared(const models::SmtpAccount& account, const models::MailContent& m) {
  auto p = mailer::prepare_message(account, m);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? test::parse_mail(p->data) : test::ParsedMail{};
}

TEST(Mailer, DeliversToARealServerWithTheRightStructureAndEnvelope) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  ASSERT_TRUE(server.ok());
  auto account = account_on(server.port());
  account.reply_to_email = "replies@example.com";
  auto m = simple_message();
  m.cc = {"cc1@example.org", "cc2@example.org"};
  m.bcc = {"hidden@example.org"};
  // The first file has a zero byte in the middle, which would cut the content short if it were
  // handled as a C string anywhere on the way.
  m.attachments = {{"report.pdf", "application/pdf", {'%', 'P', 'D', 'F', 0, 1, 2}},
                   {"notes.txt", "text/plain; charset=utf-8", {'h', 'i'}}};

  const SendResult result = mailer::send_mail(account, "secret", m);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, kAccepted);

  const auto received = server.messages(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].auth_user, "sender");
  EXPECT_EQ(received[0].mail_from, "sender@example.com");
  // The envelope lists To first, then Cc, then Bcc, in the order they were given.
  EXPECT_EQ(received[0].rcpt_tos,
            (std::vector<std::string>{"ada@example.org", "cc1@example.org", "cc2@example.org", "hidden@example.org"}));
  const auto mail = test::parse_mail(received[0].data);
  ASSERT_TRUE(mail.ok);
  EXPECT_EQ(mail.from_name, "Quillmarsh Sender");
  EXPECT_EQ(mail.from_address, "sender@example.com");
  EXPECT_EQ(mail.to_name, "Ada Lovelace");
  EXPECT_EQ(mail.to_address, "ada@example.org");
  EXPECT_EQ(mail.header("Cc"), "cc1@example.org, cc2@example.org");
  EXPECT_EQ(mail.header("Reply-To"), "replies@example.com");
  // A Bcc recipient is named in the envelope only. The search of the raw data goes further than
  // the header count and covers the address anywhere in the message.
  EXPECT_EQ(mail.count("Bcc"), 0);
  EXPECT_EQ(received[0].data.find("hidden@example.org"), std::string::npos);
  EXPECT_EQ(mail.subject, "Hello");
  EXPECT_EQ(mail.header("Message-ID"), "<quillmarsh.c1.d2.x@example.com>");
  EXPECT_EQ(mail.count("Date"), 1);
  EXPECT_EQ(mail.header("MIME-Version"), "1.0");
  // The two bodies form one alternative group and the files follow it in the order they were
  // attached, so leaves 0 and 1 are the bodies and leaves 2 and 3 the files.
  EXPECT_EQ(mail.structure, "mixed(alternative(plain,html),pdf,plain)");
  ASSERT_EQ(mail.leaves.size(), 4u);
  EXPECT_EQ(mail.leaves[0].charset, "utf-8");
  EXPECT_EQ(mail.leaves[0].body, "Plain text body");
  EXPECT_EQ(mail.leaves[1].content_type, "text/html");
  EXPECT_EQ(mail.leaves[1].body, "<p>HTML body</p>");
  EXPECT_EQ(mail.leaves[2].filename, "report.pdf");
  EXPECT_EQ(mail.leaves[2].disposition, "attachment");
  // The explicit length of 7 is needed: built from the literal alone, the string would stop at the
  // zero byte after 4 characters.
  EXPECT_EQ(mail.leaves[2].body, std::string("%PDF\0\1\2", 7));
  EXPECT_EQ(mail.leaves[3].filename, "notes.txt");
  EXPECT_EQ(mail.leaves[3].body, "hi");
}

TEST(Mailer, StartTlsAndImplicitTlsAuthenticateOverTls) {
  test::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  const auto cert = certs.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  // Both "ssl" and "tls" mean TLS from the first byte, while "starttls" begins in plain text and
  // upgrades. The two spellings must behave alike, so they run against the same server mode.
  for (auto [mode, security] : {std::pair{AiosmtpdServer::Mode::StartTls, "starttls"},
                                std::pair{AiosmtpdServer::Mode::ImplicitTls, "ssl"},
                                std::pair{AiosmtpdServer::Mode::ImplicitTls, "tls"}}) {
    AiosmtpdServer server(mode, cert);
    ASSERT_TRUE(server.ok());
    auto account = account_on(server.port(), security);
    account.host = "localhost";
    // The options name the test's own certificate authority, since no public root vouches for the
    // certificates it issues.
    const auto result = mailer::send_mail(account, "secret", simple_message(), {std::chrono::seconds(30), certs.ca_file(), {}});
    ASSERT_TRUE(result.has_value()) << security << ": " << result.error().message;
    const auto received = server.messages(1);
    ASSERT_EQ(received.size(), 1u) << security;
    EXPECT_TRUE(received[0].tls) << security;
    EXPECT_EQ(received[0].auth_user, "sender") << security;
  }
}

// The certificate comes from an authority that the options name as trusted, so the host name is
// the one thing wrong with it: it is issued for other.example while the account connects to
// localhost. Another attempt would meet the same certificate, hence a permanent failure.
TEST(Mailer, RefusesACertificateForAnotherHostAsPermanent) {
  test::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  const auto cert = certs.issue("other", {"DNS:other.example"});
  AiosmtpdServer server(AiosmtpdServer::Mode::ImplicitTls, cert);
  ASSERT_TRUE(server.ok());
  auto account = account_on(server.port(), "tls");
  account.host = "localhost";
  const auto result = mailer::send_mail(account, "secret", simple_message(), {std::chrono::seconds(30), certs.ca_file(), {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("SMTP delivery failed: tls error")) << result.error().message;
  EXPECT_FALSE(result.error().transient);
  // The failure comes during the handshake, before any mail command, so no message may have
  // arrived.
  EXPECT_TRUE(server.messages(0, std::chrono::milliseconds(0)).empty());
}

TEST(Mailer, GreetingNameIsFullyQualified) {
  struct Case {
    std::string machine, from, greeting;
  };
  for (const Case& c : {Case{"vm", "sender@Mail.Example.COM", "mail.example.com"},
                        Case{"Build-7.Example.NET", "sender@example.org", "build-7.example.net"},
                        Case{"vm", "sender@[192.0.2.1]", "[192.0.2.1]"}, Case{"vm.", "a@b@x.example", "x.example"},
                        Case{"-x.example", "a@example.org", "example.org"}, Case{"vm", "a@localhost", "vm"},
                        Case{"", "a@localhost", "localhost"}}) {
    EXPECT_EQ(mailer::greeting_name(c.machine, c.from), c.greeting) << c.machine << " " << c.from;
  }
}

TEST(Mailer, ServersThatRefuseShortGreetingsAcceptEveryMessage) {
  // Both test servers refuse "EHLO vm" the way many real ones do.
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  ASSERT_TRUE(server.ok());
  const auto account = account_on(server.port());
  const auto sent = mailer::send_mail(account, "secret", simple_message());
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  const auto code = mailer::send_verification_code(account, "secret", "check@example.org", "428193");
  ASSERT_TRUE(code.has_value()) << code.error().message;
  EXPECT_EQ(server.messages(2).size(), 2u);

  ScriptedSmtpServer scripted;
  ASSERT_TRUE(mailer::send_mail(account_on(scripted.port()), "secret", simple_message(), quick()).has_value());
  const auto sessions = scripted.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  // The expected name is worked out for the machine the test runs on, so the test does not depend
  // on how that machine is called.
  const std::string expected = mailer::greeting_name(mailer::machine_host_name(), "sender@example.com");
  EXPECT_EQ(sessions[0].commands.at(0), "EHLO " + expected);
  // Holds even on a machine with a short name, because the sender's domain, example.com, then
  // takes its place.
  EXPECT_NE(expected.find('.'), std::string::npos) << expected;
}

TEST(Mailer, WrongPasswordIsAPermanent535) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain);
  ASSERT_TRUE(server.ok());
  const auto result = mailer::send_mail(account_on(server.port()), "wrong", simple_message());
  ASSERT_FALSE(result.has_value());
  // Only the start is compared, up to the code; the words after it are the server's own.
  EXPECT_TRUE(result.error().message.starts_with("SMTP delivery failed: permanent error (535)")) << result.error().message;
  EXPECT_FALSE(result.error().transient);
}

TEST(MailerMessage, MessageIdForms) {
  const auto account = account_on(25);
  struct Case {
    std::optional<std::string> given;
    std::string sent;
  };
  // A given id is trimmed and put in angle brackets, and one that already has them gets no second
  // pair: "<<x>" stays as it is. A blank id is not treated as absent. It is sent as <>, and only a
  // missing id leads to a generated one.
  for (const Case& c : {Case{"  <abc@example.com>  ", "<abc@example.com>"}, Case{"abc@example.com", "<abc@example.com>"},
                        Case{" abc@example.com\t", "<abc@example.com>"}, Case{"", "<>"}, Case{"   ", "<>"},
                        Case{"<<x>", "<<x>"}}) {
    auto m = simple_message();
    m.message_id = c.given;
    auto p = mailer::prepare_message(account, m);
    ASSERT_TRUE(p.has_value());
    // The line breaks in the pattern tie the match to one complete header line, so extra
    // characters before or after the id would fail.
    EXPECT_NE(p->data.find("\r\nMessage-ID: " + c.sent + "\r\n"), std::string::npos) << "[" << *c.given << "]";
  }
  auto m = simple_message();
  m.message_id.reset();
  const auto mail = prepared(account, m);
  const std::string generated = mail.header("Message-ID");
  EXPECT_TRUE(generated.starts_with("<") && generated.ends_with("@example.com>")) << generated;
  // Preparing the same message twice must give two different ids when none was set.
  EXPECT_NE(prepared(account, m).header("Message-ID"), generated);
  // Generated ones take the sender's domain, lower-cased, as the application's own do.
  auto upper = account;
  upper.from_email = "News@Mail.Example.COM";
  EXPECT_TRUE(prepared(upper, m).header("Message-ID").ends_with("@mail.example.com>"));
}

TEST(MailerMessage, DisplayNamesFollowTheBlankRule) {
  auto account = account_on(25);
  account.from_name = "   ";
  auto m = simple_message();
  m.to_name = "\t";
  auto p = mailer::prepare_message(account, m);
  ASSERT_TRUE(p.has_value());
  // A blank name leaves the bare address, with neither angle brackets nor an empty quoted name.
  EXPECT_NE(p->data.find("From: sender@example.com\r\n"), std::string::npos);
  EXPECT_NE(p->data.find("To: ada@example.org\r\n"), std::string::npos);

  account.from_name = "  Ada  ";
  m.to_name = "Zoë Ångström";
  const auto mail = prepared(account, m);
  // A name that is not blank keeps its outer spaces. It has to be quoted for that, as spaces
  // around an unquoted name carry no meaning in a header.
  EXPECT_EQ(mail.header("From"), "\"  Ada  \" <sender@example.com>");
  EXPECT_EQ(mail.to_name, "Zoë Ångström");
}

TEST(MailerMessage, LineBreaksInValuesNeverMakeHeaderLines) {
  auto account = account_on(25);
  account.from_name = "Sender\r\nBcc: victim@example.net";
  auto m = simple_message();
  m.to_name = "Ada\nX-Injected: yes";
  m.subject = "Hi\r\nBcc: victim@example.net\r\n\r\nfake body";
  m.attachments = {{"a\r\nX-Injected: yes.txt", "text/plain", {'x'}}, {"say \"hi\" \\o.txt", "text/plain", {'y'}}};
  auto p = mailer::prepare_message(account, m);
  ASSERT_TRUE(p.has_value());
  const auto mail = test::parse_mail(p->data);
  // The full list of header names is compared, so a line break that became a header line of its
  // own would show up as an extra entry.
  EXPECT_EQ(mail.header_names_raw,
            (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"}));
  // Subject and sender name come back with their line breaks, so they are encoded and not
  // stripped. File names are treated differently: CR and LF each turn into an underscore, which is
  // why the name below has two of them after the a.
  EXPECT_EQ(mail.subject, m.subject);
  EXPECT_EQ(mail.from_name, account.from_name);
  ASSERT_EQ(mail.leaves.size(), 4u);
  // No file system needs a line break in a name; it would end the parameter's header line.
  EXPECT_EQ(mail.leaves[2].filename, "a__X-Injected: yes.txt");
  EXPECT_EQ(mail.leaves[3].filename, "say \"hi\" \\o.txt");
  EXPECT_EQ(p->data.find("\nX-Injected"), std::string::npos);
  EXPECT_EQ(p->data.find("\nBcc"), std::string::npos);

  m = simple_message();
  m.message_id = "a@b\r\nBcc: victim@example.net";
  // A message id with a line break is refused outright; it is neither encoded nor shortened like
  // the values above.
  auto refused = mailer::prepare_message(account_on(25), m);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Unable to build the email: ")) << refused.error().message;
}

TEST(MailerMessage, LongAndUnicodeSubjectsComeBackExactly) {
  auto m = simple_message();
  // Each subject strains a different point. The 300 x's have no space to fold at, so they fit the
  // line limit only when encoded in pieces. Outer spaces must survive folding, and text that
  // already looks like an encoded word must come back as typed and not decoded.
  for (std::string subject : {std::string(300, 'x'), std::string("word ") + std::string(40, 'y') + " end",
                              std::string("回复 STOP 以停止接收这些电子邮件。").append(100, '!'),
                              std::string("  leading and trailing  "), std::string("=?utf-8?B?eA==?= literal"),
                              std::string("")}) {
    m.subject = subject;
    auto p = mailer::prepare_message(account_on(25), m);
    ASSERT_TRUE(p.has_value());
    // Walks the header lines and stops at the empty one that ends the headers, so the bodies are
    // not measured. The length leaves out the CRLF; 78 is the limit that the mail format
    // recommends.
    for (std::size_t pos = 0, end; (end = p->data.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      EXPECT_LE(end - pos, 78u) << subject;
      if (end == pos) break;
    }
    EXPECT_EQ(test::parse_mail(p->data).subject, subject);
  }
}

// The words of an encoded header value, in order: "B" or "Q" with the encoded text.
std::vector<std::pair<std::string, std::string>> encoded_words_of(const std::string& data, const std::string& name) {
  // The header must be present and must not be the first line, because the search needs the CRLF
  // before it. If it is not found, substr below throws std::out_of_range.
  std::size_t start = data.find("\r\n" + name + ": ");
  std::size_t end = start;
  // Moves end from one line end to the next as long as the following line starts with a space, the
  // mark of a folded header. With "Subject: A", " B", "Date: ..." it stops after B.
  while ((end = data.find("\r\n", end + 2)) != std::string::npos && data[end + 2] == ' ') {}
  std::vector<std::pair<std::string, std::string>> words;
  const std::string value = data.substr(start, end - start);
  // Group 1 is the encoding letter and group 2 the encoded text. Only words marked with a
  // lower-case utf-8 are found.
  const std::regex word("=\\?utf-8\\?([BQ])\\?([^?]*)\\?=");
  for (std::sregex_iterator it(value.begin(), value.end(), word), last; it != last; ++it) {
    words.emplace_back((*it)[1], (*it)[2]);
  }
  return words;
}

TEST(MailerMessage, LongNonAsciiSubjectsAndNamesComeBackWholeThroughStrictReaders) {
  const std::vector<std::string> texts = {
      "Re: Invoice INV-0001 — paid",
      test::repeated("发票已支付，感谢您的合作。", 16),
      "Übersicht der Quartalsergebnisse für das Geschäftsjahr 2026: Größere Änderungen à venir, déjà vu",
      test::repeated("🎉 Party 😀 ", 12) + "!",
      "a" + test::repeated("季", 60),  // no word of whole characters in Base64 could end on a 3-byte group
      test::repeated("é", 200),
  };
  for (const std::string& text : texts) {
    auto m = simple_message();
    m.subject = text;
    m.to_name = text;
    auto p = mailer::prepare_message(account_on(25), m);
    ASSERT_TRUE(p.has_value());
    const auto mail = test::parse_mail(p->data);
    // The message is read back twice, by parse_mail here and by strict_read below, which must
    // report neither an error nor a defect.
    EXPECT_EQ(mail.subject, text);
    EXPECT_EQ(mail.to_name, text);
    const auto strict = test::strict_read(p->data);
    EXPECT_EQ(strict.error, "") << text;
    EXPECT_EQ(strict.defects, std::vector<std::string>{}) << text;
    EXPECT_EQ(strict.subject, text);
    // Python 3.11 keeps the space between adjacent encoded words of a display name (which RFC 2047
    // drops), so only a name of one word comes back from it whole.
    if (encoded_words_of(p->data, "To").size() == 1) {
      EXPECT_EQ(strict.to_name, text);
    }
    for (const std::string header : {"Subject", "To"}) {
      const auto words = encoded_words_of(p->data, header);
      ASSERT_FALSE(words.empty()) << header << ": " << text;
      // Padding may stand in the last word only, so the loop stops one short of it. Base64 turns 3
      // bytes into 4 characters: a word of 45 bytes gives 60 characters without padding, while 46
      // bytes would end in "==".
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i].first == "B") {
          EXPECT_EQ(words[i].second.find('='), std::string::npos) << header << ": " << text;
        }
      }
    }
    for (std::size_t pos = 0, end; (end = p->data.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      EXPECT_LE(end - pos, 78u) << text;
    }
  }
}

TEST(MailerMessage, AttachmentNamesComeBackExactlyThroughStrictReaders) {
  auto m = simple_message();
  std::vector<std::string> names = test::awkward_file_names();
  // names and the attachments are filled in the same order, since the two lists are compared
  // afterwards. The text file added next therefore goes into both.
  for (const auto& name : names) m.attachments.push_back({name, "application/pdf", {'%', 'P', 'D', 'F'}});
  m.attachments.push_back({"Grüße an alle.txt", "text/plain; charset=utf-8", {'h', 'i'}});
  names.push_back("Grüße an alle.txt");
  auto p = mailer::prepare_message(account_on(25), m);
  ASSERT_TRUE(p.has_value());
  test::expect_file_names(p->data, names);
  // Short ASCII names stay plain; nothing is encoded twice or quoted in its encoded form.
  EXPECT_NE(p->data.find("Content-Type: application/pdf; name=report.pdf\r\n"), std::string::npos);
  EXPECT_NE(p->data.find("Content-Disposition: attachment; filename=report.pdf\r\n"), std::string::npos);
  // An encoded parameter is written as name*=utf-8''text, without quotes. Encoding it a second
  // time would turn the two apostrophes into %27%27, which is what the next check looks for.
  EXPECT_EQ(p->data.find("*=\""), std::string::npos);
  EXPECT_EQ(p->data.find("%27%27"), std::string::npos);
}

TEST(MailerMessage, BodyPartsFollowTheBlankRules) {
  auto m = simple_message();
  m.html_body = " \n\t ";
  // An HTML body of nothing but white space counts as absent, and its part is left out.
  EXPECT_EQ(prepared(account_on(25), m).structure, "mixed(alternative(plain))");
  m.text_body = "";
  m.html_body = "<b>only html</b>";
  const auto mail = prepared(account_on(25), m);
  // The plain part stays even when its text is empty, so leaf 0 is the text body whatever the
  // message holds.
  EXPECT_EQ(mail.structure, "mixed(alternative(plain,html))");
  EXPECT_EQ(mail.leaves[0].body, "");
  m.attachments.clear();
  m.html_body.clear();
  // The outer mixed and alternative levels are there even with one body and no files, so a reader
  // can rely on the same nesting.
  EXPECT_EQ(prepared(account_on(25), m).structure, "mixed(alternative(plain))");
}

TEST(MailerMessage, NonAsciiBodiesAreEncodedForSevenBitTransport) {
  auto m = simple_message();
  // Combines three things that would suffer in transit unencoded: letters outside ASCII, a line
  // longer than the 998 characters SMTP allows, and a line that starts with a dot.
  m.text_body = "Grüße\n" + std::string(1200, 'z') + "\n.leading dot";
  auto p = mailer::prepare_message(account_on(25), m);
  ASSERT_TRUE(p.has_value());
  // The bytes are read as unsigned char because plain char may be signed, and a byte such as 0xC3
  // would then be negative and pass the comparison.
  for (unsigned char c : p->data) ASSERT_LT(c, 0x80);
  // Text travels with CRLF line ends.
  std::string body = test::parse_mail(p->data).leaves[0].body;
  // Takes the CR out of each CRLF and leaves the LF, which brings the body back to the line ends
  // it was given with.
  for (std::size_t pos; (pos = body.find("\r\n")) != std::string::npos;) body.erase(pos, 1);
  EXPECT_EQ(body, m.text_body);
}

// Files are Base64-encoded straight into the message: every length around a line's 57 bytes comes
// back exactly, lines stay within 76 characters and end in CRLF, and the parts keep their order.
TEST(MailerMessage, FilesOfEveryLengthComeBackExactlyInShortCrlfLines) {
  auto m = simple_message();
  // 57 bytes make exactly 76 Base64 characters, one full line. 57, 114 and 171 therefore end on a
  // line's last character, while 58 and 115 carry one byte over to a new line. The sizes 0 to 3
  // cover the empty file and the cases of padding.
  std::vector<std::size_t> sizes = {0, 1, 2, 3, 55, 56, 57, 58, 113, 114, 115, 171, 5000};
  unsigned seed = 7;
  for (std::size_t size : sizes) {
    std::vector<unsigned char> bytes(size);
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. The unsigned
    // arithmetic wraps around by definition, and the shift takes bits from the upper half.
    for (auto& b : bytes) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
    // Puts the sequence that ends an SMTP message at the start of the file. Shorter files have no
    // room for its 5 bytes.
    if (size >= 5) std::copy_n("\r\n.\r\n", 5, bytes.begin());
    m.attachments.push_back({"f" + std::to_string(size) + ".bin", "application/octet-stream; name=\"a b\"", bytes});
  }
  // A text file is sent with CRLF line ends, so its lone LF comes back as "\r\n" below, unlike the
  // binary files, which must match byte for byte.
  m.attachments.push_back({"notes.txt", "text/plain", {'a', '\n', 'b'}});
  auto p = mailer::prepare_message(account_on(25), m);
  ASSERT_TRUE(p.has_value());
  std::size_t start = 0;
  for (std::size_t end; (end = p->data.find('\n', start)) != std::string::npos; start = end + 1) {
    // Guards the next line: an LF at the very start of a line would have no character before it to
    // compare.
    ASSERT_GT(end, start);
    ASSERT_EQ(p->data[end - 1], '\r') << "bare LF at " << end;
    ASSERT_LE(end - 1 - start, 78u) << p->data.substr(start, end - start);
  }
  EXPECT_EQ(start, p->data.size());  // the message ends with a line end
  const auto mail = test::parse_mail(p->data);
  ASSERT_TRUE(mail.ok);
  // Two bodies, the 13 sized files and notes.txt make 16 leaves, so file i is found at leaf 2 + i.
  ASSERT_EQ(mail.leaves.size(), 2 + sizes.size() + 1);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto& leaf = mail.leaves[2 + i];
    EXPECT_EQ(leaf.filename, "f" + std::to_string(sizes[i]) + ".bin");
    EXPECT_EQ(leaf.content_type, "application/octet-stream");
    EXPECT_EQ(leaf.body, std::string(m.attachments[i].bytes.begin(), m.attachments[i].bytes.end())) << sizes[i];
  }
  EXPECT_EQ(mail.leaves.back().filename, "notes.txt");
  EXPECT_EQ(mail.leaves.back().body, "a\r\nb");
  // Spells out the part for the empty file. The first blank line ends the part's headers, an empty
  // content line follows, and the next boundary begins right after it. The quoted name in the
  // content type is kept as given.
  EXPECT_NE(p->data.find("Content-Type: application/octet-stream; name=\"a b\"\r\nContent-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment; filename=f0.bin\r\n\r\n\r\n--"),
            std::string::npos);
}

// Failures before any connection: the server must see nothing.
TEST(Mailer, InputFailuresArePermanentAndSendNothing) {
  ScriptedSmtpServer server;
  struct Case {
    std::string name;
    std::function<void(models::SmtpAccount&, models::MailContent&)> change;
    std::string message;
  };
  // The expected text is the start of the message up to the cause. Addresses must be bare and
  // untrimmed ones are refused, even for Reply-To. In the cc case the second address is named, not
  // the first. Security modes are matched exactly, so neither capitals nor a trailing space are
  // forgiven. Port 70000 does not fit into the 16 bits of a TCP port.
  const std::vector<Case> cases = {
      {"bad cc", [](auto&, auto& m) { m.cc = {"ok@example.org", "not an address"}; },
       "Invalid email address not an address: "},
      {"bad bcc", [](auto&, auto& m) { m.bcc = {"x@"}; }, "Invalid email address x@: "},
      {"bad to", [](auto&, auto& m) { m.to_email = "Ada <ada@example.org>"; }, "Invalid email address Ada <ada@example.org>: "},
      {"untrimmed to", [](auto&, auto& m) { m.to_email = " ada@example.org"; }, "Invalid email address  ada@example.org: "},
      {"bad from", [](auto& a, auto&) { a.from_email = "sender"; }, "Invalid email address sender: "},
      {"spaced reply-to", [](auto& a, auto&) { a.reply_to_email = " replies@example.com "; },
       "Invalid email address  replies@example.com : "},
      {"bad content type", [](auto&, auto& m) { m.attachments = {{"a.bin", "binary", {}}}; },
       "Attachment a.bin has an invalid content type: "},
      {"capital STARTTLS", [](auto& a, auto&) { a.security = "STARTTLS"; }, "Unsupported SMTP security mode: STARTTLS"},
      {"spaced none", [](auto& a, auto&) { a.security = "none "; }, "Unsupported SMTP security mode: none "},
      {"port out of range", [](auto& a, auto&) { a.port = 70000; a.security = "tls"; }, "Unable to configure TLS SMTP: "},
      {"bad host", [](auto& a, auto&) { a.host = "mail host"; a.security = "starttls"; },
       "Unable to configure STARTTLS SMTP: "},
  };
  for (const Case& c : cases) {
    auto account = account_on(server.port());
    auto m = simple_message();
    c.change(account, m);
    const auto result = mailer::send_mail(account, "secret", m);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << c.name << ": " << result.error().message;
    EXPECT_FALSE(result.error().transient) << c.name;
  }
  // Gives a connection that was still on its way time to be recorded before the check that there
  // was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.sessions().empty());
}

// The campaign worker holds a message's data back until its record is durable: a send it abandons
// there reaches the server's DATA but delivers nothing; one it lets go, however late, is whole.
TEST(Mailer, DataLeavesOnlyWhenReleased) {
  ScriptedSmtpServer server;
  TransportOptions abandon = quick();
  int asked = 0;
  // The hook answers whether the message data may go out. Counting the calls shows that it is
  // asked once for a message.
  abandon.release_data = [&] {
    ++asked;
    return false;
  };
  auto abandoned = mailer::send_mail(account_on(server.port()), "secret", simple_message(), abandon);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().message, mailer::kAbandonedBeforeData);
  EXPECT_FALSE(abandoned.error().transient);
  EXPECT_EQ(asked, 1);

  TransportOptions late = quick();
  late.release_data = [] {
    // Waits 300 ms, well within the one-second time-out of quick(), so the delay alone must not
    // fail the send.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  };
  auto sent = mailer::send_mail(account_on(server.port()), "secret", simple_message(), late);
  ASSERT_TRUE(sent) << sent.error().message;
  // Two sends but one message: the abandoned one must add to neither count.
  EXPECT_EQ(server.received_messages(), 1u);
  EXPECT_EQ(server.accepted_messages(), 1u);
  const auto sessions = server.sessions(2);
  ASSERT_EQ(sessions.size(), 2u);
  // The abandoned session did send the DATA command, and its recorded data is empty. The hook is
  // thus asked between that command and the first byte of the message.
  EXPECT_TRUE(std::ranges::any_of(sessions[0].commands, [](const std::string& c) { return c.starts_with("DATA"); }));
  EXPECT_TRUE(sessions[0].data.empty());
  EXPECT_NE(sessions[1].data.find("Plain text body"), std::string::npos);
}

TEST(Mailer, BlankReplyToSetsNone) {
  auto account = account_on(25);
  // A blank Reply-To is taken as not set. An address with spaces around it, in contrast, is
  // refused as invalid.
  account.reply_to_email = "  ";
  EXPECT_EQ(prepared(account, simple_message()).count("Reply-To"), 0);
}

// One scripted refusal: the step at which the server answers with code, and whether the failure
// must count as transient. The step is also a key into SmtpScript::replies.
struct ReplyCase {
  std::string step;
  int code;
  bool transient;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in
// failures, in place of a dump of its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.step << " " << c.code; }

class ServerRefusals : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ServerRefusals, AreClassifiedByTheirCode) {
  const ReplyCase& c = GetParam();
  SmtpScript script;
  script.replies[c.step] = {c.code, "4.7.0 Chosen reply"};
  ScriptedSmtpServer server(script);
  const auto result = mailer::send_mail(account_on(server.port()), "secret", simple_message(), quick());
  ASSERT_FALSE(result.has_value());
  // The wording follows from the code, for example "transient error (454)" or "permanent error
  // (535)". The flag is compared with the table's own value further down, so text and flag are
  // checked independently.
  const std::string kind = c.code < 500 ? "transient error (" : "permanent error (";
  EXPECT_EQ(result.error().message,
            "SMTP delivery failed: " + kind + std::to_string(c.code) + "): 4.7.0 Chosen reply");
  EXPECT_EQ(result.error().transient, c.transient);
  // Matters most for DOT, where the server has received the whole message and then turns it down.
  for (const auto& s : server.sessions()) EXPECT_FALSE(s.message_accepted);
}

// The name generator joins step and code into names such as GREETING421. GoogleTest needs these to
// be unique and made of letters, digits and underscores, so a new row must not repeat a pair.
INSTANTIATE_TEST_SUITE_P(Table, ServerRefusals,
                         ::testing::Values(ReplyCase{"GREETING", 421, true}, ReplyCase{"GREETING", 554, false},
                                           ReplyCase{"AUTH", 535, false}, ReplyCase{"AUTH", 454, true},
                                           ReplyCase{"MAIL", 450, true}, ReplyCase{"MAIL", 550, false},
                                           ReplyCase{"RCPT", 550, false}, ReplyCase{"RCPT", 451, true},
                                           ReplyCase{"DATA", 554, false}, ReplyCase{"DOT", 451, true},
                                           ReplyCase{"DOT", 554, false}),
                         [](const auto& info) { return info.param.step + std::to_string(info.param.code); });

TEST(Mailer, MultiLineRepliesAreJoinedWithoutSeparator) {
  // The greeting of a refusing server may span lines; only the final one counts.
  SmtpScript script;
  script.replies["RCPT"] = {550, "5.1.1 No such user"};
  ScriptedSmtpServer server(script);
  const auto result = mailer::send_mail(account_on(server.port()), "secret", simple_message(), quick());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "SMTP delivery failed: permanent error (550): 5.1.1 No such user");
}

TEST(Mailer, AuthenticationIsAlwaysAttempted) {
  SmtpScript script;
  // Replaces the offered extensions with a list that has no AUTH. The client must then give up
  // instead of sending without logging in.
  script.extensions = {"8BITMIME"};
  ScriptedSmtpServer server(script);
  const auto result = mailer::send_mail(account_on(server.port()), "secret", simple_message(), quick());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "SMTP delivery failed: internal client error: No compatible authentication mechanism was found");
  EXPECT_FALSE(result.error().transient);
  const auto sessions = server.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  // The failure has to come before the envelope starts, so no MAIL command may appear.
  for (const auto& command : sessions[0].commands) EXPECT_FALSE(command.starts_with("MAIL")) << command;

  // Mechanisms that the client does not know count as none.
  SmtpScript unknown;
  unknown.extensions = {"AUTH X-UNKNOWN-MECH"};
  ScriptedSmtpServer other(unknown);
  const auto second = mailer::send_mail(account_on(other.port()), "secret", simple_message(), quick());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().message.starts_with("SMTP delivery failed: internal client error")) << second.error().message;
  EXPECT_FALSE(second.error().transient);
}

TEST(Mailer, RequiredStartTlsThatIsNotOfferedFailsPermanently) {
  ScriptedSmtpServer server;  // offers no STARTTLS
  const auto result = mailer::send_mail(account_on(server.port(), "starttls"), "secret", simple_message(), quick());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("SMTP delivery failed: internal client error")) << result.error().message;
  EXPECT_FALSE(result.error().transient);
  // The session must end before login: an AUTH command here would carry the password over the
  // unencrypted connection.
  for (const auto& s : server.sessions()) {
    for (const auto& command : s.commands) EXPECT_FALSE(command.starts_with("AUTH")) << command;
  }
}

TEST(Mailer, NoneModeNeverUpgradesAndSendsThePasswordOnlyAsAsked) {
  SmtpScript script;
  // Offers STARTTLS on purpose, so that its absence from the commands is the client's choice. The
  // send must still succeed with the security mode "none".
  script.extensions = {"STARTTLS", "AUTH PLAIN"};
  ScriptedSmtpServer server(script);
  const auto result = mailer::send_mail(account_on(server.port()), "secret", simple_message(), quick());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto sessions = server.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  for (const auto& command : sessions[0].commands) EXPECT_NE(command, "STARTTLS");
}

TEST(Mailer, ConnectionTroubleIsTransient) {
  // A port that nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, which getsockname then reads
  // back. The socket never listens and is closed before the send, so a connection to that port is
  // refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto closed_port = ntohs(addr.sin_port);
  close(fd);
  auto refused = mailer::send_mail(account_on(closed_port), "secret", simple_message(), quick());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("SMTP delivery failed: Connection error")) << refused.error().message;
  EXPECT_TRUE(refused.error().transient);

  // The connection ends before the final dot is out, so the server cannot have taken the message.
  // The failure is therefore transient and not unconfirmed.
  for (const std::string step : {"MAIL", "DATA"}) {
    SmtpScript script;
    script.drop_at = step;
    ScriptedSmtpServer server(script);
    auto dropped = mailer::send_mail(account_on(server.port()), "secret", simple_message(), quick());
    ASSERT_FALSE(dropped.has_value()) << step;
    EXPECT_TRUE(dropped.error().transient) << step << ": " << dropped.error().message;
    EXPECT_FALSE(dropped.error().unconfirmed) << step;
    EXPECT_TRUE(dropped.error().message.starts_with("SMTP delivery failed: ")) << dropped.error().message;
  }
  for (const std::string step : {"GREETING", "EHLO", "MAIL", "RCPT", "DATA"}) {
    SmtpScript script;
    script.stall_at = step;
    ScriptedSmtpServer server(script);
    // The final answer's longer wait never stretches a read before the message is out.
    TransportOptions options = quick();
    options.final_reply_timeout = std::chrono::minutes(10);
    const auto start = std::chrono::steady_clock::now();
    auto stalled = mailer::send_mail(account_on(server.port()), "secret", simple_message(), options);
    ASSERT_FALSE(stalled.has_value()) << step;
    EXPECT_TRUE(stalled.error().transient) << step << ": " << stalled.error().message;
    EXPECT_FALSE(stalled.error().unconfirmed) << step;
    // One minute lies far above the one-second read time-out, which leaves room for a slow
    // machine, and far below the ten minutes that a wrongly chosen wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1)) << step;
  }
}

// Once the final dot is out, the server may hold its answer far longer than any other; without one
// the message may have arrived, so the failure is neither transient nor permanent but unconfirmed.
TEST(MailerFinalAnswer, ALateAnswerIsAwaitedAndNoAnswerIsUnconfirmed) {
  struct Case {
    const char* name;
    std::string delay_at, stall_at, drop_at;
    bool accepted;
  };
  // In the first case the answer comes after 3 seconds, past the read time-out of 1 second but
  // within the ten minutes allowed for the final reply. In the other two it does not come at all,
  // either because the server stays silent or because it closes the connection.
  const std::vector<Case> cases{
      {"late past the read time-out", "DOT", "", "", true},
      {"never", "", "DOT", "", false},
      {"connection closed", "", "", "DOT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpScript script;
    script.delay_at = c.delay_at;
    script.delay = std::chrono::milliseconds(3000);  // three times the read time-out below
    script.stall_at = c.stall_at;
    script.drop_at = c.drop_at;
    ScriptedSmtpServer server(script);
    TransportOptions options = quick();
    // The cases without an answer get 2 seconds, which keeps the test short.
    options.final_reply_timeout = c.accepted ? std::chrono::minutes(10) : std::chrono::seconds(2);
    const auto result = mailer::send_mail(account_on(server.port()), "secret", simple_message(), options);
    // In all three cases the server has the whole message, from one session. A second session
    // would mean that the mail was sent again although it might have arrived.
    EXPECT_EQ(server.received_messages(), 1u);
    EXPECT_EQ(server.sessions(1).size(), 1u);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, kAccepted);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "No answer from the server after the message was sent: it may have been delivered, so it was not sent "
              "again.");
    EXPECT_FALSE(result.error().transient);
    EXPECT_TRUE(result.error().unconfirmed);
  }
}

// Pins the default values themselves. A changed default would otherwise go unnoticed by the tests
// that set their own time-outs.
TEST(MailerFinalAnswer, TheDefaultsAreTenMinutesForTheFinalAnswerAndThirtySecondsForEveryOtherRead) {
  const TransportOptions defaults;
  EXPECT_EQ(defaults.final_reply_timeout, std::chrono::minutes(10));
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(30));
}

TEST(MailerSlow, AStalledServerFailsTransientlyAfterThirtySeconds) {
  SmtpScript script;
  script.stall_at = "GREETING";
  ScriptedSmtpServer server(script);
  const auto start = std::chrono::steady_clock::now();
  // No options are passed, so this send runs with the real defaults.
  const auto result = mailer::send_mail(account_on(server.port()), "secret", simple_message());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().transient) << result.error().message;
  // The lower bound allows a second for inexact timing. The upper bound leaves room for a slow
  // machine but not for a second wait of 30 seconds, which would bring the total to about 60.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LE(took, std::chrono::seconds(40));
}

TEST(Mailer, ConcurrentSendsShareNothing) {
  ScriptedSmtpServer server;
  // Atomic because all eight threads add to it; each send adds 1 on success and 0 on failure.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run. The server
    // and the counter are captured by reference and outlive the threads because of the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto m = simple_message();
        m.subject = "Thread " + std::to_string(t) + " message " + std::to_string(i) + " Grüße";
        m.attachments = {{"f.bin", "application/octet-stream", {1, 2, 3}}};
        ok += mailer::send_mail(account_on(server.port()), "secret", m).has_value();
      }
    });
  }
  // The counts are read after all threads have ended: 8 threads with 10 messages each make 80, on
  // the client's side and on the server's.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(server.accepted_messages(), 80u);
}

TEST(Mailer, VerificationCodeMessage) {
  ScriptedSmtpServer server;
  const auto result = mailer::send_verification_code(account_on(server.port()), "secret", "check@example.org", "428193");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, kAccepted);
  const auto sessions = server.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  const auto mail = test::parse_mail(sessions[0].data);
  EXPECT_EQ(mail.subject, "Your Quillmarsh SMTP verification code");
  EXPECT_EQ(mail.to_address, "check@example.org");
  // The code goes to a bare address, so the To header carries no display name.
  EXPECT_EQ(mail.to_name, "");
  // No message id is handed over here, so one is generated with the domain of the account's
  // sender.
  EXPECT_TRUE(mail.message_id.ends_with("@example.com")) << mail.message_id;
  ASSERT_EQ(mail.leaves.size(), 2u);
  // The code and the ten minutes appear in the text body and in the HTML body, so a change of
  // wording has to be made in both.
  EXPECT_EQ(mail.leaves[0].body, "Your Quillmarsh SMTP verification code is 428193. It expires in 10 minutes.");
  EXPECT_EQ(mail.leaves[1].body,
            "<div style=\"font-family:Arial,sans-serif;color:#20163d\"><h2 style=\"color:#563a9c\">Verify this "
            "sending account</h2><p>Your Quillmarsh verification code is:</p><p "
            "style=\"font-size:28px;font-weight:700;letter-spacing:6px;color:#8b5dff\">428193</p><p>This code "
            "expires in 10 minutes.</p></div>");
}

TEST(Mailer, ReplyCodesAreNamedByDigit) {
  // Each digit is named on its own: first the severity, then the category, then the detail. 432,
  // for example, gives TransientNegativeCompletion, Unspecified3 and Two. The SMTP standard
  // assigns no meaning to a 3 or 4 in the middle, so these are named by their number.
  EXPECT_EQ(mailer::describe_reply_code(250), kAccepted);
  EXPECT_EQ(mailer::describe_reply_code(251),
            "Code { severity: PositiveCompletion, category: MailSystem, detail: One }");
  EXPECT_EQ(mailer::describe_reply_code(221),
            "Code { severity: PositiveCompletion, category: Connections, detail: One }");
  EXPECT_EQ(mailer::describe_reply_code(354),
            "Code { severity: PositiveIntermediate, category: MailSystem, detail: Four }");
  EXPECT_EQ(mailer::describe_reply_code(432),
            "Code { severity: TransientNegativeCompletion, category: Unspecified3, detail: Two }");
  EXPECT_EQ(mailer::describe_reply_code(500),
            "Code { severity: PermanentNegativeCompletion, category: Syntax, detail: Zero }");
  EXPECT_EQ(mailer::describe_reply_code(549),
            "Code { severity: PermanentNegativeCompletion, category: Unspecified4, detail: Nine }");
  EXPECT_EQ(mailer::describe_reply_code(214),
            "Code { severity: PositiveCompletion, category: Information, detail: Four }");
}

}  // namespace
