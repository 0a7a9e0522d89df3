#include "auto_reply/agents.hpp"

#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "auto_reply/assignments.hpp"
#include "common/text.hpp"

namespace quillmarsh::auto_reply {
namespace {

namespace fs = std::filesystem;

class AgentsTest : public test::AutoReplyAiTest {
 protected:
  static models::SaveAutoReplyAgentInput form() {
    return {std::nullopt, "  Sales  ", " Pricing questions ", "\tAnswer briefly.\n", " pricing, trial ", " legal ",
            "PT_br", 8, true};
  }
};

TEST_F(AgentsTest, SaveRefusesEachBadField) {
  struct Case {
    const char* name;
    void (*change)(models::SaveAutoReplyAgentInput&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank name", [](auto& f) { f.name = " \u3000"; }, "Enter an agent name and prompt."},
      {"blank prompt", [](auto& f) { f.prompt = "\n"; }, "Enter an agent name and prompt."},
      {"context 0", [](auto& f) { f.context_messages = 0; }, "Conversation context must be between 1 and 30 messages."},
      {"context 31", [](auto& f) { f.context_messages = 31; }, "Conversation context must be between 1 and 30 messages."},
      {"context -1", [](auto& f) { f.context_messages = -1; }, "Conversation context must be between 1 and 30 messages."},
      {"empty language", [](auto& f) { f.default_language = ""; },
       "Enter a valid default language code, such as en, fr, or pt-BR."},
      {"bad language", [](auto& f) { f.default_language = "e"; },
       "Enter a valid default language code, such as en, fr, or pt-BR."},
      {"unknown id", [](auto& f) { f.id = 4242; }, "The auto-reply agent no longer exists."},
      {"id 0", [](auto& f) { f.id = 0; }, "The auto-reply agent no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = form();
    c.change(input);
    auto saved = save_auto_reply_agent(database(), input);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error);
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_agents"), 0);
  for (std::int64_t context : {1, 30}) {
    auto input = form();
    input.context_messages = context;
    EXPECT_TRUE(save_auto_reply_agent(database(), input).has_value()) << context;
  }
  auto input = form();
  input.description = "";
  EXPECT_TRUE(save_auto_reply_agent(database(), input).has_value());
}

TEST_F(AgentsTest, SaveTrimsNormalisesAndAnswersTheRecordInItsKeyOrder) {
  auto saved = save_auto_reply_agent(database(), form());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  auto json = models::to_json(*saved);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "prompt", "allowedTopics", "blockedTopics",
                                            "defaultLanguage", "contextMessages", "enabled", "sourceFolder",
                                            "resources", "createdAt", "updatedAt"}));
  EXPECT_EQ(saved->name, "Sales");
  EXPECT_EQ(saved->description, "Pricing questions");
  EXPECT_EQ(saved->prompt, "Answer briefly.");
  EXPECT_EQ(saved->allowed_topics, "pricing, trial");
  EXPECT_EQ(saved->blocked_topics, "legal");
  EXPECT_EQ(saved->default_language, "pt-BR");
  EXPECT_EQ(saved->source_folder, "");

  // An edit keeps the folder an import recorded.
  exec("UPDATE auto_reply_agents SET source_folder = '/agents/sales', updated_at = '2000-01-01 00:00:00'");
  auto input = form();
  input.id = saved->id;
  input.name = "Sales 2";
  input.enabled = false;
  auto edited = save_auto_reply_agent(database(), input);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->name, "Sales 2");
  EXPECT_FALSE(edited->enabled);
  EXPECT_EQ(edited->source_folder, "/agents/sales");
  EXPECT_NE(edited->updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(edited->created_at, saved->created_at);
}

TEST_F(AgentsTest, ListOrdersByNameIgnoringAsciiCase) {
  for (const char* name : {"beta", "Alpha", "alpha", "Gamma"}) {
    auto input = form();
    input.name = name;
    ASSERT_TRUE(save_auto_reply_agent(database(), input).has_value());
  }
  auto agents = list_auto_reply_agents(database());
  ASSERT_TRUE(agents.has_value()) << agents.error();
  std::vector<std::string> names;
  for (const auto& a : *agents) names.push_back(text::ascii_lower(a.name));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "alpha", "beta", "gamma"}));
}

TEST_F(AgentsTest, DeleteRemovesFilesLinksAndRowButLeavesTheAccountMode) {
  const auto account = add_account("Support", "support@example.test");
  auto saved = save_auto_reply_agent(database(), form());
  ASSERT_TRUE(saved.has_value());
  agent_file(saved->id, "guide.md", "g");
  agent_file(saved->id, "price.pdf", "p", "attachment");
  ASSERT_TRUE(save_auto_reply_assignment(database(), {account, "ai", true, {saved->id}, {}}).has_value());

  ASSERT_TRUE(delete_auto_reply_agent(database(), saved->id).has_value());
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_agents"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_resources"), 0);
  EXPECT_TRUE(fs::is_empty(storage() / ("agent-" + std::to_string(saved->id))));
  auto listed = list_auto_reply_assignments(database());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].mode, "ai");
  EXPECT_TRUE((*listed)[0].enabled);
  EXPECT_TRUE((*listed)[0].agent_ids.empty());

  EXPECT_TRUE(delete_auto_reply_agent(database(), 777).has_value());
}

TEST_F(AgentsTest, ADeleteStoppedByAFileKeepsTheAgentAndItsOtherFiles) {
  auto saved = save_auto_reply_agent(database(), form());
  ASSERT_TRUE(saved.has_value());
  agent_file(saved->id, "a.md", "a");
  const auto second = agent_file(saved->id, "b.md", "b");
  agent_file(saved->id, "c.md", "c");
  exec("CREATE TRIGGER refuse BEFORE DELETE ON auto_reply_resources WHEN old.id = " + std::to_string(second) +
       " BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto deleted = delete_auto_reply_agent(database(), saved->id);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), "Unable to delete the auto-reply resource: locked");
  EXPECT_EQ(scalar("SELECT group_concat(display_name) FROM auto_reply_resources ORDER BY display_name"), "b.md,c.md");
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_agents"), 1);
}

}  // namespace
}  // namespace quillmarsh::auto_reply
