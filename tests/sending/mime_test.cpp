/*
 * Checks how content types are parsed, mailboxes are formatted and message bodies are laid out,
 * mostly from tables of inputs. The parser, the mailbox formatter and the folding function are
 * compared with literal results. The other tests fill a Message, pass it to build and examine the
 * returned string: they scan its raw bytes, read it back with parse_mail, or hold its body against
 * what GMime writes for the same texts. An attachment carries a pointer to bytes owned by the
 * test, so that vector has to outlive the call to build.
 */
#include "sending/mime.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include "fixtures/mail_parse.hpp"
#include "test_support/line_ends.hpp"
#include "test_support/printable.hpp"

namespace {

using quillmarsh::mime::format_mailbox;
using quillmarsh::mime::Mailbox;
using quillmarsh::mime::parse_content_type;

// One row of the parser table. The last three fields are compared only when valid is true, so
// rejected rows leave them empty.
struct TypeCase {
  std::string text;
  bool valid;
  std::string type, subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TypeCase. The text goes through printable because one row contains a CR LF.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << "[" << quillmarsh::test::printable(c.text) << "]"; }

class ContentTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ContentTypes, ParseStrictly) {
  const TypeCase& c = GetParam();
  const auto parsed = parse_content_type(c.text);
  // The assertion ends the test on a mismatch, so a row expected to parse cannot reach the
  // dereferences below without a value. The error is read only when there is no value.
  ASSERT_EQ(parsed.has_value(), c.valid) << "[" << c.text << "] " << (parsed ? "" : parsed.error());
  if (!parsed) {
    // A rejection has to give a reason, though the wording is left open.
    EXPECT_FALSE(parsed.error().empty());
    return;
  }
  EXPECT_EQ(parsed->type, c.type);
  EXPECT_EQ(parsed->subtype, c.subtype);
  // Vector equality also fixes the order of the parameters, and values are expected with their
  // quotes and backslash escapes already removed.
  EXPECT_EQ(parsed->parameters, c.parameters);
}

// Accepted rows show that type and subtype come back in lower case and that a trailing semicolon
// is allowed. Among the rejected ones, the row with CR LF matters most: if it were accepted and
// written out, the text after the break would become a header line of its own.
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
  // Outer spaces are kept by quoting; unquoted, a reader would drop them as padding around the
  // name.
  EXPECT_EQ(format_mailbox({"a@b.c", "  Ada  "}), "\"  Ada  \" <a@b.c>");
  // An unquoted comma would split this into two entries of an address list.
  EXPECT_EQ(format_mailbox({"a@b.c", "Lovelace, Ada"}), "\"Lovelace, Ada\" <a@b.c>");
  EXPECT_EQ(format_mailbox({"a@b.c", "say \"hi\" \\o/"}), "\"say \\\"hi\\\" \\\\o/\" <a@b.c>");
  // A name outside ASCII becomes an encoded word: the bytes 5A 6F C3 AB of the name give Wm/Dqw==
  // in base64.
  EXPECT_EQ(format_mailbox({"a@b.c", "Zoë"}), "=?utf-8?B?Wm/Dqw==?= <a@b.c>");
  // The line break ends up inside the base64, so the name survives whole and no Bcc header line
  // appears.
  EXPECT_EQ(format_mailbox({"a@b.c", "x\r\nBcc: e@f.g"}), "=?utf-8?B?eA0KQmNjOiBlQGYuZw==?= <a@b.c>");
}

// Every CR followed by LF and every LF after a CR: the only line ends SMTP allows.
bool only_crlf(const std::string& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A CR as the last byte fails too, and testing for the end first keeps the look at i + 1
    // inside the string.
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return false;
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return false;
  }
  return true;
}

// Returns the value of each Content-Transfer-Encoding header in message order, from the colon and
// space up to the CR LF. The search covers the whole string and is case-sensitive, so a body
// containing the same words would add an entry.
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
  // Mixes lone CR, lone LF and CR LF, puts single dots on lines of their own, and ends in a lone
  // CR, where no following byte shows which kind of line end it is.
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
    // Tested on the raw string before parsing, since the readback below compares texts only after
    // lines_of.
    EXPECT_TRUE(only_crlf(*built)) << quillmarsh::test::printable(*built);

    auto mail = quillmarsh::test::parse_mail(*built);
    ASSERT_TRUE(mail.ok);
    // The leaves come in the order plain body, HTML body, attachment. Stopping here on another
    // count keeps the indexes below in range.
    ASSERT_EQ(mail.leaves.size(), 3u) << mail.structure;
    // The message carries CR LF where the input had a lone CR or LF, so both sides go through
    // lines_of before they are compared.
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[0].body), quillmarsh::test::lines_of(c.text));
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[1].body), quillmarsh::test::lines_of("<p>" + c.text + "</p>"));
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[2].body), quillmarsh::test::lines_of(c.text));
    if (c.encoding.empty()) {
      EXPECT_EQ(built->find("Content-Transfer-Encoding"), std::string::npos) << *built;
    } else {
      // Both bodies and the attachment hold the same text, so one encoding is expected three
      // times.
      EXPECT_EQ(mail_encodings(*built), (std::vector<std::string>(3, c.encoding))) << *built;
    }
  }
}

