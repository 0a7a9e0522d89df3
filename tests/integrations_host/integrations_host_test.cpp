// The AI writer and the Analytics snapshot through the real command host, with the endpoints
// overridden to a loopback stand-in and the secrets in the session's keyring. The tests of this
// program share the two integration entries of that keyring, so ctest runs them one at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fixtures/http_fixture.hpp"
#include "fixtures/service_account_key.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

using namespace quillmarsh;

namespace {

// Tests search for this exact text in the host's output and in the data folder, so it has to be
// distinctive enough not to turn up there by chance.
const std::string kKey = "sk-host-3f9c1e0b7a";

class IntegrationsHost : public ::testing::Test {
 protected:
  test::TempDir home;
  // The order of these members matters: folder is built from home, and database from folder. The
  // folder name has to be the one the host uses below XDG_DATA_HOME, or the host would open a
  // different database than exec changes.
  std::filesystem::path folder = home.path() / "com.quillmarsh.desktop";
  Database database = *Database::initialize(folder);
  test::HttpFixture fixture;

  void SetUp() override {
    // The session keyring is shared with every other test of the run: start without the entries.
    (void)secrets::delete_integration_secret(secrets::kAiApiKey);
    (void)secrets::delete_integration_secret(secrets::kGoogleAnalyticsServiceAccount);
    // Set in this process so that the host started by run() inherits it and works in the temporary
    // folder.
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    for (const char* name : {"QUILLMARSH_OPENAI_URL", "QUILLMARSH_CLAUDE_URL", "QUILLMARSH_GEMINI_URL",
                             "QUILLMARSH_GOOGLE_OAUTH_URL", "QUILLMARSH_GOOGLE_ANALYTICS_URL"}) {
      // The 1 overwrites an existing value, so an address changed by one test, such as the Gemini
      // one, is put back before the next.
      setenv(name, fixture.base_url().c_str(), 1);
    }
  }
  void TearDown() override {
    (void)secrets::delete_integration_secret(secrets::kAiApiKey);
    (void)secrets::delete_integration_secret(secrets::kGoogleAnalyticsServiceAccount);
  }
  // A failed assertion leaves only this helper, not the test that called it. The connection is
  // closed on return, before the host opens the same database.
  void exec(const std::string& sql) {
    auto c = database.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute(sql)) << sql;
  }
  // Answers by id, and everything the host wrote (standard error included).
  std::map<int, nlohmann::ordered_json> run(const std::vector<nlohmann::json>& commands, std::string* everything = nullptr) {
    // The host reads one JSON command per line, and dump() without an indent keeps each command on
    // a single line.
    std::string input;
    for (const auto& c : commands) input += c.dump() + "\n";
    auto ran = test::run_program({QUILLMARSH_BINARY_DIR "/quillmarsh-command-host"}, input, true);
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    std::map<int, nlohmann::ordered_json> answers;
    std::istringstream lines(ran.output);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions off, a line that is not JSON gives a discarded value, which is not an
      // object. Log lines mixed in from standard error are skipped that way.
      auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
      // Keyed by id, so a test does not depend on the order of the answers. Ids must be unique
      // within a run, since a repeated one would overwrite the earlier answer.
      if (parsed.is_object() && parsed.contains("id")) answers[parsed["id"].get<int>()] = parsed;
    }
    if (everything) *everything = ran.output;
    return answers;
  }
  static nlohmann::json writer(int id, nlohmann::json input) {
    return {{"id", id}, {"cmd", "generate_ai_email"}, {"args", {{"input", std::move(input)}}}};
  }
  // Every byte of the data folder (database, journal, anything else written there).
  std::string stored_bytes() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // Binary mode and a plain search over the bytes also find a secret inside database pages or
      // a journal, without going through SQL.
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
};

