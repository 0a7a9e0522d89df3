// The pure pieces of the pass: safeguards, failure words, retry delays, text normalisation,
// conditions, reply subjects, translation and off-hours choices, business hours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "auto_reply/history.hpp"
#include "auto_reply/off_hours.hpp"
#include "auto_reply/rules.hpp"
#include "auto_reply/safeguards.hpp"
#include "sending/unsubscribe.hpp"

using namespace quillmarsh;
using namespace quillmarsh::auto_reply;

namespace {

// Calls the functions that decide whether a message is answered, which rule and language fit it,
// and when a failed attempt is retried, using values built in memory. Most tests are tables of
// inputs and expected results, with the input printed on failure so the row can be found.
// Candidates come from this helper, whose defaults describe an ordinary message that no safeguard
// stops, so a row spells out just what matters to it. The business-hours tests also depend on the
// process time zone, which their fixture sets and puts back.
Candidate message(std::string sender, std::string subject = "Hello", std::string body = "Hi there",
                  std::string auto_submitted = "", std::string precedence = "") {
  Candidate c;
  c.sender_email = std::move(sender);
  c.subject = std::move(subject);
  c.text_body = std::move(body);
  c.auto_submitted = std::move(auto_submitted);
  c.precedence = std::move(precedence);
  return c;
}

// An empty reason means the message may be answered. Checks run from sender to subject, so a
// no-reply address with a newsletter subject reports the sender.
TEST(Safeguards, ReasonsInTheirOrder) {
  struct Case {
    Candidate candidate;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {message("NoReply@shop.example"), "Automated or no-reply sender"},
      {message("ann@DoNotReply.example"), "Automated or no-reply sender"},
      {message("MAILER-DAEMON@mx.example"), "Automated or no-reply sender"},
      {message("Postmaster@mx.example"), "Automated or no-reply sender"},
      {message("chiefpostmaster@mx.example"), std::nullopt},
      {message("ann@example.com", "Hello", "Hi", "No"), std::nullopt},
      {message("ann@example.com", "Hello", "Hi", "  no  "), std::nullopt},
      {message("ann@example.com", "Hello", "Hi", "auto-replied"), "Auto-Submitted message"},
      {message("ann@example.com", "Hello", "Hi", "auto-generated"), "Auto-Submitted message"},
      {message("ann@example.com", "Hello", "Hi", "", "BULK"), "Bulk or list message"},
      {message("ann@example.com", "Hello", "Hi", "", "List"), "Bulk or list message"},
      {message("ann@example.com", "Hello", "Hi", "", "junk"), "Bulk or list message"},
      {message("ann@example.com", "Hello", "Hi", "", "first-class"), std::nullopt},
      {message("ann@example.com", "Hello", "\r\n\r\n  STOP  \r\n"), "Unsubscribe request"},
      // What the unsubscribe decision takes as STOP, and any own line that is STOP: neither is answered.
      {message("ann@example.com", "Hello", "\r\n\r\n  STOP  \r\nthanks"), "Unsubscribe request"},
      {message("ann@example.com", "Hello", "STOP\n\nthanks"), "Unsubscribe request"},
      {message("ann@example.com", "Hello", "ＳＴＯＰ。"), "Unsubscribe request"},
      {message("ann@example.com", "Hello", "Stop."), "Unsubscribe request"},
      {message("ann@example.com", "Hello", "STOP\n\nPada Sel, 15 Dis 2026 pada 9:34 PG, Desk <d@x.example> menulis:\n> Hai"),
       "Unsubscribe request"},
      {message("ann@example.com", "Hello", "On Tue, 15 Dec 2026, Desk wrote:\n> Reply STOP to stop\n\nSTOP\n"),
       "Unsubscribe request"},
      {message("ann@example.com", "Hello", "> STOP"), std::nullopt},
      {message("ann@example.com", "Hello", "Please stop"), std::nullopt},
      {message("ann@example.com", "Hello", "stop sending"), std::nullopt},
      {message("ann@example.com", "Hello", "   \n \n"), std::nullopt},
      {message("ann@example.com", "Your Verification Code"), "Automated, security, or marketing subject"},
      {message("ann@example.com", "Weekly NEWSLETTER"), "Automated, security, or marketing subject"},
      {message("ann@example.com", "Re: unsubscribe me"), "Automated, security, or marketing subject"},
      {message("ann@example.com", "Delivery Status Notification (Failure)"), "Automated, security, or marketing subject"},
      {message("noreply@example.com", "Weekly newsletter"), "Automated or no-reply sender"},
      {message("ann@example.com", "Question about prices"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeguard_reason(c.candidate), c.reason) << c.candidate.sender_email << " / " << c.candidate.subject;
  }
  // Mail quoted under a header block that names the receiving account is not the sender's.
  Candidate quoted = message("ann@example.com", "Re: Prices", "Thanks\n\n보낸 사람: Desk <desk@x.example>\n제목: Prices\n\nSTOP\n");
  // These are the address and display name in the quoted header block. They let the check
  // recognise where the account's own earlier mail begins, so the STOP below it is not taken for a
  // request.
  quoted.senders = {{"desk@x.example"}, {"Desk"}, {}};
  EXPECT_EQ(safeguard_reason(quoted), std::nullopt);
  Candidate html_only = message("ann@example.com", "Hello", "");
  // With an empty text body the HTML is read instead. The paragraph is the sender's own STOP; the
  // blockquote holds quoted footer text and must not hide it.
  html_only.html_body = "<p>STOP</p><blockquote>Reply STOP to stop receiving these emails.</blockquote>";
  EXPECT_EQ(safeguard_reason(html_only), "Unsubscribe request");
  // As the inbox stores it: the HTML flattened into the text body.
  html_only.text_body = "STOP Reply STOP to stop receiving these emails.";
  // Flattened, the text no longer has a line that is just STOP, so the HTML has to be consulted
  // even though the text body is not empty.
  EXPECT_EQ(safeguard_reason(html_only), "Unsubscribe request");
}

// Case is ignored and the words may stand anywhere in the text. Text without a known word counts
// as permanent, including a connection error worded in German.
TEST(Failures, WordsMakeATransientFailure) {
  const std::pair<std::string, bool> cases[] = {
      {"Connection reset by peer", true},   {"SMTP TIMEOUT", true},
      {"Service Unavailable", true},        {"Please try again later", true},
      {"Rate limit exceeded", true},        {"Operation timed out", true},
      {"Mailbox not found", false},         {"No usable off-hours reply language is configured.", false},
      {"Verbindung abgelehnt", false},
  };
  for (const auto& [text, transient] : cases) {
    EXPECT_EQ(AutoReplyFailure::classify(text).transient, transient) << text;
    // Classifying must keep the original text unchanged, whichever way it decides.
    EXPECT_EQ(AutoReplyFailure::classify(text).message, text);
  }
}

TEST(Failures, RetryDelaysDoubleUpToAnHour) {
  // The delay is 30 seconds doubled for each attempt after the first: attempt 7 gives 30 * 64 =
  // 1920, and attempt 8 would give 3840 but is capped at 3600. Zero attempts is treated like one,
  // and large counts stay at the cap.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 30},   {1, 30},   {2, 60},    {3, 120},  {4, 240},
                                                          {5, 480}, {6, 960}, {7, 1920}, {8, 3600}, {40, 3600}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(retry_delay_seconds(attempts), delay) << attempts;
}

// Normalising lowers case, turns punctuation into single spaces and joins "set" followed by "up"
// into "setup". Accents and signs such as "½" are kept.
TEST(RuleText, NormalisedWordsAndConditions) {
  EXPECT_EQ(normalize_text("Set-Up, please!"), "setup please");
  EXPECT_EQ(normalize_text("Order #42: set up?"), "order 42 setup");
  EXPECT_EQ(normalize_text("!!!"), "");
  EXPECT_EQ(normalize_text("ÉCOLE d'été ½"), "école d été ½");
  EXPECT_EQ(normalize_text("user_name@mail.example"), "user name mail example");
  // Pairs are joined from left to right and a word is used once: the first "set up" joins, the
  // spare "up" and "set" stay, and the last pair joins again.
  EXPECT_EQ(normalize_text("set up up, set set up"), "setup up set setup");

  struct Case {
    std::string text, op, value;
    bool holds;
  };
  // Both sides are normalised before comparing, so "!!!" becomes empty: any text contains it, but
  // only empty text equals it. "contains" works on characters, not words, which is why "art" is
  // found in "Start". The operator's case is ignored here, although saving a rule insists on lower
  // case.
  const Case cases[] = {
      {"SETUP", "equals", "set up", true},         {"Set-Up!", "equals", "set up", true},
      {"Start here", "contains", "art", true},     {"Start here", "Contains", "art", true},
      {"Start here", "starts_with", "start", true}, {"Start here", "ends_with", "here", true},
      {"Start here", "ends_with", "start", false}, {"anything", "contains", "!!!", true},
      {"", "equals", "!!!", true},                 {"x", "equals", "!!!", false},
      {"", "contains", "word", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_part(c.text, c.op, c.value), c.holds) << c.text << " " << c.op;
}

TEST(RuleText, FieldsAndMatchModes) {
  models::AutoReplyRule rule;
  rule.default_language = "fr";
  rule.match_mode = "all";
  // The blank text body makes the body field fall back to the HTML set below. The address with two
  // @ signs pins the domain as the part between them.
  Candidate c = message("ann@one@two.example", "Prices", "  ");
  c.html_body = "<p>Ask about <b>pricing</b></p>";
  // Replaces the rule's conditions with a single one and reads the candidate by reference, so
  // later changes to it affect the following calls.
  auto with = [&](std::string field, std::string op, std::string value) {
    rule.conditions = {{std::move(field), std::move(op), std::move(value)}};
    return rule_matches(rule, c);
  };
  EXPECT_TRUE(with("body", "contains", "pricing"));
  // Only the sender's own words: not the quoted message, nor its attribution.
  c.text_body = "Thanks, got it.\n\nOn Tue, 15 Dec 2026, Desk wrote:\n> Prices for 2027\n";
  EXPECT_FALSE(with("body", "contains", "prices"));
  EXPECT_FALSE(with("body", "contains", "desk"));
  // Equality shows that nothing of the quotation or its attribution is left in the compared text.
  EXPECT_TRUE(with("body", "equals", "thanks got it"));
  c.text_body = "What are the prices?\n\nOn Tue, 15 Dec 2026, Desk wrote:\n> Prices for 2027\n";
  EXPECT_TRUE(with("body", "contains", "prices"));
  c.text_body = "  ";
  EXPECT_TRUE(with("domain", "equals", "one"));
  // No contact language is set yet, so the rule's default "fr" stands in for it; a known one takes
  // over further down.
  EXPECT_TRUE(with("language", "equals", "fr"));
  EXPECT_FALSE(with("unknown", "contains", "x"));
  EXPECT_TRUE(with("sender", "starts_with", "ann"));
  c.sender_email = "no-at-sign";
  // An address without an @ has an empty domain rather than the whole address.
  EXPECT_TRUE(with("domain", "equals", ""));
  c.contact_language = "de";
  EXPECT_TRUE(with("language", "equals", "de"));

  // With no conditions, "all" holds because nothing fails, whereas "any" needs at least one match
  // and does not.
  rule.conditions = {};
  EXPECT_TRUE(rule_matches(rule, c));
  rule.match_mode = "any";
  EXPECT_FALSE(rule_matches(rule, c));
  rule.conditions = {{"subject", "equals", "nope"}, {"subject", "equals", "prices"}};
  EXPECT_TRUE(rule_matches(rule, c));
  // A mode that is neither "all" nor "any" matches nothing, even though one condition holds.
  rule.match_mode = "odd";
  EXPECT_FALSE(rule_matches(rule, c));
}

TEST(RuleText, ReplySubjects) {
  // The subject is trimmed and gets "Re: " unless it already starts with "re:" in any case. The
  // colon is required, so "Re Invoice" gets the prefix, and so does a forwarded subject. An
  // existing prefix keeps its spelling.
  const std::pair<std::string, std::string> cases[] = {
      {"  RE: Invoice ", "RE: Invoice"}, {"Invoice", "Re: Invoice"},       {"Re Invoice", "Re: Re Invoice"},
      {"", "Re: "},                      {"re: hello", "re: hello"},       {"Re:hello", "Re:hello"},
      {"Fwd: hello", "Re: Fwd: hello"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reply_subject(in), out) << in;
}

TEST(RuleText, TranslationChoice) {
  models::AutoReplyRule rule;
  rule.default_language = "en";
  rule.translations = nlohmann::json::parse(R"({"de":{"body":"Hallo"},"en":{"body":"Hello"}})");
  // Neither "pt-BR" nor "pt" is there, so the rule's default wins over "de", although "de" comes
  // first.
  EXPECT_EQ(select_rule_translation(rule, "pt-BR")->first, "en");
  rule.translations = nlohmann::json::parse(R"({"en":{"body":"Hello"},"pt":{"body":"Olá"}})");
  // The requested tag is normalised and then shortened to its base language: "pt_br" finds "pt"
  // before the default is tried.
  EXPECT_EQ(select_rule_translation(rule, "pt_br")->first, "pt");
  rule.default_language = "!";
  rule.translations = nlohmann::json::parse(R"({"de":{"body":"  "},"en":{"body":"Hello"}})");
  // Neither the request nor the default is a valid code here. The choice falls to a reply that has
  // text, passing over the blank "de".
  EXPECT_EQ(select_rule_translation(rule, "??")->first, "en");
  rule.translations = nlohmann::json::parse(R"({"EN":{"body":"Hello"},"de":{"body":"Hallo"}})");
  // The key comes back as stored, so "EN" is returned although it was matched as "en".
  EXPECT_EQ(select_rule_translation(rule, "en")->first, "EN");
  rule.translations = nlohmann::json::parse(R"({"en":{"body":7}})");
  // A body that is not a string makes a reply unusable, and translations that are not an object
  // hold no reply; both give an empty result rather than an exception.
  EXPECT_FALSE(select_rule_translation(rule, "en").has_value());
  rule.translations = nlohmann::json::array();
  EXPECT_FALSE(select_rule_translation(rule, "en").has_value());
}

TEST(RuleText, AttachmentTypesByExtension) {
  // The last extension alone counts, in any case, so "x.tar.gz" is judged by ".gz". Unknown or
  // missing extensions get the generic binary type.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/1-price.PDF", "application/pdf"}, {"/a/x.jpeg", "image/jpeg"}, {"/a/x.jpg", "image/jpeg"},
      {"/a/x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/a/x.csv", "text/csv"},             {"/a/x", "application/octet-stream"},
      {"/a/x.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(attachment_content_type(path), type) << path;
}

TEST(LanguageTags, OneRuleForAutoReplyAndTheFooter) {
  // The list mixes valid tags with malformed ones, as the two functions must also agree on what
  // they refuse. Agreement alone would not catch both being wrong, hence the fixed spellings
  // below.
  for (const char* tag : {"EN", " zh_hans_cn ", "ms-my", "es-419", "e", "en-US-", "é", ""}) {
    EXPECT_EQ(auto_reply::normalize_language_tag(tag), unsubscribe::normalize_language_tag(tag)) << tag;
  }
  EXPECT_EQ(auto_reply::normalize_language_tag(" zh_hans_cn "), "zh-Hans-CN");
  EXPECT_EQ(auto_reply::normalize_language_tag("ms-my"), "ms-MY");
}

// Local times of a fixed zone, read as the pass reads its clock.
class BusinessHours : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "Asia/Kuala_Lumpur", 1);
    // Makes the C library take up the new zone. The variable belongs to the whole process, so
    // TearDown has to restore it for later tests.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  // 2026-12-14 is a Monday.
  static std::chrono::system_clock::time_point at(int day_of_december, int hour, int minute, int second = 0) {
    // Years count from 1900 and months from 0, so 11 is December. The -1 leaves daylight saving
    // for mktime to work out. The conversion uses the current TZ, so this must be called after
    // SetUp.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = day_of_december;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&local));
  }
  // Empty means TZ was not set at all, in which case it is removed again rather than set to an
  // empty string.
  std::optional<std::string> saved_;
};

TEST_F(BusinessHours, WindowsWithinADayAcrossMidnightAndRoundTheClock) {
  OffHoursConfig config;
  config.enabled = true;
  // Days run from 1 for Monday to 7 for Sunday.
  config.business_days = {1, 2, 3, 4, 5};
  struct Case {
    int start, end, day, hour, minute, second;
    bool off;
  };
  // Start and end are minutes after midnight: 540 to 1020 is 09:00 to 17:00, open at the start and
  // closed at the end. When the end is earlier, the window crosses midnight and belongs to the day
  // it began: with 22:00 to 06:00, Saturday the 19th at 03:00 is still Friday's window, but Monday
  // the 14th at 03:00 is Sunday's and so off. Equal times mean 24 hours from the start, so 08:00
  // on Friday lasts until 07:59 on Saturday.
  const Case cases[] = {
      {540, 1020, 14, 8, 59, 0, true},   {540, 1020, 14, 17, 0, 0, true},  {540, 1020, 14, 9, 0, 0, false},
      {540, 1020, 14, 16, 59, 59, false}, {540, 1020, 19, 12, 0, 0, true},
      {1320, 360, 14, 23, 0, 0, false},  {1320, 360, 15, 3, 0, 0, false},  {1320, 360, 19, 3, 0, 0, false},
      {1320, 360, 15, 7, 0, 0, true},    {1320, 360, 14, 3, 0, 0, true},   {1320, 360, 19, 23, 0, 0, true},
      {480, 480, 14, 8, 0, 0, false},    {480, 480, 19, 7, 59, 0, false},  {480, 480, 19, 9, 0, 0, true},
      {480, 480, 14, 7, 59, 0, true},
  };
  for (const auto& c : cases) {
    config.business_start = c.start;
    config.business_end = c.end;
    EXPECT_EQ(off_hours_active(config, at(c.day, c.hour, c.minute, c.second)), c.off)
        << c.start << "-" << c.end << " on the " << c.day << "th at " << c.hour << ":" << c.minute;
  }
  // Without business days it is always off hours, even at noon on a Monday inside the window left
  // over from the last row.
  config.business_days = {};
  EXPECT_TRUE(off_hours_active(config, at(14, 12, 0)));
  config.business_days = {7, 1};
  config.business_start = 540;
  config.business_end = 1020;
  EXPECT_FALSE(off_hours_active(config, at(13, 12, 0)));  // Sunday
  EXPECT_TRUE(off_hours_active(config, at(15, 12, 0)));   // Tuesday
  // Disabled wins over the schedule: the same Tuesday noon was off hours just above.
  config.enabled = false;
  EXPECT_FALSE(off_hours_active(config, at(15, 12, 0)));
}

TEST(OffHoursReplies, LanguageFallbacks) {
  OffHoursConfig config;
  config.enabled = true;
  config.replies = {{"en", {"We received your message", "Thanks"}},
                    {"ms", {"Kami telah menerima", "Terima kasih"}},
                    {"zh", {"我们已收到", "感谢"}}};
  config.default_language = "en";
  // A regional tag falls back to its base language, so "zh_CN" finds "zh" before the default is
  // used.
  EXPECT_EQ(select_off_hours_reply(config, "zh_CN")->first, "zh");
  config.default_language = "ms";
  EXPECT_EQ(select_off_hours_reply(config, "")->first, "ms");
  config.default_language = "";
  // With neither a contact language nor a default, the result is "en".
  EXPECT_EQ(select_off_hours_reply(config, "")->first, "en");
  // A blank subject makes the reply unusable even though its body has text, so the choice moves on
  // to the default.
  config.replies["zh"].subject = "   ";
  config.default_language = "ms";
  EXPECT_EQ(select_off_hours_reply(config, "zh-CN")->first, "ms");
  config.replies = {{"zh-cn", {"s", "b"}}, {"zh_TW", {"t", "b"}}};
  // Stored keys are normalised for the comparison, but the key is returned in its stored spelling.
  EXPECT_EQ(select_off_hours_reply(config, "zh-CN")->first, "zh-cn");
  config.replies = {{"zh_TW", {" ", "b"}}};
  // The language matches, yet the one reply has a blank subject, so nothing is left to send.
  EXPECT_FALSE(select_off_hours_reply(config, "zh-TW").has_value());
}

// The result is minutes after midnight: "9:05" gives 9 * 60 + 5 = 545. The hour may have one
// digit, the minutes need two, and surrounding spaces are refused rather than trimmed. The last
// valid time is 23:59, so "24:00" cannot be used for the end of a day.
TEST(OffHoursReplies, ClockTimes) {
  EXPECT_EQ(parse_clock_time("09:00"), 540);
  EXPECT_EQ(parse_clock_time("9:05"), 545);
  EXPECT_EQ(parse_clock_time("23:59"), 1439);
  for (const char* bad : {"24:00", "12:60", "1200", " 09:00", "09:00 ", "9:5", "", "ab:cd"}) {
    EXPECT_FALSE(parse_clock_time(bad).has_value()) << bad;
  }
}

}  // namespace
