/*
 * Pins down the JSON that contacts are written as and the JSON that contact inputs are read from.
 * A filled record goes through to_json_text and is compared as one whole string, so the order of
 * keys counts as much as the values. For reading, a minimal save input is the base from which the
 * helper with makes variants, and value_error turns each one into a refusal text or "ok". The
 * query and bulk inputs at the end are checked in the same manner, but with JSON of their own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "models/read_helpers.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh::models {
namespace {

using testing::read_value;
using testing::value_error;

// Fields not set here keep the defaults of Contact, which the expected text shows as empty strings
// or false.
Contact sample_contact() {
  Contact c;
  c.id = 12;
  c.email = "ana@example.com";
  c.first_name = "Ana";
  c.last_name = "Lim";
  c.display_name = "Ana Lim";
  c.country = "Malaysia";
  c.country_code = "MY";
  c.consent = "opt_in";
  // b stands before a so that sorting by key shows in the output, and 1.0 would reveal a writer
  // that shortens whole reals to 1.
  c.custom_fields = nlohmann::json::parse(R"({"b":1.0,"a":["x"]})");
  c.verification_status = "unknown";
  c.consent_source = "form";
  c.status = "subscribed";
  c.created_at = "2024-05-01 10:00:00";
  return c;
}

TEST(ContactJson, WritesEveryKeyInOrderWithCustomValuesSorted) {
  EXPECT_EQ(to_json_text(sample_contact()),
            R"({"id":12,"email":"ana@example.com","firstName":"Ana","lastName":"Lim","displayName":"Ana Lim",)"
            R"("displayNameCustom":false,"phone":"","address":"","postcode":"","country":"Malaysia","countryCode":"MY",)"
            R"("company":"","jobTitle":"","birthday":"","language":"","languageCode":"","currency":"","taxNumber":"",)"
            R"("leadSource":"","consent":"opt_in","notes":"","product":"","purpose":"","customFields":{"a":["x"],"b":1.0},)"
            R"("verificationStatus":"unknown","verificationDetail":"","consentSource":"form","consentAt":"",)"
            R"("status":"subscribed","createdAt":"2024-05-01 10:00:00"})");
  // A null in custom_fields must still be written under its key, not dropped. Wrapping the record
  // in a vector runs the list form of the writer as well.
  Contact unreadable = sample_contact();
  unreadable.custom_fields = nullptr;
  EXPECT_NE(to_json_text(std::vector<Contact>{unreadable}).find(R"("customFields":null)"), std::string::npos);
}

// Holds 11 of the record's 27 keys; the other 16 have defaults. Adding phone here, for example,
// would empty its default check below of meaning.
constexpr std::string_view kMinimalSave =
    R"({"listId":3,"email":"a@b.c","firstName":"A","lastName":"B","displayName":"","country":"",)"
    R"("product":"","purpose":"","customFields":{},"consentSource":"form","status":"subscribed"})";

TEST(SaveContactInputJson, AbsentKeysTakeTheirDefaults) {
  const auto input = read_value<SaveContactInput>(kMinimalSave);
  EXPECT_EQ(input.id, std::nullopt);
  EXPECT_EQ(input.list_id, 3);
  EXPECT_FALSE(input.display_name_custom);
  EXPECT_EQ(input.phone, "");
  // The default for consent is a word of its own, unlike phone, which falls back to an empty
  // string.
  EXPECT_EQ(input.consent, "unknown");
  EXPECT_EQ(input.custom_fields, nlohmann::json::object());
}

// The filler texts run from "1" to "17" without a repeat, so two swapped positions in the array
// form would make the records differ.
TEST(SaveContactInputJson, ObjectAndArrayFormsReadTheSameRecord) {
  const std::string object =
      R"({"id":9,"listId":3,"email":"a@b.c","firstName":"A","lastName":"B","displayName":"D",)"
      R"("displayNameCustom":true,"phone":"1","address":"2","postcode":"3","country":"4","countryCode":"5",)"
      R"("company":"6","jobTitle":"7","birthday":"8","language":"9","languageCode":"10","currency":"11",)"
      R"("taxNumber":"12","leadSource":"13","consent":"opt_in","notes":"14","product":"15","purpose":"16",)"
      R"("customFields":{"k":[1]},"consentSource":"17","status":"unsubscribed"})";
  const std::string array =
      R"([9,3,"a@b.c","A","B","D",true,"1","2","3","4","5","6","7","8","9","10","11","12","13","opt_in","14",)"
      R"("15","16",{"k":[1]},"17","unsubscribed"])";
  const auto from_object = read_value<SaveContactInput>(object);
  EXPECT_EQ(from_object, read_value<SaveContactInput>(array));
  EXPECT_EQ(from_object.custom_fields, nlohmann::json::parse(R"({"k":[1]})"));
  // The same array is read once more straight from text, which must give the same record as
  // reading it with read_value.
  auto from_text = from_json_text<SaveContactInput>(array);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, from_object);
}

// Gives kMinimalSave with one key changed. An empty value removes the key; any other value is
// parsed as JSON, so a text needs its own quotes: "\"3\"" sets a string, while "3.0" sets a real
// number.
std::string with(std::string_view replace_key, std::string_view value) {
  auto j = nlohmann::json::parse(kMinimalSave);
  if (value.empty()) {
    j.erase(std::string(replace_key));
  } else {
    j[std::string(replace_key)] = nlohmann::json::parse(value);
  }
  return j.dump();
}

TEST(SaveContactInputJson, RefusalsInTheReadersWords) {
  // The members own their text because with returns temporaries; a string_view to one would dangle
  // once the table is built.
  struct Case {
    std::string json;
    std::string expected;
  };
  // The length in an array refusal is the index of the first position that is missing and has no
  // default, not the number of elements given. In the last case six are given, positions 6 to 9
  // (displayNameCustom to postcode) take defaults, and country at index 10 is required, hence
  // "invalid length 10".
  const Case cases[] = {
      {with("phone", "null"), "invalid type: null, expected a string"},
      {with("consent", "null"), "invalid type: null, expected a string"},
      {with("displayNameCustom", "1"), "invalid type: integer `1`, expected a boolean"},
      {with("listId", "3.0"), "invalid type: floating point `3.0`, expected i64"},
      {with("listId", "\"3\""), "invalid type: string \"3\", expected i64"},
      {with("country", ""), "missing field `country`"},
      {with("product", ""), "missing field `product`"},
      {with("purpose", ""), "missing field `purpose`"},
      {with("customFields", ""), "missing field `customFields`"},
      {R"({"email":"a@b.c"})", "missing field `listId`"},
      {"null", "invalid type: null, expected struct SaveContactInput"},
      {"[]", "invalid length 0, expected struct SaveContactInput with 27 elements"},
      // Defaulted positions may only be cut at the end, and the last one is required.
      {R"([null,3,"a@b.c","A","B","D"])", "invalid length 10, expected struct SaveContactInput with 27 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<SaveContactInput>(c.json), c.expected) << c.json;
  // customFields takes any value while reading; the command judges it.
  EXPECT_EQ(value_error<SaveContactInput>(with("customFields", "null")), "ok");
  EXPECT_EQ(value_error<SaveContactInput>(with("customFields", "[]")), "ok");
  // id is optional, so null reads as no value, whereas null for a text with a default, such as
  // phone, is refused above.
  EXPECT_EQ(value_error<SaveContactInput>(with("id", "null")), "ok");
}

TEST(ContactInputsJson, QueriesAndBulkChanges) {
  EXPECT_EQ(read_value<ContactQuery>("{}"), ContactQuery{});
  // An object may leave out all 14 keys, but an array may not stop after three: optional positions
  // have to be filled with null.
  EXPECT_EQ(value_error<ContactQuery>("[null,null,null]"),
            "invalid length 3, expected struct ContactQuery with 14 elements");
  // Reading does not judge ranges or trim: a zero limit, a negative offset and a blank search
  // arrive unchanged, so whoever uses the query has to deal with them.
  EXPECT_EQ(read_value<ContactQuery>(R"({"limit":0,"offset":-3,"archived":true,"search":"   "})"),
            (ContactQuery{.archived = true, .search = "   ", .limit = 0, .offset = -3}));

  const auto bulk = read_value<BulkUpdateContactsInput>(R"({"contactIds":[1,2],"customFields":null})");
  EXPECT_EQ(bulk.contact_ids, (std::vector<std::int64_t>{1, 2}));
  // For a bulk change, null and an absent key both read as nullopt.
  EXPECT_EQ(bulk.custom_fields, std::nullopt);
  EXPECT_EQ(bulk.country, std::nullopt);
  EXPECT_EQ(read_value<BulkUpdateContactsInput>(R"({"contactIds":[],"customFields":{"a":1}})").custom_fields,
            nlohmann::json::parse(R"({"a":1})"));

  // One JSON text serves three input types, because keys a type does not declare are skipped. A
  // bad contactIds must give the same words in each.
  const std::function<std::string(std::string_view)> readers[] = {
      value_error<BulkUpdateContactsInput>, value_error<SetContactsArchivedInput>,
      value_error<MoveContactsToListInput>};
  for (const auto& read : readers) {
    EXPECT_EQ(read(R"({"contactIds":5,"archived":true,"listId":1})"), "invalid type: integer `5`, expected a sequence");
    EXPECT_EQ(read(R"({"contactIds":[1.5],"archived":true,"listId":1})"),
              "invalid type: floating point `1.5`, expected i64");
  }
  EXPECT_EQ(value_error<SetContactsArchivedInput>(R"({"contactIds":[1]})"), "missing field `archived`");
  EXPECT_EQ(value_error<SetContactsArchivedInput>(R"({"contactIds":[1],"archived":null})"),
            "invalid type: null, expected a boolean");
  // The inner array is the list of ids and the 2 is the target list, so array forms may nest.
  EXPECT_EQ(read_value<MoveContactsToListInput>("[[4,5],2]"), (MoveContactsToListInput{{4, 5}, 2}));
  EXPECT_EQ(value_error<MoveContactsToListInput>("[[4,5]]"),
            "invalid length 1, expected struct MoveContactsToListInput with 2 elements");
}

}  // namespace
}  // namespace quillmarsh::models