TEST_F(IntegrationsHost, TheWriterAnswersInOrderOfItsChecksAndSendsOnlyWhenTheyPass) {
  exec("UPDATE settings SET ai_provider = 'openai', ai_model = 'gpt-5-mini' WHERE id = 1");
  // The instruction is empty too, yet the error is about the credential, so that check comes
  // first.
  auto missing = run({writer(1, {{"instruction", ""}, {"mode", "generate"}})});
  EXPECT_EQ(missing[1]["error"], "The integration credential has not been configured.");

  ASSERT_TRUE(secrets::set_integration_secret(secrets::kAiApiKey, kKey));
  // The model wraps its text in a Markdown code fence; answer 5 below expects only the
  // <p>Hello</p> inside it.
  fixture.set_reply("/v1/chat/completions",
                    test::HttpReply{200, "", {{"Content-Type", "application/json"}},
                                    R"({"choices":[{"message":{"content":"```html\n<p>Hello</p>\n```"}}]})"});
  std::string output;
  // Commands 1 to 4 each fail one check: a blank instruction, a mode in the wrong case, a format
  // in the wrong case, and a modification with no current email. Commands 5 and 6 pass and are the
  // only ones to reach the fixture.
  auto answers = run({writer(1, {{"instruction", "  "}, {"mode", "generate"}}),
                      writer(2, {{"instruction", "Hi"}, {"mode", "Generate"}}),
                      writer(3, {{"instruction", "Hi"}, {"mode", "generate"}, {"outputFormat", "HTML"}}),
                      writer(4, {{"instruction", "Hi"}, {"mode", "modify"}, {"currentHtml", nullptr}}),
                      writer(5, {{"instruction", "Hi"}, {"mode", "generate"}}),
                      writer(6, {{"instruction", "Shorter"}, {"mode", "modify"}, {"currentHtml", "<p>Old</p>"},
                                 {"outputFormat", "plain"}})},
                     &output);
  EXPECT_EQ(answers[1]["error"], "Describe the email you want the AI to create or modify.");
  EXPECT_EQ(answers[2]["error"], "Choose whether to generate a new email or modify the current one.");
  EXPECT_EQ(answers[3]["error"], "Choose HTML or plain-text AI email output.");
  EXPECT_EQ(answers[4]["error"], "There is no current email to modify.");
  // Command 5 gave no outputFormat, so "html" here is the default. Comparing the dumped text also
  // fixes the order of the members.
  EXPECT_EQ(answers[5]["ok"].dump(),
            R"({"htmlContent":"<p>Hello</p>","outputFormat":"html","provider":"openai","model":"gpt-5-mini"})");
  EXPECT_EQ(answers[6]["ok"]["outputFormat"], "plain");

  auto sent = fixture.requests(2);
  // Two requests for six commands: the four refused ones sent nothing.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(request.header("x-api-key"), std::nullopt);
  }
  // output includes standard error, so this covers log lines as well as answers.
  EXPECT_EQ(output.find(kKey), std::string::npos);
  EXPECT_EQ(stored_bytes().find(kKey), std::string::npos);
}

TEST_F(IntegrationsHost, ClaudeAndGeminiGetTheirOwnHeadersAndNoOthers) {
  ASSERT_TRUE(secrets::set_integration_secret(secrets::kAiApiKey, kKey));
  fixture.set_reply("/v1/messages", test::HttpReply{200, "", {}, R"({"content":[{"type":"text","text":"Claude text"}]})"});
  // Gemini takes the model from the path, so this reply is found only if the host puts the
  // ai_model setting there.
  fixture.set_reply("/v1beta/models/gemini-2.5-flash:generateContent",
                    test::HttpReply{200, "", {}, R"({"candidates":[{"content":{"parts":[{"text":"Gemini text"}]}}]})"});
  struct Case {
    std::string provider, model, text, key_header;
  };
  const std::vector<Case> cases = {{"claude", "claude-sonnet-4-5", "Claude text", "x-api-key"},
                                   {"gemini", "gemini-2.5-flash", "Gemini text", "x-goog-api-key"}};
  // Each round starts a new host, which reads the provider and model just written to the settings.
  // The stored key stays the same, so only the header that carries it changes.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    exec("UPDATE settings SET ai_provider = '" + c.provider + "', ai_model = '" + c.model + "' WHERE id = 1");
    std::string output;
    auto answers = run({writer(1, {{"instruction", "Hi"}, {"mode", "generate"}, {"outputFormat", "plain"}})}, &output);
    EXPECT_EQ(answers[1]["ok"]["htmlContent"], c.text) << answers[1];
    EXPECT_EQ(answers[1]["ok"]["provider"], c.provider);
    // The fixture keeps the requests of earlier rounds, so round i expects i + 1 in total and
    // looks at the last one.
    auto sent = fixture.requests(i + 1);
    ASSERT_EQ(sent.size(), i + 1);
    const auto& request = sent.back();
    EXPECT_EQ(request.header(c.key_header), kKey);
    for (const char* other : {"Authorization", "x-api-key", "x-goog-api-key"}) {
      // key_header is a std::string, so this compares the text and not the pointers.
      if (c.key_header != other) {
        EXPECT_EQ(request.header(other), std::nullopt) << c.provider << " " << other;
      }
    }
    // The version header belongs to Claude alone; for Gemini it has to be absent, not merely
    // empty.
    EXPECT_EQ(request.header("anthropic-version"),
              c.provider == "claude" ? std::optional<std::string>("2023-06-01") : std::nullopt);
    EXPECT_EQ(output.find(kKey), std::string::npos);
  }
}

