#include "sending/unsubscribe.hpp"

#include <gtest/gtest.h>

#include "test_support/printable.hpp"

#include "test_support/temp_dir.hpp"

namespace {

using namespace quillmarsh;
using unsubscribe::FooterPreferences;
using unsubscribe::normalize_language_tag;

const char* kDefaults =
    R"({"en":"Reply STOP to stop receiving these emails.","ms":"Balas STOP untuk berhenti menerima e-mel ini.","zh-CN":"回复 STOP 以停止接收这些电子邮件。"})";
const std::string kEn = "Reply STOP to stop receiving these emails.";
const std::string kMs = "Balas STOP untuk berhenti menerima e-mel ini.";
const std::string kZh = "回复 STOP 以停止接收这些电子邮件。";

struct ChoiceCase {
  std::string footers;
  std::string app_language;
  std::string contact_language;
  std::string expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << "contact [" << test::printable(c.contact_language) << "] app [" << c.app_language << "]";
}

class FooterChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FooterChoice, FollowsTheFallbackOrder) {
  const auto& c = GetParam();
  const auto prefs = FooterPreferences::from_json(true, c.app_language, c.footers);
  EXPECT_EQ(prefs.message_for(c.contact_language), c.expected) << c.contact_language << " / " << c.app_language;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FooterChoice,
    ::testing::Values(
        ChoiceCase{kDefaults, "en", "ms-MY", kMs}, ChoiceCase{kDefaults, "zh-CN", "", kZh},
        ChoiceCase{kDefaults, "en", "zh-cn", kZh}, ChoiceCase{kDefaults, "en", "en_GB", kEn},
        ChoiceCase{kDefaults, "ms-MY", "pt-BR", kMs}, ChoiceCase{kDefaults, "en", " MS ", kMs},
        // Contacts store two-letter codes: "zh" finds the region key "zh-CN".
        ChoiceCase{kDefaults, "en", "zh", kZh}, ChoiceCase{kDefaults, "en", "zh-TW", kZh},
        ChoiceCase{kDefaults, "zh", "", kZh},
        ChoiceCase{R"({"de":"Deutsch","it":"Italiano"})", "xx-YY", "fr", "Deutsch"},
        ChoiceCase{R"({"en":"   ","ms":"Balas"})", "en", "en", "Balas"},
        ChoiceCase{R"({"EN":"upper","en":"lower"})", "xx", "en", "upper"},
        ChoiceCase{R"({"EN":" ","en":"lower"})", "xx", "en", "lower"},
        ChoiceCase{R"({"en":"  padded  "})", "en", "en", "  padded  "},
        ChoiceCase{R"(["en"])", "en", "en", ""}, ChoiceCase{R"({"en":1})", "en", "en", ""},
        ChoiceCase{"not json", "en", "en", ""}, ChoiceCase{R"({})", "en", "en", ""},
        ChoiceCase{R"({"a1":" ","b":""})", "en", "en", ""}));

TEST(FooterPreferences, InvalidLanguagesOnlySkipTheirStep) {
  const auto prefs = FooterPreferences::from_json(true, "x", kDefaults);
  EXPECT_FALSE(prefs.localized_message("").has_value());
  EXPECT_FALSE(prefs.localized_message("e").has_value());
  EXPECT_EQ(prefs.message_for("-"), kEn);
}

TEST(LanguageTags, Normalisation) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" zh_cn ", "zh-CN"}, {"EN", "en"}, {"sr-latn-rs", "sr-Latn-RS"}, {"es-419", "es-419"},
      {"en-us-x-private", "en-US-x-private"}, {"e", std::nullopt}, {"en-", std::nullopt}, {"123", std::nullopt},
      {"", std::nullopt}, {"en--us", std::nullopt}, {"-en", std::nullopt}, {"toolongprimary", std::nullopt},
      {"en-toolongsub", std::nullopt}, {"en-u$", std::nullopt}, {"abcdefgh", "abcdefgh"},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(normalize_language_tag(tag), expected) << tag;
  // 35 bytes are the most.
  const std::string tag35 = "en-aaaaaaaa-bbbbbbbb-cccccccc-ddddd";
  ASSERT_EQ(tag35.size(), 35u);
  EXPECT_TRUE(normalize_language_tag(tag35).has_value());
  EXPECT_FALSE(normalize_language_tag(tag35 + "d").has_value());
}

TEST(AppendFooter, HtmlAndTextBodies) {
  using unsubscribe::append_footer;
  const std::string div =
      "<div data-quillmarsh-unsubscribe-footer=\"true\" style=\"margin-top:24px;padding-top:12px;border-top:1px solid "
      "#e5e0ea;color:#766b80;font-family:Arial,sans-serif;font-size:11px;line-height:1.5\">";
  auto [html, text] = append_footer("<html><body>Hi</body></html> ", "Hello\n\n\n", "  Reply <STOP> & \"quit\" 'now'\n");
  EXPECT_EQ(html, "<html><body>Hi</body></html> " + div + "Reply &lt;STOP&gt; &amp; &quot;quit&quot; &#39;now&#39;</div>");
  EXPECT_EQ(text, "Hello\n\nReply <STOP> & \"quit\" 'now'");

  std::tie(html, text) = append_footer("   ", "  ", "Reply STOP");
  EXPECT_EQ(html, "");
  EXPECT_EQ(text, "Reply STOP");

  std::tie(html, text) = append_footer(" <p>x</p> ", "  body  ", "   ");
  EXPECT_EQ(html, " <p>x</p> ");
  EXPECT_EQ(text, "  body  ");

  std::tie(html, text) = append_footer("<p>x</p>", "  body", "line one\nline two");
  EXPECT_EQ(html, "<p>x</p>" + div + "line one\nline two</div>");
  EXPECT_EQ(text, "  body\n\nline one\nline two");
}

TEST(LoadFooterPreferences, ReadsTheSettingsRow) {
  test::TempDir dir;
  auto database = Database::initialize(dir.path());
  ASSERT_TRUE(database.has_value()) << database.error();
  auto prefs = unsubscribe::load_footer_preferences(*database);
  ASSERT_TRUE(prefs.has_value()) << prefs.error();
  EXPECT_FALSE(prefs->enabled);
  EXPECT_EQ(prefs->footers.size(), 3u);
  EXPECT_EQ(prefs->message_for("zh"), kZh);
  {
    auto c = database->connect();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute("UPDATE settings SET unsubscribe_monitoring_enabled = 1, language = 'ms-MY', "
                           "unsubscribe_footers_json = '[1]' WHERE id = 1")
                    .has_value());
  }
  prefs = unsubscribe::load_footer_preferences(*database);
  ASSERT_TRUE(prefs.has_value());
  EXPECT_TRUE(prefs->enabled);
  EXPECT_EQ(prefs->app_language, "ms-MY");
  EXPECT_TRUE(prefs->footers.empty());
  {
    auto c = database->connect();
    ASSERT_TRUE(c->execute("DELETE FROM settings").has_value());
  }
  prefs = unsubscribe::load_footer_preferences(*database);
  ASSERT_FALSE(prefs.has_value());
  EXPECT_TRUE(prefs.error().starts_with("Unable to read unsubscribe settings: ")) << prefs.error();
}

}  // namespace
