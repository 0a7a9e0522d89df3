/*
 * These tests cover both halves of the starter templates: how they are seeded into html_templates
 * and how the marketing ones are rendered to HTML. The seeding tests each work on a database file
 * in their own temporary folder, reached either through Database::initialize or by calling the
 * seeding directly on a hand-made table. Their common thread is the key in
 * content_seed_migrations, which goes with a completed seeding and decides whether a later one
 * adds anything. The rendering tests need no database and look for exact fragments in the produced
 * markup.
 */
#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "storage/starter_templates.hpp"
#include "storage/storage_support.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace quillmarsh::starter_templates;
using test::rows;
using test::scalar;

namespace {

// Gives one line per template in id order, with 1 or 0 for whether each body is empty, so two
// calls can be compared as plain strings to show that nothing was added, removed or reordered.
std::string names_and_formats(db::Connection& connection) {
  std::string text;
  for (const auto& row : rows(connection,
                              "SELECT name, template_format, html_content = '' AS no_html, text_content = '' AS no_text "
                              "FROM html_templates ORDER BY id")) {
    text += row + "\n";
  }
  return text;
}

}  // namespace

TEST(StarterTemplates, FreshDatabaseHoldsTheTwentyInOrderAndTheSeedKey) {
  test::TempDir dir;
  auto database = Database::initialize(dir.path());
  ASSERT_TRUE(database) << database.error();
  auto connection = test::connect(*database);
  auto all = rows(connection, "SELECT name, template_format, html_content, text_content FROM html_templates ORDER BY id");
  // Asserted, not just expected, because the loop below indexes `all` by position.
  ASSERT_EQ(all.size(), 20u);
  const auto expected = starter_email_templates();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all[i], "name=" + expected[i].name + "|template_format=" + expected[i].template_format +
                          "|html_content=" + expected[i].html_content + "|text_content=" + expected[i].text_content);
    // The position decides the kind: index 9 is the last HTML template and has no text body, index
    // 10 the first plain one and has no HTML body.
    EXPECT_EQ(expected[i].template_format, i < 10 ? "html" : "plain");
    EXPECT_EQ(expected[i].html_content.empty(), i >= 10);
    EXPECT_EQ(expected[i].text_content.empty(), i < 10);
  }
  // The two escaped bytes are the UTF-8 form of the middle dot. The space after them also ends the
  // hex escape, which would otherwise swallow any hex digit that followed.
  EXPECT_EQ(expected[0].name, "Marketing \xC2\xB7 Product launch");
  EXPECT_EQ(expected[19].name, "Basic \xC2\xB7 Last-chance reminder");
  EXPECT_EQ(expected[18].text_content,
            "Hello {{first_name}},\n\nWe are writing to let you know about [maintenance / policy update / service "
            "change].\n\nWhen: [Date and time]\nWhat to expect: [Short explanation]\nWhat you need to do: [Action, or "
            "write 'No action is required']\n\nWe apologise for any inconvenience.\n\n[Company name]");
  // A full initialize records a second, unrelated seed key too, so both are listed, in the order
  // the query sorts them.
  EXPECT_EQ(rows(connection, "SELECT seed_key FROM content_seed_migrations ORDER BY seed_key"),
            (std::vector<std::string>{"seed_key=imap-mailbox-names-unicode", "seed_key=starter-email-templates-v1"}));
}

TEST(StarterTemplates, DeletedStartersAreNotSeededAgain) {
  test::TempDir dir;
  ASSERT_TRUE(Database::initialize(dir.path()));
  {
    // The inner scope ends this connection before the database is initialized a second time.
    auto connection = test::connect(Database::at_path(dir.path() / Database::kFileName));
    ASSERT_TRUE(connection.execute("DELETE FROM html_templates"));
  }
  auto database = Database::initialize(dir.path());
  ASSERT_TRUE(database);
  auto connection = test::connect(*database);
  // The table is empty but the key from the first initialize is still there, so the key and not
  // the row count has to decide.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM html_templates"), "0");
}

TEST(StarterTemplates, NameTakenInAnotherCaseIsKeptAndTheRestSeeded) {
  test::TempDir dir;
  auto connection = test::connect(Database::at_path(dir.path() / Database::kFileName));
  // The NOCASE unique column makes the upper-case name collide with the starter of the same name.
  // Only this table is made by hand, yet content_seed_migrations is queried further down, so it
  // has to come into being without the test's help.
  ASSERT_TRUE(connection.execute(
      "CREATE TABLE html_templates (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
      "template_format TEXT NOT NULL DEFAULT 'html', html_content TEXT NOT NULL, text_content TEXT NOT NULL DEFAULT "
      "'', created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
      "INSERT INTO html_templates (name, html_content) VALUES ('MARKETING \xC2\xB7 FLASH SALE', '<p>mine</p>');"));
  ASSERT_TRUE(Database::seed_starter_email_templates(connection));
  // One row of the user's own plus the 19 starters whose names were free.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM html_templates"), "20");
  EXPECT_EQ(rows(connection, "SELECT name, html_content FROM html_templates WHERE id = 1"),
            (std::vector<std::string>{"name=MARKETING \xC2\xB7 FLASH SALE|html_content=<p>mine</p>"}));
  // The key is recorded even though one starter was skipped, so the skipped one is not tried
  // again.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM content_seed_migrations"), "1");
  const std::string before = names_and_formats(connection);
  ASSERT_TRUE(Database::seed_starter_email_templates(connection));
  EXPECT_EQ(names_and_formats(connection), before);
}

