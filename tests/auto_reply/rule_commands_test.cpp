// The rule commands: each refusal in its order, the rule as stored, and accounts in rule mode
// switched off when no enabled rule is left to them.
#include <gtest/gtest.h>

#include <fstream>

#include "auto_reply/resources.hpp"
#include "auto_reply/rule_commands.hpp"
#include "auto_reply_support.hpp"

using namespace quillmarsh;
using namespace quillmarsh::auto_reply;

namespace {

// Runs the commands that save, list and delete rules, and the one that deletes a rule's file,
// against the fixture's database, then checks the returned rule, the error text or the stored
// rows. The input built here saves as it stands, so a test changes just the fields it is about.
// Saving without an id creates a rule, while putting a saved rule's id into a fresh input turns
// the same call into an edit. Resources and account links are planted with plain SQL after the
// first save, because they refer to the id it returned.
models::SaveAutoReplyRuleInput valid_input() {
  models::SaveAutoReplyRuleInput in;
  // The padding here, in the reply and in the note template is deliberate: it lets the storage
  // test see that saving trims.
  in.name = "  Prices  ";
  in.priority = 10;
  in.match_mode = "all";
  in.conditions = {{"subject", "contains", "price"}};
  // The unknown key "extra" must not make the save fail.
  in.translations = nlohmann::json::parse(R"({"en":{"subject":" Our prices ","body":" See below. ","extra":1}})");
  // Differs in case from the "en" key above, so this input saves only if language codes are
  // normalised before the default is looked up among the replies.
  in.default_language = "EN";
  in.note_template = "  Asked about {{subject}} ";
  in.enabled = true;
  return in;
}

class RuleCommands : public test::AutoReplyStore {};

// Two rows carry two faults to pin the order of the checks: an empty name with mode "x" reports
// the name, and mode " all" with priority -1 reports the mode. Mode and operator are compared
// exactly, so "All", " all" and "Contains" are refused rather than tidied up.
TEST_F(RuleCommands, EachRefusalInItsOrder) {
  using Edit = std::function<void(models::SaveAutoReplyRuleInput&)>;
  // An edit breaks an otherwise valid input, so the expected message comes from that edit alone.
  // Language codes are compared after normalising: "en-US" and "en_US" are two JSON keys but one
  // language. "fr" is a valid code and fails later, because no reply is written in it.
  const std::pair<Edit, std::string> cases[] = {
      {[](auto& in) { in.name = "   "; }, "Enter a rule name and at least one condition."},
      {[](auto& in) { in.conditions.clear(); }, "Enter a rule name and at least one condition."},
      {[](auto& in) { in.name = ""; in.match_mode = "x"; }, "Enter a rule name and at least one condition."},
      {[](auto& in) { in.match_mode = "All"; }, "Choose whether all or any rule conditions must match."},
      {[](auto& in) { in.match_mode = " all"; in.priority = -1; }, "Choose whether all or any rule conditions must match."},
      {[](auto& in) { in.priority = -1; }, "Rule priority must be between 0 and 10000."},
      {[](auto& in) { in.priority = 10001; }, "Rule priority must be between 0 and 10000."},
      {[](auto& in) { in.conditions[0].operator_ = "Contains"; }, "Every rule condition must have a supported field, operator, and value."},
      {[](auto& in) { in.conditions.push_back({"to", "equals", "x"}); }, "Every rule condition must have a supported field, operator, and value."},
      {[](auto& in) { in.conditions[0].value = "   "; }, "Every rule condition must have a supported field, operator, and value."},
      {[](auto& in) { in.default_language = "e"; }, "Enter a valid default language code, such as en, fr, or pt-BR."},
      {[](auto& in) { in.translations = nlohmann::json::array(); }, "Add at least one translated reply."},
      {[](auto& in) { in.translations = nlohmann::json::object(); }, "Add at least one reply language."},
      {[](auto& in) { in.translations = nlohmann::json::parse(R"({"e":{"body":"x"}})"); }, "The reply language code 'e' is not valid."},
      {[](auto& in) { in.translations = nlohmann::json::parse(R"({"en-US":{"body":"x"},"en_US":{"body":"y"}})"); },
       "The reply language 'en-US' was added more than once."},
      {[](auto& in) { in.translations = nlohmann::json::parse(R"({"en":{"subject":"Hi","body":"  "}})"); },
       "Enter a reply message for en, or remove that language."},
      {[](auto& in) { in.translations = nlohmann::json::parse(R"({"en":"text"})"); },
       "Enter a reply message for en, or remove that language."},
      {[](auto& in) { in.default_language = "fr"; }, "The default reply language must be one of the configured reply languages."},
      {[](auto& in) { in.attachment_resource_ids = {1}; }, "Save the rule before adding reply attachments."},
      {[](auto& in) { in.id = 77; }, "The auto-reply rule no longer exists."},
  };
  for (const auto& [edit, message] : cases) {
    // A fresh input per row keeps one edit from leaking into the next.
    auto in = valid_input();
    edit(in);
    auto saved = save_auto_reply_rule(database, in);
    ASSERT_FALSE(saved) << message;
    EXPECT_EQ(saved.error(), message);
  }
  // A refusal must leave nothing behind, not even a partly written rule.
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_rules"), "0");
  // Both ends of the priority range are allowed. The value "!!!" passes as well: the check refuses
  // blank values, not values without letters or digits. The second save also shows that two rules
  // may share a name.
  for (const std::int64_t priority : {0, 10000}) {
    auto in = valid_input();
    in.priority = priority;
    in.conditions[0].value = "!!!";
    EXPECT_TRUE(save_auto_reply_rule(database, in)) << priority;
  }
}

TEST_F(RuleCommands, TheRuleAsStored) {
  auto in = valid_input();
  // The keys must come out as "pt-BR" and "en", and the subject missing from the Portuguese reply
  // must be stored as an empty string. The JSON library sorts object keys, which is why the exact
  // text can be compared below.
  in.translations = nlohmann::json::parse(R"({"pt_br":{"body":"Veja"},"EN":{"subject":" Our prices ","body":" See below. "}})");
  auto saved = save_auto_reply_rule(database, in);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->name, "Prices");
  EXPECT_EQ(saved->default_language, "en");
  EXPECT_EQ(saved->note_template, "Asked about {{subject}}");
  EXPECT_TRUE(saved->resources.empty());
  EXPECT_EQ(scalar("SELECT translations_json FROM auto_reply_rules"),
            R"({"en":{"body":"See below.","subject":"Our prices"},"pt-BR":{"body":"Veja","subject":""}})");
  // The stored key is "operator"; the trailing underscore of the C++ field exists because the
  // plain word is reserved in the language.
  EXPECT_EQ(scalar("SELECT conditions_json FROM auto_reply_rules"),
            R"([{"field":"subject","operator":"contains","value":"price"}])");
  EXPECT_EQ(models::to_json(*saved)["translations"].dump(),
            R"({"en":{"body":"See below.","subject":"Our prices"},"pt-BR":{"body":"Veja","subject":""}})");
}

