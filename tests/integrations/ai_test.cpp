// The AI providers against a loopback stand-in: decision requests member for member, the e-mail
// writer's requests, prompts and cleaning, and the order of every check.
#include <gtest/gtest.h>

#include "integrations/ai.hpp"
#include "integrations_support.hpp"
#include "test_support/expected.hpp"

using namespace quillmarsh;
using namespace quillmarsh::integrations;
using namespace std::chrono_literals;

namespace {

// The schema is spliced as text into the expected request of all three providers, and those bodies
// are compared as strings. The order of its members therefore matters as much as their values.
const std::string kSchema =
    R"({"type":"object","additionalProperties":false,"required":["action","subject","body","contactNote",)"
    R"("attachmentNames","reason"],"properties":{"action":{"type":"string","enum":["reply","skip"]},)"
    R"("subject":{"type":"string"},"body":{"type":"string"},"contactNote":{"type":"string"},)"
    R"("attachmentNames":{"type":"array","items":{"type":"string"}},"reason":{"type":"string"}}})";

const std::string kOpenAiPath = "/v1/chat/completions";
const std::string kClaudePath = "/v1/messages";

// The fixture plays the three providers on loopback, and PointedAt sends their endpoints to it.
// The order of the two members matters: the redirection takes the fixture, so it has to be built
// after it, and it is also undone before the fixture goes away.
class Providers : public ::testing::Test {
 protected:
  test::HttpFixture fixture;
  test::PointedAt pointed{fixture};

  void answer(const std::string& path, int status, const std::string& body) {
    fixture.set_reply(path, test::json_reply(status, body));
  }
  // Sets one successful answer for each provider. Gemini carries the model name in its path, so
  // this answer is found only for gemini-2.5-flash, and tests that talk to Gemini have to use that
  // model.
  void answer_all(const std::string& openai, const std::string& claude, const std::string& gemini) {
    answer(kOpenAiPath, 200, openai);
    answer(kClaudePath, 200, claude);
    answer("/v1beta/models/gemini-2.5-flash:generateContent", 200, gemini);
  }
  // Calls the decision request with harmless defaults, so that a test spells out just the
  // arguments it is about.
  Result<std::string> guarded(const std::string& provider, const std::string& model = "gpt-5-mini",
                              const std::string& system = "sys", const std::string& user = "usr") {
    return request_guarded_text(provider, model, "sk-test-key", system, user);
  }
};

TEST_F(Providers, EachDecisionRequestCarriesItsMembersAndHeadersAndNoOthers) {
  // The three answers differ in form: OpenAI gives JSON as a string with spaces around it, which
  // must be trimmed, Claude gives an object as the input of a tool call, which must be turned back
  // into text, and Gemini gives a plain string.
  answer_all(R"({"choices":[{"message":{"content":" {\"action\":\"skip\"} "}}]})",
             R"({"content":[{"type":"tool_use","name":"record_auto_reply_decision","input":{"action":"reply"}}]})",
             R"({"candidates":[{"content":{"parts":[{"text":"{\"action\":\"reply\"}"}]}}]})");
  struct Case {
    std::string provider, model, path, body;
    std::vector<std::pair<std::string, std::string>> present;
    // Headers that must be missing, so that a key is not sent under the header name of another
    // provider.
    std::vector<std::string> absent;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"openai", "gpt-5-mini", kOpenAiPath,
       R"({"model":"gpt-5-mini","temperature":0.2,"response_format":{"type":"json_schema","json_schema":{"name":)"
       R"("auto_reply_decision","strict":true,"schema":)" + kSchema +
           R"(}},"messages":[{"role":"system","content":"sys"},{"role":"user","content":"usr"}]})",
       {{"Authorization", "Bearer sk-test-key"}, {"Content-Type", "application/json"}},
       {"x-api-key", "x-goog-api-key", "anthropic-version"},
       R"({"action":"skip"})"},
      {"claude", "claude-sonnet", kClaudePath,
       R"({"model":"claude-sonnet","max_tokens":4096,"temperature":0.2,"system":"sys","messages":[{"role":"user",)"
       R"("content":"usr"}],"tools":[{"name":"record_auto_reply_decision","description":"Return the validated )"
       R"(auto-reply action.","input_schema":)" + kSchema +
           R"(}],"tool_choice":{"type":"tool","name":"record_auto_reply_decision"}})",
       {{"x-api-key", "sk-test-key"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}},
       {"Authorization", "x-goog-api-key"},
       R"({"action":"reply"})"},
      {"gemini", "gemini-2.5-flash", "/v1beta/models/gemini-2.5-flash:generateContent",
       R"({"systemInstruction":{"parts":[{"text":"sys"}]},"generationConfig":{"temperature":0.2,)"
       R"("responseMimeType":"application/json","responseSchema":)" + kSchema +
           R"(},"contents":[{"role":"user","parts":[{"text":"usr"}]}]})",
       {{"x-goog-api-key", "sk-test-key"}, {"Content-Type", "application/json"}},
       {"Authorization", "x-api-key", "anthropic-version"},
       R"({"action":"reply"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto result = guarded(c.provider, c.model);
    ASSERT_TRUE(result) << c.provider << ": " << result.error();
    EXPECT_EQ(*result, c.result);
    // The fixture keeps the requests of the earlier cases, so the one just made is number i + 1
    // and stands last. An additional request, such as a retry, in an earlier case would put the
    // later ones out of step.
    auto seen = fixture.requests(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    const auto& request = seen.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.path);
    // The body is compared byte for byte, so a new member, another order or other spacing fails
    // here.
    EXPECT_EQ(request.body, c.body) << c.provider;
    for (const auto& [name, value] : c.present) EXPECT_EQ(request.header(name), value) << c.provider << " " << name;
    for (const auto& name : c.absent) EXPECT_EQ(request.header(name), std::nullopt) << c.provider << " " << name;
  }
}

