// Saving the settings form: the order of its rules, what a refusal leaves alone, the normalised
// JSON columns, the credential store and the launch-at-login switch.
#include <gtest/gtest.h>

#include <functional>

#include "commands/accounts/settings.hpp"
#include "settings/settings_fixture.hpp"
#include "test_paths.hpp"

namespace quillmarsh::test {
namespace {

using commands::save_settings;
using Input = models::SaveAppSettingsInput;

// Pieces may be split by "-" or "_" and come out joined by "-": the language is lower-cased, a
// two-letter piece after it is upper-cased, and a four-letter piece is lower-cased, so "
// zh-Hant-TW " gives "zh-hant-TW". The footer columns use another rule, which turns "sr_latn_rs"
// into "sr-Latn-RS", so the two normalisers can't be swapped. One-letter languages, empty pieces,
// nine-letter pieces and a leading digit give no tag at all.
TEST(SettingsTags, OffHoursTagsHaveTheirOwnRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"EN", "en"},          {"zh_cn", "zh-CN"},     {" zh-Hant-TW ", "zh-hant-TW"},
      {"ms-my", "ms-MY"},    {"en-US-x1", "en-US-x1"}, {"e", std::nullopt},
      {"", std::nullopt},    {"   ", std::nullopt},   {"en-", std::nullopt},
      {"en--US", std::nullopt}, {"1en", std::nullopt}, {"en-abcdefghi", std::nullopt},
      {"abcdefghi", std::nullopt}, {"en-U$", std::nullopt},
      {"en-" + std::string(32, 'a'), std::nullopt},  // over 35 bytes
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(commands::normalize_settings_language_tag(tag), expected) << tag;
}

// Surrounding blanks are ignored and single digits pass, so "0:0" is a time, but there must be
// exactly two numeric parts. Hours end at 23 and minutes at 59, which is why "24:00" and "12:60"
// both fail.
TEST(SettingsTags, ClockTimes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"09:00", true}, {" 23:59 ", true}, {"0:0", true},   {"24:00", false}, {"12:60", false},
      {"12", false},   {"12:", false},    {":30", false},  {"12:30:00", false}, {"ab:cd", false},
      {"123:00", false}, {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(commands::valid_clock_time(text), valid) << text;
}

class SaveSettings : public SettingsTest {};

TEST_F(SaveSettings, EveryRefusalHasItsSentenceAndChangesNothing) {
  struct Case {
    std::string expected;
    std::function<void(Input&)> change;
  };
  // Each entry breaks the valid form in one way, so the sentence it gets must come from that
  // change. The entries that set no switch show which rules hold even with their feature off: the
  // footer length, the off-hours text lengths and the service-account JSON.
  const std::vector<Case> cases = {
      {"Select a supported application language.", [](Input& in) { in.language = " en"; }},
      {"Select light or dark appearance.", [](Input& in) { in.appearance = "Dark"; }},
      {"Select Classic or Office app theme.", [](Input& in) { in.layout_theme = "modern"; }},
      {"Please enter valid limits and a valid delay range.", [](Input& in) { in.default_smtp_limit = 0; }},
      {"Please enter valid limits and a valid delay range.", [](Input& in) { in.delay_max_seconds = 4; }},
      {"Please enter valid limits and a valid delay range.", [](Input& in) { in.max_retry_attempts = -1; }},
      {"Select OpenAI, Claude, or Gemini as the AI provider.", [](Input& in) { in.ai_provider = "OpenAI"; }},
      {"Enter the AI model name.", [](Input& in) { in.ai_model = "  "; }},
      {"Enter the numeric GA4 Property ID before enabling Google Analytics.",
       [](Input& in) {
         // The Property ID is only checked while analytics is on; with the switch off, a value
         // such as "G-12" is stored as it is.
         in.google_analytics_enabled = true;
         in.google_analytics_property_id = "G-123";
       }},
      {"Enter an unsubscribe footer message for ms, or remove that language.",
       [](Input& in) { in.unsubscribe_monitoring_enabled = true; }},
      {"The unsubscribe footer language code 'e n' is not valid.",
       [](Input& in) {
         // Monitoring has to be on for this refusal. With it off, a footer under a bad code is
         // dropped without a word and the save succeeds.
         in.unsubscribe_monitoring_enabled = true;
         in.unsubscribe_footers = {{"e n", "Stop"}};
       }},
      {"Each unsubscribe footer must be 500 characters or fewer.",
       [](Input& in) { in.unsubscribe_footers = {{"en", std::string(501, 'x')}}; }},
      {"Choose at least one business day and a valid business-hours range.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         // Day 0 alone spoils the list, although day 1 is fine. Days 1 to 7 are the ones other
         // tests here see stored.
         in.off_hours_business_days = {0, 1};
       }},
      {"Choose at least one business day and a valid business-hours range.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         in.off_hours_business_end = "17:60";
       }},
      {"Choose at least one business day and a valid business-hours range.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         // Equal start and end times make an empty range, which is refused even though both are
         // valid clock times.
         in.off_hours_business_end = in.off_hours_business_start;
       }},
      {"Choose a valid default off-hours reply language.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         in.off_hours_default_language = "!";
       }},
      {"The off-hours reply language code 'x' is not valid.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         in.off_hours_replies = {{"x", {"Away", "Back soon"}}};
       }},
      {"Enter a subject and message for the en off-hours reply.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         // The body is blank once trimmed. The sentence names "en" although the form sent "EN", so
         // the code is normalised before the texts are looked at.
         in.off_hours_replies = {{"EN", {"Away", " "}}};
       }},
      {"Off-hours subjects must be 200 characters or fewer and messages must be 2,000 characters or fewer.",
       [](Input& in) { in.off_hours_replies = {{"en", {std::string(201, 's'), "Body"}}}; }},
      {"The off-hours reply language 'en' was added more than once.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         // Two different keys in the form become the same tag. With the auto-reply on this is an
         // error; with it off the later entry replaces the earlier one.
         in.off_hours_replies = {{"EN", {"Away", "Back"}}, {"en", {"Away", "Back"}}};
       }},
      {"Add at least one off-hours reply language.", [](Input& in) { in.off_hours_auto_reply_enabled = true; }},
      {"The default off-hours language must have a configured reply.",
       [](Input& in) {
         in.off_hours_auto_reply_enabled = true;
         // The reply itself is complete, but the form's default language is not ms, so there would
         // be nothing to send to a contact whose language has no reply.
         in.off_hours_replies = {{"ms", {"Tiada", "Kembali"}}};
       }},
      {"The Google service-account JSON is not valid.",
       [](Input& in) { in.google_analytics_credentials_json = "{not json"; }},
      {"The service-account JSON must include client_email and private_key.",
       [](Input& in) { in.google_analytics_credentials_json = R"(["client_email","private_key"])"; }},
      {"The service-account JSON must include client_email and private_key.",
       [](Input& in) { in.google_analytics_credentials_json = R"({"client_email":1,"private_key":"k"})"; }},
  };
  const auto before = settings_row();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh valid form for each case keeps one broken field from carrying over and hiding the
    // sentence of the next case.
    Input in = valid_input();
    in.ai_api_key = "sk-new-key";  // a refused form must not store its new key either
    // Asking for launch at login makes a premature switch visible: it would leave an entry in
    // switches_, which must still be empty after the loop.
    in.start_at_login = true;
    c.change(in);
    auto saved = save_settings(app(), state(), in);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.expected);
  }
  // One comparison after the loop covers all cases, since a change left by any of them would still
  // show in the row.
  EXPECT_EQ(settings_row(), before);
  EXPECT_FALSE(stored_secret(secrets::kAiApiKey).has_value());
  // The missing secret alone would not rule out a key that was written and then taken back. A
  // write count of zero shows the store was never asked, so all checks come before the first side
  // effect.
  EXPECT_EQ(backend_->counts().write, 0);
  EXPECT_TRUE(switches_.empty());
}

