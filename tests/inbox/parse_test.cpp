// Raw messages into inbox fields, and HTML into one line of text.
#include <gtest/gtest.h>

#include "inbox/imap_session_frames.hpp"
#include "inbox/parse.hpp"
#include "storage/models/json.hpp"

using namespace quillmarsh;
using imap_client::parse_message;
using imap_client::plain_from_html;

namespace {

// Gives each message UID 7 and turns a parse error into a recorded failure plus a default-built
// message, so a test runs on and reports its field checks too instead of reading an empty result.
imap_client::ParsedIncomingMessage parse(const std::string& raw, bool seen = false, bool flagged = false) {
  auto parsed = parse_message(raw, 7, seen, flagged);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : imap_client::ParsedIncomingMessage{};
}

struct HtmlCase {
  const char* name;
  std::string html;
  std::string text;
};

TEST(PlainFromHtml, FollowsTheWrittenRules) {
  // The expected texts fix several orders and limits. In "a &amp;lt; b" the ampersand is replaced
  // before the less-than, giving "a < b". A tag ends at the first '>', so "<!-- x >" is cut and "
  // y --" stays as text. "<styles>" matches as a style opening by prefix, but "</styles>" is no
  // closing tag for it, so "b" survives. In "&#12 b &#65;" everything up to the semicolon counts
  // as one unreadable reference, which is why the inner "&#65;" is left alone.
  const std::vector<HtmlCase> cases = {
      {"entities and tags", "<p>Hello&nbsp;<b>world</b></p>", "Hello world"},
      {"escaped less-than", "a &amp;lt; b", "a < b"},
      {"numeric references", "&#x41;&#66;", "AB"},
      {"surrogate stays", "x &#xD800; y", "x &#xD800; y"},
      {"reference without its own semicolon", "a &#12 b &#65; c", "a &#12 b &#65; c"},
      {"script removed", "one<script>var a = '<b>';</script>two", "one two"},
      {"unclosed script keeps its text", "one<script src=x>two", "one two"},
      {"longer tag name by prefix", "a<styles>b</styles>c", "a b c"},
      {"comment with a greater-than", "a<!-- x > y -->b", "a y -- b"},
      {"no-break space collapses", "a\u00A0\u00A0b\n\tc", "a b c"},
      {"empty", "", ""},
      {"stray greater-than", "a > b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_from_html(c.html), c.text) << c.name;
}

// The "é" takes two bytes in UTF-8, so a cut at character positions, or after folding that changes
// the length, would split it or miss the tag. The second check has no '>' at all: the cut then
// runs to the end of the text and still leaves its one space.
TEST(StripHtmlElement, IgnoresCaseAndKeepsPositionsInBytes) {
  EXPECT_EQ(imap_client::strip_html_element("é<SCRIPT>x</Script>é", "script"), "é é");
  EXPECT_EQ(imap_client::strip_html_element("a<style", "style"), "a ");
}

// The removal rules read literally: find the first element, cut it, start again from the front.
std::string strip_by_the_rules(std::string text, const std::string& element) {
  // Folding ASCII letters alone keeps the length in bytes, so a position found in the folded copy
  // is valid in the original text.
  const auto lower = [](std::string value) {
    for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return value;
  };
  // The opening has no '>' so that tags with attributes match, and with them longer names that
  // start the same way.
  const std::string opening = "<" + element, closing = "</" + element + ">";
  // The loop ends because each cut takes out at least the opening, seven bytes for "script", and
  // puts back one space. That space also keeps the text on both sides from joining into a new tag.
  for (;;) {
    const std::string folded = lower(text);
    const auto start = folded.find(opening);
    if (start == std::string::npos) return text;
    // Searching from the opening ignores a closing tag that stands before it:
    // "a</script><script>b" becomes "a</script> b".
    auto end = folded.find(closing, start);
    if (end != std::string::npos) {
      end += closing.size();
    } else {
      // Without a closing tag just the opening tag goes, up to its '>', and the text behind it
      // stays: "<SCRIPT>a</SCRIPT" becomes " a</SCRIPT".
      end = text.find('>', start);
      end = end == std::string::npos ? text.size() : end + 1;
    }
    text.replace(start, end - start, " ");
  }
}

TEST(StripHtmlElement, CutsLikeTheRulesReadLiterally) {
  // Nested, split and unclosed tags, where an implementation that does not restart from the front
  // could drift from the rules. For example "<script>a<script>b</script>c</script>d" loses
  // everything up to the first closing tag and leaves " c</script>d".
  const std::vector<std::string> cases = {
      "<script>a</script><script>b</script>c",
      "<script>a<script>b</script>c</script>d",
      "x<script src=1>y<script>z</script>w",
      "<script<script>>a</script>",
      "<scrip<script>t>a</script>",
      "a</script><script>b",
      "<SCRIPT>a</SCRIPT",
      "<script><script><script>",
      "no element at all",
  };
  for (const auto& c : cases) EXPECT_EQ(imap_client::strip_html_element(c, "script"), strip_by_the_rules(c, "script")) << c;
  // Generated texts from the few characters that matter.
  const std::string alphabet = "<>/scriptSCRIPT x";
  // A fixed seed and unsigned arithmetic, which wraps by definition, produce the same texts on
  // each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // The shift leaves 0 to 65535, so the cast cannot turn negative and the length is 0 to 39;
    // empty texts are covered too.
    const int length = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 40;
    for (int i = 0; i < length; ++i) text += alphabet[((seed = seed * 1103515245u + 12345u) >> 16) % alphabet.size()];
    // Stops at the first difference and prints the text that caused it.
    ASSERT_EQ(imap_client::strip_html_element(text, "script"), strip_by_the_rules(text, "script")) << text;
  }
}

// One pass per kind means a replacement is not read again by the same pass, but a later pass does
// see it: "&amp;#65;" becomes "&#65;" and then "A", while "&#38;#65;" stops at "&#65;". Tags are
// gone before numbers are decoded, so "&#60;b&#62;" survives as the text "<b>". 1114112 is
// 0x110000, one past the last Unicode code point, and stays as written.
TEST(PlainFromHtml, EntitiesAreReplacedOneKindAfterTheOther) {
  EXPECT_EQ(plain_from_html("&amp;amp;"), "&amp;");
  EXPECT_EQ(plain_from_html("&amp;#65;"), "A");
  EXPECT_EQ(plain_from_html("&#38;#65;"), "&#65;");
  EXPECT_EQ(plain_from_html("&#60;b&#62;"), "<b>");
  EXPECT_EQ(plain_from_html("&#x;&#65;"), "&#x;A");
  EXPECT_EQ(plain_from_html("&#1114112; &#-1;"), "&#1114112; &#-1;");
}

TEST(ParseMessage, HtmlOnlyMessageGetsTextFromItsHtml) {
  auto m = parse(
      "From: \"Ann Example\" <Ann@Example.COM>\r\nTo: me@example.com\r\nSubject: Hi\r\n"
      "Date: Tue, 15 Dec 2026 10:11:12 +0100\r\nMessage-ID: <a@b>\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <b>there</b></p>\r\n",
      true, true);
  EXPECT_EQ(m.sender_name, "Ann Example");
  EXPECT_EQ(m.sender_email, "ann@example.com");
  // The offset is taken off to store UTC: 10:11:12 at +0100 is 09:11:12.
  EXPECT_EQ(m.received_at, "2026-12-15T09:11:12+00:00");
  EXPECT_EQ(m.text_body, "Hello there");
  EXPECT_EQ(m.snippet, "Hello there");
  // The flag tells whether the message brought plain text of its own; it stays false although
  // text_body was filled from the HTML.
  EXPECT_FALSE(m.has_plain_text);
  EXPECT_EQ(m.message_id, "<a@b>");
  EXPECT_TRUE(m.is_read);
  EXPECT_TRUE(m.is_starred);
  EXPECT_EQ(m.uid, 7u);
}

TEST(ParseMessage, MultipartWithAttachmentsInlineImageAndForwardedMessage) {
  auto m = parse(
      "From: a@example.com\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nFirst text\r\n"
      "--alt\r\nContent-Type: text/plain\r\n\r\nSecond text is dropped\r\n"
      "--alt\r\nContent-Type: text/html\r\n\r\n<p>First html</p>\r\n"
      "--alt--\r\n"
      "--outer\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "iVBORw0KGgo=\r\n"
      "--outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment\r\n\r\nnotes\r\n"
      "--outer\r\nContent-Type: application/octet-stream\r\n\r\nxyz\r\n"
      "--outer\r\nContent-Type: message/rfc822\r\n\r\nFrom: inner@example.com\r\nSubject: Inner\r\n\r\nInner body\r\n"
      "--outer--\r\n");
  EXPECT_EQ(m.sender_name, "");
  EXPECT_EQ(m.sender_email, "a@example.com");
  EXPECT_EQ(m.text_body, "First text");  // the line break before a boundary belongs to it
  EXPECT_EQ(m.html_body, "<p>First html</p>");
  EXPECT_TRUE(m.has_plain_text);
  // Must hold before the indexing below. The second text/plain part is dropped outright and does
  // not count as an attachment.
  ASSERT_EQ(m.attachments.size(), 4u);
  // With neither a name nor a disposition, the Content-ID without its angle brackets serves as the
  // file name.
  EXPECT_EQ(m.attachments[0].filename, "logo@x");
  EXPECT_EQ(m.attachments[0].content_type, "image/png");
  EXPECT_EQ(m.attachments[0].content_id, "logo@x");
  EXPECT_TRUE(m.attachments[0].is_inline);
  EXPECT_EQ(m.attachments[0].data, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(m.attachments[1].filename, "notes.txt");
  EXPECT_FALSE(m.attachments[1].is_inline);
  // The last resort when a part has neither a name nor a Content-ID.
  EXPECT_EQ(m.attachments[2].filename, "Attachment");
  EXPECT_EQ(m.attachments[3].content_type, "message/rfc822");
  // A forwarded message is kept whole, its headers included, and its body does not run into the
  // outer text.
  EXPECT_NE(m.attachments[3].data.find("Inner body"), std::string::npos);
  EXPECT_NE(m.attachments[3].data.find("Subject: Inner"), std::string::npos);

  auto described = imap_client::attachment_metadata(m.attachments[0], 42);
  EXPECT_EQ(models::to_json_text(described),
            R"({"id":42,"filename":"logo@x","contentType":"image/png","sizeBytes":8,"contentId":"logo@x","isInline":true,"isAvailable":true})");
  // Without a row id there are no stored bytes to point to, so the same attachment is described as
  // unavailable.
  EXPECT_FALSE(imap_client::attachment_metadata(m.attachments[0]).is_available);
}

TEST(ParseMessage, QuotedPrintableLatin1AndEncodedWordSubject) {
  auto m = parse(
      "From: =?utf-8?q?J=C3=BCrgen?= <j@example.com>\r\nSubject: =?iso-8859-1?q?Gr=FC=DFe_aus_K=F6ln?=\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Sch=F6ne Gr=FC=DFe\r\n");
  // In the q encoding an underscore stands for a space, and the bytes FC, DF and F6 are ü, ß and ö
  // in ISO-8859-1.
  EXPECT_EQ(m.subject, "Grüße aus Köln");
  EXPECT_EQ(m.sender_name, "Jürgen");
  // The final line break is part of a single-part body; in a multipart message the break before
  // the boundary is not.
  EXPECT_EQ(m.text_body, "Schöne Grüße\r\n");
}

TEST(ParseMessage, BlankPlainTextStaysAndBadBytesBecomeReplacementCharacters) {
  auto blank = parse(
      "From: x\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\n\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>Hi</p>\r\n--b--\r\n");
  // A blank text part is kept as the body but does not count as plain text, and the HTML beside it
  // does not take its place, so the snippet stays empty.
  EXPECT_FALSE(blank.has_plain_text);
  EXPECT_EQ(blank.snippet, "");
  EXPECT_FALSE(blank.text_body.empty());
  // A From value without an address is taken as the name.
  EXPECT_EQ(blank.sender_name, "x");
  EXPECT_EQ(blank.sender_email, "");

  auto bad = parse("From: a@example.com\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok \xff\xfe end\r\n");
  EXPECT_EQ(bad.text_body.find('\xff'), std::string::npos);
  EXPECT_NE(bad.text_body.find("\uFFFD"), std::string::npos);
}

TEST(ParseMessage, SnippetCountsCharactersAndMissingDateIsNow) {
  std::string long_text;
  // Collapsed, the hundred repeats make 199 characters, enough to exceed the limit of 180.
  for (int i = 0; i < 100; ++i) long_text += "ü  \t\r\n";
  auto m = parse("From: a@example.com\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + long_text);
  std::size_t characters = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
  // character; a limit applied to bytes would fail here.
  for (unsigned char c : m.snippet) characters += (c & 0xC0) != 0x80;
  EXPECT_EQ(characters, 180u);
  EXPECT_EQ(m.snippet.substr(0, 5), "ü ü");
  EXPECT_TRUE(m.received_at.ends_with("+00:00"));
  EXPECT_GE(m.received_at.substr(0, 4), "2025");
}

TEST(ParseMessage, DatesBeyondTheTimeRangeAreUnreadable) {
  // A message without a date shows what "now" looks like, so the loop can tell the fallback from a
  // wrongly wrapped year.
  const std::string now_year = parse("From: a@example.com\r\n\r\nx").received_at.substr(0, 4);
  for (const std::string date : {"Fri, 1 Jan 2300 00:00:00 +0000", "Sat, 1 Jan 1600 00:00:00 +0000",
                                 "Fri, 31 Dec 9999 23:59:59 -1200"}) {
    auto m = parse("From: a@example.com\r\nDate: " + date + "\r\n\r\nx");
    EXPECT_EQ(m.received_at.substr(0, 4), now_year) << date;
  }
  // A date shortly before signed 64-bit nanoseconds since 1970 run out, in April 2262, must still
  // be read exactly, and without a weekday.
  EXPECT_EQ(parse("From: a@example.com\r\nDate: 10 Apr 2262 00:00:00 +0000\r\n\r\nx").received_at,
            "2262-04-10T00:00:00+00:00");
}

// The Content-ID alone turns a text part into an attachment, even with no disposition and no other
// text to serve as the body.
TEST(ParseMessage, TextPartWithContentIdIsAnAttachment) {
  auto m = parse(
      "From: a@example.com\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
      "--r\r\nContent-Type: text/plain\r\nContent-ID: <part1>\r\n\r\nnot the body\r\n--r--\r\n");
  EXPECT_EQ(m.text_body, "");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "part1");
}

// A message of more parts than any real mail keeps its first attachments and every text, wherever
// the text comes; the frame the session process sends it in takes no more.
TEST(ParseMessage, AttachmentsBeyondTheMostAreLeftOutAndTheTextsStay) {
  std::string raw = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (std::size_t i = 0; i < imap_client::kMostAttachments + 5; ++i) {
    // Numbered names let the checks below tell that the first attachments were kept, in order.
    raw += "--b\r\nContent-Type: application/octet-stream; name=\"" + std::to_string(i) + ".bin\"\r\n\r\nx\r\n";
  }
  // This forwarded message comes after the limit is reached and must be left out as well, while
  // the HTML after it is still read.
  raw += "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: inner@example.com\r\n\r\ninner\r\n";
  raw += "--b\r\nContent-Type: text/html\r\n\r\n<p>The words after them</p>\r\n--b--\r\n";
  auto m = parse(raw);
  ASSERT_EQ(m.attachments.size(), imap_client::kMostAttachments);
  EXPECT_EQ(m.attachments.front().filename, "0.bin");
  EXPECT_EQ(m.attachments.back().filename, std::to_string(imap_client::kMostAttachments - 1) + ".bin");
  EXPECT_EQ(m.html_body, "<p>The words after them</p>");
  EXPECT_EQ(m.text_body, "The words after them");

  m.uid = 7;
  EXPECT_TRUE(imap_client::frames::decode_parsed(imap_client::frames::encode_parsed(m)));
  // One attachment over the limit makes the decoder refuse the frame, so the parser's limit and
  // the frame's must change together.
  m.attachments.push_back(m.attachments.back());
  EXPECT_FALSE(imap_client::frames::decode_parsed(imap_client::frames::encode_parsed(m)));
}

}  // namespace
