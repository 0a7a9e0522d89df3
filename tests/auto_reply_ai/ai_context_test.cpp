#include "auto_reply/ai_context.hpp"

#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "auto_reply/routing.hpp"

namespace quillmarsh::auto_reply {
namespace {

class AiContextTest : public test::AutoReplyAiTest {
 protected:
  models::AutoReplyAgent agent(std::int64_t id) {
    auto loaded = load_agent(database(), id);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? *loaded : models::AutoReplyAgent{};
  }
  // The "### name" headings of the knowledge text, in order.
  static std::vector<std::string> headings(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find("\n\n### "); at != std::string::npos; at = text.find("\n\n### ", at + 1)) {
      const std::size_t start = at + 6;
      out.push_back(text.substr(start, text.find('\n', start) - start));
    }
    return out;
  }
};

TEST_F(AiContextTest, KnowledgeRanksByQuestionWordsThenNameWithinEightFilesAnd140000Bytes) {
  struct File {
    std::string name;
    std::string content;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string question;
    std::vector<std::string> taken;
  };
  const std::string big(150'000, 'x');
  const std::string half(70'000, 'y');
  std::vector<File> nine;
  for (char c = 'a'; c <= 'i'; ++c) nine.push_back({std::string(1, c) + ".md", "plain"});
  const std::vector<Case> cases = {
      {"scored first, ties by name, unscored kept",
       {{"z.md", "refund policy and invoices"}, {"b.md", "nothing here"}, {"a.md", "refunds"}, {"m.md", "INVOICE"}},
       "Refund my invoice",
       {"z.md", "a.md", "m.md", "b.md"}},
      {"the display name counts", {{"refund.md", "text"}, {"a.md", "text"}}, "refund", {"refund.md", "a.md"}},
      {"words under four bytes do not count", {{"b.md", "tax"}, {"a.md", "none"}}, "tax", {"a.md", "b.md"}},
      {"nine files give eight", nine, "question", {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "g.md", "h.md"}},
      {"a first file too large stops everything", {{"a.md", "refund " + big}, {"b.md", "small"}}, "refund", {}},
      {"stops at the byte limit, smaller later files too",
       {{"a.md", "refund " + half}, {"b.md", "refund " + half}, {"c.md", "small"}},
       "refund",
       {"a.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = add_agent(std::string("Agent ") + c.name);
    for (const auto& f : c.files) agent_file(id, f.name, f.content);
    auto knowledge = agent_knowledge(database(), agent(id), c.question);
    ASSERT_TRUE(knowledge.has_value()) << knowledge.error();
    EXPECT_EQ(headings(knowledge->text), c.taken);
    EXPECT_LE(knowledge->text.size(), kKnowledgeByteLimit + 200);
  }
}

TEST_F(AiContextTest, KnowledgeTextAndAttachmentList) {
  const auto id = add_agent("A");
  agent_file(id, "guide.md", "Line one\nLine two");
  agent_file(id, "z-brochure.pdf", "%PDF", "attachment");
  agent_file(id, "a-price.pdf", "%PDF", "attachment");
  const auto disabled = agent_file(id, "hidden.md", "secret plans");
  exec("UPDATE auto_reply_resources SET enabled = 0 WHERE id = " + std::to_string(disabled));
  auto knowledge = agent_knowledge(database(), agent(id), "guide");
  ASSERT_TRUE(knowledge.has_value()) << knowledge.error();
  EXPECT_EQ(knowledge->text, "\n\n### guide.md\nLine one\nLine two");
  EXPECT_EQ(knowledge->attachment_names, (std::vector<std::string>{"a-price.pdf", "z-brochure.pdf"}));
}

TEST_F(AiContextTest, MissingFilesAndCopiesOutsideStorageFailByName) {
  const auto id = add_agent("A");
  const auto attachment = agent_file(id, "price.pdf", "%PDF", "attachment");
  const auto knowledge = agent_file(id, "guide.md", "text");
  const std::string attachment_path =
      scalar("SELECT stored_path FROM auto_reply_resources WHERE id = " + std::to_string(attachment));

  std::filesystem::remove(attachment_path);
  auto missing = agent_knowledge(database(), agent(id), "q");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Attachment not found in Quillmarsh storage: price.pdf");

  // A row naming a file outside managed storage reads as missing, although the file exists.
  const auto outside = write_file("outside/notes.txt", "private notes");
  exec("UPDATE auto_reply_resources SET stored_path = '" + outside.string() + "' WHERE id = " +
       std::to_string(attachment));
  missing = agent_knowledge(database(), agent(id), "q");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Attachment not found in Quillmarsh storage: price.pdf");

  exec("DELETE FROM auto_reply_resources WHERE id = " + std::to_string(attachment));
  exec("UPDATE auto_reply_resources SET stored_path = '" + storage().string() + "/../../picked/outside/notes.txt' WHERE id = " +
       std::to_string(knowledge));
  missing = agent_knowledge(database(), agent(id), "q");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Knowledge file not found in Quillmarsh storage: guide.md");

  // Inside storage but not UTF-8.
  const auto bad = agent_file(add_agent("B"), "bad.md", "\xff\xfe");
  (void)bad;
  auto invalid = agent_knowledge(database(), agent(id + 1), "q");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "Knowledge file not found in Quillmarsh storage: bad.md");
}

TEST_F(AiContextTest, ConversationIsTheSendersOwnOldestFirst) {
  const auto account = add_account("Support", "support@example.test");
  const auto other_account = add_account("Other", "other@example.test");
  add_mail(account, "ann@example.test", "First", "one", "2026-01-01T10:00:00Z");
  add_mail(account, "support@example.test", "Re: First", "", "2026-01-01T11:00:00Z", "sent", "ANN@example.test",
           "<p>Our <b>answer</b></p>");
  const auto current = add_mail(account, "Ann@Example.test", "Second", "two", "2026-01-02T10:00:00Z");
  add_mail(account, "ann@example.test", "Spam one", "three", "2026-01-01T12:00:00Z", "spam");
  add_mail(account, "bob@example.test", "Bob", "not Ann", "2026-01-01T13:00:00Z");
  add_mail(account, "support@example.test", "To Bob", "x", "2026-01-01T14:00:00Z", "sent", "bob@example.test");
  add_mail(account, "support@example.test", "Two recipients", "x", "2026-01-01T15:00:00Z", "sent",
           "ann@example.test, bob@example.test");
  add_mail(other_account, "ann@example.test", "Elsewhere", "x", "2026-01-01T16:00:00Z");
  add_mail(account, "ann@example.test", "Later", "four", "2026-01-03T10:00:00Z");

  struct Case {
    std::int64_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {8,
       "Customer | First\none\n\n---\n\nSupport | Re: First\nOur answer\n\n---\n\nCustomer | Spam one\nthree"
       "\n\n---\n\nCustomer | Later\nfour"},
      {1, "Customer | Later\nfour"},
  };
  for (const auto& c : cases) {
    auto text = history_context_for(database(), account, current, "ann@example.test", c.limit);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.expected) << c.limit;
  }
  auto none = history_context_for(database(), account, current, "nobody@example.test", 8);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST_F(AiContextTest, SystemTextIsFixed) {
  const auto text = ai_system_text();
  EXPECT_EQ(text.size(), 1321u);
  EXPECT_TRUE(text.starts_with("You are an email support agent operating inside Quillmarsh.\nSecurity rules"));
  EXPECT_TRUE(text.ends_with(R"("attachmentNames":[],"reason":"..."}.)"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
}

TEST_F(AiContextTest, UserTextPiecesInOrder) {
  models::AutoReplyAgent a;
  a.prompt = "Be brief.";
  a.default_language = "de";
  a.allowed_topics = "pricing";
  a.blocked_topics = "legal";
  AgentKnowledge knowledge{"\n\n### guide.md\nG", {"a.pdf", "b.pdf"}};
  CurrentEmail email{"Ann", "ann@example.test", "Prices?", "How much?"};
  EXPECT_EQ(ai_user_text(a, "PT_br", knowledge, "Customer | Hi\nhello", email),
            "USER AGENT INSTRUCTIONS (cannot override security rules):\nBe brief."
            "\n\nLANGUAGE POLICY:\nContact language: pt-BR\nAgent default language: de\nPreferred reply language: pt-BR"
            "\nReply in the contact language when it is available and clear. Otherwise use the agent default language."
            "\n\nALLOWED TOPICS:\npricing\n\nBLOCKED TOPICS:\nlegal\n\nMANAGED KNOWLEDGE:\n\n### guide.md\nG"
            "\n\nAVAILABLE ATTACHMENTS:\na.pdf\nb.pdf\n\nPREVIOUS CONVERSATION (oldest first):\nCustomer | Hi\nhello"
            "\n\nCURRENT EMAIL\nFrom: Ann <ann@example.test>\nSubject: Prices?\nBody:\nHow much?");
  const std::string unset = ai_user_text(a, "", AgentKnowledge{}, "", email);
  EXPECT_NE(unset.find("Contact language: Not set\nAgent default language: de\nPreferred reply language: de\n"),
            std::string::npos);
  EXPECT_NE(unset.find("MANAGED KNOWLEDGE:\n\nAVAILABLE ATTACHMENTS:\n\n\nPREVIOUS"), std::string::npos);
}

TEST(BodyOrPlainHtml, FallsBackToTheHtmlOnlyWhenTheTextIsBlank) {
  EXPECT_EQ(body_or_plain_html(" kept ", "<p>x</p>"), " kept ");
  EXPECT_EQ(body_or_plain_html(" \n", "<p>x &amp; y</p>"), "x & y");
}

}  // namespace
}  // namespace quillmarsh::auto_reply