TEST_F(RuleCommands, AttachmentsOnlyOfTheRuleItself) {
  auto saved = save_auto_reply_rule(database, valid_input());
  ASSERT_TRUE(saved);
  const std::string id = std::to_string(saved->id);
  // Row 1 alone is a usable attachment of this rule. Row 2 has the wrong kind, row 3 has the right
  // owner number but belongs to an agent, and row 4 belongs to another rule. Id 5, tried below,
  // has no row.
  exec("INSERT INTO auto_reply_resources (id, owner_type, owner_id, kind, display_name, stored_path) VALUES "
       "(1, 'rule', " + id + ", 'attachment', 'a.pdf', '/nowhere/a.pdf'), "
       "(2, 'rule', " + id + ", 'knowledge', 'k.txt', '/nowhere/k.txt'), "
       "(3, 'agent', " + id + ", 'attachment', 'b.pdf', '/nowhere/b.pdf'), "
       "(4, 'rule', 999, 'attachment', 'c.pdf', '/nowhere/c.pdf')");
  auto in = valid_input();
  in.id = saved->id;
  for (const std::int64_t other : {2, 3, 4, 5}) {
    // Pairing a good id with a bad one shows that a single bad id refuses the whole selection.
    in.attachment_resource_ids = {1, other};
    EXPECT_EQ(save_auto_reply_rule(database, in).error(), "One or more selected rule attachments are missing or unavailable.");
  }
  // Id 1 is valid by itself, so the repetition is what gets refused.
  in.attachment_resource_ids = {1, 1};
  EXPECT_EQ(save_auto_reply_rule(database, in).error(), "A rule attachment was selected more than once.");
  in.attachment_resource_ids = {1};
  auto edited = save_auto_reply_rule(database, in);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->attachment_resource_ids, std::vector<std::int64_t>{1});
  // The returned rule lists its knowledge file next to the attachment, though just the attachment
  // can be selected. Rows 3 and 4 stay out because their owner differs.
  ASSERT_EQ(edited->resources.size(), 2u);
  EXPECT_EQ(edited->resources[0].kind, "attachment");
  EXPECT_EQ(edited->resources[1].kind, "knowledge");
}