TEST_F(Providers, DecisionChecksComeInTheirOrderBeforeAnyRequest) {
  // One character over each limit. The test after this one sends texts of exactly the limit, so
  // together they fix the boundary.
  const std::string big_system(kSystemTextLimit + 1, 'a');
  const std::string big_user(kUserTextLimit + 1, 'a');
  std::string wide;
  for (int i = 0; i < 100'000; ++i) wide += "\xc3\xa9";  // 100,000 characters, 200,000 bytes
  struct Case {
    std::string provider, model, system, user, error;
  };
  // Several rows have more than one fault, and the expected text shows which check comes first: a
  // blank model, then the size of the texts, then the provider, then the characters of a Gemini
  // model. The first row has an unknown provider and an oversized system text, yet reports the
  // model. Provider names must match exactly, so "OpenAI" and "openai " are both refused. The
  // Gemini model goes into the URL path, where a slash or colon would change the address.
  const std::vector<Case> cases = {
      {"OpenAI", " \t ", big_system, "u", "Enter an AI model in Settings."},
      {"openai", "\xe3\x80\x80", "s", "u", "Enter an AI model in Settings."},  // ideographic space
      {"nobody", "m", big_system, "u",
       "The auto-reply context is too large. Reduce the agent knowledge or conversation history."},
      {"openai", "m", "s", big_user,
       "The auto-reply context is too large. Reduce the agent knowledge or conversation history."},
      {"openai", "m", wide, "u",
       "The auto-reply context is too large. Reduce the agent knowledge or conversation history."},
      {"OpenAI", "m", "s", "u", "Select OpenAI, Claude, or Gemini in Settings."},
      {"openai ", "m", "s", "u", "Select OpenAI, Claude, or Gemini in Settings."},
      {"anthropic", "m", "s", "u", "Select OpenAI, Claude, or Gemini in Settings."},
      {"gemini", " gemini-pro", "s", "u", "The Gemini model name contains unsupported characters."},
      {"gemini", "models/gemini-pro", "s", "u", "The Gemini model name contains unsupported characters."},
      {"gemini", "gemini:pro", "s", "u", "The Gemini model name contains unsupported characters."},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_of(guarded(c.provider, c.model, c.system, c.user)), c.error) << c.model;
  // Counts connections over all the rows, so a check made after connecting would show here even if
  // its text were right.
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(Providers, TextsAtTheLimitAreSentAndAModelKeepsItsSpaces) {
  answer(kOpenAiPath, 200, R"({"choices":[{"message":{"content":"ok"}}]})");
  const std::string system(kSystemTextLimit, 's');
  const std::string user(kUserTextLimit, 'u');
  // error_of() gives an empty string for a success, which is how these tests express that no error
  // is expected. The spaces around the model matter for the blank check only, and the name is sent
  // as it was given.
  ASSERT_EQ(test::error_of(guarded("openai", " gpt-5 ", system, user)), "");
  auto seen = fixture.requests(1);
  ASSERT_EQ(seen.size(), 1u);
  const auto body = test::body_json(seen[0]);
  EXPECT_EQ(body["model"], " gpt-5 ");
  // The texts are ASCII, so their size in bytes equals their number of characters and shows that
  // nothing was cut.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), kSystemTextLimit);
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>().size(), kUserTextLimit);
}

TEST_F(Providers, DecisionAnswersAreReadByEachProvidersRule) {
  struct Case {
    std::string provider, body, result, error;
  };
  // Two errors are kept apart: an answer without usable content names the provider, while content
  // that is blank after trimming is reported as an empty auto reply. For Claude the tool call with
  // the right name counts and leading text is passed over. An empty input object is valid, a
  // missing one is not, and members keep their order ("z" before "a"). With several choices or
  // parts, the first one is used.
  const std::vector<Case> cases = {
      {"openai", R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})", "",
       "OpenAI did not return auto-reply content."},
      {"openai", R"({"choices":[{"message":{"content":"  \n "}}]})", "", "The AI provider returned an empty auto reply."},
      {"openai", R"({"choices":[]})", "", "OpenAI did not return auto-reply content."},
      {"openai", R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", "first", ""},
      {"claude",
       R"({"content":[{"type":"text","text":"Let me think"},{"type":"tool_use","name":"record_auto_reply_decision",)"
       R"("input":{"z":1,"a":"x"}}]})",
       R"({"z":1,"a":"x"})", ""},
      {"claude", R"({"content":[{"type":"tool_use","name":"other","input":{"a":1}}]})", "",
       "Claude did not return auto-reply content."},
      {"claude", R"({"content":[{"type":"tool_use","name":"record_auto_reply_decision"}]})", "",
       "Claude did not return auto-reply content."},
      {"claude", R"({"content":[{"type":"tool_use","name":"record_auto_reply_decision","input":{}}]})", "{}", ""},
      {"claude", R"({"content":{"type":"tool_use"}})", "", "Claude did not return auto-reply content."},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", "",
       "Gemini did not return auto-reply content."},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})", "a", ""},
  };
  for (const auto& c : cases) {
    // The same body is set on the three paths, and the provider of the case decides which one is
    // read. The model is the Gemini one throughout, since its path has to exist.
    answer(kOpenAiPath, 200, c.body);
    answer(kClaudePath, 200, c.body);
    answer("/v1beta/models/gemini-2.5-flash:generateContent", 200, c.body);
    auto result = guarded(c.provider, "gemini-2.5-flash");
    EXPECT_EQ(test::error_of(result), c.error) << c.body;
    // The text may be read only from a success. A failed case is covered by the comparison of the
    // error above.
    if (result) {
      EXPECT_EQ(*result, c.result);
    }
  }
}

