/*
 * Fixes the rules shared by the JSON writers and readers, using small records from several models
 * as samples. Writing has two paths, straight to text and through a JSON value, and both must give
 * the same bytes, even for broken UTF-8. Reading also has two paths: from a parsed value, and from
 * text, where failures carry a line and column. The two readers share their wording but differ on
 * repeated keys. The expected texts are exact, so rewording a message means changing these tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "models/read_helpers.hpp"
#include "storage/models/contact.hpp"
#include "storage/models/import.hpp"
#include "storage/models/list.hpp"
#include "storage/models/settings.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh::models {
namespace {

using testing::text_error;
using testing::value_error;

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  GeneratedEmail e{"a\tb\"c\\d/é", "x\x1f\x01\b\f\n\ry", "\xE4\xB8\xAD"};
  EXPECT_EQ(to_json_text(e),
            "{\"email\":\"a\\tb\\\"c\\\\d/\xC3\xA9\",\"verificationStatus\":\"x\\u001f\\u0001\\b\\f\\n\\ry\","
            "\"verificationDetail\":\"\xE4\xB8\xAD\"}");
}

TEST(JsonWriter, InvalidUtf8IsWrittenWithReplacementCharacters) {
  Contact c;
  // \xE9 announces a three-byte character that never follows, so this single byte becomes one
  // U+FFFD, the bytes EF BF BD.
  c.first_name = "Jos\xE9";            // Latin-1 byte
  // The three bytes are a proper start of a four-byte character, so together they give one
  // replacement, not three.
  c.last_name = "\xF0\x9F\x98";        // cut-off sequence
  c.custom_fields = nlohmann::json::object();
  std::string text;
  // nlohmann's own dump throws on invalid UTF-8 by default; the writer must replace the bad bytes
  // instead.
  EXPECT_NO_THROW(text = to_json_text(c));
  EXPECT_NE(text.find("\"firstName\":\"Jos\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"lastName\":\"\xEF\xBF\xBD\""), std::string::npos) << text;
  // The value itself is clean, so even a strict dump elsewhere cannot throw.
  EXPECT_NO_THROW(to_json(c).dump());
  // C0 can never begin a character and ED cannot be followed by A0, so here each bad byte is
  // replaced by itself: two marks for the first group, three for the second. The literals are
  // split because b and c are hex digits and would otherwise be read as part of the escape before
  // them.
  EXPECT_EQ(valid_utf8("a\xC0\xAF" "b\xED\xA0\x80" "c"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

TEST(JsonWriter, MapsAreWrittenInAscendingKeyOrderAndEmptyValuesKeepTheirKeys) {
  std::map<std::string, std::string> footers;
  // Filled in neither ascending nor descending order, so the sorted output cannot come from the
  // order of insertion.
  footers["zh-CN"] = "z";
  footers["ms"] = "m";
  footers["en"] = "e";
  EXPECT_EQ(to_json_text(footers), R"({"en":"e","ms":"m","zh-CN":"z"})");
  // Empty containers keep their own brackets and do not turn into null.
  EXPECT_EQ(to_json_text(std::map<std::string, OffHoursReply>{}), "{}");
  EXPECT_EQ(to_json_text(std::vector<Suppression>{}), "[]");
  // A missing list id and an empty reason still write their keys, so a reader finds the same set
  // of keys in each record.
  EXPECT_EQ(to_json_text(Suppression{7, "a@b.c", "global", std::nullopt, "", "t"}),
            R"({"id":7,"email":"a@b.c","scope":"global","listId":null,"reason":"","createdAt":"t"})");
}

// to_json_text builds the text directly, while dump(to_json(x)) goes through a JSON value. A
// change to escaping, number format or field order in one path has to be made in the other.
TEST(JsonWriter, TextAndValueWritersAgree) {
  Contact c;
  // Puts a control byte, a valid two-byte character, an invalid byte, a quote, a backslash, a
  // slash and DEL into one text.
  c.first_name = "a\x01\xC3\xA9\xFF\"\\/\x7F";
  c.custom_fields = nlohmann::json::parse(R"({"z":[1.5,-2,null,true],"a":"\u00e9\n"})");
  EXPECT_EQ(to_json_text(c), dump(to_json(c)));
  AppSettings s;
  // The lone byte \xE5 sits in a map value, so the repair of bad UTF-8 has to reach nested texts
  // too.
  s.unsubscribe_footers = {{"zh-CN", "\xE5"}, {"en", "e"}};
  s.off_hours_replies = {{"en", {"s", "b"}}};
  s.off_hours_business_days = {-1, INT64_MAX};
  EXPECT_EQ(to_json_text(s), dump(to_json(s)));
  // Negative zero, a whole real, a very large value, no value and NaN are places where two number
  // writers could easily drift apart.
  const std::vector<std::optional<double>> reals{1.5, 0.1, 1e300, -0.0, 5.0, std::nullopt,
                                                 std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(to_json_text(reals), dump(to_json(reals)));
  // The largest unsigned value must not pass through a signed type, which would print it as -1.
  EXPECT_EQ(to_json_text(std::vector<std::uint64_t>{0, UINT64_MAX}), "[0,18446744073709551615]");
}

// Long texts are passed over eight bytes at a time: a byte that needs a look of its own is found at
// every place of a word and at the text's end, alone or beside another.
TEST(JsonWriter, EveryByteThatNeedsALookIsFoundWhereverItLies) {
  // The zero byte is built with a count because the literal "\0" would become an empty string.
  // Space lies just above the last control byte and DEL at the end of ASCII; both pass unescaped
  // and so test the limits of the check.
  const std::vector<std::string> specials{"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\n", "\x7f", " ",
                                          "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF", "\xC3",
                                          "\xED\xA0\x80", "\x80"};
  for (const auto& special : specials) {
    // Positions 0 to 20 cover two whole eight-byte words and part of a third. With at = 9, for
    // example, the special byte is the second one of the second word.
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
      // The expected text comes from the slower route: repair the UTF-8 first, then dump it as a
      // value.
      EXPECT_EQ(to_json_text(text), dump(Json(valid_utf8(text)))) << at;
      // Nothing follows the special bytes here, so they end the text, and a cut-off character has
      // no later byte to stop at.
      text = std::string(at, 'c') + special;
      EXPECT_EQ(to_json_text(text), dump(Json(valid_utf8(text)))) << at;
      // Doubling puts two special bytes side by side, and the nine letters after them make sure
      // that plain scanning resumes correctly.
      text = std::string(at, 'd') + special + special + std::string(9, 'e');
      EXPECT_EQ(to_json_text(text), dump(Json(valid_utf8(text)))) << at;
    }
  }
}

TEST(JsonWriter, RealNumbersAreShortestAndNonFiniteOnesNull) {
  EXPECT_EQ(to_json_text(1.5), "1.5");
  EXPECT_EQ(to_json_text(0.1), "0.1");
  // JSON has no form for NaN or infinity, so they become null, the same as an empty optional;
  // after writing, the two can no longer be told apart.
  EXPECT_EQ(to_json_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_json_text(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_json_text(std::optional<double>()), "null");
}

// read is a std::function so that one table can mix target types. The views do not own their text,
// so cases must be built from literals or from strings that outlive the table.
struct ErrorCase {
  std::string_view json;
  std::function<std::string(std::string_view)> read;
  std::string_view expected;
};

TEST(JsonReader, FailureTextsFromAParsedValue) {
  // "Invalid type" means the wrong kind of value, "invalid value" the right kind out of range.
  // 9223372036854775808 still fits an unsigned integer, so it is out of range for i64;
  // -9223372036854775809 fits no 64-bit integer, is parsed as a real and so counts as the wrong
  // type. Array elements are read before surplus ones are noticed: ["e",null,3,4] fails on the 3,
  // while ["e",null,"r",4] fails on its length.
  const ErrorCase cases[] = {
      {"{}", value_error<SuppressionInput>, "missing field `email`"},
      {R"({"email":"a@b.c"})", value_error<SuppressionInput>, "missing field `reason`"},
      // A faulty value is reported before a missing key, the smallest faulty key first.
      {R"({"reason":1})", value_error<SuppressionInput>, "invalid type: integer `1`, expected a string"},
      {R"({"reason":1,"email":true})", value_error<SuppressionInput>,
       "invalid type: boolean `true`, expected a string"},
      {R"({"count":1,"domain":"d","verify":1})", value_error<GenerateRandomEmailsInput>,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"count":-1,"domain":"d","verify":true})", value_error<GenerateRandomEmailsInput>,
       "invalid value: integer `-1`, expected usize"},
      {R"({"count":1.0,"domain":"d","verify":true})", value_error<GenerateRandomEmailsInput>,
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"email":"e","listId":1.5,"reason":""})", value_error<SuppressionInput>,
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"email":"e","listId":5.0,"reason":""})", value_error<SuppressionInput>,
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"email":"e","listId":1e3,"reason":""})", value_error<SuppressionInput>,
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"email":"e","listId":"3","reason":""})", value_error<SuppressionInput>,
       "invalid type: string \"3\", expected i64"},
      {R"({"email":"e","listId":9223372036854775808,"reason":""})", value_error<SuppressionInput>,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"email":"e","listId":-9223372036854775809,"reason":""})", value_error<SuppressionInput>,
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"email":"a\"b\u0001","listId":null,"reason":[]})", value_error<SuppressionInput>,
       "invalid type: sequence, expected a string"},
      {R"({"emails":[1],"reason":""})", value_error<BulkSuppressionInput>,
       "invalid type: integer `1`, expected a string"},
      {R"({"emails":"a","reason":""})", value_error<BulkSuppressionInput>,
       "invalid type: string \"a\", expected a sequence"},
      {R"({"emails":{},"reason":""})", value_error<BulkSuppressionInput>,
       "invalid type: map, expected a sequence"},
      {"null", value_error<SuppressionInput>, "invalid type: null, expected struct SuppressionInput"},
      {"5", value_error<SuppressionInput>, "invalid type: integer `5`, expected struct SuppressionInput"},
      {R"("x\"y")", value_error<SuppressionInput>,
       "invalid type: string \"x\\\"y\", expected struct SuppressionInput"},
      {"[]", value_error<SuppressionInput>, "invalid length 0, expected struct SuppressionInput with 3 elements"},
      {R"(["e",null])", value_error<SuppressionInput>,
       "invalid length 2, expected struct SuppressionInput with 3 elements"},
      {R"(["e",null,"r",4])", value_error<SuppressionInput>, "invalid length 4, expected fewer elements in array"},
      {R"(["e",null,3,4])", value_error<SuppressionInput>, "invalid type: integer `3`, expected a string"},
      {R"({"subject":"s","body":null})", value_error<OffHoursReply>, "invalid type: null, expected a string"},
      {R"({"a":{"subject":"s"}})", value_error<std::map<std::string, OffHoursReply>>, "missing field `body`"},
      {R"([1,"x"])", value_error<std::vector<std::int64_t>>, "invalid type: string \"x\", expected i64"},
      {"true", value_error<std::map<std::string, std::string>>, "invalid type: boolean `true`, expected a map"},
      // A text with a named default given as null is a type error, not the default.
      {R"({"listId":1,"filename":"f","content":"c","consentSource":"s","duplicateAction":null})",
       value_error<ImportContactsInput>, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

TEST(JsonReader, UndeclaredAndMiscapitalisedKeysAreSkipped) {
  // Name and PURPOSE hold values that would be refused under the declared keys. They do no harm,
  // because keys are matched by exact case and the rest is skipped unread.
  auto read = testing::read_value<CreateEmailListInput>(
      R"({"Name":5,"name":"n","extra":{"deep":[1,2]},"purpose":"p","PURPOSE":null})");
  EXPECT_EQ(read, (CreateEmailListInput{"n", "p"}));
  // A key in the wrong case does not stand in for the real one, which is then reported missing.
  EXPECT_EQ(value_error<CreateEmailListInput>(R"({"Name":"n","purpose":""})"), "missing field `name`");
}

TEST(JsonReader, DefaultsFillAbsentKeysInBothForms) {
  // The last four values, from "update" to false, are the defaults; the first four fields have
  // none.
  const ImportContactsInput expected{4, "f.csv", "c", "s", "update", "create", nullptr, false};
  EXPECT_EQ(testing::read_value<ImportContactsInput>(
                R"({"listId":4,"filename":"f.csv","content":"c","consentSource":"s"})"),
            expected);
  EXPECT_EQ(testing::read_value<ImportContactsInput>(R"([4,"f.csv","c","s"])"), expected);
  // Stopping after three elements leaves out consentSource, the last field without a default, so
  // the length is refused.
  EXPECT_EQ(value_error<ImportContactsInput>(R"([4,"f.csv","c"])"),
            "invalid length 3, expected struct ImportContactsInput with 8 elements");
  // With seven of eight elements given, just continue_on_errors falls back to its default.
  auto partial = testing::read_value<ImportContactsInput>(R"([4,"f.csv","c","s","skip","map",{"a":"b"}])");
  EXPECT_EQ(partial.unknown_field_action, "map");
  EXPECT_EQ(partial.field_mappings, nlohmann::json({{"a", "b"}}));
  EXPECT_FALSE(partial.continue_on_errors);
}

TEST(JsonReader, OptionalFieldsMayBeLeftOutOfObjectsButNotArrays) {
  // An absent key and an explicit null read alike in an object. In an array the null must be
  // written, or "r" would land in the place of the list id.
  EXPECT_EQ(testing::read_value<SuppressionInput>(R"({"email":"e","reason":"r"})"),
            (SuppressionInput{"e", std::nullopt, "r"}));
  EXPECT_EQ(testing::read_value<SuppressionInput>(R"({"email":"e","listId":null,"reason":"r"})"),
            (SuppressionInput{"e", std::nullopt, "r"}));
  EXPECT_EQ(testing::read_value<SuppressionInput>(R"(["e",null,"r"])"), (SuppressionInput{"e", std::nullopt, "r"}));
  EXPECT_EQ(testing::read_value<SuppressionInput>(R"(["e",9,"r"])"), (SuppressionInput{"e", 9, "r"}));
  EXPECT_EQ(value_error<ExportGeneratedEmailsInput>(R"([[],"txt"])"),
            "invalid length 2, expected struct ExportGeneratedEmailsInput with 3 elements");
}

TEST(JsonReader, IntegerRangeEnds) {
  EXPECT_EQ(testing::read_value<SuppressionInput>(R"(["e",9223372036854775807,""])").list_id, INT64_MAX);
  // The lowest value has no positive counterpart in 64 bits, so a reader that parsed the digits
  // first and negated them afterwards could overflow here.
  EXPECT_EQ(testing::read_value<SuppressionInput>(R"(["e",-9223372036854775808,""])").list_id, INT64_MIN);
  EXPECT_EQ(testing::read_value<GenerateRandomEmailsInput>(R"([18446744073709551615,"d",false])").count,
            UINT64_MAX);
  // One above the unsigned maximum is parsed as a real number, so the refusal speaks of a floating
  // point and shows the rounded value.
  EXPECT_EQ(value_error<GenerateRandomEmailsInput>(R"([18446744073709551616,"d",false])"),
            "invalid type: floating point `18446744073709552000.0`, expected usize");
}

TEST(JsonReader, RepeatedKeyInAParsedValueKeepsTheLaterValue) {
  // The parser has already dropped the earlier value by the time the record is read, so no
  // duplicate can be reported. The text reader sees both keys and refuses them, as the next test
  // shows.
  EXPECT_EQ(testing::read_value<CreateEmailListInput>(R"({"name":"a","name":"b","purpose":""})").name, "b");
}

TEST(JsonTextReader, FailuresCarryTheirPosition) {
  // Columns count from 1 and name the last character taken in. For {"subject": 1.5} on the second
  // line that is the 5 at column 16. A list or map of the wrong type is refused before its bracket
  // is taken, so {"subject": [1]} gives column 12, the space before it. A missing field is noticed
  // at the closing bracket, column 2 for {}. The case with count shows that an undeclared number
  // too large for i64 is skipped without complaint.
  const ErrorCase cases[] = {
      {"{}", text_error<OffHoursReply>, "missing field `subject` at line 1 column 2"},
      {R"({"subject":"s","subject":"t","body":""})", text_error<OffHoursReply>,
       "duplicate field `subject` at line 1 column 24"},
      {"{\n  \"subject\": 1.5}", text_error<OffHoursReply>,
       "invalid type: floating point `1.5`, expected a string at line 2 column 16"},
      {"5", text_error<OffHoursReply>, "invalid type: integer `5`, expected struct OffHoursReply at line 1 column 1"},
      {"\"hello\"", text_error<OffHoursReply>,
       "invalid type: string \"hello\", expected struct OffHoursReply at line 1 column 7"},
      {R"({"subject": [1]})", text_error<OffHoursReply>,
       "invalid type: sequence, expected a string at line 1 column 12"},
      {R"(["s"])", text_error<OffHoursReply>,
       "invalid length 1, expected struct OffHoursReply with 2 elements at line 1 column 5"},
      {R"(["s","b","c"])", text_error<OffHoursReply>,
       "invalid length 3, expected fewer elements in array at line 1 column 13"},
      {R"({"en": {"subject": "s"}})", text_error<std::map<std::string, OffHoursReply>>,
       "missing field `body` at line 1 column 23"},
      {R"([{"id":1}])", text_error<std::vector<ContactCustomField>>, "missing field `label` at line 1 column 9"},
      {R"({"count":9223372036854775808,"domain":"d","verify":true})", text_error<SuppressionInput>,
       "missing field `email` at line 1 column 56"},
      {R"({"email":"e","listId":9223372036854775808,"reason":""})", text_error<SuppressionInput>,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      // Text that is not JSON.
      {"", text_error<OffHoursReply>, "EOF while parsing a value at line 1 column 0"},
      {"{\"subject\":\"s\",}", text_error<OffHoursReply>, "trailing comma at line 1 column 16"},
      {"{\"subject\" \"s\"}", text_error<OffHoursReply>, "expected `:` at line 1 column 12"},
      {"[1,2", text_error<std::vector<std::int64_t>>, "EOF while parsing a list at line 1 column 4"},
      {"[1] x", text_error<std::vector<std::int64_t>>, "trailing characters at line 1 column 5"},
      {"[01]", text_error<std::vector<std::int64_t>>, "invalid number at line 1 column 3"},
      {"[nul]", text_error<std::vector<std::int64_t>>, "expected ident at line 1 column 5"},
      {"[1e999]", text_error<std::vector<double>>, "number out of range at line 1 column 6"},
      {"[\"a\x01\"]", text_error<std::vector<std::string>>,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\xFF\"]", text_error<std::vector<std::string>>, "invalid unicode code point at line 1 column 3"},
      {"[\"\\ud800\"]", text_error<std::vector<std::string>>,
       "lone leading surrogate in hex escape at line 1 column 8"},
      {"[\"\\q\"]", text_error<std::vector<std::string>>, "invalid escape at line 1 column 4"},
      {"{1:2}", text_error<std::map<std::string, std::string>>, "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

TEST(JsonTextReader, ReadsTextInTheSameFormsAsValues) {
  // Blanks before and after the value are allowed, and the two replies use the object and the
  // array form within one map.
  auto replies = from_json_text<std::map<std::string, OffHoursReply>>(
      " {\"zh\": {\"subject\": \"\\u6211\", \"body\": \"b\\n\"}, \"en\": [\"s\", \"b\"]}\r\n");
  ASSERT_TRUE(replies) << replies.error();
  EXPECT_EQ(replies->at("zh"), (OffHoursReply{"\xE6\x88\x91", "b\n"}));
  EXPECT_EQ(replies->at("en"), (OffHoursReply{"s", "b"}));
  auto emoji = from_json_text<std::string>(R"("\ud83d\ude00")");
  ASSERT_TRUE(emoji);
  EXPECT_EQ(*emoji, "\xF0\x9F\x98\x80");
  // A free value keeps the later of two repeated keys, as a parsed argument does.
  auto mappings = from_json_text<ImportContactsInput>(
      R"([1,"f","c","s","update","map",{"a":"x","a":"y"},true])");
  ASSERT_TRUE(mappings) << mappings.error();
  // Repeated keys are refused for declared fields, but field_mappings is free JSON, where y
  // replaces x without an error.
  EXPECT_EQ(mappings->field_mappings, nlohmann::json({{"a", "y"}}));
  // The 128th open bracket is refused, so nesting is bounded however long the text is. The second
  // bracket is already the wrong type for a list of integers, yet the depth limit is what gets
  // reported.
  EXPECT_EQ(text_error<std::vector<std::int64_t>>(std::string(200, '[') + std::string(200, ']')),
            "recursion limit exceeded at line 1 column 128");
}

TEST(OutsideNumbers, ClampToTheIntegerRange) {
  // The fraction is cut off towards zero, so -12.9 becomes -12 and not -13.
  EXPECT_EQ(clamp_to_i64(12.9), 12);
  EXPECT_EQ(clamp_to_i64(-12.9), -12);
  EXPECT_EQ(clamp_to_i64(1e300), INT64_MAX);
  EXPECT_EQ(clamp_to_i64(-1e300), INT64_MIN);
  // A double cannot hold this number exactly; the literal rounds up to 2 to the power of 63, one
  // above INT64_MAX. Converting that directly is undefined in C++, so the limit check has to catch
  // equality as well.
  EXPECT_EQ(clamp_to_i64(9223372036854775807.0), INT64_MAX);
  EXPECT_EQ(clamp_to_i64(std::numeric_limits<double>::infinity()), INT64_MAX);
  EXPECT_EQ(clamp_to_i64(-std::numeric_limits<double>::infinity()), INT64_MIN);
  // NaN compares false with both limits, so range checks alone would not settle it; its result is
  // fixed as 0.
  EXPECT_EQ(clamp_to_i64(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace quillmarsh::models
