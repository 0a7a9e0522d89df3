#include "sending/mime.hpp"

#include <gtest/gtest.h>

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

}  // namespace
