// Every save of a file the user chose, through the command host: onto a link to a private file,
// over a file on a full disk, killed mid-write, and a default export into a planted `exports/` link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.hpp"
#include "test_support/command_host_session.hpp"
#include "test_support/file_probe.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// 24 MiB, or 25,165,824 bytes, so that writing the file takes long enough for a kill to land in
// the middle.
constexpr std::size_t kLargeAttachment = 24 << 20;

using test::make_file;
using test::mode_of;
using test::names_in;
using test::read_all;

// One row per saving command, so that each test can put all of them through the same steps.
struct Save {
  std::string name;
  std::string file;  // the file's name where the user chose
  // Gives the command's name and its arguments for a chosen path. With no path, a command that has
  // a default place gets no path key at all.
  std::function<std::pair<std::string, json>(const std::optional<std::string>& path)> call;
};

// A data folder with something for every save to write; the host is started by each test.
class Saves : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the mask so that a new file asked for with 0666 ends up as 0644, whatever the
    // environment had set. Child processes inherit it.
    mask_ = ::umask(022);
    {
      // A first host runs on the fresh home folder and leaves this scope before the rows are
      // inserted, so it no longer runs while the test writes to the database.
      test::Host host(home_.path());
      ASSERT_TRUE(host.started());
      ASSERT_TRUE(host.call("list_campaigns").contains("ok"));
    }
    Database database = Database::at_path(data() / "quillmarsh.sqlite3");
    // Parent rows come before the rows that refer to them, and the ids are fixed because the saves
    // name campaign 1 and attachment 1. The first attachment holds the five bytes %PDF-, the
    // second only zero bytes.
    test::exec_sql(database, R"(
      INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient)
        VALUES (1, 'Main', 'h', 25, 'none', 'u', 'main@example.com', 'me@example.com');
      INSERT INTO imap_accounts (smtp_account_id, host, username, sort_order) VALUES (1, '127.0.0.1', 'u', 0);
      INSERT INTO email_lists (id, name) VALUES (1, 'News');
      INSERT INTO contacts (id, email, consent_source) VALUES (1, 'ana@example.com', 'form');
      INSERT INTO list_contacts (list_id, contact_id) VALUES (1, 1);
      INSERT INTO suppressions (email, scope, reason) VALUES ('gone@example.com', 'global', 'manual');
      INSERT INTO campaigns (id, name, subject, list_id) VALUES (1, 'Spring', 'Hello', 1);
      INSERT INTO incoming_emails (id, smtp_account_id, uid, sender_name, sender_email, subject, snippet, received_at,
        local_folder) VALUES (1, 1, 1, 'W', 'w@example.com', 'Files', 's', '2026-12-01T10:00:00+00:00', 'inbox');
      INSERT INTO incoming_attachments (id, incoming_email_id, part_index, filename, content_type, size_bytes, data)
        VALUES (1, 1, 0, 'offer.pdf', 'application/pdf', 5, CAST('%PDF-' AS BLOB)),
               (2, 1, 1, 'large.bin', 'application/octet-stream', )" +
                                   std::to_string(kLargeAttachment) + ", zeroblob(" + std::to_string(kLargeAttachment) +
                                   "));");
    // The rows above include no template, so one that already exists is looked up and not assumed
    // to have id 1.
    template_id_ = std::stoll(test::scalar_text(database, "SELECT MIN(id) FROM html_templates"));
  }
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { ::umask(mask_); }

  fs::path data() const { return home_.path() / "com.quillmarsh.desktop"; }

  // Every command that writes a file the user chose; the two without a default take a path.
  std::vector<Save> saves() const {
    // Takes the arguments by value and returns the changed copy, so one base object can serve
    // calls with and without a path.
    auto with = [](json args, const std::optional<std::string>& path, const char* key = "outputPath") {
      if (path) args[key] = *path;
      return args;
    };
    // A local copy lets the lambdas below capture the number itself and hold no pointer to the
    // fixture.
    const std::int64_t template_id = template_id_;
    return {
        {"contacts", "contacts.csv", [=](auto p) { return std::pair{"export_contacts", with(json::object(), p)}; }},
        {"contact template", "template.csv",
         [=](auto p) { return std::pair{"export_contact_template", with({{"format", "csv"}}, p)}; }},
        {"suppressions", "suppressions.csv",
         [=](auto p) { return std::pair{"export_suppressions", with(json::object(), p)}; }},
        {"SMTP accounts", "smtp.csv", [=](auto p) { return std::pair{"export_smtp_accounts", with(json::object(), p)}; }},
        {"IMAP accounts", "imap.csv", [=](auto p) { return std::pair{"export_imap_accounts", with(json::object(), p)}; }},
        {"generated emails", "generated.csv",
         [=](auto p) {
           // The one save whose options sit in a nested input object, so the path is added there
           // and not at the top level.
           json input{{"emails", json::array({{{"email", "a@example.com"}, {"verificationStatus", "valid"},
                                               {"verificationDetail", ""}}})},
                      {"format", "csv"}};
           return std::pair{"export_generated_emails", json{{"input", with(input, p)}}};
         }},
        {"report workbook", "report.xlsx",
         [=](auto p) { return std::pair{"export_campaign_report", with({{"campaignId", 1}}, p)}; }},
        {"email template", "template.html",
         [=](auto p) {
           return std::pair{"export_html_template", json{{"templateId", template_id}, {"outputPath", p.value_or("")}}};
         }},
        {"attachment", "offer.pdf",
         [=](auto p) {
           return std::pair{"save_incoming_attachment", json{{"attachmentId", 1}, {"outputPath", p.value_or("")}}};
         }},
    };
  }

  test::TempDir home_;
  std::int64_t template_id_ = 0;
  mode_t mask_ = 0;
};

