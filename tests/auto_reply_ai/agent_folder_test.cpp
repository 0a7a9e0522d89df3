#include "auto_reply/agent_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai_fixture.hpp"

namespace quillmarsh::auto_reply {
namespace {

namespace fs = std::filesystem;

class AgentFolderTest : public test::AutoReplyAiTest {
 protected:
  // A tree under `root`; each entry is a relative path and its content.
  fs::path tree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path base = scratch() / "trees" / root;
    fs::create_directories(base);
    for (const auto& [relative, content] : files) {
      fs::create_directories((base / relative).parent_path());
      std::ofstream(base / relative, std::ios::binary) << content;
    }
    return base;
  }
  // Collected files as "relative path:kind", sorted.
  static std::vector<std::string> collected(const fs::path& base) {
    std::vector<AgentFolderFile> files;
    collect_agent_folder_files(base, base, 0, files);
    std::vector<std::string> out;
    for (const auto& [path, kind] : files) out.push_back(path.lexically_relative(base).string() + ":" + kind);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string resource_names() {
    return scalar("SELECT COALESCE(group_concat(display_name || ':' || kind, ','), '') FROM "
                  "(SELECT * FROM auto_reply_resources ORDER BY display_name)");
  }
};

TEST_F(AgentFolderTest, FileRulesDecideKnowledgeAttachmentOrNothing) {
  const auto base = tree("sales", {
      {"agent.md", "prompt"},
      {"docs/agent.md", "a nested agent.md is never taken"},
      {"guide.md", "how to buy"},
      {"notes.md", "set API_KEY=123"},
      {"notes2.md", "the api key = is fine"},
      {"id.txt", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----"},
      {"ec.txt", "-----BEGIN EC PRIVATE KEY-----"},
      {"ssh.txt", "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"enc.txt", "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
      {"pk.txt", "-----BEGIN PRIVATE KEY-----"},
      {"public.txt", "-----BEGIN PUBLIC KEY-----"},
      {".env.local", "X=1"},
      {"Passwords.md", "x"},
      {"client_secret.json", "{}"},
      {"my.env", "not text, not in attachments"},
      {"package-lock.json", "{}"},
      {"big.txt", std::string(kAgentFolderTextCap + 1, 'b')},
      {"edge.txt", std::string(kAgentFolderTextCap, 'e')},
      {"bad.txt", "\xff\xfe"},
      {"brochure.pdf", "%PDF"},
      {"docs/Readme.MD", "docs"},
      {"Node_Modules/lib.js", "x"},
      {".GIT/config.txt", "x"},
      {"attachments/brochure.pdf", "%PDF"},
      {"attachments/readme.md", "knowledge even here"},
      {"attachments/.DS_Store", "x"},
      {"Attachments/2024/plan.bin", "x"},
  });
  EXPECT_EQ(collected(base), (std::vector<std::string>{
                                 "Attachments/2024/plan.bin:attachment",
                                 "attachments/.DS_Store:attachment",
                                 "attachments/brochure.pdf:attachment",
                                 "attachments/readme.md:knowledge",
                                 "docs/Readme.MD:knowledge",
                                 "edge.txt:knowledge",
                                 "guide.md:knowledge",
                                 "notes2.md:knowledge",
                                 "public.txt:knowledge",
                             }));
}

TEST_F(AgentFolderTest, AFolderChosenBelowAnAttachmentsFolderTakesNoAttachments) {
  const auto base = tree("attachments/agents/sales", {{"agent.md", "p"}, {"brochure.pdf", "%PDF"}, {"a.md", "a"},
                                                      {"attachments/price.pdf", "%PDF"}});
  EXPECT_EQ(collected(base), (std::vector<std::string>{"a.md:knowledge", "attachments/price.pdf:attachment"}));
}

TEST_F(AgentFolderTest, LinksLeadingOutOfTheFolderAreSkipped) {
  const auto outside = tree("private", {{"diary.md", "my own notes"}, {"tax/return.pdf", "%PDF"}});
  const auto base = tree("linked", {{"agent.md", "p"}, {"inner.md", "i"}, {"attachments/keep.pdf", "%PDF"}});
  fs::create_symlink(outside / "diary.md", base / "diary.md");
  fs::create_symlink(outside / "tax", base / "attachments" / "tax");
  fs::create_symlink(outside, base / "docs");
  fs::create_symlink(base / "inner.md", base / "alias.md");  // a link that stays inside is a file like any other
  fs::create_symlink(base / "gone.md", base / "dangling.md");
  EXPECT_EQ(collected(base),
            (std::vector<std::string>{"alias.md:knowledge", "attachments/keep.pdf:attachment", "inner.md:knowledge"}));
}

TEST_F(AgentFolderTest, DepthEightIsTakenAndNineIsNot) {
  std::string eight = "agent.md";
  std::string path;
  for (int level = 1; level <= 9; ++level) path += "d" + std::to_string(level) + "/";
  const auto base = tree("deep", {{"agent.md", "p"},
                                  {path.substr(0, path.rfind("d9/")) + "eight.md", "8"},
                                  {path + "nine.md", "9"}});
  const auto files = collected(base);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("d8/eight.md:knowledge")) << files[0];
}

TEST_F(AgentFolderTest, AtMost250Files) {
  std::vector<std::pair<std::string, std::string>> files{{"agent.md", "p"}};
  for (int i = 0; i < 300; ++i) files.emplace_back("sub" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".md", "x");
  EXPECT_EQ(collected(tree("many", files)).size(), 250u);
}

TEST_F(AgentFolderTest, ImportCreatesTheAgentWithItsFiles) {
  const auto base = tree("Sales Desk", {{"agent.md", "\n  Answer sales mail.  \n"},
                                        {"a/readme.md", "one"},
                                        {"b/readme.md", "two"},
                                        {"attachments/price.pdf", "%PDF"}});
  auto agent = import_auto_reply_agent_folder(database(), "  " + base.string() + "/ ");
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(agent->name, "Sales Desk");
  EXPECT_EQ(agent->description, "Imported from an agent folder");
  EXPECT_EQ(agent->prompt, "Answer sales mail.");
  EXPECT_EQ(agent->source_folder, base.string() + "/");
  EXPECT_EQ(agent->default_language, "en");
  EXPECT_EQ(agent->context_messages, 8);
  EXPECT_TRUE(agent->enabled);
  EXPECT_EQ(agent->allowed_topics, "");
  EXPECT_EQ(resource_names(), "price.pdf:attachment,readme.md:knowledge,readme.md:knowledge");
  EXPECT_EQ(agent->resources.size(), 3u);
}

TEST_F(AgentFolderTest, RefusesFoldersWithoutAUsableAgentMd) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const std::string limit(100'000, 'a');
  std::string three_byte;
  for (int i = 0; i < 40'000; ++i) three_byte += "\u20AC";
  const auto linked_out = [&] {
    const auto outside = tree("secrets", {{".aws/credentials", "aws_secret_access_key = abc"}});
    const auto base = tree("link-out", {{"notes.md", "n"}});
    fs::create_symlink("../secrets/.aws/credentials", base / "agent.md");
    return base.string();
  };
  const std::vector<Case> cases = {
      {"empty argument", "  ", "Select a folder that contains agent.md."},
      {"agent.md links out of the folder", linked_out(), "The selected folder must contain agent.md at its top level."},
      {"no folder", (scratch() / "nowhere").string(), "Select a folder that contains agent.md."},
      {"a file", tree("file", {{"agent.md", "p"}}).string() + "/agent.md", "Select a folder that contains agent.md."},
      {"only nested", tree("nested", {{"inner/agent.md", "p"}}).string(),
       "The selected folder must contain agent.md at its top level."},
      {"agent.md is a folder", tree("dir", {{"agent.md/x", "p"}}).string(),
       "The selected folder must contain agent.md at its top level."},
      {"not UTF-8", tree("bad", {{"agent.md", "\xff"}}).string(), ""},
      {"blank", tree("blank", {{"agent.md", " \n\t "}}).string(), "agent.md is empty."},
      {"long blank", tree("long-blank", {{"agent.md", std::string(100'001, ' ')}}).string(), "agent.md is empty."},
      {"too long", tree("long", {{"agent.md", limit + "a"}}).string(), "agent.md must be 100,000 characters or fewer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = import_auto_reply_agent_folder(database(), c.path);
    ASSERT_FALSE(agent.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(agent.error().starts_with("Unable to read agent.md: ")) << agent.error();
    } else {
      EXPECT_EQ(agent.error(), c.error);
    }
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_agents"), 0);
  for (const auto& text : {limit, three_byte}) {
    auto agent = import_auto_reply_agent_folder(database(), tree("ok" + std::to_string(text.size()), {{"agent.md", text}}).string());
    EXPECT_TRUE(agent.has_value()) << agent.error();
  }
  // A link that stays inside the folder is a file like any other.
  const auto inside = tree("link-in", {{"prompts/main.md", "Answer kindly."}});
  fs::create_symlink("prompts/main.md", inside / "agent.md");
  auto agent = import_auto_reply_agent_folder(database(), inside.string());
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(agent->prompt, "Answer kindly.");
}

TEST_F(AgentFolderTest, AFailedFileImportLeavesNeitherAgentNorFiles) {
  const auto base = tree("video", {{"agent.md", "p"}, {"a.md", "a"}, {"b.md", "b"}});
  fs::create_directories(base / "attachments");
  std::ofstream(base / "attachments" / "video.mp4").close();
  fs::resize_file(base / "attachments" / "video.mp4", 30 * 1024 * 1024);
  auto agent = import_auto_reply_agent_folder(database(), base.string());
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error(), "The selected attachment file is too large.");
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_agents"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_resources"), 0);
  for (const auto& entry : fs::recursive_directory_iterator(storage())) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(AgentFolderTest, AFileNameThatIsNotUtf8EndsTheImport) {
  const auto base = tree("odd", {{"agent.md", "p"}, {"attachments/odd\xff.bin", "x"}});
  auto agent = import_auto_reply_agent_folder(database(), base.string());
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error(), "The selected file has an invalid name.");
  EXPECT_EQ(number("SELECT COUNT(*) FROM auto_reply_agents"), 0);
}

}  // namespace
}  // namespace quillmarsh::auto_reply
