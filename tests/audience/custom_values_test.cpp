/*
 * Checks how raw JSON input becomes the canonical value of a custom field, first for one field and
 * then for a whole object of values. The field's definition decides how the input is read; success
 * gives JSON, and failure gives a sentence that starts with the field's label. The current date is
 * passed in, so the date cases do not depend on the clock.
 */
#include <gtest/gtest.h>

#include "commands/audience/field_rules.hpp"

namespace quillmarsh::commands {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Fixed so that the boundary can be tested: 2026-12-15 itself passes as a date and 2027-01-01 is
// refused as future.
const year_month_day kToday{year{2026}, December, day{15}};

// The label appears at the start of refusals and the key is what the object tests look up. Tests
// that need a second field overwrite both.
models::ContactCustomField definition(std::string type, std::vector<std::string> options = {}) {
  models::ContactCustomField field;
  field.label = "Shoe size";
  field.key = "shoe_size";
  field.field_type = std::move(type);
  field.options = std::move(options);
  return field;
}

// Comparing compact JSON text also pins the JSON type: 12 must come back as 12.0 for a number
// field and as a quoted "12" for a text field.
struct ValueCase {
  std::string type;
  json input;
  bool ok;
  std::string expected;  // compact JSON of the canonical value, or the sentence after the label
};

TEST(NormalizeCustomFieldValue, Table) {
  // These choices are attached to every definition in the table, including types that make no use
  // of them.
  const std::vector<std::string> metals = {"Gold", "Silver"};
  // Blank input depends on the type: null for number and boolean, "" for text, date and
  // single_select, [] for multi_select. An overflowing 1e999 is refused as not finite, while
  // 1e-999 underflows to 0.0. A boolean takes the integer 1 but not 1.0. A multi_select string is
  // split at "|" and blank parts dropped; in an array, entries that are not strings are skipped,
  // so ["Gold",3,"  ",true] gives ["Gold"]. Order and duplicates are kept.
  const ValueCase cases[] = {
      // text: anything, as its text form
      {"text", "  hello  ", true, R"("hello")"},
      {"text", nullptr, true, R"("")"},
      {"text", true, true, R"("true")"},
      {"text", 12, true, R"("12")"},
      {"text", json::array({1, "a"}), true, R"("[1,\"a\"]")"},
      {"text", json{{"b", 1}, {"a", 2}}, true, R"("{\"a\":2,\"b\":1}")"},
      // number
      {"number", "12", true, "12.0"},
      {"number", 12, true, "12.0"},
      {"number", " -3.5 ", true, "-3.5"},
      {"number", ".5", true, "0.5"},
      {"number", "5.", true, "5.0"},
      {"number", "1e3", true, "1000.0"},
      {"number", "+2E-2", true, "0.02"},
      {"number", "", true, "null"},
      {"number", nullptr, true, "null"},
      {"number", "1e-999", true, "0.0"},
      {"number", "1,000", false, " must be a valid number."},
      {"number", "12 kg", false, " must be a valid number."},
      {"number", "0x10", false, " must be a valid number."},
      {"number", ".", false, " must be a valid number."},
      {"number", "1e", false, " must be a valid number."},
      {"number", true, false, " must be a valid number."},
      {"number", "inf", false, " must be a finite number."},
      {"number", "-Infinity", false, " must be a finite number."},
      {"number", "NaN", false, " must be a finite number."},
      {"number", "1e999", false, " must be a finite number."},
      // boolean
      {"boolean", true, true, "true"},
      {"boolean", false, true, "false"},
      {"boolean", "TRUE", true, "true"},
      {"boolean", " yes ", true, "true"},
      {"boolean", "1", true, "true"},
      {"boolean", 1, true, "true"},
      {"boolean", 0, true, "false"},
      {"boolean", "No", true, "false"},
      {"boolean", "", true, "null"},
      {"boolean", nullptr, true, "null"},
      {"boolean", "Y", false, " must be Yes or No."},
      {"boolean", 1.0, false, " must be Yes or No."},
      {"boolean", "oui", false, " must be Yes or No."},
      // date
      {"date", "2020-01-31", true, R"("2020-01-31")"},
      {"date", " 2026-12-15 ", true, R"("2026-12-15")"},
      {"date", "", true, R"("")"},
      {"date", "2027-01-01", false, " must be a valid date that is not in the future."},
      {"date", "2021-02-29", false, " must be a valid date that is not in the future."},
      {"date", "31/01/2020", false, " must be a valid date that is not in the future."},
      // single_select, compared byte for byte
      {"single_select", "Gold", true, R"("Gold")"},
      {"single_select", " Silver ", true, R"("Silver")"},
      {"single_select", "", true, R"("")"},
      {"single_select", "gold", false, " must use one of its configured choices."},
      {"single_select", "Bronze", false, " must use one of its configured choices."},
      // multi_select
      {"multi_select", " Gold | Silver |", true, R"(["Gold","Silver"])"},
      {"multi_select", json::array({"Gold", 3, "  ", true}), true, R"(["Gold"])"},
      {"multi_select", json::array({"Gold", "Gold"}), true, R"(["Gold","Gold"])"},
      {"multi_select", "Silver|Gold", true, R"(["Silver","Gold"])"},
      {"multi_select", "", true, "[]"},
      {"multi_select", nullptr, true, "[]"},
      {"multi_select", json::array(), true, "[]"},
      {"multi_select", " | ", true, "[]"},
      {"multi_select", "Gold|gold", false, " contains an unsupported choice."},
      {"multi_select", json::array({"Bronze"}), false, " contains an unsupported choice."},
      // unknown types never pass
      {"Text", "x", false, " uses an unsupported field type."},
      {"colour", "", false, " uses an unsupported field type."},
  };
  for (const auto& c : cases) {
    auto result = normalize_custom_field_value(definition(c.type, metals), c.input, kToday);
    // The failure label uses dump() because inputs may be strings, numbers, booleans, null, arrays
    // or objects.
    const std::string label = c.type + " " + c.input.dump();
    if (c.ok) {
      // The assertion guards the dereference below. It also ends the test at the first row with
      // the wrong outcome, so later rows are not run.
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error();
      EXPECT_EQ(result->dump(), c.expected) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label << " gave " << result->dump();
      // Expected refusals in the table begin with a space, so joining gives, for instance, "Shoe
      // size must be Yes or No."
      EXPECT_EQ(result.error(), "Shoe size" + c.expected) << label;
    }
  }
}

// A select field without choices still accepts blank input as its empty value, but refuses a real
// choice because there is nothing to match it against.
TEST(NormalizeCustomFieldValue, SelectWithoutOptions) {
  EXPECT_EQ(normalize_custom_field_value(definition("single_select"), "", kToday)->dump(), R"("")");
  EXPECT_EQ(normalize_custom_field_value(definition("single_select"), "Gold", kToday).error(),
            "Shoe size must use one of its configured choices.");
  EXPECT_EQ(normalize_custom_field_value(definition("multi_select"), "", kToday)->dump(), "[]");
  EXPECT_EQ(normalize_custom_field_value(definition("multi_select"), "Gold", kToday).error(),
            "Shoe size contains an unsupported choice.");
}

TEST(NormalizeCustomFieldValues, NormalisesNamedKeysAndKeepsTheRest) {
  auto size = definition("number");
  auto vip = definition("boolean");
  vip.label = "VIP";
  vip.key = "vip";
  // "zeta" and "Vip" have no definition, as keys match by exact case. Their values must pass
  // through unchanged, spaces included, even though "maybe" would be refused for "vip".
  const json values = {{"zeta", " untouched "}, {"shoe_size", "42"}, {"vip", "yes"}, {"Vip", "maybe"}};
  auto result = normalize_custom_field_values({size, vip}, values, kToday);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The dump lists keys in byte order, so "Vip" with its capital comes first; the order does not
  // come from the definitions.
  EXPECT_EQ(result->dump(), R"({"Vip":"maybe","shoe_size":42.0,"vip":true,"zeta":" untouched "})");
}

TEST(NormalizeCustomFieldValues, ReportsTheFirstDefinitionThatFails) {
  auto size = definition("number");
  auto vip = definition("boolean");
  vip.label = "VIP";
  vip.key = "vip";
  // Both values are wrong, so the error reveals which field was checked first. Swapping the
  // definitions swaps the message, which shows that their order decides and not the order of keys
  // in the object.
  const json values = {{"shoe_size", "big"}, {"vip", "maybe"}};
  EXPECT_EQ(normalize_custom_field_values({vip, size}, values, kToday).error(), "VIP must be Yes or No.");
  EXPECT_EQ(normalize_custom_field_values({size, vip}, values, kToday).error(), "Shoe size must be a valid number.");
}

TEST(NormalizeCustomFieldValues, RefusesAnythingButAnObject) {
  // json("{}") is a JSON string that happens to hold braces; it is not parsed and so is refused.
  // Null is refused here too, although null is accepted as the value of a number, boolean, text or
  // multi_select field.
  for (const json& value : {json(nullptr), json::array(), json("{}"), json(3)}) {
    EXPECT_EQ(normalize_custom_field_values({}, value, kToday).error(),
              "Custom personalization values must be an object.");
  }
  // An empty object with no definitions is valid and comes back unchanged.
  EXPECT_EQ(normalize_custom_field_values({}, json::object(), kToday)->dump(), "{}");
}

}  // namespace
}  // namespace quillmarsh::commands