TEST_F(Saves, OntoALinkToAPrivateFileEachReplacesTheLinkAndLeavesTheFileAsItWas) {
  const fs::path private_file = data() / "private.bin";
  // Content and mode 0600 both differ from what a save produces, so writing or changing mode
  // through the link would be noticed.
  make_file(private_file, "private rows", 0600);
  const fs::path chosen = home_.path() / "chosen";
  fs::create_directories(chosen);
  test::Host host(home_.path());
  for (const Save& save : saves()) {
    SCOPED_TRACE(save.name);
    const fs::path target = chosen / save.file;
    // Each save has its own file name, so the links of the earlier rows are not in the way.
    fs::create_symlink(private_file, target);
    const auto [cmd, args] = save.call(target.string());
    const json answer = host.call(cmd, args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(read_all(private_file), "private rows");
    EXPECT_EQ(mode_of(private_file), 0600);
    // Needed beside the next check, because is_regular_file follows links and would also accept a
    // link to the private file.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_GT(fs::file_size(target), 0u);
    // The mode of a newly made file under the mask 022; the private file behind the link has 0600.
    EXPECT_EQ(mode_of(target), 0644);
  }
}

TEST_F(Saves, OverAFileOnAFullDiskEachFailsAndLeavesTheOldFileWhole) {
  test::SmallDisk disk(home_.path() / "small");
  // Mounting a tmpfs depends on the rights of the process, so the test is skipped and not failed
  // where it is not possible.
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  std::vector<std::string> expected{"filler"};
  for (const Save& save : saves()) {
    // The earlier files have to be written before the disk is filled, as there is no room for them
    // afterwards.
    make_file(disk.path() / save.file, "the earlier " + save.name, 0644);
    expected.push_back(save.file);
  }
  // Puts the names in order for comparison with the folder's listing.
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(test::fill_up(disk.path() / "filler"));
  test::Host host(home_.path());
  for (const Save& save : saves()) {
    SCOPED_TRACE(save.name);
    const fs::path target = disk.path() / save.file;
    const auto [cmd, args] = save.call(target.string());
    const json answer = host.call(cmd, args);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    // The ending is the system's text for ENOSPC; the part before it may differ between the
    // commands.
    EXPECT_TRUE(answer["error"].get<std::string>().ends_with(": No space left on device")) << answer.dump();
    EXPECT_EQ(read_all(target), "the earlier " + save.name);
    // The listing must match exactly, so a failed save may not leave a partly written file behind,
    // and each command meets the same full disk.
    EXPECT_EQ(names_in(disk.path()), expected);
  }
}

TEST_F(Saves, AKillMidWriteLeavesTheOldFileWholeAndALaterSaveRemovesWhatItLeft) {
  const fs::path folder = home_.path() / "saved";
  fs::create_directories(folder);
  const fs::path target = folder / "large.bin";
  // 1 MiB of one letter, unlike the zero bytes of the attachment, so a partly overwritten file
  // cannot compare equal.
  const std::string earlier(1 << 20, 'o');
  make_file(target, earlier, 0644);
  const json args{{"attachmentId", 2}, {"outputPath", target.string()}};
  // Counts the unfinished files by their ending, because the rest of their names is not fixed
  // here.
  auto partials = [&] {
    auto names = names_in(folder);
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".partial"); });
  };
  // Each kill lands once the new file has been started beside the old one, while it is written.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Files left by the rounds before are still there, so each round waits for the count to rise
    // and not for it to be above zero.
    const auto before = partials();
    test::Host host(home_.path());
    ASSERT_TRUE(host.call("list_campaigns").contains("ok"));
    // Sends the command without waiting for its answer, since the kill has to come while it is
    // still being carried out.
    ASSERT_GE(host.post("save_incoming_attachment", args), 0);
    // Bounds the polling, so that a save that never starts ends in the failed check below and not
    // in an endless loop.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (partials() == before && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100us);
    host.kill_hard();
    ASSERT_GT(partials(), before) << "the save never started its file";
    // The new bytes go to a separate file, so the target keeps its earlier content until a save is
    // complete.
    EXPECT_EQ(read_all(target), earlier);
  }

  // What the killed save left beside the file is removed by the next save once it is old.
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // Sets access and modification time back by 3600 seconds, so the leftovers count as old without
  // the test having to wait.
  for (const auto& name : names_in(folder)) {
    if (!name.ends_with(".partial")) continue;
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), hour_ago, 0), 0);
  }
  test::Host host(home_.path());
  // Saves the small attachment onto the same path, which shows that the cleanup does not depend on
  // saving the same attachment again.
  ASSERT_TRUE(host.call("save_incoming_attachment", {{"attachmentId", 1}, {"outputPath", target.string()}}).contains("ok"));
  EXPECT_EQ(read_all(target), "%PDF-");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"large.bin"});
}

