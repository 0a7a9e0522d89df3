#include "common/json_input.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillmarsh
