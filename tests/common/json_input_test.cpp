/*
 * Holds the JSON entry points to the same rules: parse and parse_ordered on whole texts,
 * parse_line on a stream buffer, and sax_parse driving a caller's own event reader. The cases pin
 * one nesting limit, 127 containers accepted and 128 refused, along with the error texts. Failures
 * are read from the error half of the result. parse_line keeps its place in the buffer: a call
 * takes one line, and the next call goes on from there.
 */
#include "common/json_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace quillmarsh {
namespace {

// Puts all the openers before all the closers, so depth 2 gives "[[]]". The brackets balance,
// which leaves the nesting limit as the only ground for refusing the text.
std::string nested(char open, char close, int depth) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonInput, NestingIsRefusedAtTheRecordReadersLimit) {
  EXPECT_TRUE(json_input::parse(nested('[', ']', 127)).has_value());
  const auto deep = json_input::parse(nested('[', ']', 128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");

  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  objects += "1" + std::string(200, '}');
  EXPECT_EQ(json_input::parse(objects).error(), "recursion limit exceeded");
}

TEST(JsonInput, AHostileDepthEndsQuickly) {
  // Far past any stack: refused before a tree of that depth exists.
  const auto deep = json_input::parse_ordered(nested('[', ']', 1'000'000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
}

TEST(JsonInput, DuplicateKeysOnlyWhenAsked) {
  const std::string text = R"({"a":1,"b":{"c":1,"c":2}})";
  // Without the option the later value wins, so c reads 2 and not 1.
  EXPECT_EQ(json_input::parse(text)->at("b").at("c"), 2);
  // The repeated key sits in the inner object, so the check has to cover nested objects as well as
  // the outermost one.
  const auto strict = json_input::parse(text, {.refuse_duplicate_keys = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "duplicate key \"c\"");
  // The same name in sibling objects is no duplicate.
  EXPECT_TRUE(json_input::parse(R"([{"a":1},{"a":2}])", {.refuse_duplicate_keys = true}).has_value());
}

TEST(JsonInput, OrderedKeepsMemberOrder) {
  // The input puts z before a on purpose: nlohmann::json sorts its keys, so a plain json behind
  // parse_ordered would dump a first.
  const auto value = json_input::parse_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"z":1,"a":2})");
}

TEST(JsonInput, SyntaxAndEncodingFaultsAreDescribed) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", "{\"a\":"},
      {"trailing", "1 2"},
      {"bad literal", "tru"},
      {"invalid UTF-8", "\"\xff\""},
      {"lone surrogate", R"("\ud800")"},
  };
  for (const auto& c : cases) {
    const auto read = json_input::parse(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_FALSE(read.error().empty()) << c.name;
    EXPECT_EQ(read.error().find("[json.exception"), std::string::npos) << c.name << ": " << read.error();
  }
}

// A line read from a stream gives exactly what the whole text gives, or fails where it fails: values
// of every kind, strings long enough to be decoded in pieces whose escapes, surrogate pairs and
// multi-byte characters fall across the pieces' ends, and faults of structure and encoding.
TEST(JsonInput, ALineFromAStreamReadsAsTheWholeText) {
  // Some numbers sit on the edges of their types: 18446744073709551615 is the largest unsigned
  // 64-bit value and -9223372036854775808 the smallest signed one, while 1e400 is beyond a double.
  // The loop at the end asks only that both readers agree, so a line needs no expected result
  // here.
  std::vector<std::string> lines = {
      R"({"id":1,"cmd":"x","args":{"a":[1,-2,3.5e2,18446744073709551615,-9223372036854775808,true,false,null]}})",
      R"( [ ] )", R"({})", R"({ "a" : { } , "b" : [ [ ] , { } ] })", R"("\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")",
      R"("a\"\\\/\b\f\n\r\tz")", "\"a\x7f\"", R"(-0)", R"(1e400)", R"(12345678901234567890123)", R"({"a":1,"a":2})",
      // Faults.
      "", " ", R"([1,])", R"({"a":1,})", R"({"a" 1})", R"({1:2})", R"([1 2])", R"([1]])", R"({]})", R"([})",
      R"("open)", R"(tru)", R"(01)", R"(+1)", R"([1]x)", "\"\xff\"", R"("\ud800")", R"("\ud800x")", "\"a\tb\"",
      R"("\x")", R"("\u12")", "[" + std::string(200, '[') + std::string(201, ']'),
  };
  for (const std::string& unit : {std::string("a"), std::string("\\u00e9"), std::string("\\ud83d\\ude00"),
                                  std::string("\xc3\xa9"), std::string("\xf0\x9f\x98\x80"), std::string("\\\""),
                                  std::string("\\\\"), std::string("\\b\\f\\n\\r\\t\\/")}) {
    // Each unit repeated past several pieces, starting at every offset a piece's end can meet it.
    for (std::size_t lead = 0; lead < 7; ++lead) {
      std::string text(lead, 'x');
      while (text.size() < 200'000) text += unit;
      lines.push_back("{\"content\":\"" + text + "\"}");
    }
  }
  // Each fault has 70,000 good bytes before it, so a reader that works in pieces can already have
  // taken some in when it meets the lone surrogate, the cut UTF-8 sequence or the bare control
  // character.
  std::string broken(70'000, 'y');
  lines.push_back("\"" + broken + "\\ud800" + broken + "\"");
  lines.push_back("\"" + broken + "\xc3" + broken + "\"");
  lines.push_back("\"" + broken + "\x01" + "\"");
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    // A second record follows each line, good or bad. The second parse_line must return exactly
    // that record, which shows that the first consumed its line up to the newline even when it
    // gave up early.
    std::stringbuf in(line + "\n{\"next\":1}\n");
    const auto streamed = json_input::parse_line(in);
    const auto whole = json_input::parse(line);
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << (streamed ? std::string() : streamed.error().substr(0, 200));
    if (whole) {
      EXPECT_EQ(*streamed, *whole);
    }
    // The rest of the line is passed over, and the next one reads on its own.
    EXPECT_EQ(json_input::parse_line(in).value_or(nullptr), nlohmann::json({{"next", 1}}));
  }
  std::stringbuf deep(nested('[', ']', 200));
  EXPECT_EQ(json_input::parse_line(deep).error(), "recursion limit exceeded");
  std::stringbuf twice(R"({"a":1,"a":2})");
  EXPECT_EQ(json_input::parse_line(twice, {.refuse_duplicate_keys = true}).error(), "duplicate key \"a\"");
}

// A reader of its own records: counts the events it sees and stops at the string "stop".
struct CountingReader : nlohmann::json_sax<nlohmann::json> {
  int deepest = 0;
  int depth = 0;
  std::string error_text;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  // Returning false from an event tells the nlohmann parser to stop, so the text set here is what
  // the caller gets back as the error.
  bool string(string_t& value) override {
    if (value != "stop") return true;
    error_text = "stopped by the reader";
    return false;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_text = json_input::describe(ex);
    return false;
  }
  bool enter() {
    // Depth is raised before the comparison, so the outermost container counts as 1 and deepest
    // equals the number of nested containers.
    deepest = std::max(deepest, ++depth);
    return true;
  }
  const std::string& error() const { return error_text; }
};

TEST(JsonInput, OwnReadersGetTheSameLimitBeforeTheyMeetTheValue) {
  CountingReader shallow;
  EXPECT_TRUE(json_input::sax_parse(nested('[', ']', 127), shallow).has_value());
  EXPECT_EQ(shallow.deepest, 127);

  CountingReader deep;
  const auto read = json_input::sax_parse("{\"a\":" + nested('[', ']', 1'000'000) + "}", deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "recursion limit exceeded");
  // The object is level 1 and the arrays fill levels 2 to 127. A deepest of 127 shows that the
  // reader was not handed the container that broke the limit.
  EXPECT_EQ(deep.deepest, 127);

  CountingReader stopping;
  EXPECT_EQ(json_input::sax_parse(R"(["a","stop","b"])", stopping).error(), "stopped by the reader");
  CountingReader broken;
  const auto syntax = json_input::sax_parse("[1,", broken);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().find("syntax error"), std::string::npos) << syntax.error();
}

}  // namespace
}  // namespace quillmarsh