// Both texts sit exactly on their limits: 500 characters of 3 bytes are 1,500 bytes, and 2,000
// characters of 2 bytes are 4,000 bytes. A limit measured in bytes would refuse both. The
// neighbouring refusal at 501 characters fixes the other side of the footer limit.
TEST_F(SaveSettings, CharacterLimitsCountCharactersNotBytes) {
  Input in = valid_input();
  std::string footer;
  for (int i = 0; i < 500; ++i) footer += "退";  // 3 bytes each
  in.unsubscribe_footers = {{"zh-CN", footer}};
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "é";
  in.off_hours_replies = {{"fr", {"Absent", body}}};
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->unsubscribe_footers.at("zh-CN"), footer);
}

TEST_F(SaveSettings, FootersAreStoredNormalisedAndCompact) {
  Input in = valid_input();
  in.unsubscribe_monitoring_enabled = true;
  // Four keys shrink to three tags here, as both spellings of zh-CN meet in one entry. Keys and
  // texts are trimmed as well, so " EN " with " Stop here " becomes "en" with "Stop here".
  in.unsubscribe_footers = {{"zh_CN", " 回复退订 "}, {"zh-cn", "later key sorts first"}, {" EN ", " Stop here "},
                            {"sr_latn_rs", "Odjava"}};
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // "zh-cn" sorts before "zh_CN", so the text sent under zh_CN wins; four-letter pieces get a capital.
  EXPECT_EQ(column("unsubscribe_footers_json"),
            R"({"en":"Stop here","sr-Latn-RS":"Odjava","zh-CN":"回复退订"})");
  EXPECT_EQ(column("unsubscribe_footer_en"), "Stop here");
  // The single-language columns are filled from the normalised map, so a language missing from the
  // map leaves its column empty.
  EXPECT_EQ(column("unsubscribe_footer_ms"), "");
  EXPECT_EQ(column("unsubscribe_footer_zh_cn"), "回复退订");
}

