#include "sending/render.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace quillmarsh;
using mailer::render_for_contact;

models::Contact full_contact() {
  models::Contact c;
  c.email = "ada@example.org";
  c.first_name = "Ada";
  c.last_name = "Lovelace";
  c.display_name = "Ada L.";
  c.phone = "+44 20 1234";
  c.address = "12 St James's Square";
  c.postcode = "SW1Y 4JH";
  c.country = "United Kingdom";
  c.country_code = "GB";
  c.company = "Analytical Engines";
  c.job_title = "Mathematician";
  c.birthday = "1815-12-10";
  c.language = "English";
  c.language_code = "en";
  c.currency = "GBP";
  c.tax_number = "GB123";
  c.lead_source = "referral";
  c.consent = "opt_in";
  c.notes = "likes notes";
  c.product = "engine";
  c.purpose = "newsletter";
  c.custom_fields = nlohmann::json::object();
  return c;
}

// Always the first alternative: rendering becomes deterministic.
std::size_t first(std::size_t) { return 0; }

struct PlaceholderCase {
  std::string placeholder;
  std::string value;
};

void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.placeholder; }

class FixedPlaceholders : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(FixedPlaceholders, AreFilledWithTheContactField) {
  const auto& c = GetParam();
  EXPECT_EQ(render_for_contact("[" + c.placeholder + "]", full_contact(), first), "[" + c.value + "]");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FixedPlaceholders,
    ::testing::Values(PlaceholderCase{"{{email}}", "ada@example.org"}, PlaceholderCase{"{{first_name}}", "Ada"},
                      PlaceholderCase{"{{last_name}}", "Lovelace"}, PlaceholderCase{"{{display_name}}", "Ada L."},
                      PlaceholderCase{"{{phone}}", "+44 20 1234"},
                      PlaceholderCase{"{{address}}", "12 St James's Square"},
                      PlaceholderCase{"{{postcode}}", "SW1Y 4JH"}, PlaceholderCase{"{{country}}", "United Kingdom"},
                      PlaceholderCase{"{{country_code}}", "GB"}, PlaceholderCase{"{{company}}", "Analytical Engines"},
                      PlaceholderCase{"{{job_title}}", "Mathematician"}, PlaceholderCase{"{{birthday}}", "1815-12-10"},
                      PlaceholderCase{"{{language}}", "English"}, PlaceholderCase{"{{language_code}}", "en"},
                      PlaceholderCase{"{{currency}}", "GBP"}, PlaceholderCase{"{{tax_number}}", "GB123"},
                      PlaceholderCase{"{{lead_source}}", "referral"}, PlaceholderCase{"{{consent}}", "opt_in"},
                      PlaceholderCase{"{{notes}}", "likes notes"}, PlaceholderCase{"{{product}}", "engine"},
                      PlaceholderCase{"{{purpose}}", "newsletter"}));

TEST(Render, ValuesAreInsertedRawAndLaterPlaceholdersFillThem) {
  auto c = full_contact();
  c.first_name = "";
  EXPECT_EQ(render_for_contact("Dear  {{first_name}} ,\n", c, first), "Dear   ,\n");
  c.first_name = "<b>Ada</b> & co";
  EXPECT_EQ(render_for_contact("<p>{{first_name}}</p>", c, first), "<p><b>Ada</b> & co</p>");
  c.first_name = "{{last_name}}!";
  EXPECT_EQ(render_for_contact("{{first_name}}", c, first), "Lovelace!");
  // An earlier field never fills a placeholder that a later value brings in twice over.
  c.first_name = "{{first_name}}";
  EXPECT_EQ(render_for_contact("{{first_name}}", c, first), "");
}

TEST(Render, CustomFieldsByKeyWithJsonText) {
  auto c = full_contact();
  c.custom_fields = nlohmann::json::parse(
      R"({"plan":"gold","seats":3,"ratio":0.5,"trial":true,"none":null,"tags":["a","b"],"meta":{"x":1},"email":"custom"})");
  EXPECT_EQ(render_for_contact("{{plan}};{{seats}};{{ratio}};{{trial}};{{none}};{{tags}};{{meta}};{{email}}", c, first),
            "gold;3;0.5;true;null;[\"a\",\"b\"];{\"x\":1};ada@example.org");
  // Keys in ascending order: "a" fills before "b", so a value holding "{{b}}" is filled too.
  c.custom_fields = nlohmann::json::parse(R"({"b":"B","a":"{{b}}"})");
  EXPECT_EQ(render_for_contact("{{a}}", c, first), "B");
  for (const char* not_object : {"null", "[1,2]", "\"text\"", "{}"}) {
    c.custom_fields = nlohmann::json::parse(not_object);
    EXPECT_EQ(render_for_contact("x{{plan}}y", c, first), "xy") << not_object;
  }
}

