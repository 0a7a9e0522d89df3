/*
 * Checks how an incoming message finds its agent. The message is reduced to normalized text, the
 * text to a set of terms, and the enabled agent assigned to the account that shares the most terms
 * wins, with the first in assignment order taken on a tie or when nothing matches. The first tests
 * cover the term and topic functions without a database; the RoutingTest cases add accounts,
 * agents and assignments.
 */
#include "auto_reply/routing.hpp"

#include <gtest/gtest.h>

#include "ai_fixture.hpp"

namespace quillmarsh::auto_reply {
namespace {

using test::AutoReplyAiTest;

TEST(MeaningfulTerms, KeepsLongWordsThatAreNoStopWords) {
  // Two-character words such as "go", "pc" and "42" drop out, while "123" and "zoë" stay, so
  // length goes by characters and not bytes: "zoë" takes four bytes in UTF-8. "Zoë's" and "zoë"
  // merge into one term.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"The Invoice for THIS order, and that refund!", {"invoice", "order", "refund"}},
      {"go to it on my pc", {}},
      {"about from with", {}},
      {"Set-Up the printer", {"printer", "setup"}},
      {"Zoë's café, zoë", {"café", "zoë"}},
      {"order #42: 123 items", {"123", "items", "order"}},
  };
  for (const auto& [text, expected] : cases) {
    const TermSet terms = meaningful_terms(text);
    // Copying in iteration order makes the comparison check the sorting as well; callers see the
    // terms in that order.
    EXPECT_EQ(std::vector<std::string>(terms.begin(), terms.end()), expected) << text;
  }
}

TEST(TopicsMatchAny, NeedsEveryTermOfOneTopic) {
  struct Case {
    const char* text;
    const char* topics;
    bool match;
  };
  // Commas, semicolons and line breaks separate topics, and one matching topic is enough. Inside a
  // topic all words are needed in any order, so "the billing page" fails "billing invoice", and
  // "legal matters" fails "legal advice".
  const std::vector<Case> cases = {
      {"please send the invoice for billing", "billing invoice", true},
      {"invoice billing", "billing invoice", true},
      {"the billing page", "billing invoice", false},
      {"I want a refund now", "refund\nlegal advice", true},
      {"legal matters", "refund\nlegal advice", false},
      {"what about pricing", "pricing, trial", true},
      {"start a trial", "pricing;trial", true},
      {"hello there", "pricing, trial", false},
      {"the and for", "the and", false},  // a topic of stop words never matches
      {"anything", "", false},
      {"anything", " ,\n; ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(topics_match_any(c.text, c.topics), c.match) << c.text << " / " << c.topics;
}

class RoutingTest : public AutoReplyAiTest {};

TEST_F(RoutingTest, ChoosesTheAgentSharingMostTermsAndFallsBackToTheFirst) {
  struct Case {
    const char* name;
    const char* message;
    const char* chosen;
    std::uint64_t score;
    bool fallback;
    std::vector<std::string> terms;
  };
  const auto account = add_account("Support", "support@example.test");
  const auto a = add_agent("A", "billing invoice", "refund");
  const auto b = add_agent("B", "billing invoice", "refund pricing trial");
  add_agent("Empty");  // assigned last, never scores
  const auto disabled = add_agent("Off", "billing invoice refund pricing trial extra", "", "", false);
  assign(account, a, 0);
  assign(account, b, 1);
  assign(account, disabled, 2);
  // The agent Empty was added third, so its id is a + 2 as long as ids are handed out one after
  // another.
  assign(account, a + 2, 3);
  // For "billing invoice pricing", A shares billing and invoice, and B shares pricing too, so B
  // wins 3 to 2. Without pricing both have 2, and A stays ahead through its lower assignment
  // number.
  const std::vector<Case> cases = {
      {"B shares three, A two", "billing invoice pricing", "B", 3, false, {"billing", "invoice", "pricing"}},
      {"equal scores keep A", "billing invoice", "A", 2, false, {"billing", "invoice"}},
      {"nothing shared", "hello there", "A", 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = assigned_agent_for(database(), account, message_text(c.message, "", ""));
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    // Two layers are checked: the outer result tells whether the lookup worked, the inner one
    // whether it found an agent.
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ((*chosen)->agent.name, c.chosen);
    EXPECT_EQ((*chosen)->routing_score, c.score);
    EXPECT_EQ((*chosen)->used_fallback, c.fallback);
    EXPECT_EQ((*chosen)->matched_terms, c.terms);
  }
}

TEST_F(RoutingTest, AssignmentPriorityThenIdDecidesTheOrder) {
  const auto account = add_account("Support", "support@example.test");
  const auto first = add_agent("First", "billing");
  const auto second = add_agent("Second", "billing");
  // Second has the higher id but the lower priority number, and both score the same, so the
  // priority alone must put it first.
  assign(account, second, 0);
  assign(account, first, 5);
  auto chosen = assigned_agent_for(database(), account, message_text("billing", "", ""));
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ((*chosen)->agent.name, "Second");
}

TEST_F(RoutingTest, NoEnabledAgentIsNone) {
  const auto account = add_account("Support", "support@example.test");
  assign(account, add_agent("Off", "", "", "", false), 0);
  auto chosen = assigned_agent_for(database(), account, message_text("billing", "", ""));
  // Having no enabled agent is a normal, empty answer here; it is the dry run that turns it into
  // an error message.
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_FALSE(chosen->has_value());
}

TEST_F(RoutingTest, MessageTextTakesTheSubjectAndTheSendersOwnWords) {
  // "Set up" ends as the single word setup, the same term that "Set-Up" gives above, so both
  // spellings match. The entity and the tags separate words and leave no trace.
  EXPECT_EQ(message_text("Set up", "", "<p>Invoice&amp;<b>Bill</b></p>"), "setup invoice bill");
  // The one-line copy the inbox stores beside an HTML body: the HTML is read.
  EXPECT_EQ(message_text("Set up", "Invoice& Bill", "<p>Invoice&amp;<b>Bill</b></p>"), "setup invoice bill");
  // The quoted words "Invoice pricing" must not reach the routing, or text from an earlier mail
  // would count towards the score.
  EXPECT_EQ(message_text("Re: Billing", "Thanks, got it.\n\nOn Tue, 15 Dec 2026, Desk wrote:\n> Invoice pricing\n", ""),
            "re billing thanks got it");
  // Here the quoted part opens with a header block naming the desk's own address and name, not
  // with a line ending in "wrote:". The text is cut from that block on.
  const reply::Senders desk{{"desk@example.test"}, {"Support Desk"}, {}};
  EXPECT_EQ(message_text("Re: Billing", "Thanks\n\nОт: Support Desk <desk@example.test>\nТема: Billing\n\nInvoice pricing\n",
                         "", desk),
            "re billing thanks");
}

TEST_F(RoutingTest, LoadAgentReadsTheRowAndEveryFile) {
  const auto agent = add_agent("A", "desc", "topics");
  // The files are added in the reverse of the expected order, so a list in insertion order would
  // fail.
  agent_file(agent, "b.md", "b");
  agent_file(agent, "a.pdf", "%PDF", "attachment");
  auto loaded = load_agent(database(), agent);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->name, "A");
  EXPECT_EQ(loaded->default_language, "en");
  EXPECT_EQ(loaded->context_messages, 8);
  ASSERT_EQ(loaded->resources.size(), 2u);
  EXPECT_EQ(loaded->resources[0].display_name, "a.pdf");  // by kind, then name
  EXPECT_EQ(loaded->resources[1].display_name, "b.md");
  // Unlike the search for an assigned agent, loading by an id that has no row is an error.
  auto gone = load_agent(database(), agent + 100);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "The auto-reply agent no longer exists.");
}

}  // namespace
}  // namespace quillmarsh::auto_reply
