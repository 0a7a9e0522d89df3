/*
 * Checks the life of a managed file copy: import into the storage folder, the sweep at start,
 * lookup of a stored path and deletion. An import leaves two traces, a row in auto_reply_resources
 * and a file in a folder named after its owner, so the tests compare both, reading the table by
 * plain SQL instead of through the functions under test. States that an import does not produce by
 * itself, such as a half-finished copy or a row naming a file elsewhere, are built by hand with
 * direct inserts and file writes. Files outside the storage root must survive every operation
 * tried on them here.
 */
#include "auto_reply/managed_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "ai_fixture.hpp"
#include "auto_reply/resources.hpp"

namespace quillmarsh::auto_reply {
namespace {

namespace fs = std::filesystem;

class ManagedFilesTest : public test::AutoReplyAiTest {
 protected:
  // Extends an empty file to the wanted length, so a test can sit exactly on a cap or one byte
  // above it without building the content in memory.
  fs::path sized(const std::string& name, std::uintmax_t size) {
    auto path = write_file(name, "");
    fs::resize_file(path, size);
    return path;
  }
};

TEST_F(ManagedFilesTest, ImportCopiesIntoTheOwnersFolderAndRecordsTheRow) {
  // The two leading blanks belong to the file name, in the middle of the path. Trimming the path
  // argument cannot reach them, so the clean display name below has to come from trimming the name
  // itself.
  const auto source = write_file("  Price List.pdf", "%PDF-1.4");
  // Blanks around owner, path and kind are accepted by this entry point, which the command uses.
  auto resource = add_auto_reply_resource(database(), " rule ", 12, " " + source.string() + "\t", " attachment\n");
  ASSERT_TRUE(resource.has_value()) << resource.error();
  // The eight bytes of "%PDF-1.4" give sizeBytes 8. The stored path is not part of this JSON,
  // which is why the next step reads it from the table.
  EXPECT_EQ(models::to_json_text(*resource),
            R"({"id":)" + std::to_string(resource->id) +
                R"(,"ownerType":"rule","ownerId":12,"kind":"attachment","displayName":"Price List.pdf","sizeBytes":8,"enabled":true})");
  const fs::path stored = scalar("SELECT stored_path FROM auto_reply_resources WHERE id = " + std::to_string(resource->id));
  EXPECT_EQ(stored.parent_path(), storage() / "rule-12");
  const std::string copy_name = stored.filename().string();
  // The prefix holds digits only, so the first dash ends it even if the file's own name contains
  // dashes.
  const auto dash = copy_name.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(copy_name.substr(dash), "-Price List.pdf");
  EXPECT_EQ(copy_name.substr(0, dash).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(copy_name.substr(0, dash).size(), 16u);  // microseconds since 1970
  EXPECT_EQ(number("SELECT size_bytes FROM auto_reply_resources"), 8);

  // The same file again: a second row and copy under another prefix; the picked file may go.
  auto again = import_resource(database(), "rule", 12, source, "attachment");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(number("SELECT COUNT(DISTINCT stored_path) FROM auto_reply_resources"), 2);
  fs::remove(source);
  // The lookup still succeeds with the picked file gone, so the row must lead to separate bytes
  // and not back to the source.
  EXPECT_TRUE(managed_copy(database(), stored.string()).has_value());

  // Blanks after the name are dropped as well (the command's own trimming would drop them from the path).
  auto trailing = import_resource(database(), "agent", 1, write_file("notes.md \t", "n"), "knowledge");
  ASSERT_TRUE(trailing.has_value()) << trailing.error();
  EXPECT_EQ(trailing->display_name, "notes.md");
  EXPECT_TRUE(scalar("SELECT stored_path FROM auto_reply_resources WHERE id = " + std::to_string(trailing->id))
                  .ends_with("-notes.md"));
}

TEST_F(ManagedFilesTest, RefusesBadRequestsAndFilesAboveTheirCap) {
  // One valid file serves the owner and kind cases, so the refusal can only come from the misspelt
  // word: both are compared with their case.
  const auto file = write_file("notes.md", "n");
  struct Case {
    const char* name;
    std::string owner;
    fs::path source;
    std::string kind;
    std::string error;
  };
  // Wrong owner, wrong kind, a folder and a missing file share one message, while size and name
  // have their own. The file named by a single blank does exist and has content, so it gets as far
  // as the name check.
  const std::vector<Case> cases = {
      {"owner case", "Rule", file, "knowledge", "Select a valid auto-reply resource file."},
      {"kind case", "agent", file, "Attachment", "Select a valid auto-reply resource file."},
      {"folder", "agent", file.parent_path(), "knowledge", "Select a valid auto-reply resource file."},
      {"missing", "agent", file.parent_path() / "gone.md", "knowledge", "Select a valid auto-reply resource file."},
      {"knowledge cap + 1", "agent", sized("k2.md", kKnowledgeCap + 1), "knowledge",
       "The selected knowledge file is too large."},
      {"attachment cap + 1", "agent", sized("a2.bin", kAttachmentCap + 1), "attachment",
       "The selected attachment file is too large."},
      {"blank name", "agent", write_file(" ", "x"), "knowledge", "The selected file has an invalid name."},
      {"name not UTF-8", "agent", write_file("bad\xff.md", "x"), "knowledge", "The selected file has an invalid name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = import_resource(database(), c.owner, 3, c.source, c.kind);
    // Must stop here on an unexpected success, since reading error() of a result that holds a
    // value is undefined.
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), c.error);
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_resources"), 0);

  // A file of exactly the cap passes, and together with the cap + 1 cases above this fixes the
  // limit as inclusive. No agent 999 is added in this test, so the import does not depend on the
  // owner's row.
  for (auto [name, size, kind] : {std::tuple{"k.md", kKnowledgeCap, "knowledge"},
                                  std::tuple{"a.bin", kAttachmentCap, "attachment"}}) {
    auto imported = import_resource(database(), "agent", 999, sized(name, size), kind);
    ASSERT_TRUE(imported.has_value()) << name << ": " << imported.error();
  }
}

TEST_F(ManagedFilesTest, AFailedInsertLeavesNoCopyBehind) {
  // The trigger fails the insert while the disk stays writable, which separates a database failure
  // from a copy failure. Its text, refused, comes back as the end of the error message.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON auto_reply_resources BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto imported = import_resource(database(), "agent", 4, write_file("guide.md", "g"), "knowledge");
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error(), "Unable to save the auto-reply resource: refused");
  // is_empty throws for a folder that does not exist and counts dot files, so this shows that the
  // owner's folder was made and that neither a final nor a partial copy stayed in it.
  EXPECT_TRUE(fs::is_empty(storage() / "agent-4"));
}

// What a kill leaves at each step of an import, and what the start's sweep makes of it.
TEST_F(ManagedFilesTest, TheStartCompletesCopiesWhoseRowWasCommittedAndRemovesEveryFileNoRowNames) {
  const auto kept = import_resource(database(), "rule", 3, write_file("kept.pdf", "k"), "attachment");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  const fs::path kept_copy = scalar("SELECT stored_path FROM auto_reply_resources");
  const fs::path folder = kept_copy.parent_path();
  // Directory iteration includes dot files, so a leftover .partial file would show up as a second
  // entry.
  ASSERT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{kept_copy})
      << "an import leaves its copy alone";
  auto put = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  // Killed mid-copy: a partial copy, no row.
  put(folder / ".1700000000000001-cut.pdf.partial", "c");
  // Killed after the row, before the rename: the row names the final name.
  const fs::path committed = folder / "1700000000000002-committed.pdf";
  put(folder / ".1700000000000002-committed.pdf.partial", "whole");
  exec("INSERT INTO auto_reply_resources (owner_type, owner_id, kind, display_name, stored_path) VALUES "
       "('rule', 3, 'attachment', 'committed.pdf', '" + committed.string() + "')");
  // A copy of an earlier version cut short under its final name, and one whose owner is gone.
  put(folder / "1700000000000003-orphan.pdf", "o");
  fs::create_directories(storage() / "agent-9");
  put(storage() / "agent-9" / "1700000000000004-gone.md", "g");
  const auto outside = write_file("precious.txt", "the user's own file");