TEST(Render, LeftoverPlaceholdersAreRemoved) {
  const auto c = full_contact();
  EXPECT_EQ(render_for_contact("a{{ first_name }}b{{First_Name}}c{{unknown}}d", c, first), "abcd");
  EXPECT_EQ(render_for_contact("a{{x\n{{y}}b}}c", c, first), "ab}}c");
  EXPECT_EQ(render_for_contact("keep {{ open and {single} rest", c, first), "keep {{ open and {single} rest");
  EXPECT_EQ(render_for_contact("a{{}}b", c, first), "ab");
}

TEST(Render, SpintaxChoosesAmongAlternatives) {
  const auto c = full_contact();
  std::map<std::string, int> seen;
  for (int i = 0; i < 3000; ++i) ++seen[render_for_contact("{Hi|Hello|Hey} there", c)];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [text, count] : seen) {
    EXPECT_TRUE(text == "Hi there" || text == "Hello there" || text == "Hey there") << text;
    EXPECT_GT(count, 850) << text;  // about 1000 each
    EXPECT_LT(count, 1150) << text;
  }
  std::set<std::string> empty_alternative;
  for (int i = 0; i < 200; ++i) empty_alternative.insert(render_for_contact("a{b|}c", c));
  EXPECT_EQ(empty_alternative, (std::set<std::string>{"abc", "ac"}));
  std::set<std::string> nested;
  for (int i = 0; i < 400; ++i) nested.insert(render_for_contact("{x|{y|z}}", c));
  EXPECT_EQ(nested, (std::set<std::string>{"x", "y", "z"}));
}

TEST(Render, SpintaxResolvesInnerGroupsFirst) {
  std::vector<std::size_t> calls;
  auto record = [&](std::size_t n) {
    calls.push_back(n);
    return n - 1;  // always the last alternative
  };
  EXPECT_EQ(render_for_contact("{a|{b|c|d}}", full_contact(), record), "d");
  EXPECT_EQ(calls, (std::vector<std::size_t>{3, 2}));
}

TEST(Render, BracesWithoutBarsAreText) {
  const auto c = full_contact();
  EXPECT_EQ(render_for_contact("p { color: red; } } {", c, first), "p { color: red; } } {");
  EXPECT_EQ(render_for_contact("} {a|b}", c, first), "} a");
  auto odd = c;
  odd.first_name = "x|y";
  // A bar inside an inserted value counts too.
  EXPECT_EQ(render_for_contact("{{{first_name}}}", odd, first), "x");
  EXPECT_EQ(render_for_contact("<style>a{b:c|d}</style>", c, first), "<style>ab:c</style>");
}

TEST(RenderCampaign, BodiesSignatureFooterAndSubject) {
  auto c = full_contact();
  c.language_code = "ms";
  mailer::CampaignTexts texts{"Hi {{first_name}}", "html", "<p>Hello {{first_name}}</p>", "Hello {{first_name}}",
                              "<p>-- {{company}}</p>", "\n-- {{company}}"};
  auto prefs = unsubscribe::FooterPreferences::from_json(
      true, "en", R"({"en":"Reply STOP to stop receiving these emails.","ms":"Balas STOP untuk berhenti menerima e-mel ini."})");
  auto m = mailer::render_campaign_message(texts, c, &prefs, first);
  EXPECT_EQ(m.subject, "Hi Ada");
  EXPECT_TRUE(m.html_body.starts_with("<p>Hello Ada</p><p>-- Analytical Engines</p><div data-quillmarsh-unsubscribe-footer"));
  EXPECT_TRUE(m.html_body.ends_with(">Balas STOP untuk berhenti menerima e-mel ini.</div>"));
  EXPECT_EQ(m.text_body, "Hello Ada\n-- Analytical Engines\n\nBalas STOP untuk berhenti menerima e-mel ini.");

  texts.message_format = "HTML";  // anything but "html" sends text only
  prefs.enabled = false;
  m = mailer::render_campaign_message(texts, c, &prefs, first);
  EXPECT_EQ(m.html_body, "");
  EXPECT_EQ(m.text_body, "Hello Ada\n-- Analytical Engines");
  m = mailer::render_campaign_message(texts, c, nullptr, first);
  EXPECT_EQ(m.text_body, "Hello Ada\n-- Analytical Engines");
}

}  // namespace