TEST_F(RuleCommands, TheLastEnabledRuleSwitchesItsAccountsOff) {
  add_account(1, "one@example.com");
  add_account(2, "two@example.com");
  add_account(3, "three@example.com", "ai");
  auto first = save_auto_reply_rule(database, valid_input());
  auto second = save_auto_reply_rule(database, valid_input());
  ASSERT_TRUE(first && second);
  // Account 1 depends on the first rule alone, while account 2 has both. Account 3 is in "ai" mode
  // and has no rule.
  exec("INSERT INTO auto_reply_account_rules (smtp_account_id, rule_id) VALUES (1, " + std::to_string(first->id) +
       "), (2, " + std::to_string(first->id) + "), (2, " + std::to_string(second->id) + ")");
  auto in = valid_input();
  in.id = first->id;
  in.enabled = false;
  ASSERT_TRUE(save_auto_reply_rule(database, in));
  // Disabling the first rule leaves account 1 without an enabled rule, so it goes to "off" with
  // enabled 0. Account 2 still has the second rule, and account 3 is left alone because it is not
  // in rule mode. The activation time stays as it was, even for the account switched off.
  EXPECT_EQ(scalar("SELECT group_concat(smtp_account_id || ':' || mode || ':' || enabled || ':' || activated_at, ' ') "
                   "FROM auto_reply_account_settings"),
            "1:off:0:2000-01-01 00:00:00 2:rule:1:2000-01-01 00:00:00 3:ai:1:2000-01-01 00:00:00");
  // Switching off is one-way: enabling the rule again does not bring account 1 back.
  in.enabled = true;
  ASSERT_TRUE(save_auto_reply_rule(database, in));
  EXPECT_EQ(scalar("SELECT mode FROM auto_reply_account_settings WHERE smtp_account_id = 1"), "off");

  ASSERT_TRUE(delete_auto_reply_rule(database, second->id));
  // Account 2 stays on because the first rule, enabled again above, is still linked to it.
  EXPECT_EQ(scalar("SELECT mode FROM auto_reply_account_settings WHERE smtp_account_id = 2"), "rule");
  // Plain SQL bypasses the save command, so account 2 is still in rule mode with no enabled rule
  // until the next delete runs its check.
  exec("UPDATE auto_reply_rules SET enabled = 0");
  EXPECT_TRUE(delete_auto_reply_rule(database, 12345));  // no such rule: no error, accounts still checked
  EXPECT_EQ(scalar("SELECT mode || enabled FROM auto_reply_account_settings WHERE smtp_account_id = 2"), "off0");
}

