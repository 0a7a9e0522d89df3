// Templates, signatures and spintax presets on a fresh store (which holds the seeded starter templates).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "campaign_sending/campaign_fixture.hpp"
#include "commands/content/content_library.hpp"
#include "common/text.hpp"

using namespace quillmarsh;

namespace {

// Fixture for the content commands. gtest builds a new object for each test, so every test has its
// own store and may change or delete rows freely. The saved_ helpers are for saves that must
// succeed, while refusals are checked by calling the commands directly.
class ContentLibrary : public ::testing::Test {
 protected:
  test::CampaignStore store;
  const Database& db() { return store.database(); }

  // On failure the test is marked failed but goes on with an empty template, so later checks may
  // fail as a consequence.
  models::HtmlTemplate saved_template(const models::SaveHtmlTemplateInput& in) {
    auto t = commands::save_html_template(db(), in);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : models::HtmlTemplate{};
  }
  models::EmailSignature saved_signature(const models::SaveSignatureInput& in) {
    auto s = commands::save_signature(db(), in);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : models::EmailSignature{};
  }
  // Gives the names in listed order with a star after the default one, so a single comparison
  // covers the order, the names and which signature is the default.
  std::vector<std::string> signatures() {
    std::vector<std::string> out;
    // Held in a variable because before C++23 a range-for loop does not keep alive a temporary
    // that is used inside its range expression.
    const auto listed = commands::list_signatures(db());
    EXPECT_TRUE(listed) << listed.error();
    for (const auto& s : listed.value_or(std::vector<models::EmailSignature>{})) out.push_back(s.name + (s.is_default ? "*" : ""));
    return out;
  }
  // Makes the rows' update times distinct and in the given order, oldest first.
  void age(const std::string& table, const std::vector<std::int64_t>& ids) {
    // The index becomes the day: the first id gets 2026-01-01, the second 2026-01-02. The day has
    // a fixed leading zero, so at most nine ids give valid dates. The table name is joined into
    // the SQL because SQLite cannot bind a name as a parameter.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      store.exec("UPDATE " + table + " SET updated_at = ?1 WHERE id = ?2",
                 {"2026-01-0" + std::to_string(i + 1) + " 00:00:00", std::to_string(ids[i])});
    }
  }
  // Binary mode keeps each byte as stored, which the export test needs for its line endings.
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST_F(ContentLibrary, StarterTemplatesAreOrdinaryRowsListedNewestFirst) {
  auto starters = commands::list_html_templates(db());
  ASSERT_TRUE(starters) << starters.error();
  ASSERT_EQ(starters->size(), 20u);
  auto first = starters->front();
  // Moves all rows to one old time. The save that follows is then clearly the newest, and the
  // other rows tie, so their order depends on the name.
  store.exec("UPDATE html_templates SET updated_at = '2020-01-01 00:00:00'");
  // The fields are id, name, format, HTML and text. Giving an id changes the existing row instead
  // of adding one.
  auto edited = saved_template({first.id, " Edited starter ", "plain", "", "Hello {{first_name}}"});
  EXPECT_EQ(edited.name, "Edited starter");
  EXPECT_EQ(edited.created_at, first.created_at);
  auto listed = *commands::list_html_templates(db());
  EXPECT_EQ(listed.front().id, first.id);  // newest update first
  // The rest share one update time: by name, without regard to case.
  for (std::size_t i = 2; i < listed.size(); ++i) {
    // The loop starts at 2, so the first pair compared is rows 1 and 2; row 0 is the edited
    // template, which stands first because of its time and not its name.
    EXPECT_LE(text::ascii_lower(listed[i - 1].name), text::ascii_lower(listed[i].name));
  }
  ASSERT_TRUE(commands::delete_html_template(db(), first.id));
  ASSERT_TRUE(commands::delete_html_template(db(), first.id));  // already gone: still fine
  // 20 starters less one: the second delete reported success but removed nothing more.
  EXPECT_EQ(commands::list_html_templates(db())->size(), 19u);
}