// The body as GMime's own part and multipart objects write it, with the boundary the builder chose:
// the layout the builder writes by hand must match it byte for byte.
std::string gmime_alternative(const std::string& boundary, const std::string& text,
                              const std::optional<std::string>& html) {
  // A null argument copies the default options, so the DOS line ends set next apply to this copy
  // and not to other users of GMime.
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GMimeMultipart* multipart = g_mime_multipart_new_with_subtype("alternative");
  // Without this GMime would generate a boundary of its own, and the two outputs could not be
  // equal.
  g_mime_multipart_set_boundary(multipart, boundary.c_str());
  auto add = [&](const char* subtype, const std::string& body) {
    // Rewrites the body with one kind of line end throughout, whatever mixture it came with.
    auto with_ends = [&](const char* end) {
      std::string out;
      for (char c : quillmarsh::test::lines_of(body)) c == '\n' ? out += end : out += c;
      return out;
    };
    GMimePart* part = g_mime_part_new_with_type("text", subtype);
    auto set = [&](const std::string& content) {
      // The memory stream copies the buffer, so content may be a temporary string.
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(content.data(), content.size());
      GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
      g_mime_part_set_content(part, wrapper);
      // The part and the wrapper hold their own references; these two calls give up only the local
      // ones.
      g_object_unref(wrapper);
      g_object_unref(stream);
    };
    set(with_ends("\n"));
    // GMime scans the content to choose, so the content has to be set before this call.
    const GMimeContentEncoding encoding = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
    // Line ends in 7bit and quoted-printable text are turned into CR LF as the part is written.
    // Base64 hides them from that step, so they have to be CR LF before encoding.
    if (encoding == GMIME_CONTENT_ENCODING_BASE64) set(with_ends("\r\n"));
    g_mime_part_set_content_encoding(part, encoding);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    g_mime_multipart_add(multipart, GMIME_OBJECT(part));
    g_object_unref(part);
  };
  add("plain", text);
  // No HTML gives a single part, while an empty string still gives a second, empty part; the case
  // table has both.
  if (html) add("html", *html);
  char* written = g_mime_object_to_string(GMIME_OBJECT(multipart), options);
  // Copies the text so that GMime's buffer can be freed at once.
  std::string out = written;
  g_free(written);
  g_object_unref(multipart);
  g_mime_format_options_free(options);
  return out;
}