TEST_F(RuleCommands, DeletingARuleDeletesItsFiles) {
  auto saved = save_auto_reply_rule(database, valid_input());
  ASSERT_TRUE(saved);
  const std::string id = std::to_string(saved->id);
  // Copies live in managed storage beside the database; only those are ever removed.
  const auto storage = home.path() / "data" / "auto-reply";
  std::filesystem::create_directories(storage);
  const auto kept = storage / "kept.pdf";
  const auto gone = storage / "gone.pdf";
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before the delete.
  std::ofstream(kept) << "k";
  std::ofstream(gone) << "g";
  // Row 2 shares the owner number but belongs to an agent, so its row and file must survive. Row 3
  // points to a file that was never created, which must not make the delete fail.
  exec("INSERT INTO auto_reply_resources (id, owner_type, owner_id, kind, display_name, stored_path) VALUES "
       "(1, 'rule', " + id + ", 'attachment', 'gone.pdf', '" + gone.string() + "'), "
       "(2, 'agent', " + id + ", 'attachment', 'kept.pdf', '" + kept.string() + "'), "
       "(3, 'rule', " + id + ", 'knowledge', 'missing.txt', '" + (home.path() / "missing.txt").string() + "')");
  ASSERT_TRUE(delete_auto_reply_rule(database, saved->id));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM auto_reply_resources"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_rules"), "0");
}

TEST_F(RuleCommands, DeletingOneFileTakesItOutOfItsRule) {
  auto saved = save_auto_reply_rule(database, valid_input());
  ASSERT_TRUE(saved);
  const std::string id = std::to_string(saved->id);
  exec("INSERT INTO auto_reply_resources (id, owner_type, owner_id, kind, display_name, stored_path) VALUES "
       "(5, 'rule', " + id + ", 'attachment', 'a.pdf', '/nowhere/a.pdf'), "
       "(6, 'agent', " + id + ", 'attachment', 'b.pdf', '/nowhere/b.pdf')");
  // The list names 5 twice, and 7, which has no row. Deleting 5 must remove both copies and keep
  // 7. The old timestamp makes the change of updated_at visible, as text in this format sorts by
  // time.
  exec("UPDATE auto_reply_rules SET attachment_resource_ids_json = '[5,7,5]', updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(delete_auto_reply_resource(database, 5));
  EXPECT_EQ(scalar("SELECT attachment_resource_ids_json || ' ' || (updated_at > '2000-01-01 00:00:00') FROM auto_reply_rules"),
            "[7] 1");
  // A list that cannot be parsed must neither fail the deletion of the agent's file nor be
  // rewritten, so text and timestamp stay as they were.
  exec("UPDATE auto_reply_rules SET attachment_resource_ids_json = 'not json', updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(delete_auto_reply_resource(database, 6));
  EXPECT_EQ(scalar("SELECT attachment_resource_ids_json || ' ' || updated_at FROM auto_reply_rules"),
            "not json 2000-01-01 00:00:00");
  // Deleting an id that does not exist counts as success, as it does for rules.
  EXPECT_TRUE(delete_auto_reply_resource(database, 404));
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_resources"), "0");
}

TEST_F(RuleCommands, ListedByPriorityThenNameInAnyCase) {
  // Saved in an order unlike the expected one, so insertion order cannot pass. The lowest number
  // comes first: "gamma" with 1 precedes the three rules with 5, which are then sorted by name.
  for (const auto& [name, priority] : std::vector<std::pair<std::string, std::int64_t>>{
           {"beta", 5}, {"Alpha", 5}, {"gamma", 1}, {"alpha2", 5}}) {
    auto in = valid_input();
    in.name = name;
    in.priority = priority;
    ASSERT_TRUE(save_auto_reply_rule(database, in));
  }
  auto rules = list_auto_reply_rules(database);
  ASSERT_TRUE(rules);
  std::vector<std::string> names;
  for (const auto& rule : *rules) names.push_back(rule.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gamma", "Alpha", "alpha2", "beta"}));
}

}  // namespace