  sweep_managed_files(database());
  // Only regular files are collected, so the test leaves open whether emptied owner folders stay.
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(storage())) {
    if (entry.is_regular_file()) left.insert(fs::relative(entry.path(), storage()).string());
  }
  // Of the five files under storage two remain: the normal import and the completed copy. The cut,
  // orphan and gone files have no row naming them.
  EXPECT_EQ(left, (std::set<std::string>{fs::relative(kept_copy, storage()).string(), "rule-3/1700000000000002-committed.pdf"}));
  std::ifstream in(committed, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole");
  EXPECT_TRUE(managed_copy(database(), committed.string()).has_value());
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ManagedFilesTest, StorageRootNeedsAParentFolder) {
  // A bare file name has an empty parent path, so there is no folder to put the storage in.
  auto root = storage_root("quillmarsh.sqlite3");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error(), "Unable to locate Quillmarsh managed storage.");
  // The storage folder is called auto-reply and sits beside the database; a regular file of that
  // name makes creating it fail.
  const auto blocker = write_file("blocked/auto-reply", "a file where the folder should be");
  auto blocked = storage_root(blocker.parent_path() / "quillmarsh.sqlite3");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Unable to create auto-reply storage: ")) << blocked.error();
}

TEST_F(ManagedFilesTest, DeleteRemovesTheCopyButNeverAFileOutsideStorage) {
  const auto kept = import_resource(database(), "agent", 1, write_file("guide.md", "g"), "knowledge");
  ASSERT_TRUE(kept.has_value());
  const fs::path copy = scalar("SELECT stored_path FROM auto_reply_resources");
  ASSERT_TRUE(delete_auto_reply_resource(database(), kept->id).has_value());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_resources"), 0);
  EXPECT_TRUE(delete_auto_reply_resource(database(), kept->id).has_value());  // no row: nothing to do

  const auto outside = write_file("precious.txt", "the user's own file");
  exec("INSERT INTO auto_reply_resources (owner_type, owner_id, kind, display_name, stored_path) VALUES "
       "('agent', 1, 'knowledge', 'precious.txt', '" + outside.string() + "')");
  // Read as text, this path begins with the storage root, but its three .. steps climb from
  // agent-1 to the root, to the root's parent and one folder further. Comparing prefixes without
  // resolving the path would take it for a managed copy.
  exec("INSERT INTO auto_reply_resources (owner_type, owner_id, kind, display_name, stored_path) VALUES "
       "('agent', 1, 'knowledge', 'sneaky.txt', '" + (storage() / "agent-1" / ".." / ".." / ".." / "picked" / "precious.txt").string() + "')");
  // These ids hold only if the table does not hand out the deleted id again. Deleting an unknown
  // id also succeeds, so the row count below is what proves that both rows were hit.
  for (std::int64_t id : {kept->id + 1, kept->id + 2}) {
    ASSERT_TRUE(delete_auto_reply_resource(database(), id).has_value());
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_resources"), 0);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ManagedFilesTest, ManagedCopyFollowsLinksAndRefusesThoseLeadingOut) {
  auto inside = import_resource(database(), "agent", 1, write_file("in.md", "i"), "knowledge");
  ASSERT_TRUE(inside.has_value());
  const fs::path copy = scalar("SELECT stored_path FROM auto_reply_resources");
  const auto outside = write_file("out.md", "o");
  // The two links are mirror images: this one lies in storage and points out, the next lies
  // outside and points in. What counts is where the link ends, so the first is refused and the
  // second accepted.
  fs::create_symlink(outside, storage() / "agent-1" / "link-out.md");
  fs::create_symlink(copy, scratch() / "link-in.md");
  EXPECT_TRUE(managed_copy(database(), copy.string()).has_value());
  EXPECT_TRUE(managed_copy(database(), (scratch() / "link-in.md").string()).has_value());
  EXPECT_FALSE(managed_copy(database(), (storage() / "agent-1" / "link-out.md").string()).has_value());
  EXPECT_FALSE(managed_copy(database(), (storage() / "agent-1").string()).has_value());  // a folder
  EXPECT_FALSE(managed_copy(database(), "").has_value());
}

}  // namespace
}  // namespace quillmarsh::auto_reply