TEST(BodyParts, AreWrittenExactlyAsGMimesObjectsWriteThem) {
  const std::string long_line(1200, 'x');
  const std::string cjk = "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c";
  std::string many_lines;
  // The run of dashes grows from 0 to 89 and starts again, so lines wrap at many different places.
  // The literal =3D checks that an equals sign in the text is itself escaped.
  for (int i = 0; i < 300; ++i) many_lines += "Line " + std::to_string(i) + " caf\xc3\xa9 =3D " + std::string(i % 90, '-') + "\n";
  // Several rows sit on both sides of a limit: lines of 998 and 999 characters, and of 76 and 77.
  // The row with a NUL gives its length, 21, because the string would otherwise end after three
  // characters.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", std::nullopt},
      {"", std::string("")},
      {"Hello", std::string("<p>Hello</p>")},
      {"Hello\n", std::string("<p>Hello</p>\r\n")},
      {"Hello\n\n\n", std::nullopt},
      {"trailing spaces   \nand tabs\t\t\r\nend \t", std::string("<b>x</b> ")},
      {"From the start\nFrom here too\n.\n..\n", std::string("From <b>us</b>")},
      {"Hi Ann\r.\r\rnext\nline\n.\nand\r\n.\r\nend\r", std::nullopt},
      {long_line + "\r\xc3\xa9\r.\r", std::string("<p>" + long_line + "</p>")},
      {std::string(998, 'a') + "\n" + std::string(999, 'b'), std::string(76, 'c') + " \n" + std::string(77, 'd')},
      {cjk + "\r.\r" + cjk + "\n" + cjk, std::string("<p>" + cjk + cjk + cjk + "</p>")},
      {many_lines, std::string("<pre>" + many_lines + "</pre>")},
      {std::string("nul\0byte and \x7f delete", 21), std::string("latin1 \xe9t\xe9 not utf-8")},
      {"=?utf-8?B?eA==?= and = signs =\n=", std::string("a=b\n=\n")},
  };
  for (const auto& [text, html] : cases) {
    SCOPED_TRACE(quillmarsh::test::printable(text));
    quillmarsh::mime::Message message;
    message.from = {"news@example.org", std::nullopt};
    message.to = {"ann@example.com", std::nullopt};
    message.subject = "Parts";
    message.text_body = text;
    message.html_body = html;
    const auto built = quillmarsh::mime::build(message);
    ASSERT_TRUE(built) << built.error();
    const std::string header = "Content-Type: multipart/alternative; boundary=\"";
    const std::size_t start = built->find(header);
    ASSERT_NE(start, std::string::npos) << *built;
    const std::size_t quote = built->find('"', start + header.size());
    // The boundary is read from the built message, from after the opening quote up to the closing
    // one, and handed to GMime so both sides share it.
    const std::string boundary = built->substr(start + header.size(), quote - start - header.size());
    // The two dashes at the end tell the closing delimiter from those between parts, so the search
    // below runs past every part.
    const std::string closing = "--" + boundary + "--\r\n";
    const std::size_t end = built->find(closing, start);
    ASSERT_NE(end, std::string::npos) << *built;
    // GMime's own encoder writes 77 characters where a space falls at its wrap point; only those
    // lines are cut, as quoted-printable allows 76.
    std::string expected;
    const std::string gmime = gmime_alternative(boundary, text, html);
    // GMime's output starts with the headers of the multipart itself, hence in_headers is true at
    // first. quoted_part remembers a header seen, and quoted takes it over only at the blank line,
    // so header lines are not folded.
    bool in_headers = true, quoted = false, quoted_part = false;
    for (std::size_t at = 0; at < gmime.size();) {
      // A last line without CR LF ends at the end of the string, and then no line end is added to
      // it.
      const std::size_t eol = std::min(gmime.find("\r\n", at), gmime.size());
      const std::string content = gmime.substr(at, eol - at);
      const std::string line = content + (eol < gmime.size() ? "\r\n" : "");
      if (content.starts_with("--" + boundary)) {
        in_headers = true;
        quoted = quoted_part = false;
      } else if (in_headers) {
        if (content == "Content-Transfer-Encoding: quoted-printable") quoted_part = true;
        if (content.empty()) {
          in_headers = false;
          quoted = quoted_part;
        }
      }
      // The width is counted without the CR LF. A line of 74 letters followed by =20= is 78 wide
      // and becomes one of 75, ending in a soft break, and one of 4.
      expected += quoted && content.size() > 76 ? quillmarsh::mime::fold_quoted_printable(line, "\r\n") : line;
      at = eol + 2;
    }
    // Compares from the multipart header through the closing delimiter, in printable form so that
    // a difference in control characters shows up in the failure text.
    EXPECT_EQ(quillmarsh::test::printable(built->substr(start, end + closing.size() - start)),
              quillmarsh::test::printable(expected));
  }
}

}  // namespace

namespace {

// A reader takes a text part without a charset as US-ASCII: one whose bytes are UTF-8 says so, and
// the user's own charset, or bytes that are not UTF-8, keep the type as it was given.
TEST(TextAttachments, NameTheirCharsetWhenTheirBytesAreUtf8) {
  struct Case {
    std::string type;
    std::string bytes;
    std::string charset;  // as the reader sees it; empty: none named
  };
  // Pure ASCII is also valid UTF-8, so it is labelled utf-8 as well. The upper-case CHARSET row
  // has valid UTF-8 bytes and still keeps windows-1252, so the parameter name must be matched
  // without regard to case. A lone E9 byte is not UTF-8 and leaves the type without a charset.
  const std::vector<Case> cases{
      {"text/plain", "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd\n", "utf-8"},
      {"text/plain", "plain ascii\n", "utf-8"},
      {"text/csv", "name,city\nZo\xc3\xab,K\xc3\xb6ln\n", "utf-8"},
      {"text/plain; charset=iso-8859-1", "caf\xe9\n", "iso-8859-1"},
      {"text/plain; CHARSET=windows-1252", "caf\xc3\xa9\n", "windows-1252"},
      {"text/plain", "caf\xe9 latin-1\n", ""},
      {"application/octet-stream", "caf\xc3\xa9\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + quillmarsh::test::printable(c.bytes));
    const std::vector<unsigned char> file(c.bytes.begin(), c.bytes.end());
    quillmarsh::mime::Message message;
    message.from = {"news@example.org", std::nullopt};
    message.to = {"ann@example.com", std::nullopt};
    message.subject = "Notes";
    message.text_body = "See the file.";
    message.attachments.push_back({"notes.txt", *parse_content_type(c.type), &file});
    auto built = quillmarsh::mime::build(message);
    ASSERT_TRUE(built) << built.error();
    auto mail = quillmarsh::test::parse_mail(*built);
    ASSERT_TRUE(mail.ok);
    // There is no HTML body here, so the file is the second leaf.
    ASSERT_EQ(mail.leaves.size(), 2u) << mail.structure;
    EXPECT_EQ(mail.leaves[1].charset, c.charset) << *built;
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[1].body), quillmarsh::test::lines_of(c.bytes));
  }
}

}  // namespace