TEST_F(SaveSettings, WithoutMonitoringBadFooterKeysAreDroppedAndOnlyEnFillsTheEnglishColumn) {
  Input in = valid_input();
  // Three outcomes in one form: a key that is no tag disappears, a regional tag is kept as its own
  // language, and a blank text stays as an empty string, because blank footers are only refused
  // while monitoring is on.
  in.unsubscribe_footers = {{"not a tag", "x"}, {"en-US", "US footer"}, {"ms", "  "}};
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(column("unsubscribe_footers_json"), R"({"en-US":"US footer","ms":""})");
  // "en-US" does not stand in for "en": only the exact tag fills this column.
  EXPECT_EQ(column("unsubscribe_footer_en"), "");
}

TEST_F(SaveSettings, LegacyFootersServeWhenTheMapIsEmpty) {
  // The form's footer map is left empty, so the three single-language fields become its entries
  // under en, ms and zh-CN, trimmed in the same way as map entries.
  Input in = valid_input();
  in.unsubscribe_footer_en = " Stop ";
  in.unsubscribe_footer_ms = "Berhenti";
  in.unsubscribe_footer_zh_cn = "退订";
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(column("unsubscribe_footers_json"), R"({"en":"Stop","ms":"Berhenti","zh-CN":"退订"})");
  EXPECT_EQ(saved->unsubscribe_footer_zh_cn, "退订");
}

TEST_F(SaveSettings, OffHoursAreStoredNormalisedAndCompact) {
  Input in = valid_input();
  in.off_hours_auto_reply_enabled = true;
  // Order and repeats are forgiven even with the auto-reply on: 5, 1, 3, 1 is stored as 1, 3, 5.
  // Only a day outside the range is refused.
  in.off_hours_business_days = {5, 1, 3, 1};
  in.off_hours_business_start = " 08:30 ";
  // This spelling differs from the reply key "zh-Hant-TW", yet the save must pass. The check that
  // the default language has a reply therefore has to compare normalised tags, not the typed ones.
  in.off_hours_default_language = "ZH_hant_tw";
  in.off_hours_replies = {{"zh-Hant-TW", {" 休息中 ", " 明天回覆 "}}, {"EN", {"Away", "Back tomorrow"}}};
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(column("off_hours_business_days_json"), "[1,3,5]");
  EXPECT_EQ(column("off_hours_business_start"), "08:30");
  EXPECT_EQ(column("off_hours_default_language"), "zh-hant-TW");
  // The exact text matters: languages are sorted, but subject stands before body, so a JSON writer
  // that sorts every key would break this comparison.
  EXPECT_EQ(column("off_hours_replies_json"),
            R"({"en":{"subject":"Away","body":"Back tomorrow"},"zh-hant-TW":{"subject":"休息中","body":"明天回覆"}})");
}