TEST_F(Providers, ErrorsNameTheProviderAndUseOurReasonPhrase) {
  test::HttpReply limited = test::json_reply(429, R"({"error":{"message":"Rate limit reached"}})");
  // The server sends a reason phrase of its own. The expected message has the standard phrase for
  // 429 instead, so the wording cannot be set from outside.
  limited.reason = "Calm Down";
  fixture.set_reply(kClaudePath, limited);
  EXPECT_EQ(test::error_of(guarded("claude")), "Claude request failed (429 Too Many Requests): Rate limit reached");
  // The body is HTML and has no error message to quote, so the general sentence takes its place.
  answer(kOpenAiPath, 503, "<html>upstream down</html>");
  EXPECT_EQ(test::error_of(guarded("openai")),
            "OpenAI request failed (503 Service Unavailable): The provider rejected the request.");
  answer(kOpenAiPath, 200, "");
  // The answer has status 200 but an empty body, which is not JSON. The end of the message holds
  // the parser's own words, so only the start is compared.
  EXPECT_TRUE(test::error_of(guarded("openai")).starts_with("OpenAI returned an unreadable response: "));
}

// This goes through generate_guarded_text(), which is given the runtime and waited for with
// block_on(), while the other decision tests call request_guarded_text() directly. The result must
// come back without an error and after one request.
TEST_F(Providers, TheDecisionRequestRunsOnTheBlockingPool) {
  answer(kOpenAiPath, 200, R"({"choices":[{"message":{"content":"{}"}}]})");
  runtime::Runtime runtime(runtime::Runtime::Sizes{1, 1});
  auto result = runtime.block_on(generate_guarded_text(runtime, "openai", "m", "k", "s", "u"));
  EXPECT_EQ(test::error_of(result), "");
  EXPECT_EQ(fixture.requests(1).size(), 1u);
}

