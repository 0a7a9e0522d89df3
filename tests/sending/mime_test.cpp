#include "sending/mime.hpp"

#include <gtest/gtest.h>

#include "fixtures/mail_parse.hpp"
#include "test_support/line_ends.hpp"
#include "test_support/printable.hpp"

namespace {

using quillmarsh::mime::format_mailbox;
using quillmarsh::mime::Mailbox;
using quillmarsh::mime::parse_content_type;

struct TypeCase {
  std::string text;
  bool valid;
  std::string type, subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << "[" << quillmarsh::test::printable(c.text) << "]"; }

class ContentTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ContentTypes, ParseStrictly) {
  const TypeCase& c = GetParam();
  const auto parsed = parse_content_type(c.text);
  ASSERT_EQ(parsed.has_value(), c.valid) << "[" << c.text << "] " << (parsed ? "" : parsed.error());
  if (!parsed) {
    EXPECT_FALSE(parsed.error().empty());
    return;
  }
  EXPECT_EQ(parsed->type, c.type);
  EXPECT_EQ(parsed->subtype, c.subtype);
  EXPECT_EQ(parsed->parameters, c.parameters);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentTypes,
    ::testing::Values(
        TypeCase{"application/pdf", true, "application", "pdf", {}},
        TypeCase{"Image/PNG", true, "image", "png", {}},
        TypeCase{"text/plain; charset=utf-8", true, "text", "plain", {{"charset", "utf-8"}}},
        TypeCase{"text/plain;charset=\"iso-8859-1\"; format=flowed", true, "text", "plain",
                 {{"charset", "iso-8859-1"}, {"format", "flowed"}}},
        TypeCase{"application/x-thing; name=\"a \\\"b\\\".bin\"", true, "application", "x-thing",
                 {{"name", "a \"b\".bin"}}},
        TypeCase{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true, "application",
                 "vnd.openxmlformats-officedocument.spreadsheetml.sheet", {}},
        TypeCase{"text/plain;", true, "text", "plain", {}}, TypeCase{"", false, "", "", {}},
        TypeCase{"pdf", false, "", "", {}}, TypeCase{"/pdf", false, "", "", {}},
        TypeCase{"application/", false, "", "", {}}, TypeCase{"text /plain", false, "", "", {}},
        TypeCase{"text/pl ain", false, "", "", {}}, TypeCase{"text/plain; charset", false, "", "", {}},
        TypeCase{"text/plain; =utf-8", false, "", "", {}},
        TypeCase{"text/plain; name=\"open", false, "", "", {}},
        TypeCase{"text/plain\r\nBcc: x@y.z", false, "", "", {}},
        TypeCase{"text/plain; charset=ütf", false, "", "", {}},
        TypeCase{"a/b/c", false, "", "", {}}, TypeCase{"text/plain, text/html", false, "", "", {}}));

TEST(Mailboxes, DisplayNamesAreKeptExactly) {
  EXPECT_EQ(format_mailbox({"a@b.c", std::nullopt}), "a@b.c");
  EXPECT_EQ(format_mailbox({"a@b.c", "Ada Lovelace"}), "Ada Lovelace <a@b.c>");
  EXPECT_EQ(format_mailbox({"a@b.c", "  Ada  "}), "\"  Ada  \" <a@b.c>");
  EXPECT_EQ(format_mailbox({"a@b.c", "Lovelace, Ada"}), "\"Lovelace, Ada\" <a@b.c>");
  EXPECT_EQ(format_mailbox({"a@b.c", "say \"hi\" \\o/"}), "\"say \\\"hi\\\" \\\\o/\" <a@b.c>");
  EXPECT_EQ(format_mailbox({"a@b.c", "Zoë"}), "=?utf-8?B?Wm/Dqw==?= <a@b.c>");
  EXPECT_EQ(format_mailbox({"a@b.c", "x\r\nBcc: e@f.g"}), "=?utf-8?B?eA0KQmNjOiBlQGYuZw==?= <a@b.c>");
}

// Every CR followed by LF and every LF after a CR: the only line ends SMTP allows.
bool only_crlf(const std::string& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return false;
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return false;
  }
  return true;
}

std::vector<std::string> mail_encodings(const std::string& data) {
  std::vector<std::string> found;
  const std::string name = "Content-Transfer-Encoding: ";
  for (auto at = data.find(name); at != std::string::npos; at = data.find(name, at + 1)) {
    found.push_back(data.substr(at + name.size(), data.find("\r\n", at) - at - name.size()));
  }
  return found;
}

struct LineEndCase {
  std::string name;
  std::string text;  // the plain body and the text attachment
  std::string encoding;  // empty: 7bit, which GMime leaves unnamed
};

TEST(LineEnds, BareCarriageReturnsAndLineFeedsLeaveAsCrlfInEveryEncodingAndReadBackTheSame) {
  const std::string bare = "Hi Ann\r.\r\rnext\nline\n.\nand\r\n.\r\nend\r";
  const std::vector<LineEndCase> cases{
      {"7bit", bare, ""},
      // Past 998 characters a line must be encoded; a lone CR must not become =0D next to the line end.
      {"quoted-printable", bare + std::string(1200, 'x') + "\r\xc3\xa9\r.\r", "quoted-printable"},
      {"base64", "\xe4\xbd\xa0\xe5\xa5\xbd\r.\r\xe4\xb8\x96\n\xe7\x95\x8c\r\n.\r", "base64"},
  };
  for (const LineEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> file(c.text.begin(), c.text.end());
    quillmarsh::mime::Message message;
    message.from = {"news@example.org", std::nullopt};
    message.to = {"ann@example.com", std::nullopt};
    message.subject = "Lines";
    message.text_body = c.text;
    message.html_body = "<p>" + c.text + "</p>";
    message.attachments.push_back({"notes.txt", *parse_content_type("text/plain; charset=utf-8"), &file});
    auto built = quillmarsh::mime::build(message);
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(only_crlf(*built)) << quillmarsh::test::printable(*built);

    auto mail = quillmarsh::test::parse_mail(*built);
    ASSERT_TRUE(mail.ok);
    ASSERT_EQ(mail.leaves.size(), 3u) << mail.structure;
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[0].body), quillmarsh::test::lines_of(c.text));
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[1].body), quillmarsh::test::lines_of("<p>" + c.text + "</p>"));
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[2].body), quillmarsh::test::lines_of(c.text));
    if (c.encoding.empty()) {
      EXPECT_EQ(built->find("Content-Transfer-Encoding"), std::string::npos) << *built;
    } else {
      EXPECT_EQ(mail_encodings(*built), (std::vector<std::string>(3, c.encoding))) << *built;
    }
  }
}

}  // namespace