TEST(StarterTemplates, FailedInsertKeepsNeitherTemplatesNorKey) {
  test::TempDir dir;
  auto database = Database::at_path(dir.path() / Database::kFileName);
  auto connection = test::connect(database);
  // The trigger refuses only names that match the pattern, so other starters can already be
  // inserted when it fires. RAISE(ABORT) undoes just the failing statement and leaves an open
  // transaction open, so the seeding has to roll back itself.
  ASSERT_TRUE(connection.execute(
      "CREATE TABLE html_templates (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
      "template_format TEXT NOT NULL DEFAULT 'html', html_content TEXT NOT NULL, text_content TEXT NOT NULL DEFAULT "
      "'');"
      "CREATE TRIGGER refuse BEFORE INSERT ON html_templates WHEN NEW.name LIKE 'Basic%notice' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  auto seeded = Database::seed_starter_email_templates(connection);
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error(), "Unable to add starter email templates: disk says no");
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM html_templates"), "0");
  // Counting zero keys also needs the key table to exist after the failure, since the query could
  // not be prepared without it.
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM content_seed_migrations"), "0");
  EXPECT_FALSE(connection.in_transaction());

  // With no key left behind, a retry on the same connection must seed the full set.
  ASSERT_TRUE(connection.execute("DROP TRIGGER refuse"));
  ASSERT_TRUE(Database::seed_starter_email_templates(connection));
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM html_templates"), "20");
}

// The muted colour depends on the text colour and the on-accent colour on the accent,
// independently: the second and fifth cases share the muted #665f70 but get #ffffff and #171229 on
// their accents.
TEST(StarterTemplates, DerivedColoursFollowTheTextAndAccent) {
  struct Case {
    std::string_view text, accent, muted, on_accent;
  };
  const std::vector<Case> cases{
      {"#f6ffe9", "#c7f36b", "#d8d1e8", "#171229"},
      {"#2b173c", "#ff5d55", "#665f70", "#ffffff"},
      {"#FFFFFF", "#C7F36B", "#d8d1e8", "#ffffff"},  // text compared without case, accent byte for byte
      {"#ffffff", "#b99aff", "#d8d1e8", "#171229"},
      {"#261f36", "#fff7d1", "#665f70", "#171229"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so the other fields stay realistic for the button while the shared list
    // keeps its colours.
    MarketingStarterTemplate t = marketing_templates()[0];
    t.text = c.text;
    t.accent = c.accent;
    EXPECT_EQ(muted_color(t), c.muted) << c.text;
    EXPECT_EQ(on_accent_color(t), c.on_accent) << c.accent;
    EXPECT_NE(cta_button(t).find(std::string("color:") + std::string(c.on_accent) + ";"), std::string::npos);
  }
  const auto& fitness = marketing_templates()[7];
  // Pins the name, so that a reordered list fails here and not in the colour checks below.
  EXPECT_EQ(fitness.name, "Marketing \xC2\xB7 Fitness challenge");
  const std::string html = render_marketing_template(fitness);
  EXPECT_NE(html.find("color:#d8d1e8;"), std::string::npos);
  EXPECT_NE(html.find("background:#c7f36b;text-align:center;font-size:12px;font-weight:700;letter-spacing:2px;"
                      "color:#171229;\">30-DAY CHALLENGE<"),
            std::string::npos)
      << "the banner carries the eyebrow in the on-accent colour";
}

// The preheader must come before the first table because mail clients commonly take the inbox
// preview from the first text of the body.
TEST(StarterTemplates, EveryDocumentIsTitledAndHidesItsPreheaderFirst) {
  for (const auto& t : marketing_templates()) {
    const std::string html = render_marketing_template(t);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << t.name;
    EXPECT_NE(html.find("<title>" + std::string(t.name) + "</title>"), std::string::npos) << t.name;
    auto preheader = html.find("display:none;max-height:0;overflow:hidden;opacity:0;color:transparent;\">" +
                               std::string(t.preheader) + "</div>");
    auto outer_table = html.find("<table");
    ASSERT_NE(preheader, std::string::npos) << t.name;
    EXPECT_LT(preheader, outer_table) << t.name;
    EXPECT_NE(html.find(cta_button(t)), std::string::npos) << t.name;
    EXPECT_NE(html.find("alt=\"" + std::string(t.image_alt) + "\""), std::string::npos) << t.name;
    // The fields are searched for exactly as written, so a text that rendering altered, for
    // example by escaping a character, would fail.
    for (auto field : {t.eyebrow, t.headline, t.intro, t.detail_heading, t.detail_text}) {
      EXPECT_NE(html.find(std::string(field)), std::string::npos) << t.name << ": " << field;
    }
    EXPECT_NE(html.find("You are receiving this message because you subscribed to updates from [Company name]."
                        "<br>[Company address]"),
              std::string::npos);
    EXPECT_NE(html.find("{{first_name}}"), std::string::npos);
  }
}