TEST_F(ContentLibrary, TemplateRulesAndTheDatabasesUniqueNameText) {
  // Each row breaks one rule. The format must match exactly, so "HTML" is refused, and content
  // counts only in the body that belongs to the format: text does not help an html template, nor
  // HTML a plain one.
  const std::pair<models::SaveHtmlTemplateInput, std::string> refused[] = {
      {{std::nullopt, "  ", "html", "<p>x</p>", ""}, "Template name is required."},
      {{std::nullopt, "T", "HTML", "<p>x</p>", ""}, "Choose an HTML or plain-text template."},
      {{std::nullopt, "T", "html", " \n", "text only"}, "Template content is required."},
      {{std::nullopt, "T", "plain", "<p>html only</p>", "\t"}, "Template content is required."},
  };
  for (const auto& [in, error] : refused) EXPECT_EQ(commands::save_html_template(db(), in).error(), error) << error;

  // Only the name is trimmed. Spaces around the body are part of the content and must survive.
  auto plain = saved_template({std::nullopt, " Notice ", "plain", "", "  Body kept as sent  "});
  EXPECT_EQ(plain.name, "Notice");
  EXPECT_EQ(plain.template_format, "plain");
  EXPECT_EQ(plain.text_content, "  Body kept as sent  ");
  // "NOTICE" collides with the stored "Notice", so names are unique without regard to case. The
  // database's own message follows the command's prefix.
  EXPECT_EQ(commands::save_html_template(db(), {std::nullopt, "NOTICE", "html", "<p>x</p>", ""}).error(),
            "Unable to create the email template: UNIQUE constraint failed: html_templates.name");
  auto other = saved_template({std::nullopt, "Other", "html", "<p>x</p>", ""});
  // The same collision on an update has a different prefix, which tells the two paths apart.
  EXPECT_EQ(commands::save_html_template(db(), {other.id, "notice", "html", "<p>x</p>", ""}).error(),
            "Unable to update the email template: UNIQUE constraint failed: html_templates.name");
  // An unknown id is not caught by the update itself; the error comes from reading the row back
  // afterwards.
  EXPECT_EQ(commands::save_html_template(db(), {999'999, "Missing", "html", "<p>x</p>", ""}).error(),
            "Unable to read the saved email template: Query returned no rows");
}

TEST_F(ContentLibrary, ExportWritesTheFormatsBodyByteForByteToExactlyThePath) {
  // Accented letters, a CRLF and a control character would reveal any newline translation or
  // re-encoding on the way to the file.
  const std::string html = "<p>Grüße\r\n</p>\x01";
  // This template also has an HTML body, so the export has to choose by format and not by which
  // body is filled.
  auto plain = saved_template({std::nullopt, "Plain", "plain", html, "Text body ünïcode\n"});
  auto rich = saved_template({std::nullopt, "Rich", "html", html, "ignored"});
  // Without an extension in the path, one added by the export would show both in the returned path
  // and in the file read back. The block below closes its stream, so the old text is on disk
  // before the export runs.
  const auto no_extension = store.folder() / "template";
  { std::ofstream(no_extension) << "an older and longer file that is replaced"; }
  EXPECT_EQ(*commands::export_html_template(db(), plain.id, no_extension.string()), no_extension.string());
  EXPECT_EQ(read(no_extension), "Text body ünïcode\n");
  const auto html_file = store.folder() / "rich.html";
  EXPECT_EQ(*commands::export_html_template(db(), rich.id, html_file.string()), html_file.string());
  EXPECT_EQ(read(html_file), html);

  // The export does not create a missing parent folder; the system's error text is passed on.
  EXPECT_EQ(commands::export_html_template(db(), rich.id, (store.folder() / "missing" / "x.html").string()).error(),
            "Unable to export the email template: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(store.folder() / "missing"));
  ASSERT_TRUE(commands::delete_html_template(db(), rich.id));
  // The file from the earlier export still exists, so the error can only concern the deleted row.
  EXPECT_EQ(commands::export_html_template(db(), rich.id, html_file.string()).error(),
            "The selected email template no longer exists.");
}

TEST_F(ContentLibrary, OneDefaultSignatureListedFirstAndAFailedSaveKeepsIt) {
  // The second case has blanks in both bodies. One filled body is enough, as the saves below show:
  // alpha has only HTML, Beta only text.
  const std::pair<models::SaveSignatureInput, std::string> refused[] = {
      {{std::nullopt, " ", "<p>x</p>", "", false}, "Signature name is required."},
      {{std::nullopt, "S", " ", "\n", true}, "Add HTML or plain-text signature content."},
  };
  for (const auto& [in, error] : refused) EXPECT_EQ(commands::save_signature(db(), in).error(), error) << error;

  auto a = saved_signature({std::nullopt, " alpha ", "<p>A</p>", "", true});
  EXPECT_EQ(a.name, "alpha");
  EXPECT_TRUE(a.is_default);
  auto b = saved_signature({std::nullopt, "Beta", "", "B", false});
  saved_signature({std::nullopt, "Gamma", "", "G", false});
  EXPECT_EQ(signatures(), (std::vector<std::string>{"alpha*", "Beta", "Gamma"}));
  // Making Beta the default must also clear the mark on alpha, so at most one row carries the
  // star.
  saved_signature({b.id, "Beta", "", "B", true});
  EXPECT_EQ(signatures(), (std::vector<std::string>{"Beta*", "alpha", "Gamma"}));
  saved_signature({b.id, "Beta", "", "B", false});  // leaves no default at all
  // With no default, the order is by name without regard to case; a plain byte comparison would
  // put "Beta" before "alpha".
  EXPECT_EQ(signatures(), (std::vector<std::string>{"alpha", "Beta", "Gamma"}));

  // Puts a default back, since the two failing saves below must have one that they could wrongly
  // clear.
  saved_signature({a.id, "alpha", "<p>A</p>", "", true});
  // A signature deleted meanwhile: the default survives, nothing is written.
  ASSERT_TRUE(commands::delete_signature(db(), b.id));
  // The save asks to become the default. If the old mark were cleared and kept cleared before the
  // missing row was noticed, alpha would lose its star.
  EXPECT_EQ(commands::save_signature(db(), {b.id, "Beta", "", "B", true}).error(),
            "The selected email signature no longer exists.");
  EXPECT_EQ(signatures(), (std::vector<std::string>{"alpha*", "Gamma"}));
  // A duplicate name rolls back the clearing of the default as well.
  EXPECT_EQ(commands::save_signature(db(), {std::nullopt, "GAMMA", "", "x", true}).error(),
            "Unable to create the signature: UNIQUE constraint failed: email_signatures.name");
  EXPECT_EQ(signatures(), (std::vector<std::string>{"alpha*", "Gamma"}));
}

TEST_F(ContentLibrary, SpintaxPresetsAreTrimmedCheckedAndListedNewestFirst) {
  // A preset needs a name, and its content must be wrapped in braces with a bar inside: "{ab}"
  // offers no choice, and "{a|b} x" has text after the closing brace.
  const std::pair<models::SaveSpintaxPresetInput, std::string> refused[] = {
      {{std::nullopt, "\t", "{a|b}"}, "Spintax preset name is required."},
      {{std::nullopt, "P", "a|b"}, "Use spintax format such as {Hello|Hi|Greetings}."},
      {{std::nullopt, "P", "{ab}"}, "Use spintax format such as {Hello|Hi|Greetings}."},
      {{std::nullopt, "P", "{a|b} x"}, "Use spintax format such as {Hello|Hi|Greetings}."},
  };
  for (const auto& [in, error] : refused) EXPECT_EQ(commands::save_spintax_preset(db(), in).error(), error) << in.content;

  // The outer spaces are removed before the check, otherwise this content would not begin with a
  // brace. Two empty choices are accepted.
  auto lone = commands::save_spintax_preset(db(), {std::nullopt, " Lone ", "  {|}  "});
  ASSERT_TRUE(lone) << lone.error();
  EXPECT_EQ(lone->name, "Lone");
  EXPECT_EQ(lone->content, "{|}");
  auto greeting = *commands::save_spintax_preset(db(), {std::nullopt, "greeting", "{Hello|{Hi|Hey}"});
  auto zeta = *commands::save_spintax_preset(db(), {std::nullopt, "Zeta", "{a|b}"});
  auto alpha = *commands::save_spintax_preset(db(), {std::nullopt, "alpha", "{a|b}"});
  // Lone gets 2026-01-01 and greeting 2026-01-02. The next statement gives Zeta and alpha the same
  // later date, so the list tests both the time order and the tie.
  age("spintax_presets", {lone->id, greeting.id});
  store.exec("UPDATE spintax_presets SET updated_at = '2026-02-01 00:00:00' WHERE id IN (?1, ?2)",
             {std::to_string(zeta.id), std::to_string(alpha.id)});
  std::vector<std::string> names;
  const auto presets = commands::list_spintax_presets(db());
  ASSERT_TRUE(presets) << presets.error();
  for (const auto& p : *presets) names.push_back(p.name);
  // The tie puts alpha before Zeta, by name without regard to case; greeting and Lone follow, from
  // newer to older.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "greeting", "Lone"}));

  // An update trims the name and content just as a first save does.
  auto renamed = commands::save_spintax_preset(db(), {greeting.id, " Greeting 2 ", " {x|y} "});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->content, "{x|y}");
  EXPECT_EQ(commands::save_spintax_preset(db(), {std::nullopt, "ZETA", "{a|b}"}).error(),
            "Unable to create the spintax preset: UNIQUE constraint failed: spintax_presets.name");
  ASSERT_TRUE(commands::delete_spintax_preset(db(), zeta.id));
  // Four presets were stored. The refused "ZETA" added none and deleting Zeta removed one, which
  // leaves three.
  EXPECT_EQ(commands::list_spintax_presets(db())->size(), 3u);
}