TEST_F(SaveSettings, OffHoursDisabledIsLenient) {
  Input in = valid_input();
  // With the auto-reply off, the days are still sorted and made unique, while the unusable start
  // time no longer stops the save.
  in.off_hours_business_days = {7, 1, 1};
  in.off_hours_business_start = "nonsense";
  in.off_hours_default_language = "?";
  // "EN" comes before "en" and both become "en", so the second reply overwrites the first. The key
  // with a blank in it is skipped. The default language "?" falls back to "en" in the same lenient
  // way.
  in.off_hours_replies = {{"EN", {"first", "1"}}, {"bad key", {"x", "y"}}, {"en", {"second", "2"}}};
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(column("off_hours_business_days_json"), "[1,7]");
  EXPECT_EQ(column("off_hours_default_language"), "en");
  EXPECT_EQ(column("off_hours_replies_json"), R"({"en":{"subject":"second","body":"2"}})");
}

TEST_F(SaveSettings, ColumnsTakeTheFormTrimmedWhereTheyShould) {
  Input in = valid_input();
  in.language = "zh-CN";
  in.appearance = "dark";
  in.layout_theme = "classic";
  in.ai_provider = "gemini";
  in.ai_model = "  gemini-pro ";
  in.google_analytics_property_id = " G-12 ";  // analytics off: not validated, stored trimmed
  in.background_mode = true;
  in.inbox_notifications_enabled = true;
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->language, "zh-CN");
  EXPECT_EQ(saved->layout_theme, "classic");
  EXPECT_EQ(saved->ai_model, "gemini-pro");
  EXPECT_EQ(saved->google_analytics_property_id, "G-12");
  EXPECT_TRUE(saved->background_mode);
  EXPECT_TRUE(saved->inbox_notifications_enabled);
  // The same form is saved again with analytics on. The ID is trimmed before the digits are
  // checked, otherwise the blanks around 123456 would count as a fault.
  in.google_analytics_enabled = true;
  in.google_analytics_property_id = " 123456 ";
  saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->google_analytics_property_id, "123456");
}

TEST_F(SaveSettings, KeysLiveOnlyInTheCredentialStore) {
  Input in = valid_input();
  in.ai_api_key = "  sk-secret  ";
  // The blanks are outside the braces, so the stored JSON shows that the credential is trimmed but
  // otherwise kept as sent.
  in.google_analytics_credentials_json = R"( {"client_email":"a@b.c","private_key":"-----KEY-----"} )";
  auto saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(saved->ai_api_key_configured);
  EXPECT_TRUE(saved->google_analytics_credentials_configured);
  EXPECT_EQ(stored_secret(secrets::kAiApiKey), "sk-secret");
  EXPECT_EQ(stored_secret(secrets::kGoogleAnalyticsServiceAccount), R"({"client_email":"a@b.c","private_key":"-----KEY-----"})");
  // Every column is searched, not just the likely ones, so a column added later that leaks a key
  // fails here too.
  for (const auto& [name, value] : settings_row()) {
    EXPECT_EQ(value.find("sk-secret"), std::string::npos) << name;
    EXPECT_EQ(value.find("-----KEY-----"), std::string::npos) << name;
  }

  in = valid_input();
  in.ai_api_key = "   ";  // blank: the stored key stays
  saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(stored_secret(secrets::kAiApiKey), "sk-secret");

  in.ai_api_key = "sk-other";
  in.clear_ai_api_key = true;  // both: no key is left
  in.clear_google_analytics_credentials = true;
  // Clearing wins over the new key in the same form. The analytics credential goes by its own
  // flag, with no new JSON sent.
  saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_FALSE(saved->ai_api_key_configured);
  EXPECT_FALSE(saved->google_analytics_credentials_configured);
  EXPECT_FALSE(stored_secret(secrets::kAiApiKey).has_value());
}

TEST_F(SaveSettings, AStoreFailureIsReportedAndTheRowStays) {
  const auto before = settings_row();
  // The failure is armed after the row is read and before the save. For the row to stay as it was,
  // the settings must not be committed until the credential store has accepted the key.
  backend_->fail_with(MemorySecretBackend::Failure::locked);
  Input in = valid_input();
  in.ai_api_key = "sk-secret";
  auto saved = save_settings(app(), state(), in);
  ASSERT_FALSE(saved.has_value());
  // Only the start of the sentence is compared, because the rest is the detail given by the store.
  EXPECT_TRUE(saved.error().starts_with("Unable to protect the integration credential: ")) << saved.error();
  EXPECT_EQ(settings_row(), before);
}