TEST(ProvidersUnreachable, AFailedTransferSaysWhichProvider) {
  test::HttpFixture fixture;
  {
    test::PointedAt pointed(fixture);  // restores refused endpoints when it ends
  }
  // The inner scope has ended, so the endpoints refuse connections again and the transfer itself
  // fails. The message names the provider and then gives the transport's reason, which varies by
  // system.
  auto result = request_guarded_text("gemini", "gemini-pro", "key", "s", "u");
  EXPECT_TRUE(test::error_of(result).starts_with("Unable to reach Gemini: ")) << test::error_of(result);
}

TEST(UserPrompt, ChecksComeInOrderAndTheMessageIsBuiltWordForWord) {
  const std::string long_text(kInstructionLimit + 1, 'x');
  // Each character takes two bytes in UTF-8, so this text has as many characters as the limit
  // allows but twice as many bytes.
  std::string wide_ok;
  for (std::size_t i = 0; i < kInstructionLimit; ++i) wide_ok += "\xc3\xa9";
  struct Case {
    std::string instruction, mode;
    std::optional<std::string> current;
    std::string format, result, error;
  };
  // The first rows combine a bad instruction with a bad mode, which shows that the instruction is
  // checked first. "Generate" with a capital is not a known mode. Modifying needs a current email
  // that is present, not blank and within its limit, while generating ignores one. The instruction
  // is trimmed, "  Spring sale  " becoming "Spring sale", but the current email goes into the
  // prompt unchanged, with its leading space and final newline.
  const std::vector<Case> cases = {
      {"   ", "nonsense", std::nullopt, "html", "", "Describe the email you want the AI to create or modify."},
      {long_text, "nonsense", std::nullopt, "html", "", "The AI instruction is too long. Keep it under 20,000 characters."},
      {"Hi", "Generate", std::nullopt, "html", "", "Choose whether to generate a new email or modify the current one."},
      {"Hi", "modify", std::nullopt, "html", "", "There is no current email to modify."},
      {"Hi", "modify", " \n ", "html", "", "There is no current email to modify."},
      {"Hi", "modify", std::string(kCurrentEmailLimit + 1, 'c'), "html", "",
       "The current email is too large for AI modification."},
      {"  Spring sale  ", "generate", "ignored", "plain",
       "Create a new plain email from this requirement. The output will be sent as an email, so return only the "
       "finished email content:\n\nSpring sale",
       ""},
      {"Shorter", "modify", " <p>Old</p>\n", "html",
       "Modify the current html email according to this requirement. Return only the finished email content:\n\n"
       "Shorter\n\nCURRENT EMAIL:\n <p>Old</p>\n",
       ""},
  };
  for (const auto& c : cases) {
    auto result = user_prompt(c.instruction, c.mode, c.current, c.format);
    EXPECT_EQ(test::error_of(result), c.error) << c.mode;
    if (result) {
      EXPECT_EQ(*result, c.result);
    }
  }
  // Characters, not bytes: 20,000 two-byte characters inside spaces pass.
  EXPECT_TRUE(user_prompt("  " + wide_ok + "  ", "generate", std::nullopt, "html"));
  // A current email of exactly the limit is accepted, and the table above has one that is one
  // character longer and refused.
  EXPECT_TRUE(user_prompt("x", "modify", std::string(kCurrentEmailLimit, 'c'), "html"));
}

