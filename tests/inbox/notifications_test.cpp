// New-mail notices: the settings switch, account names and the three catalogues.
#include <gtest/gtest.h>

#include "campaign_sending/campaign_fixture.hpp"
#include "inbox/inbox_notifications.hpp"

using namespace quillmarsh;
using inbox_notifications::Notice;

namespace {

// Gives each test its own store, adds accounts to it and asks for the notices that a set of
// per-account counts produces.
class NewMailNotices : public ::testing::Test {
 protected:
  test::CampaignStore store;

  // Writes the sending account and the IMAP account linked to it by the id of the first insert.
  // The name is bound as a parameter, so it may hold any characters.
  std::int64_t account(const std::string& name, bool imap_enabled = true) {
    const auto id = store.exec(
        "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
        "VALUES (?1, 'h', 25, 'none', 'u', 'a@example.com', 'me@example.com')",
        {name});
    store.exec("INSERT INTO imap_accounts (smtp_account_id, host, username, enabled) VALUES (" + std::to_string(id) +
               ", 'localhost', 'u', " + (imap_enabled ? "1" : "0") + ")");
    return id;
  }
  // A failure is recorded without ending the test, and an empty list is returned so that the
  // caller's own comparison still runs.
  std::vector<Notice> notices(const inbox_notifications::AccountCounts& counts) {
    auto made = inbox_notifications::for_accounts(store.database(), counts);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : std::vector<Notice>{};
  }
};

TEST_F(NewMailNotices, OneNoticePerAccountInTheSettingsLanguage) {
  const auto sales = account("Sales");
  const auto news = account("News");
  const auto off = account("Off", false);
  struct Case {
    std::string language;
    std::vector<Notice> expected;
  };
  // The language code must match exactly: "zh-cn" is not "zh-CN" and falls back to English.
  const std::vector<Case> cases = {
      {"en",
       {{"Quillmarsh \u00B7 New email", "New email received for Sales. Open Inbox to read it."},
        {"Quillmarsh \u00B7 New email", "3 new emails received for News. Open Inbox to read them."}}},
      {"ms-MY",
       {{"Quillmarsh \u00B7 E-mel baharu", "E-mel baharu diterima untuk Sales. Buka Peti masuk untuk membacanya."},
        {"Quillmarsh \u00B7 E-mel baharu", "3 e-mel baharu diterima untuk News. Buka Peti masuk untuk membacanya."}}},
      {"zh-CN",
       {{"Quillmarsh \u00B7 新邮件", "Sales 收到一封新邮件。打开收件箱阅读。"},
        {"Quillmarsh \u00B7 新邮件", "News 收到 3 封新邮件。打开收件箱阅读。"}}},
      {"zh-cn",
       {{"Quillmarsh \u00B7 New email", "New email received for Sales. Open Inbox to read it."},
        {"Quillmarsh \u00B7 New email", "3 new emails received for News. Open Inbox to read them."}}},
  };
  for (const auto& c : cases) {
    store.exec("UPDATE settings SET language = ?1", {c.language});
    // The five counts yield two notices, in list order: Sales with 1 uses the singular text and
    // News with 3 the plural. The disabled account, the zero count and the unknown id 999999 give
    // none.
    EXPECT_EQ(notices({{sales, 1}, {off, 2}, {news, 0}, {news, 3}, {999999, 4}}), c.expected) << c.language;
  }
  store.exec("UPDATE settings SET inbox_notifications_enabled = 0");
  EXPECT_TRUE(notices({{sales, 1}}).empty());
}

TEST_F(NewMailNotices, LongNamesAreCutByCharactersAndNamesStayLiteral) {
  std::string long_name;
  // The letter takes two bytes in UTF-8, so the name has 150 characters in 300 bytes. Cutting at
  // 100 characters keeps 200 bytes; a limit counted in bytes would give a different text.
  for (int i = 0; i < 150; ++i) long_name += "é";
  const auto id = account(long_name);
  // The name looks like a placeholder of the notice text. It must come out as written, although
  // the count 2 is filled in beside it.
  const auto braces = account("{{count}} Team");
  auto made = notices({{id, 1}, {braces, 2}});
  ASSERT_EQ(made.size(), 2u);
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "é";
  EXPECT_EQ(made[0].body, "New email received for " + cut + ". Open Inbox to read it.");
  EXPECT_EQ(made[1].body, "2 new emails received for {{count}} Team. Open Inbox to read them.");
}

TEST_F(NewMailNotices, AnEmptyListOpensNoDatabase) {
  // The path cannot be opened, so success shows that an empty list returns before the database is
  // touched.
  auto made = inbox_notifications::for_accounts(Database::at_path("/nonexistent/folder/db.sqlite3"), {});
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->empty());
  EXPECT_EQ(inbox_notifications::localized("Not in any catalogue", "zh-CN"), "Not in any catalogue");
}

}  // namespace