TEST_F(SaveSettings, LaunchAtLoginIsMadeToMatchTheStoredChoiceAtEverySave) {
  Input in = valid_input();
  ASSERT_TRUE(save_settings(app(), state(), in).has_value());
  in.start_at_login = true;
  ASSERT_TRUE(save_settings(app(), state(), in).has_value());
  // Saving an unchanged choice still sets the switch, which gives the second true in the list
  // below. Skipping it would leave an entry that was changed from outside uncorrected.
  ASSERT_TRUE(save_settings(app(), state(), in).has_value());
  EXPECT_EQ(switches_, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(column("start_at_login"), "1");

  // The choice is stored first; a switch that fails says so, and the next save or start tries again.
  in.start_at_login = false;
  in.appearance = "dark";
  switch_failure_ = "permission denied";
  auto saved = save_settings(app(), state(), in);
  // An error here does not mean that nothing was saved: the new appearance and the new choice are
  // both in the row. A caller must not take the old settings as still valid after this sentence.
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Unable to disable startup launch: permission denied");
  EXPECT_EQ(column("start_at_login"), "0");
  EXPECT_EQ(column("appearance"), "dark");

  // An entry that is already gone counts as switched off.
  switch_failure_ = "the entry was Not Found";
  saved = save_settings(app(), state(), in);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_FALSE(saved->start_at_login);

  in.start_at_login = true;
  switch_failure_ = "no space left";
  saved = save_settings(app(), state(), in);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Unable to enable startup launch: no space left");
  EXPECT_EQ(column("start_at_login"), "1");
  // Failed attempts are recorded as well. After the first three come the refused switch-off, the
  // one whose entry was gone, and the refused switch-on, six in all.
  EXPECT_EQ(switches_, (std::vector<bool>{false, true, true, false, false, true}));

  // A save the disk refuses switches nothing: the entry stays as the stored choice says.
  switch_failure_.reset();
  // The trigger makes SQLite abort each update of the row with this message, which imitates a full
  // disk without filling one.
  exec("CREATE TRIGGER full BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  in.start_at_login = false;
  saved = save_settings(app(), state(), in);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Unable to save settings: database or disk is full");
  EXPECT_EQ(column("start_at_login"), "1");
  // Still six attempts, so the switch is only touched once the row has been stored.
  EXPECT_EQ(switches_.size(), 6u);
}

}  // namespace
}  // namespace quillmarsh::test