TEST(CleanEmailOutput, OnlyTheHtmlFenceLosesItsWord) {
  struct Case {
    std::string answer, result, error;
  };
  // A fence counts only at the start of the trimmed answer, so the one in the middle of a sentence
  // stays. After it the word html is removed if written fully in lower or upper case: "Html" and
  // "markdown" stay as text. For six backticks and html, the first three go and "```html" is left.
  // If nothing remains after trimming, the result is an error and not an empty email.
  const std::vector<Case> cases = {
      {"```html\n<p>Hi</p>\n```", "<p>Hi</p>", ""},
      {"  ```HTML<p>Hi</p>```  ", "<p>Hi</p>", ""},
      {"```Html\n<p>Hi</p>\n```", "Html\n<p>Hi</p>", ""},
      {"```markdown\nHello\n```", "markdown\nHello", ""},
      {"```\nHello\n```", "Hello", ""},
      {"Use `code` and ``` inside ``` text", "Use `code` and ``` inside ``` text", ""},
      {"``````html", "```html", ""},  // one opening fence only
      {"```", "", "The AI provider returned an empty email."},
      {"```html```", "", "The AI provider returned an empty email."},
      {" \n\t", "", "The AI provider returned an empty email."},
  };
  for (const auto& c : cases) {
    auto result = clean_email_output(c.answer);
    EXPECT_EQ(test::error_of(result), c.error) << c.answer;
    if (result) {
      EXPECT_EQ(*result, c.result) << c.answer;
    }
  }
}

// The system text for the html format. It is compared as part of the whole request body, so a
// changed word in the prompt has to be changed here too. The double braces are literal and stand
// for variables the model must leave in place.
const std::string kDesigner =
    "You are Quillmarsh Email Designer. Return only production-ready HTML for an email.\n"
    "Use a complete HTML document, table-based responsive layout, inline CSS, accessible contrast, descriptive image "
    "alt text, and a clear call to action.\n"
    "Do not use JavaScript, forms, iframes, embedded credentials, or markdown fences.\n"
    "Preserve Quillmarsh personalization variables such as {{first_name}}, {{last_name}}, {{email}}, {{country}}, "
    "custom {{variable_name}} values, and spintax such as {Hello|Hi}.\n"
    "Use #563a9c as the primary color, #8b5dff as the secondary color, and #fff7d1 as the accent color unless the user "
    "explicitly requests another palette.";
// The system text for the plain format. It asks for the same variables to be kept, but has no
// rules on layout or colours.
const std::string kWriter =
    "You are Quillmarsh Email Writer. Return only the finished plain-text email.\n"
    "Write concise, useful email copy with a clear subject-appropriate opening, body, and call to action.\n"
    "Do not return HTML, markdown fences, analysis, or design commentary.\n"
    "Preserve Quillmarsh personalization variables such as {{first_name}}, {{last_name}}, {{email}}, {{country}}, "
    "custom {{variable_name}} values, and spintax such as {Hello|Hi}.";

