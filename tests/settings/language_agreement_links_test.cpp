// The language preference, the user agreement and opening links in the browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/accounts/agreement.hpp"
#include "commands/accounts/external_links.hpp"
#include "commands/accounts/language.hpp"
#include "commands/accounts/settings.hpp"
#include "settings/settings_fixture.hpp"

namespace quillmarsh::test {
namespace {

class LanguageAndAgreement : public SettingsTest {};

TEST_F(LanguageAndAgreement, TheLanguageAloneIsSetTrimmed) {
  auto before = settings_row();
  auto set = commands::set_language(state(), " ms-MY\t");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(*set, "ms-MY");
  EXPECT_EQ(commands::get_language(state()).value(), "ms-MY");
  auto after = settings_row();
  for (auto* row : {&before, &after}) {
    row->erase("language");
    row->erase("updated_at");
  }
  EXPECT_EQ(after, before);
  for (const char* refused : {"fr", "EN", "zh-cn", "", "en-US"}) {
    auto result = commands::set_language(state(), refused);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error(), "The selected language is not supported.");
  }
  EXPECT_EQ(commands::get_language(state()).value(), "ms-MY");
  // The settings form is stricter: no blank around the tag.
  auto form = valid_input();
  form.language = " en";
  EXPECT_EQ(commands::save_settings(app(), state(), form).error(), "Select a supported application language.");
}

TEST_F(LanguageAndAgreement, AcceptanceFollowsTheAskedVersion) {
  auto status = commands::get_agreement_status(state(), "2026-07-31");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(models::to_json(*status).dump(), R"({"accepted":false,"acceptedVersion":null,"acceptedAt":null})");

  auto blank = commands::accept_agreement(state(), "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "The agreement version is required.");
  EXPECT_EQ(column("agreement_version"), "NULL");

  auto accepted = commands::accept_agreement(state(), " 2026-07-31 ");
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(accepted->accepted);
  EXPECT_EQ(accepted->accepted_version, "2026-07-31");
  ASSERT_TRUE(accepted->accepted_at.has_value());
  EXPECT_EQ(accepted->accepted_at->size(), 19u);  // YYYY-MM-DD HH:MM:SS

  EXPECT_TRUE(commands::get_agreement_status(state(), "\t2026-07-31 ")->accepted);
  auto newer = commands::get_agreement_status(state(), "2026-09-01");
  ASSERT_TRUE(newer.has_value());
  EXPECT_FALSE(newer->accepted);
  EXPECT_EQ(newer->accepted_version, "2026-07-31");
  EXPECT_EQ(newer->accepted_at, accepted->accepted_at);
  EXPECT_FALSE(commands::get_agreement_status(state(), "2026-07-31X")->accepted);

  exec("UPDATE settings SET agreement_accepted_at = NULL");
  EXPECT_FALSE(commands::get_agreement_status(state(), "2026-07-31")->accepted);
}

TEST_F(LanguageAndAgreement, WithoutASettingsRowTheReadsFail) {
  exec("DELETE FROM settings");
  EXPECT_EQ(commands::get_language(state()).error(), "Unable to read the language preference: query returned no rows");
  EXPECT_EQ(commands::get_agreement_status(state(), "v").error(),
            "Unable to read the license agreement status: query returned no rows");
  EXPECT_EQ(commands::accept_agreement(state(), "v").error(),
            "Unable to read the license agreement status: query returned no rows");
}

TEST(ExternalLinks, OnlyPlainWebAddressesPass) {
  const std::string refused = "Only a valid HTTP or HTTPS external URL can be opened.";
  const std::string unparsed = "Enter a valid external URL.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Quillmarsh.example/Help", ""},
      {"http://localhost:8080/x?y=1#z", ""},
      {"https://example.com/a%20b", ""},
      {"mailto:someone@example.com", refused},
      {"file:///etc/passwd", refused},
      {"javascript:alert(1)", refused},
      {"ftp://example.com/", refused},
      {"https://user@example.com/", refused},
      {"https://:secret@example.com/", refused},
      {"https://user:secret@example.com/", refused},
      {"https://example.com/a b", refused},
      {"https://example.com/a\tb", refused},
      {"https://example.com/\u2003", refused},
      {"https://example.com/\x7f", refused},
      {"https://example.com\\@evil.example/", refused},
      {"https://evil.example\\.example.com/", refused},
      {"not a url", unparsed},
      {"example.com", unparsed},
      {"https://", unparsed},
      {"", unparsed},
  };
  for (const auto& [url, expected] : cases) {
    auto checked = commands::check_external_url(url);
    if (expected.empty()) {
      EXPECT_TRUE(checked.has_value()) << url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << url;
      EXPECT_EQ(checked.error(), expected) << url;
    }
  }
}

class ExternalLinksHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    std::ofstream(bin() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << record().string()
                                     << "'\nexit ${OPENER_EXIT:-0}\n";
    chmod((bin() / "xdg-open").c_str(), 0755);
  }
  std::filesystem::path bin() const { return scratch_.path() / "bin"; }
  std::filesystem::path record() const { return scratch_.path() / "opened"; }
  std::vector<std::string> path_env(const std::string& first) const { return {"PATH=" + first + ":/usr/bin:/bin"}; }

  TempDir scratch_;
  HostRunner host_{scratch_.path()};
};

TEST_F(ExternalLinksHost, TheOpenerGetsTheTrimmedAddressAlone) {
  const std::string url = "HTTPS://Example.com/a;b$(id)`id`&c='1'";
  auto answers = host_.run({{"open_external_url", {{"url", "  " + url + "\n"}}},
                            {"open_external_url", {{"url", "mailto:a@b.example"}}},
                            {"open_external_url", {{"url", "https://user@example.com/"}}},
                            {"open_external_url", {{"url", "https://example.com/a b"}}},
                            {"open_external_url", {{"url", "nonsense"}}}},
                           path_env(bin().string()));
  EXPECT_TRUE(answers[0].contains("ok") && answers[0]["ok"].is_null()) << answers[0].dump();
  EXPECT_EQ(answers[1]["error"], "Only a valid HTTP or HTTPS external URL can be opened.");
  EXPECT_EQ(answers[2]["error"], "Only a valid HTTP or HTTPS external URL can be opened.");
  EXPECT_EQ(answers[3]["error"], "Only a valid HTTP or HTTPS external URL can be opened.");
  EXPECT_EQ(answers[4]["error"], "Enter a valid external URL.");
  // One run of the opener, with one argument: the address as typed, trimmed.
  EXPECT_EQ(slurp(record()), "1\n" + url + "\n");
}

TEST_F(ExternalLinksHost, AFailingOrMissingOpenerIsReported) {
  auto failing = path_env(bin().string());
  failing.push_back("OPENER_EXIT=4");
  auto answers = host_.run({{"open_external_url", {{"url", "https://example.com/"}}}}, failing);
  EXPECT_EQ(answers[0]["error"], "The operating system could not open the external URL.");
  EXPECT_EQ(slurp(record()), "1\nhttps://example.com/\n");

  answers = host_.run({{"open_external_url", {{"url", "https://example.com/"}}}},
                      {"PATH=" + (scratch_.path() / "empty").string()});
  EXPECT_EQ(answers[0]["error"], "Unable to open the external URL: No such file or directory");
}

}  // namespace
}  // namespace quillmarsh::test
