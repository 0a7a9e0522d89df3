/*
 * Checks the dry run, which takes a sample message for an account and reports which agent would
 * answer, in which language, and whether the fixed checks would let a reply go ahead. SetUp builds
 * a state in which the run succeeds: one account in enabled ai mode with one agent assigned. Each
 * test then changes the sample, the settings or the agent's files and looks at the refusal or the
 * report. A dry run must leave no row in the reply history.
 */
#include "auto_reply/preview.hpp"

#include <gtest/gtest.h>

#include "ai_fixture.hpp"

namespace quillmarsh::auto_reply {
namespace {

class PreviewTest : public test::AutoReplyAiTest {
 protected:
  // The base SetUp comes first because the helpers need its database, and both ids must exist
  // before the assignment and the settings row can use them. The language is set to de so that a
  // result taken from the agent differs from the en that routing_test.cpp sees on a new agent.
  void SetUp() override {
    AutoReplyAiTest::SetUp();
    account_ = add_account("Support", "support@example.test");
    sales_ = add_agent("Sales", "pricing plans", "pricing, trial", "refund");
    exec("UPDATE auto_reply_agents SET default_language = 'de' WHERE id = " + std::to_string(sales_));
    assign(account_, sales_, 0);
    mode("ai", 1);
  }
  // SetUp has already inserted the account's row, so later calls in a test must update it; a plain
  // insert would hit the conflict on smtp_account_id.
  void mode(const std::string& mode, int enabled) {
    exec("INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled) VALUES (" +
         std::to_string(account_) + ", '" + mode + "', " + std::to_string(enabled) +
         ") ON CONFLICT (smtp_account_id) DO UPDATE SET mode = excluded.mode, enabled = excluded.enabled");
  }
  // The default sender has blanks around it and mixed case, so every test that uses it also shows
  // that such an address is accepted. An empty language leaves the choice to the agent.
  models::PreviewAutoReplyAiInput sample(std::string subject, std::string body, std::string language = "",
                                         std::string sender = " Ann@Example.test ") {
    return {account_, std::move(sender), std::move(subject), std::move(body), std::move(language)};
  }
  std::int64_t account_ = 0;
  std::int64_t sales_ = 0;
};

TEST_F(PreviewTest, RefusesWhatTheDryRunCannotTry) {
  EXPECT_EQ(preview_auto_reply_ai(database(), sample("s", "b", "", "  ")).error(),
            "Enter a sample sender email for the dry run.");
  EXPECT_EQ(preview_auto_reply_ai(database(), sample("s", "b", "e")).error(),
            "Enter a valid sample language code, such as en, fr, or pt-BR.");
  // A rule account is refused even when enabled, and an ai account when disabled; both need to be
  // right.
  for (auto [m, enabled] : {std::pair{"rule", 1}, std::pair{"ai", 0}, std::pair{"off", 0}}) {
    mode(m, enabled);
    EXPECT_EQ(preview_auto_reply_ai(database(), sample("s", "b")).error(),
              "Select an enabled AI account assignment for the dry run.")
        << m;
  }
  // Puts the account back in order, so the next refusal can only come from the disabled agent.
  mode("ai", 1);
  exec("UPDATE auto_reply_agents SET enabled = 0");
  EXPECT_EQ(preview_auto_reply_ai(database(), sample("s", "b")).error(), "No enabled AI agent is assigned to this account.");
}

TEST_F(PreviewTest, DecisionsAndLanguages) {
  struct Case {
    const char* name;
    models::PreviewAutoReplyAiInput input;
    // An empty detail stands for some text that is not pinned, only required to be present.
    std::string decision, detail, language;
    std::uint64_t score;
    bool fallback;
  };
  const std::string ready = "Deterministic checks passed. No provider was called and no email was sent.";
  // Scores count distinct shared terms: "Pricing" with "plans" gives 2, while "pricing" in both
  // subject and body gives 1. The blocked word refund adds nothing, so that case also scores 1.
  // "Hello" shares no term, so the agent is taken as fallback with score 0. FR_ca comes back as
  // fr-CA.
  const std::vector<Case> cases = {
      {"ready", sample("Pricing", "What do your plans cost?", "FR_ca"), "ready", ready, "fr-CA", 2, false},
      {"blocked", sample("Refund", "pricing refund", ""), "skip", "Blocked topic", "de", 1, false},
      {"outside allowed", sample("Hello", "nothing relevant"), "skip", "Outside configured allowed topics", "de", 0, true},
      {"no-reply sender", sample("Pricing", "pricing", "", "NO-REPLY@shop.test"), "skip", "", "de", 1, false},
      // What the unsubscribe decision takes as STOP, and any own line that says STOP.
      {"stop", sample("Pricing", "\n  Stop.\n", ""), "skip", "Unsubscribe request", "de", 1, false},
      {"stop and more", sample("Pricing", "\n  stop\nplease", ""), "skip", "Unsubscribe request", "de", 1, false},
      {"stop in a sentence", sample("Pricing", "Please stop the pricing talk", ""), "ready", ready, "de", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = preview_auto_reply_ai(database(), c.input);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->agent_id, sales_);
    EXPECT_EQ(result->agent_name, "Sales");
    EXPECT_EQ(result->decision, c.decision);
    if (c.detail.empty()) {
      EXPECT_FALSE(result->detail.empty());
    } else {
      EXPECT_EQ(result->detail, c.detail);
    }
    EXPECT_EQ(result->preferred_language, c.language);
    EXPECT_EQ(result->routing_score, c.score);
    EXPECT_EQ(result->used_fallback, c.fallback);
  }
  // Checked after all the cases, so it covers the ready decision as well as the skipped ones.
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_history"), 0);
}

TEST_F(PreviewTest, ListsEveryFileAndWarnsAboutMissingCopiesInKeyOrder) {
  const auto disabled = agent_file(sales_, "hidden.md", "h");
  exec("UPDATE auto_reply_resources SET enabled = 0 WHERE id = " + std::to_string(disabled));
  agent_file(sales_, "guide.md", "g");
  const auto gone = agent_file(sales_, "brochure.pdf", "%PDF", "attachment");
  // The row stays while its file goes, so the name is still listed and a warning is added.
  std::filesystem::remove(scalar("SELECT stored_path FROM auto_reply_resources WHERE id = " + std::to_string(gone)));
  const auto outside = write_file("elsewhere.md", "o");
  const auto moved = agent_file(sales_, "moved.md", "m");
  // This path leads to a file that exists but lies outside storage, and it is reported as missing
  // all the same.
  exec("UPDATE auto_reply_resources SET stored_path = '" + outside.string() + "' WHERE id = " + std::to_string(moved));

  auto result = preview_auto_reply_ai(database(), sample("Pricing", "plans"));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Comparing the whole text pins the order of the keys too. The disabled hidden.md is listed
  // without a warning because its copy is in place.
  EXPECT_EQ(models::to_json_text(*result),
            R"({"agentId":)" + std::to_string(sales_) +
                R"(,"agentName":"Sales","routingScore":2,"usedFallback":false,"preferredLanguage":"de",)"
                R"("decision":"ready","detail":"Deterministic checks passed. No provider was called and no email was sent.",)"
                R"("matchedTerms":["plans","pricing"],"knowledgeFiles":["guide.md","hidden.md","moved.md"],)"
                R"("attachmentFiles":["brochure.pdf"],)"
                R"("warnings":["Missing managed resource: brochure.pdf","Missing managed resource: moved.md"]})");
}

TEST_F(PreviewTest, AnAgentWithoutFilesGivesEmptyLists) {
  // No word is shared with the agent, yet the run succeeds through the fallback, with empty lists
  // instead of an error.
  auto result = preview_auto_reply_ai(database(), sample("anything", "at all"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->knowledge_files.empty());
  EXPECT_TRUE(result->attachment_files.empty());
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_TRUE(result->matched_terms.empty());
}

}  // namespace
}  // namespace quillmarsh::auto_reply