TEST_F(Saves, ADefaultExportIntoAPlantedExportsLinkIsRefusedAndWritesNothing) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  std::error_code ignored;
  // A link cannot be created where something already exists, so an exports folder is removed
  // first; its absence is no error.
  fs::remove_all(data() / "exports", ignored);
  fs::create_directory_symlink(outside, data() / "exports");
  test::Host host(home_.path());
  for (const Save& save : saves()) {
    // These two take a path in every call, so they have no default folder that the link could
    // redirect.
    if (save.name == "email template" || save.name == "attachment") continue;  // no default place
    SCOPED_TRACE(save.name);
    // Without a path each command turns to its default folder, which is now the link.
    const auto [cmd, args] = save.call(std::nullopt);
    const json answer = host.call(cmd, args);
    // The ending is the system's text for ELOOP. There is just one link here and no loop, so the
    // error stands for a refusal to follow it.
    EXPECT_EQ(answer.value("error", ""), "Unable to create the export folder: Too many levels of symbolic links")
        << answer.dump();
    // The error alone would not show whether something had been written through the link before
    // the refusal.
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A file in the folder's place is refused too.
  fs::remove(data() / "exports");
  // Removing the link above leaves its target alone, and an ordinary file now takes its place, for
  // which the system's text is that of ENOTDIR.
  make_file(data() / "exports", "", 0600);
  EXPECT_EQ(host.call("export_contacts").value("error", ""), "Unable to create the export folder: Not a directory");
}

}  // namespace
