#include "common/json_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmarsh {
namespace {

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
  EXPECT_EQ(json_input::parse(text)->at("b").at("c"), 2);
  const auto strict = json_input::parse(text, {.refuse_duplicate_keys = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "duplicate key \"c\"");
  // The same name in sibling objects is no duplicate.
  EXPECT_TRUE(json_input::parse(R"([{"a":1},{"a":2}])", {.refuse_duplicate_keys = true}).has_value());
}

TEST(JsonInput, OrderedKeepsMemberOrder) {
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
