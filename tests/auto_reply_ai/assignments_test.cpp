/*
 * Saves and lists which agents or rules answer for a receive account, against a real store. A save
 * sets the account's mode and switch and replaces its links, whose priorities follow the order of
 * the list given; the tests read the rows back as short strings to compare them. They cover the
 * order of refusals, the rows left by accepted saves, rollback after a failed insert and the order
 * of the listing.
 */
#include "auto_reply/assignments.hpp"

#include <gtest/gtest.h>

#include "ai_fixture.hpp"

namespace quillmarsh::auto_reply {
namespace {

class AssignmentsTest : public test::AutoReplyAiTest {
 protected:
  void SetUp() override {
    AutoReplyAiTest::SetUp();
    account_ = add_account("Support", "support@example.test");
    for (int i = 0; i < 3; ++i) agents_.push_back(add_agent("Agent " + std::to_string(i)));
    disabled_agent_ = add_agent("Off", "", "", "", false);
    // The store is new, so these rules get ids 1 and 2 and the disabled one below gets 3; the
    // cases use those numbers directly.
    exec("INSERT INTO auto_reply_rules (name) VALUES ('R1'), ('R2')");
    exec("INSERT INTO auto_reply_rules (name, enabled) VALUES ('Off', 0)");
  }
  std::string settings_row() {
    return scalar("SELECT mode || ',' || enabled FROM auto_reply_account_settings WHERE smtp_account_id = " +
                  std::to_string(account_));
  }
  std::string links() {
    // Gives agent links, a bar, then rule links, each as id:priority in priority order: "|2:0,1:1"
    // means no agents, rule 2 first and rule 1 second. group_concat over no rows is null, hence
    // the COALESCE.
    return scalar("SELECT (SELECT COALESCE(group_concat(agent_id || ':' || priority), '') FROM (SELECT * FROM "
                  "auto_reply_account_agents ORDER BY priority)) || '|' || (SELECT COALESCE(group_concat(rule_id || "
                  "':' || priority), '') FROM (SELECT * FROM auto_reply_account_rules ORDER BY priority))");
  }
  // Moves the time far into the past, so a save that renews it is noticed even within the same
  // second.
  void age_activation() { exec("UPDATE auto_reply_account_settings SET activated_at = '2000-01-01 00:00:00'"); }
  std::string activated_at() { return scalar("SELECT activated_at FROM auto_reply_account_settings"); }

