/*
 * Exercises adding, bulk adding, importing, listing, deleting and exporting suppressions, along
 * with the rule that turns a requested destination into an export path. Tests go through the
 * command functions and mostly read the table back with plain SQL, so stored text is checked as
 * well as returned values. The whole table is flattened into one string in id order, which makes
 * an extra row or a partial save as visible as a wrong field. Expected strings and ids assume a
 * table that starts empty.
 */
#include "commands/audience/suppressions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audience_fixture.hpp"
#include "commands/audience/export_path.hpp"

namespace quillmarsh::test {
namespace {

class Suppressions : public AudienceTest {
 protected:
  // A failed save is reported here without stopping the test; the caller then gets a
  // default-constructed suppression, so later expectations fail on its values instead of reading
  // an absent result.
  models::Suppression add(const std::string& email, std::optional<std::int64_t> list_id, const std::string& reason) {
    auto saved = commands::add_suppression(database(), {email, list_id, reason});
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved.value_or(models::Suppression{});
  }
  std::string rows() {
    // Both IFNULLs matter: joining a NULL list_id with || would make that row NULL and
    // group_concat would skip it, hiding every global entry, and group_concat over an empty table
    // is itself NULL.
    return scalar("SELECT IFNULL(group_concat(email || '|' || scope || '|' || IFNULL(list_id, '-') || '|' || reason, ' '), '') "
                  "FROM (SELECT * FROM suppressions ORDER BY id)");
  }
  Result<std::vector<models::Suppression>> import(const std::string& filename, const std::string& content) {
    return commands::import_suppressions(database(), {filename, content, std::nullopt});
  }
};

TEST_F(Suppressions, AddingStoresTheTrimmedLowerCasedAddressOncePerScopeAndList) {
  const auto list = make_list("News");
  auto first = add("  Ada@Example.COM ", std::nullopt, " bounced ");
  EXPECT_EQ(first.email, "ada@example.com");
  EXPECT_EQ(first.scope, "global");
  EXPECT_EQ(first.reason, "bounced");
  EXPECT_TRUE(first.created_at.ends_with("+00:00"));
  // Repeating an address in the same scope keeps the row and its id but replaces the reason:
  // "bounced" becomes "asked".
  auto again = add("ada@example.com", std::nullopt, "asked");
  EXPECT_EQ(again.id, first.id);
  // The same address for a list is a separate row beside the global one, so the table ends with
  // two.
  auto for_list = add("ada@example.com", list, "");
  EXPECT_EQ(for_list.scope, "list");
  EXPECT_EQ(add("ADA@example.com", list, "later").id, for_list.id);
  EXPECT_EQ(rows(), "ada@example.com|global|-|asked ada@example.com|list|" + std::to_string(list) + "|later");
}

TEST_F(Suppressions, RefusesBadAddressesAndUnknownLists) {
  EXPECT_EQ(commands::add_suppression(database(), {"not an address", std::nullopt, ""}).error(),
            "Enter a valid email address to suppress.");
  auto missing = commands::add_suppression(database(), {"a@b.co", 999, ""});
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared, so the detail that follows it may change without breaking the
  // test.
  EXPECT_TRUE(missing.error().starts_with("Unable to save the suppression: ")) << missing.error();
  EXPECT_EQ(rows(), "");
}

TEST_F(Suppressions, BulkAddSkipsRepeatsAndSavesAllOrNothing) {
  // Two spellings normalise to one address and the blank is skipped, so three inputs give one
  // saved entry.
  auto saved = commands::bulk_add_suppressions(database(), {{"A@b.co", "a@b.co", "  "}, std::nullopt, "r"});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->size(), 1u);
  // A bad address anywhere refuses the whole call, the addresses before it included.
  auto stopped = commands::bulk_add_suppressions(database(), {{"c@d.co", "bad", "e@f.co"}, std::nullopt, "r"});
  EXPECT_EQ(stopped.error(), "Enter a valid email address to suppress.");
  EXPECT_EQ(rows(), "a@b.co|global|-|r");
  // So does a row the database refuses (a list that does not exist).
  auto refused = commands::bulk_add_suppressions(database(), {{"g@h.co", "i@j.co"}, 999, "r"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Unable to save the suppression: ")) << refused.error();
  EXPECT_EQ(rows(), "a@b.co|global|-|r");
  EXPECT_EQ(commands::bulk_add_suppressions(database(), {{}, std::nullopt, ""}).error(),
            "Select at least one contact to suppress.");
}

TEST_F(Suppressions, BulkSavesReportTheirProgressAndUpdateEntriesTheyRepeat) {
  const auto list = make_list("News");
  add("old@a.co", list, "before");
  std::vector<std::string> emails;
  for (int i = 0; i < 1000; ++i) emails.push_back("p" + std::to_string(i) + "@a.co");
  // Differs only in case from the entry stored above for the same list, so the call makes 1000
  // inserts and one update.
  emails.push_back("OLD@a.co");
  std::vector<std::pair<std::int64_t, std::int64_t>> heard;
  auto saved = commands::bulk_add_suppressions(database(), {emails, list, " again "},
                                               [&](std::int64_t done, std::int64_t total) { heard.emplace_back(done, total); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_EQ(saved->size(), 1001u);
  EXPECT_EQ(saved->back().email, "old@a.co");
  EXPECT_EQ(saved->back().reason, "again");
  // The updated entry keeps the id it got as the first row of the table.
  EXPECT_EQ(saved->back().id, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM suppressions WHERE list_id = " + std::to_string(list) + " AND reason = 'again'"),
            "1001");
  // From nothing to the whole, in order, each total the call's, with steps between.
  ASSERT_GE(heard.size(), 3u);
  using Step = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(heard.front(), Step(0, 1001));
  EXPECT_EQ(heard.back(), Step(1001, 1001));
  for (std::size_t i = 1; i < heard.size(); ++i) {
    // The count must rise strictly, so repeating a step is a failure too.
    EXPECT_LT(heard[i - 1].first, heard[i].first);
    EXPECT_EQ(heard[i].second, 1001);
  }
  // A file's repeated address is one entry, saved with the file's last reason.
  auto imported = import("again.csv", "email,reason\nq@a.co,first\nQ@a.co,second\n");
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // Unlike the bulk call, which drops repeats, an import returns one result per file row; here
  // both point to the same stored entry.
  ASSERT_EQ(imported->size(), 2u);
  EXPECT_EQ((*imported)[0].id, (*imported)[1].id);
  EXPECT_EQ(scalar("SELECT reason FROM suppressions WHERE email = 'q@a.co'"), "second");
}

TEST_F(Suppressions, ImportReadsCsvAfterItsHeaderOrOneAddressALine) {
  auto csv = import("Blocked.CSV", "first@a.co,not a header\nx@a.co,\"spam, twice\"\ny@a.co\nz@a.co,\nEMAIL,x\n");
  ASSERT_TRUE(csv.has_value()) << csv.error();
  EXPECT_EQ(rows(), "x@a.co|global|-|spam, twice y@a.co|global|-|Imported suppression z@a.co|global|-|");
  // Plain text has no header line: blank lines are skipped and carriage returns and spaces are
  // trimmed, leaving two addresses.
  auto lines = import("list.txt", "\r\nP@a.co\r\n  q@a.co  \n");
  ASSERT_TRUE(lines.has_value()) << lines.error();
  EXPECT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines->front().email, "p@a.co");
}

TEST_F(Suppressions, ImportFailures) {
  // In a text file the word "email" is taken as an address and fails the check, where a CSV would
  // have dropped it as its header.
  EXPECT_EQ(import("a.txt", "email\nx@a.co\n").error(), "Enter a valid email address to suppress.");
  EXPECT_EQ(import("a.txt", "x@a.co\ny@a.co\nnot an address\n").error(), "Enter a valid email address to suppress.");
  EXPECT_EQ(import("a.txt", "").error(), "The selected file contains no suppression email addresses.");
  EXPECT_EQ(import("a.csv", "email,reason\n").error(), "The selected file contains no suppression email addresses.");
  // The last quote is never closed. The row before it is valid, yet the empty table at the end
  // shows that it was not saved either.
  auto broken = import("a.csv", "email\nx@a.co\n\"y@a.co");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Unable to read suppression CSV: ")) << broken.error();
  EXPECT_EQ(rows(), "");
}

TEST_F(Suppressions, ListDeleteAndExportRoundTrip) {
  const auto list = make_list("News");
  // A reason that starts like a spreadsheet formula, with quotes inside, covers both kinds of
  // escaping in the export.
  add("a@b.co", std::nullopt, "=HYPERLINK(\"x\")");
  auto second = add("c@d.co", list, "two");
  auto listed = commands::list_suppressions(database());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  const auto out = database().path().parent_path() / "out";
  // The folder is made first because an export into a missing one is refused.
  std::filesystem::create_directory(out);
  auto path = commands::export_suppressions(database(), (out / "s").string());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, (out / "s.csv").string());
  std::stringstream text;
  text << std::ifstream(*path).rdbuf();
  EXPECT_TRUE(text.str().starts_with("email,scope,list_id,reason,created_at\n"));
  // The apostrophe in front makes a spreadsheet read the cell as text, and the inner quotes are
  // doubled as CSV requires.
  EXPECT_NE(text.str().find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("c@d.co,list," + std::to_string(list) + ",two,"), std::string::npos) << text.str();

  ASSERT_TRUE(commands::delete_suppression(database(), second.id).has_value());
  // Deleting an id that has no row succeeds.
  ASSERT_TRUE(commands::delete_suppression(database(), 12345).has_value());
  // The scope column comes back as the reason.
  exec("DELETE FROM suppressions");
  // The text was read before the deletions, so it still holds both addresses.
  ASSERT_TRUE(import("s.csv", text.str()).has_value());
  // This entry belonged to a list, but it comes back global because the import names no list and
  // does not read the list_id column.
  EXPECT_NE(rows().find("c@d.co|global|-|list"), std::string::npos) << rows();
  EXPECT_NE(rows().find("a@b.co|global|-|global"), std::string::npos) << rows();
}

TEST_F(Suppressions, ExportOfAnEmptyListGoesToTheDefaultFolder) {
  // A path of spaces counts as no choice and falls back to the default folder and a generated
  // name.
  auto path = commands::export_suppressions(database(), std::string("   "));
  ASSERT_TRUE(path.has_value()) << path.error();
  const std::filesystem::path written(*path);
  EXPECT_EQ(written.parent_path(), database().path().parent_path() / "exports");
  EXPECT_TRUE(written.filename().string().starts_with("quillmarsh-suppressions-"));
  // The stamp varies with the clock, so only the length of the name is compared: eight digits, a
  // dash and six digits.
  EXPECT_EQ(written.filename().string().size(), std::string("quillmarsh-suppressions-20260101-000000.csv").size());
  std::stringstream text;
  text << std::ifstream(written).rdbuf();
  EXPECT_EQ(text.str(), "email,scope,list_id,reason,created_at\n");
}

TEST_F(Suppressions, ExportPathRules) {
  const auto folder = database().path().parent_path();
  // The extension is added only when the name has none; the next case keeps .txt although csv was
  // asked for.
  EXPECT_EQ(commands::export_path(database(), (folder / "a").string(), "d.csv", "csv").value(), folder / "a.csv");
  EXPECT_EQ(commands::export_path(database(), (folder / "a.txt").string(), "d.csv", "csv").value(), folder / "a.txt");
  EXPECT_EQ(commands::export_path(database(), (folder / "gone" / "a.csv").string(), "d", "csv").error(),
            "The selected export folder no longer exists.");
  // A bare file name has an empty parent path, which is treated like a missing folder instead of
  // meaning the working directory.
  EXPECT_EQ(commands::export_path(database(), std::string("a.csv"), "d", "csv").error(),
            "The selected export folder no longer exists.");
  // The root has a folder but no file name, so it gets a different message.
  EXPECT_EQ(commands::export_path(database(), std::string("/"), "d", "csv").error(),
            "Choose a valid export destination.");
  EXPECT_EQ(commands::export_path(database(), std::nullopt, "d.csv", "csv").value(), folder / "exports" / "d.csv");
}

}  // namespace
}  // namespace quillmarsh::test
