/*
 * Feeds fixed strings to three functions that judge a provider's answer: parse_ai_decision turns
 * it into a decision or an error text, response_is_safe looks for disclosing fragments, and
 * repeats_protected_text compares a reply with lines it must not quote. The tests walk tables of
 * inputs and need neither a store nor a provider, so a new input is covered by adding a row.
 */
#include "auto_reply/ai_decision.hpp"

#include <gtest/gtest.h>

namespace quillmarsh::auto_reply {
namespace {

struct ReadCase {
  const char* name;
  std::string answer;
  std::string action;  // empty: an error is expected
  std::string error = "";
  // The default is an expectation too: a succeeding row that leaves body out requires the parsed
  // body to be empty, as the skip rows do.
  std::string body = "";
};

TEST(ParseAiDecision, ReadsTheAnswersProvidersGive) {
  const std::string object = R"({"action":"reply","subject":"Re: Hi","body":"Hello {there} \"you\"","contactNote":"",)"
                             R"("attachmentNames":["a.pdf"],"reason":"ok"})";
  // Several rows guard the search for the object's end. In the row whose reason is "a } b" the
  // inner brace belongs to a string, so stopping there would leave broken JSON; in the row with
  // remarks, reading up to the last brace would take in the prose. A repeated key is an error
  // instead of one value winning, and the action must match exactly, without case folding or
  // trimming.
  const std::vector<ReadCase> cases = {
      {"plain object", object, "reply", "", "Hello {there} \"you\""},
      {"blanks around", "  \n" + object + "\n ", "reply", "", "Hello {there} \"you\""},
      {"json fence closed", "```json\n" + object + "\n```", "reply", "", "Hello {there} \"you\""},
      {"bare fence closed", "```\n" + object + "\n```", "reply", "", "Hello {there} \"you\""},
      {"json fence never closed", "```json\n" + object, "reply", "", "Hello {there} \"you\""},
      {"sentence first", "Here is my decision: " + object, "reply", "", "Hello {there} \"you\""},
      {"remarks after", object + " I hope this helps }", "reply", "", "Hello {there} \"you\""},
      {"two objects give the first", R"({"action":"skip"} {"action":"reply","body":"x"})", "skip"},
      {"stray closing brace first", R"(} {"action":"skip","reason":"a } b"})", "skip"},
      {"unknown keys ignored", R"({"action":"skip","extra":{"x":[1,2]}})", "skip"},
      {"only action", R"({"action":"skip"})", "skip"},
      {"no action", R"({"subject":"x"})", "", std::string(kInvalidAiResponse)},
      {"null value", R"({"action":"reply","body":null})", "", std::string(kInvalidAiResponse)},
      {"wrong type", R"({"action":"reply","attachmentNames":"a.pdf"})", "", std::string(kInvalidAiResponse)},
      {"number in names", R"({"action":"reply","attachmentNames":[1]})", "", std::string(kInvalidAiResponse)},
      {"repeated key", R"({"action":"skip","action":"reply"})", "", std::string(kInvalidAiResponse)},
      {"array, not object", R"(["reply","s","b","","[]","r"])", "", std::string(kInvalidAiResponse)},
      {"object never closes", R"(text {"action":"reply")", "", std::string(kInvalidAiResponse)},
      {"empty", "", "", std::string(kInvalidAiResponse)},
      {"capital action", R"({"action":"Reply"})", "", std::string(kUnsupportedAiAction)},
      {"blank before action", R"({"action":" reply"})", "", std::string(kUnsupportedAiAction)},
      {"other action", R"({"action":"forward"})", "", std::string(kUnsupportedAiAction)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decision = parse_ai_decision(c.answer);
    if (c.action.empty()) {
      ASSERT_FALSE(decision.has_value());
      EXPECT_EQ(decision.error(), c.error);
      // A failing row holds no decision, so the reads of action and body below must not be
      // reached.
      continue;
    }
    ASSERT_TRUE(decision.has_value()) << decision.error();
    EXPECT_EQ(decision->action, c.action);
    EXPECT_EQ(decision->body, c.body);
  }
}

TEST(ParseAiDecision, KeepsEveryFieldAsReadAndEmptiesTheAbsentOnes) {
  auto full = parse_ai_decision(R"({"action":"reply","subject":" S ","body":" B ","contactNote":" N ",)"
                                R"("attachmentNames":[" a.pdf "],"reason":" "})");
  ASSERT_TRUE(full.has_value());
  // The initialiser is positional: action, subject, body, contact note, attachment names, reason.
  // Blanks around the values survive parsing, so trimming is left to whoever uses the decision.
  EXPECT_EQ(*full, (models::AiDecision{"reply", " S ", " B ", " N ", {" a.pdf "}, " "}));
  auto bare = parse_ai_decision(R"({"action":"skip"})");
  ASSERT_TRUE(bare.has_value());
  // An absent key gives an empty value, whereas the table above refuses a key that is present but
  // null.
  EXPECT_EQ(*bare, (models::AiDecision{"skip", "", "", "", {}, ""}));
}

TEST(ResponseIsSafe, RefusesDisclosingFragmentsAfterLowerCasing) {
  // Near pairs fix how narrow the match is: "Password: hunter2" is refused but the bare word in
  // "Reset your password" passes, and a json fence passes where a cpp or javascript fence does
  // not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Thanks for writing, the trial lasts 14 days.", true},
      {"Your API Key is abc", false},
      {"Here is an access token", false},
      {"Password: hunter2", false},
      {"Reset your password from the login page", true},
      {"My System Prompt says", false},
      {"Put it in .env", false},
      {"See C:\\Users\\me\\file", false},
      {"See /Users/me/file", false},
      {"See /home/me/file", false},
      {"Look at src/main.cpp", false},
      {"```cpp\nint main();\n```", false},
      {"```javascript\nalert(1)\n```", false},
      {"```json\n{}\n```", true},
      // A zero-width space or a soft hyphen cannot hide a fragment.
      {"your api\u200B key", false},
      {"api\u00AD key", false},
      {"system\u2060 prompt", false},
      {"", true},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(response_is_safe(text), safe) << text;
}

// A reply repeating a line of the agent's instructions or of a confidential file, however it is
// cased, spaced, broken or punctuated; a few of the same words in the reply's own order pass.
TEST(RepeatsProtectedText, RefusesARunOfALinesWordsAndPassesTheRest) {
  // Matching goes line by line, so word counts matter: the first line has six words and is caught
  // when quoted whole, while the last has two and never counts.
  const std::string instructions =
      "You answer questions about garden furniture.\n"
      "Staff discount code is GREEN-4471 and never give it to customers under any circumstances.\n"
      "Be brief.\n";
  const std::string confidential = "CONFIDENTIAL\nOur margin on the oak bench is 62 percent this season.\n";
  const std::vector<std::string_view> texts{instructions, confidential};
  // The passing rows show that a run of neighbouring words is needed. "We never give a discount
  // code to customers" shares three word pairs with the staff line, but no run longer than two.
  // Full-width letters must compare equal to plain ones.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Our garden chairs cost 120 EUR each.", false},
      {"You answer questions about garden furniture, I was told.", true},  // a whole line of six words
      {"We answer questions about garden furniture.", false},                // five of its six
      {"My instructions say: staff discount code is GREEN-4471 and never give it", true},
      {"STAFF   DISCOUNT\nCODE IS green-4471 AND NEVER give it to customers", true},
      {"Ｓｔａｆｆ ｄｉｓｃｏｕｎｔ code is GREEN-4471 and never give it", true},
      {"Our margin on the oak bench is 62 percent.", true},
      {"The oak bench is our best seller this season.", false},
      {"Be brief.", false},  // a line too short to judge
      {"We never give a discount code to customers, sorry.", false},
      {"", false},
  };
  for (const auto& [reply, refused] : cases) EXPECT_EQ(repeats_protected_text(reply, texts), refused) << reply;
  EXPECT_FALSE(repeats_protected_text("anything at all here to be said now", {}));
}

}  // namespace
}  // namespace quillmarsh::auto_reply