TEST_F(Providers, TheWriterSendsEachProviderItsOwnRequest) {
  // OpenAI's answer comes in an html fence, which the writer must remove. Claude's begins with a
  // tool call that has to be passed over, and of its two text blocks the first is taken, "Plain
  // B".
  answer_all(R"({"choices":[{"message":{"content":"```html\n<p>A</p>\n```"}}]})",
             R"({"content":[{"type":"tool_use","name":"x","input":{}},{"type":"text","text":"Plain B"},)"
             R"({"type":"text","text":"ignored"}]})",
             R"({"candidates":[{"content":{"parts":[{"text":"<p>C</p>"}]}}]})");
  // What user_prompt() builds from the instruction "  Welcome " after trimming. The two prompts
  // differ only in the name of the format.
  const std::string prompt =
      "Create a new html email from this requirement. The output will be sent as an email, so return only the "
      "finished email content:\n\nWelcome";
  const std::string plain_prompt =
      "Create a new plain email from this requirement. The output will be sent as an email, so return only the "
      "finished email content:\n\nWelcome";
  // Turns a text into a JSON string with its quotes and escapes, so that prompts with newlines can
  // be spliced into an expected body.
  auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
  struct Case {
    std::string provider, model, format, path, body;
    models::AiEmailResult result;
  };
  // Unlike the decision request, these bodies have no temperature, schema or tools, and Claude may
  // use 8192 tokens instead of 4096. The model is trimmed here: "  gpt-5-mini " is sent as
  // "gpt-5-mini", and the result names it that way too. The format picks the system text as well
  // as the wording of the prompt.
  const std::vector<Case> cases = {
      {"openai", "  gpt-5-mini ", "html", kOpenAiPath,
       R"({"model":"gpt-5-mini","messages":[{"role":"system","content":)" + quoted(kDesigner) +
           R"(},{"role":"user","content":)" + quoted(prompt) + "}]}",
       {"<p>A</p>", "html", "openai", "gpt-5-mini"}},
      {"claude", "claude-sonnet", "plain", kClaudePath,
       R"({"model":"claude-sonnet","max_tokens":8192,"system":)" + quoted(kWriter) +
           R"(,"messages":[{"role":"user","content":)" + quoted(plain_prompt) + "}]}",
       {"Plain B", "plain", "claude", "claude-sonnet"}},
      {"gemini", "gemini-2.5-flash", "html", "/v1beta/models/gemini-2.5-flash:generateContent",
       R"({"systemInstruction":{"parts":[{"text":)" + quoted(kDesigner) +
           R"(}]},"contents":[{"role":"user","parts":[{"text":)" + quoted(prompt) + "}]}]}",
       {"<p>C</p>", "html", "gemini", "gemini-2.5-flash"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // In generate mode the current email is ignored, so the word "unused" must not turn up in the
    // body compared below.
    auto result = generate_ai_email(c.provider, c.model, "sk-writer", "  Welcome ", "generate", "unused", c.format);
    ASSERT_TRUE(result) << c.provider << ": " << result.error();
    EXPECT_EQ(*result, c.result);
    auto seen = fixture.requests(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().target, c.path);
    EXPECT_EQ(seen.back().body, c.body) << c.provider;
  }
}

TEST_F(Providers, TheWritersChecksComeInTheirOrderBeforeAnyRequest) {
  struct Case {
    std::string provider, model, instruction, mode, format, error;
  };
  // Each row repairs the fault that the row before it reported, so the list reads as the order of
  // the checks: model, format, instruction, mode, current email, provider, characters of the
  // Gemini model. The format must be given in lower case, so "HTML" is refused although the
  // message speaks of HTML.
  const std::vector<Case> cases = {
      {"x", " ", " ", "x", "x", "Enter an AI model in Settings."},
      {"x", "m", " ", "x", "HTML", "Choose HTML or plain-text AI email output."},
      {"x", "m", " ", "x", "html", "Describe the email you want the AI to create or modify."},
      {"x", "m", "Hi", "x", "html", "Choose whether to generate a new email or modify the current one."},
      {"x", "m", "Hi", "modify", "plain", "There is no current email to modify."},
      {"Claude", "m", "Hi", "generate", "plain", "Select OpenAI, Claude, or Gemini in Settings."},
      {"gemini", "gemini pro", "Hi", "generate", "plain", "The Gemini model name contains unsupported characters."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_of(generate_ai_email(c.provider, c.model, "k", c.instruction, c.mode, std::nullopt, c.format)),
              c.error);
  }
  // Even the faults found last, in provider and model name, must be found before a connection is
  // opened.
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(Providers, TheWritersAnswersWithoutTextOrWithOnlyAFence) {
  struct Case {
    std::string provider, body, error;
  };
  // A Claude block counts by its type, so a tool call with a text member is not email content. In
  // the last row the provider did return text, but only a fence, so reading it succeeds and the
  // cleaning afterwards reports the email as empty.
  const std::vector<Case> cases = {
      {"openai", R"({"choices":[{"message":{"content":null}}]})", "OpenAI did not return email content."},
      {"claude", R"({"content":[{"type":"tool_use","text":"x"}]})", "Claude did not return email content."},
      {"gemini", R"({"candidates":[]})", "Gemini did not return email content."},
      {"openai", R"({"choices":[{"message":{"content":"```html\n```"}}]})", "The AI provider returned an empty email."},
  };
  for (const auto& c : cases) {
    answer_all(c.body, c.body, c.body);
    EXPECT_EQ(test::error_of(generate_ai_email(c.provider, "gemini-2.5-flash", "k", "Hi", "generate", std::nullopt, "html")),
              c.error);
  }
}

}  // namespace