namespace {

// Every quoted-printable line of the message at most 76 characters, wherever a space, a tab, an
// escape or a multi-byte character falls near the wrap point, and the text read back exactly.
TEST(QuotedPrintable, LinesStayWithinSeventySixCharactersAtEveryWrapPoint) {
  std::vector<std::string> texts;
  // Each lead moves the tail one column on. In the first form the tail ends a line; in the second
  // more words follow, and the opening word with its space takes 10 columns once encoded, so a
  // lead of 66 fills exactly 76. Both forms contain an accented letter, which keeps the text from
  // going out as 7bit.
  for (std::size_t lead = 60; lead <= 80; ++lead) {
    for (const std::string tail : {" ", "  ", "\t", " x", "=", " =", "\xc3\xa9", " \xc3\xa9", "\xe4\xbd\xa0 "}) {
      texts.push_back(std::string(lead, 'w') + tail + "\nnext line caf\xc3\xa9 " + std::string(lead, 'v') + tail);
      texts.push_back("caf\xc3\xa9 " + std::string(lead, 'w') + tail + " more words follow here");
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(quillmarsh::test::printable(text));
    const std::vector<unsigned char> file(text.begin(), text.end());
    quillmarsh::mime::Message message;
    message.from = {"news@example.org", std::nullopt};
    message.to = {"ann@example.com", std::nullopt};
    message.subject = "Wrap";
    message.text_body = text;
    message.html_body = "<p>" + text + "</p>";
    message.attachments.push_back({"notes.txt", *parse_content_type("text/plain; charset=utf-8"), &file});
    const auto built = quillmarsh::mime::build(message);
    ASSERT_TRUE(built) << built.error();
    // Makes sure the width check below really looks at quoted-printable parts, not at base64,
    // whose lines are short anyway.
    ASSERT_EQ(mail_encodings(*built), (std::vector<std::string>(3, "quoted-printable"))) << *built;
    // Walks the whole message, so headers and delimiters are held to 76 characters too, not
    // counting the CR LF.
    for (std::size_t at = 0; at < built->size();) {
      const std::size_t eol = std::min(built->find("\r\n", at), built->size());
      EXPECT_LE(eol - at, 76u) << built->substr(at, eol - at);
      at = eol + 2;
    }
    const auto mail = quillmarsh::test::parse_mail(*built);
    ASSERT_TRUE(mail.ok);
    ASSERT_EQ(mail.leaves.size(), 3u) << mail.structure;
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[0].body), quillmarsh::test::lines_of(text));
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[1].body), quillmarsh::test::lines_of("<p>" + text + "</p>"));
    EXPECT_EQ(quillmarsh::test::lines_of(mail.leaves[2].body), quillmarsh::test::lines_of(text));
  }
}

TEST(QuotedPrintable, FoldingCutsOnlyOverlongLinesAndNeverInsideAnEscape) {
  const std::string w74(74, 'w'), w73(73, 'w'), w75(75, 'w');
  // A cut line keeps at most 75 characters and then gets its equals sign, so 160 letters split
  // into 75, 75 and 10. Where column 75 would fall inside an escape the cut moves back before it:
  // 73 letters and =20= make 77, so the escape goes down whole. Exactly 76 stays as it is, and
  // soft breaks already present are not joined up.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"short=\nline\n", "short=\nline\n"},
      {w75 + "=\n", w75 + "=\n"},                      // 76 with its soft break
      {w74 + "=20=\n", w74 + "=\n=20=\n"},             // GMime's 78
      {w73 + "=20=\n", w73 + "=\n=20=\n"},             // 77
      {w73 + "a=20\n", w73 + "a=\n=20\n"},             // a hard line end of 77
      {w74 + "=C3=A9\n", w74 + "=\n=C3=A9\n"},
      {std::string(160, 'x'), std::string(75, 'x') + "=\n" + std::string(75, 'x') + "=\n" + std::string(10, 'x')},
  };
  // The second argument is the line end to write after a soft break; the comparison with GMime
  // passes CR LF instead.
  for (const auto& [in, out] : cases) EXPECT_EQ(quillmarsh::mime::fold_quoted_printable(in, "\n"), out) << in;
}

}  // namespace