namespace quillmarsh::test {
namespace {

// Through the real command host: the private keyring of the test session and an autostart folder
// of our own.
TEST(SaveSettingsHost, KeysInTheKeyringAndOneAutostartEntry) {
  TempDir scratch;
  HostRunner host(scratch.path());
  auto form = models::to_json(valid_settings_input());
  // The keyring may hold a key from an earlier test in the same session. Clearing both credentials
  // first gives a known start, on which the later check that no key is configured relies.
  form["clearAiApiKey"] = true;
  form["clearGoogleAnalyticsCredentials"] = true;
  auto answers = host.run({{"save_settings", {{"settings", form}}}});
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_FALSE(answers[0]["ok"]["aiApiKeyConfigured"]);

  form["clearAiApiKey"] = false;
  form["clearGoogleAnalyticsCredentials"] = false;
  form["aiApiKey"] = " sk-host-key ";
  form["startAtLogin"] = true;
  form["unsubscribeMonitoringEnabled"] = true;
  form["unsubscribeFooters"] = {{"EN_us", " Reply STOP "}, {"ms", "Balas BERHENTI"}};
  // The refused copy carries the new key and the login choice too, so the get_settings that
  // follows it would reveal either one if it had slipped through.
  auto refused = form;
  refused["appearance"] = "sepia";
  // Answers come back in the order of the commands, each with "ok" or "error", so answers[1] shows
  // the state after the refusal and answers[3] the state after the accepted save.
  answers = host.run({{"save_settings", {{"settings", refused}}},
                      {"get_settings", nullptr},
                      {"save_settings", {{"settings", form}}},
                      {"get_settings", nullptr}});
  EXPECT_EQ(answers[0]["error"], "Select light or dark appearance.");
  EXPECT_FALSE(answers[1]["ok"]["aiApiKeyConfigured"]);
  EXPECT_FALSE(answers[1]["ok"]["startAtLogin"]);
  ASSERT_TRUE(answers[2].contains("ok")) << answers[2].dump();
  EXPECT_TRUE(answers[3]["ok"]["aiApiKeyConfigured"]);
  EXPECT_TRUE(answers[3]["ok"]["startAtLogin"]);
  EXPECT_EQ(answers[3]["ok"]["unsubscribeFooters"], (nlohmann::json{{"en-US", "Reply STOP"}, {"ms", "Balas BERHENTI"}}));
  EXPECT_EQ(answers[3]["ok"].dump().find("sk-host-key"), std::string::npos);

  // The entry starts the desktop program hidden, whichever program switched it.
  const auto entry = host.config_home() / "autostart" / "com.quillmarsh.desktop.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  // The line must name the desktop program and not the host that made the entry, with the path and
  // the argument each in quotes.
  EXPECT_NE(slurp(entry).find("Exec=\"" QUILLMARSH_BINARY_DIR "/quillmarsh\" \"--hidden\"\n"), std::string::npos)
      << slurp(entry);
  {
    auto connection = Database::at_path(host.database_file()).connect();
    ASSERT_TRUE(connection.has_value());
    auto statement = connection->prepare("SELECT * FROM settings WHERE id = 1");
    ASSERT_TRUE(statement.has_value() && statement->step().value());
    // The columns are walked by number over SELECT *, so the search needs no list of names to keep
    // up to date.
    for (int i = 0; i < statement->column_count(); ++i) {
      EXPECT_EQ(statement->get_text_at(i).find("sk-host-key"), std::string::npos) << statement->column_name(i);
    }
  }

  // A switch that fails is told, with the choice stored; once it can be removed, the entry goes.
  std::filesystem::remove(entry);
  // A directory with something in it takes the place of the entry. A plain remove cannot delete a
  // directory that is not empty, so switching off fails for real.
  std::filesystem::create_directories(entry / "blocker");
  form["startAtLogin"] = false;
  form["clearAiApiKey"] = true;
  // The key field is left out altogether, which the command must accept like a form without a new
  // key.
  form.erase("aiApiKey");
  answers = host.run({{"save_settings", {{"settings", form}}}, {"get_settings", nullptr}});
  ASSERT_TRUE(answers[0].contains("error")) << answers[0].dump();
  EXPECT_TRUE(answers[0]["error"].get<std::string>().starts_with("Unable to disable startup launch: ")) << answers[0];
  EXPECT_FALSE(answers[1]["ok"]["startAtLogin"]);
  std::filesystem::remove_all(entry);
  // Nothing is at the path any more, and the same form now succeeds: a missing entry is the state
  // that was asked for.
  answers = host.run({{"save_settings", {{"settings", form}}}});
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_FALSE(answers[0]["ok"]["startAtLogin"]);
  EXPECT_FALSE(answers[0]["ok"]["aiApiKeyConfigured"]);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// What a kill between the stored choice and the entry, or an entry made by hand, leaves: each start
// makes the entry as the setting says.
TEST(SaveSettingsHost, EachStartMakesTheLoginEntryMatchTheStoredChoice) {
  TempDir scratch;
  HostRunner host(scratch.path());
  const auto entry = host.config_home() / "autostart" / "com.quillmarsh.desktop.desktop";
  ASSERT_TRUE(host.run({{"get_settings", nullptr}})[0].contains("ok"));
  std::filesystem::create_directories(entry.parent_path());
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the host starts.
  std::ofstream(entry) << "[Desktop Entry]\n";
  // Only a read is sent, no save, so it must be the start of the host that removes the entry.
  ASSERT_TRUE(host.run({{"get_settings", nullptr}})[0].contains("ok"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  {
    auto connection = Database::at_path(host.database_file()).connect();
    ASSERT_TRUE(connection.has_value());
    // Writing the column directly stores the choice without touching the entry, as if the program
    // had stopped between the two steps.
    ASSERT_TRUE(connection->execute("UPDATE settings SET start_at_login = 1"));
  }
  ASSERT_TRUE(host.run({{"get_settings", nullptr}})[0].contains("ok"));
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(slurp(entry).find("\"--hidden\""), std::string::npos) << slurp(entry);
}

}  // namespace
}  // namespace quillmarsh::test