TEST_F(IntegrationsHost, AnOverrideElsewhereThanLoopbackSendsNothing) {
  // This is Gemini's own default address, and it is refused all the same: an override may only
  // lead to loopback.
  setenv("QUILLMARSH_GEMINI_URL", "https://generativelanguage.googleapis.com", 1);
  exec("UPDATE settings SET ai_provider = 'gemini', ai_model = 'gemini-2.5-flash' WHERE id = 1");
  ASSERT_TRUE(secrets::set_integration_secret(secrets::kAiApiKey, kKey));
  auto answers = run({writer(1, {{"instruction", "Hi"}, {"mode", "generate"}})});
  // The refusal text arrives behind the general "Unable to reach" prefix, so the user sees which
  // variable is at fault.
  EXPECT_EQ(answers[1]["error"], "Unable to reach Gemini: QUILLMARSH_GEMINI_URL is not a loopback http or https address");
  // No connection at all, so the request did not fall back to another endpoint that points at the
  // fixture.
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(IntegrationsHost, TheSnapshotSignsInFetchesFourReportsAndKeepsTheCredentialOutOfSight) {
  test::ServiceAccountKey key;
  ASSERT_TRUE(key.ok());
  exec("UPDATE settings SET google_analytics_enabled = 1, google_analytics_property_id = '555' WHERE id = 1");
  ASSERT_TRUE(secrets::set_integration_secret(secrets::kGoogleAnalyticsServiceAccount, key.json()));
  // Atomic because the handler reads it while serving requests and the test changes it between the
  // two runs.
  std::atomic<bool> refuse = false;
  fixture.set_handler([&](const test::HttpRequestRecord& request) {
    if (request.path == "/token") {
      auto jwt = test::form_field(request.body, "assertion");
      auto decoded = jwt ? key.decode(*jwt) : std::nullopt;
      // The token is given out only for an assertion whose signature matches the key, so a
      // successful snapshot also proves that the host signed it correctly.
      if (!decoded || !decoded->signature_ok) return test::HttpReply{400, "", {}, R"({"error":"invalid_grant"})"};
      return test::HttpReply{200, "", {}, R"({"access_token":"ya29.host-token"})"};
    }
    // Only the realtime report is denied. One failed report out of four must fail the whole
    // snapshot with the provider's message.
    if (refuse && request.path.ends_with(":runRealtimeReport")) {
      return test::HttpReply{403, "", {}, R"({"error":{"message":"Permission denied"}})"};
    }
    // The four reports get the same rows; the value "new" with a count of 3 is what becomes
    // newVisitors below.
    return test::HttpReply{200, "", {}, R"({"rows":[{"dimensionValues":[{"value":"new"}],"metricValues":[{"value":"3"}]}]})"};
  });
  std::string output;
  auto answers = run({{{"id", 1}, {"cmd", "get_google_analytics_snapshot"}, {"args", {{"period", "week"}}}},
                      {{"id", 2}, {"cmd", "get_google_analytics_snapshot"}, {"args", {{"period", "Week"}}}}},
                     &output);
  ASSERT_TRUE(answers[1].contains("ok")) << answers[1];
  EXPECT_EQ(answers[1]["ok"]["rangeLabel"], "Last 12 weeks");
  EXPECT_EQ(answers[1]["ok"]["visitors"]["newVisitors"], 3);
  EXPECT_EQ(answers[2]["error"], "Choose Hourly, Day, Week, or Month for the Analytics report.");
  // One sign-in and four reports. Command 2 adds nothing, because "Week" with a capital is refused
  // before anything is sent.
  EXPECT_EQ(fixture.requests(5).size(), 5u);

  refuse = true;
  std::string refused_output;
  auto refused = run({{{"id", 1}, {"cmd", "get_google_analytics_snapshot"}, {"args", {{"period", "day"}}}}}, &refused_output);
  EXPECT_EQ(refused[1]["error"], "Google Analytics request failed (403 Forbidden): Permission denied");

  // Read after both runs, so it covers what the successful and the denied snapshot left behind.
  const std::string stored = stored_bytes();
  // The first line of a PEM key is shorter than 40 characters, so characters 40 to 79 come from
  // the encoded key itself. They lie within its first 64-character line, so a line break escaped
  // in JSON cannot split the text and hide it from the search.
  for (const std::string& secret : {std::string("PRIVATE KEY"), key.pem().substr(40, 40), std::string("ya29.host-token")}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(refused_output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