  std::int64_t account_ = 0;
  std::vector<std::int64_t> agents_;
  std::int64_t disabled_agent_ = 0;
};

TEST_F(AssignmentsTest, RefusesInTheirOrderAndChangesNothing) {
  const auto no_imap = add_account("Send only", "send@example.test", false);
  struct Case {
    const char* name;
    models::SaveAutoReplyAssignmentInput input;
    std::string error;
  };
  // Some rows break two rules at once to fix which is reported. A disabled agent given twice is
  // called a repeat, and in off mode the repeated rule 4 is refused as a repeat although no such
  // rule exists. An ai save with just rules counts as having no workers, and one disabled entry
  // beside a good one refuses the whole list.
  const std::vector<Case> cases = {
      {"capital mode", {account_, "AI", true, {agents_[0]}, {}}, "Select AI, rule-based, or off for this account."},
      {"blank mode", {account_, " ai", true, {agents_[0]}, {}}, "Select AI, rule-based, or off for this account."},
      {"ai without agents", {account_, "ai", true, {}, {1}}, "Select at least one AI agent for this account."},
      {"rule without rules", {account_, "rule", true, {1}, {}}, "Select at least one rule for this account."},
      {"no such account", {9999, "off", false, {}, {}}, "The selected receive account is no longer available."},
      {"no imap account", {no_imap, "off", false, {}, {}}, "The selected receive account is no longer available."},
      {"repeat before disabled", {account_, "ai", true, {disabled_agent_, disabled_agent_}, {}},
       "The same auto-reply worker cannot be assigned more than once."},
      {"off checks the rule list", {account_, "off", false, {}, {4, 4}},
       "The same auto-reply worker cannot be assigned more than once."},
      {"disabled agent", {account_, "ai", true, {agents_[0], disabled_agent_}, {}},
       "One or more selected auto-reply workers are disabled or unavailable."},
      {"unknown agent", {account_, "ai", true, {4242}, {}},
       "One or more selected auto-reply workers are disabled or unavailable."},
      {"disabled rule", {account_, "rule", true, {}, {1, 3}},
       "One or more selected auto-reply workers are disabled or unavailable."},
  };
  // Sets a known state first; after each refusal the row and links must still be exactly this.
  ASSERT_TRUE(save_auto_reply_assignment(database(), {account_, "rule", true, {}, {2, 1}}).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_auto_reply_assignment(database(), c.input);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(settings_row(), "rule,1");
    EXPECT_EQ(links(), "|2:0,1:1");
  }
  // "off" with a repeated agent list is fine: only the rule list counts in that mode.
  EXPECT_TRUE(save_auto_reply_assignment(database(), {account_, "off", true, {4, 4}, {}}).has_value());
}

TEST_F(AssignmentsTest, SavesModeSwitchAndLinksAsTheRowsSay) {
  struct Case {
    const char* name;
    models::SaveAutoReplyAssignmentInput input;
    std::string row;
    std::string links;
    bool moves_activation;
  };
  // The rows run in order on one account, so each starts from what the one before left. Links are
  // stored for the list that fits the mode, and only when the assignment is active: the last row
  // gives a disabled agent with the switch off, passes, and stores no link. Off mode stores 0 even
  // when the switch is given as on.
  const std::vector<Case> cases = {
      {"ai in list order", {account_, "ai", true, {agents_[2], agents_[0], agents_[1]}, {1}}, "ai,1",
       std::to_string(agents_[2]) + ":0," + std::to_string(agents_[0]) + ":1," + std::to_string(agents_[1]) + ":2|",
       true},
      {"same again still activates", {account_, "ai", true, {agents_[2], agents_[0], agents_[1]}, {}}, "ai,1",
       std::to_string(agents_[2]) + ":0," + std::to_string(agents_[0]) + ":1," + std::to_string(agents_[1]) + ":2|",
       true},
      {"to rule drops the agents", {account_, "rule", true, {agents_[0]}, {2}}, "rule,1", "|2:0", true},
      {"rule switched off", {account_, "rule", false, {}, {}}, "rule,0", "|", false},
      {"off with the switch on stores 0", {account_, "off", true, {}, {}}, "off,0", "|", false},
      {"disabled agent passes while inactive", {account_, "ai", false, {disabled_agent_}, {}}, "ai,0", "|", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the first row no settings exist yet, so this changes nothing and the time comes from
    // the insert; from the second row on it tests an update.
    age_activation();
    auto saved = save_auto_reply_assignment(database(), c.input);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(settings_row(), c.row);
    EXPECT_EQ(links(), c.links);
    EXPECT_EQ(activated_at() != "2000-01-01 00:00:00", c.moves_activation);
  }
}

TEST_F(AssignmentsTest, ANewRowIsActivatedInAnyMode) {
  ASSERT_TRUE(save_auto_reply_assignment(database(), {account_, "off", false, {}, {}}).has_value());
  EXPECT_EQ(settings_row(), "off,0");
  EXPECT_NE(activated_at(), "");
}

TEST_F(AssignmentsTest, AFailingLinkRollsTheWholeSaveBack) {
  ASSERT_TRUE(save_auto_reply_assignment(database(), {account_, "rule", true, {}, {1}}).has_value());
  // Lets the link with priority 0 pass and aborts the one with priority 1, so the save fails
  // partway. The mode must return to rule and the old rule link must be back, with no agent link
  // left over.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON auto_reply_account_agents WHEN new.priority = 1 BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  auto saved = save_auto_reply_assignment(database(), {account_, "ai", true, {agents_[0], agents_[1]}, {}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Unable to assign an AI agent: refused");
  EXPECT_EQ(settings_row(), "rule,1");
  EXPECT_EQ(links(), "|1:0");
}

TEST_F(AssignmentsTest, ListsReceiveAccountsBySortOrderThenNameInKeyOrder) {
  // Added before "Zed" yet expected after it, so among equal sort orders the name decides and not
  // the id. The account with sort order -1 comes first despite being added later.
  const auto zed = add_account("zed", "zed@example.test", true, 0);
  const auto upper = add_account("Zed", "upper@example.test", true, 0);
  const auto first = add_account("later", "first@example.test", true, -1);
  add_account("No inbox", "none@example.test", false);
  // The agents are given against id order, and the listing must return them in this order, by
  // priority.
  ASSERT_TRUE(save_auto_reply_assignment(database(), {zed, "ai", true, {agents_[1], agents_[0]}, {}}).has_value());
  auto listed = list_auto_reply_assignments(database());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::int64_t> order;
  for (const auto& a : *listed) order.push_back(a.smtp_account_id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{first, account_, upper, zed}));
  // Compares the JSON as text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(models::to_json_text(listed->back()),
            R"({"smtpAccountId":)" + std::to_string(zed) + R"(,"accountName":"zed","accountEmail":"zed@example.test",)" +
                R"("mode":"ai","enabled":true,"agentIds":[)" + std::to_string(agents_[1]) + "," +
                std::to_string(agents_[0]) + R"(],"ruleIds":[]})");
  // This account was never saved, so it shows the defaults: mode off, switch off and empty lists.
  EXPECT_EQ(models::to_json_text(listed->front()),
            R"({"smtpAccountId":)" + std::to_string(first) +
                R"(,"accountName":"later","accountEmail":"first@example.test","mode":"off","enabled":false,"agentIds":[],"ruleIds":[]})");
}

}  // namespace
}  // namespace quillmarsh::auto_reply
