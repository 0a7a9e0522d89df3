/*
 * Exercises custom contact field definitions against a database: the key rule, then saving,
 * editing, archiving, listing and deleting. The fixture wraps the save and list commands, and a
 * saved field's id feeds the later archive, edit and delete calls. Raw SQL sets up rows or reads
 * back stored text that the commands do not return. Most refusals are compared as whole sentences,
 * so a change of wording in a command fails here.
 */
#include "commands/audience/custom_fields.hpp"

#include "audience_fixture.hpp"
#include "test_support/expected.hpp"

namespace quillmarsh::commands {
namespace {

using test::error_of;

class CustomFields : public test::AudienceTest {
 protected:
  // Leaving out the id asks for a new field, while passing one edits that row. The braces fill the
  // command's input by position: id, label, key, type, options.
  Result<models::ContactCustomField> save_field(std::string label, std::string key, std::string type,
                                                std::vector<std::string> options = {},
                                                std::optional<std::int64_t> id = std::nullopt) {
    return save_contact_custom_field(database(), {id, std::move(label), std::move(key), std::move(type), std::move(options)});
  }
  // Labels keep the order the command returned, so comparing the vectors checks sorting as well as
  // membership.
  std::vector<std::string> labels(bool include_archived) {
    std::vector<std::string> out;
    auto fields = list_contact_custom_fields(database(), include_archived);
    EXPECT_TRUE(fields.has_value()) << error_of(fields);
    for (const auto& f : *fields) out.push_back(f.label);
    return out;
  }
};

// The validator takes capitals and does no trimming, so " a" fails here. Saving trims and
// lowercases the key as well, which is why "  TIER_Level " is accepted there.
TEST(CustomFieldKey, Rule) {
  for (const char* good : {"a", "Z", "shoe_size", "a1_b2", "tier2"}) {
    EXPECT_TRUE(validate_custom_field_key(good).has_value()) << good;
  }
  // "café" shows that a letter means an ASCII letter.
  for (const char* bad : {"", "1st", "_x", "shoe-size", "my key", "café", " a", "a!"}) {
    EXPECT_EQ(error_of(validate_custom_field_key(bad)),
              "Field keys must start with a letter and contain only letters, numbers, or underscores.")
        << bad;
  }
}

TEST_F(CustomFields, SaveNormalisesLabelKeyAndChoices) {
  // The choices are trimmed, blanks dropped, exact duplicates merged and the rest sorted by byte.
  // " b" and "b" become one entry, "B" stays separate because case counts, and capitals sort
  // first, giving B, a, b.
  auto saved = save_field("  Tier ", "  TIER_Level ", "single_select", {" b", "a", "", "b", "B"});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->label, "Tier");
  EXPECT_EQ(saved->key, "tier_level");
  EXPECT_EQ(saved->options, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_FALSE(saved->archived);
  EXPECT_EQ(scalar("SELECT options_json FROM contact_custom_fields"), R"(["B","a","b"])");
  // A text field needs no choices, yet any it is given are still trimmed and kept.
  auto text = save_field("Notes", "notes", "text", {" x "});
  EXPECT_EQ(text->options, (std::vector<std::string>{"x"}));
}

TEST_F(CustomFields, RefusalsInOrder) {
  struct Case {
    std::string label, key, type;
    std::vector<std::string> options;
    std::string error;
  };
  const std::string kKey = "Field keys must start with a letter and contain only letters, numbers, or underscores.";
  // The early rows break several rules at once to pin the order of checks: label, key, type, then
  // choices. The first row has a blank label, a bad key and an unknown type, and must report the
  // label. Types match exactly, so "Text" and " text" are refused, and a select whose choices are
  // all blank counts as having none.
  const Case cases[] = {
      {" ", "1bad", "nope", {}, "Field label is required."},
      {"L", "1bad", "nope", {}, kKey},
      {"L", "", "text", {}, kKey},
      {"L", "ключ", "text", {}, kKey},
      {"L", "k", "Text", {}, "Choose a supported custom field type."},
      {"L", "k", " text", {}, "Choose a supported custom field type."},
      {"L", "k", "single_select", {" ", ""}, "Add at least one choice for a select field."},
      {"L", "k", "multi_select", {}, "Add at least one choice for a select field."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(save_field(c.label, c.key, c.type, c.options)), c.error);
  ASSERT_TRUE(save_field("Size", "size", "number").has_value());
  // "SIZE" is lowercased to "size" and collides with the stored key. This refusal carries the
  // database's own constraint message, so just the start is compared.
  EXPECT_TRUE(error_of(save_field("Other", "SIZE", "text")).starts_with("Unable to add the contact field: UNIQUE"));
}

TEST_F(CustomFields, EditKeepsKeyAndArchiveState) {
  auto saved = save_field("Size", "size", "number");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(error_of(save_field("Size", "other", "number", {}, saved->id)),
            "A custom field key cannot be changed after creation.");
  EXPECT_EQ(error_of(save_field("Size", "size", "number", {}, 999)), "The contact field no longer exists.");
  ASSERT_TRUE(set_contact_custom_field_archived(database(), saved->id, true).has_value());
  // " SIZE " normalises to the stored key, so it does not count as a key change. The type may
  // change, here from number to text, and the edit must not clear the archived flag set just
  // before.
  auto edited = save_field(" Shoe size ", " SIZE ", "text", {}, saved->id);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->label, "Shoe size");
  EXPECT_EQ(edited->field_type, "text");
  EXPECT_TRUE(edited->archived);
}

TEST_F(CustomFields, ListingOrdersActiveFirstByLowerCasedLabel) {
  ASSERT_TRUE(save_field("beta", "b", "text").has_value());
  auto alpha = save_field("Alpha", "a", "text");
  ASSERT_TRUE(save_field("gamma", "g", "text").has_value());
  auto zulu = save_field("Zulu", "z", "text");
  ASSERT_TRUE(set_contact_custom_field_archived(database(), alpha->id, true).has_value());
  // Plain byte order would put "Zulu" first, since capitals sort before small letters; comparing
  // lowercased labels puts it last.
  EXPECT_EQ(labels(false), (std::vector<std::string>{"beta", "gamma", "Zulu"}));
  // Archived state outranks the label, so "Alpha" goes to the end although it is first
  // alphabetically.
  EXPECT_EQ(labels(true), (std::vector<std::string>{"beta", "gamma", "Zulu", "Alpha"}));
  ASSERT_TRUE(set_contact_custom_field_archived(database(), alpha->id, true).has_value());  // twice is fine
  ASSERT_TRUE(set_contact_custom_field_archived(database(), alpha->id, false).has_value());
  EXPECT_EQ(labels(false).front(), "Alpha");
  EXPECT_EQ(error_of(set_contact_custom_field_archived(database(), 999, true)), "The contact field no longer exists.");
  // Unreadable choices must give an empty list instead of failing the whole listing. Zulu sorts
  // last among the active fields, so back() picks it.
  exec("UPDATE contact_custom_fields SET options_json = 'broken' WHERE id = " + std::to_string(zulu->id));
  EXPECT_TRUE(list_contact_custom_fields(database(), false)->back().options.empty());
}

TEST_F(CustomFields, DeleteRemovesTheKeyFromEveryContactAndSortsWhatItRewrites) {
  auto list = make_list("Main");
  auto field = save_field("Tier", "tier", "text");
  auto a = add_contact(list, "a@example.com");
  auto b = add_contact(list, "b@example.com");
  auto c = add_contact(list, "c@example.com");
  auto d = add_contact(list, "d@example.com");
  // The keys are stored out of order on purpose: the result {"a":2,"z":1} shows that the object
  // was parsed and written again with sorted keys.
  exec("UPDATE contacts SET custom_fields = '{\"z\":1,\"tier\":\"Gold\",\"a\":2}', updated_at = '2000-01-01' WHERE id = " +
       std::to_string(a));
  // "Tier" differs from the deleted key "tier" in case, so it must survive. The old updated_at
  // shows whether this row was written at all.
  exec("UPDATE contacts SET custom_fields = '{\"Tier\":\"kept\"}', updated_at = '2000-01-01' WHERE id = " + std::to_string(b));
  // Text that is not JSON must neither stop the deletion nor be altered.
  exec("UPDATE contacts SET custom_fields = 'not json', status = 'deleted' WHERE id = " + std::to_string(c));
  // Contacts with status 'deleted' are cleaned too, leaving an empty object rather than a blank
  // string.
  exec("UPDATE contacts SET custom_fields = '{\"tier\":1}', status = 'deleted' WHERE id = " + std::to_string(d));

  ASSERT_TRUE(delete_contact_custom_field(database(), field->id).has_value());
  auto values = [&](std::int64_t id) { return scalar("SELECT custom_fields FROM contacts WHERE id = " + std::to_string(id)); };
  EXPECT_EQ(values(a), R"({"a":2,"z":1})");
  EXPECT_EQ(values(b), R"({"Tier":"kept"})");
  EXPECT_EQ(scalar("SELECT updated_at FROM contacts WHERE id = " + std::to_string(b)), "2000-01-01");
  EXPECT_EQ(values(c), "not json");
  EXPECT_EQ(values(d), "{}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_custom_fields"), "0");
  // Deleting the same id again is refused, unlike archiving twice, which succeeds.
  EXPECT_EQ(error_of(delete_contact_custom_field(database(), field->id)), "The contact field no longer exists.");
  // The key is free again.
  EXPECT_TRUE(save_field("Tier", "tier", "text").has_value());
}

}  // namespace
}  // namespace quillmarsh::commands
