// The built program's first start on an older database: while the stored messages get their body
// digests, the window is up and shows how far the start has come; the interface follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/support/desktop_process.hpp"
#include "desktop/support/gtk_support.hpp"
#include "storage/db.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;

// The bar of the start's progress page, and the agreement's accept button of the interface.
constexpr unsigned kProgressBarColour = 0x3d6e8f;
constexpr unsigned kInterfaceColour = 0x563a9c;

// Stored messages as an older version left them: no body digest yet.
void fill_older_mail(const Database& database, int messages) {
  auto connection = database.connect();
  ASSERT_TRUE(connection.has_value());
  auto transaction = db::Transaction::begin(*connection);
  ASSERT_TRUE(transaction.has_value());
  ASSERT_TRUE(connection->execute(
      "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient) "
      "VALUES (1, 'A', 'smtp.example.test', 587, 'starttls', 'a', 'a@example.test', 'a@example.test')"));
  auto message = connection->prepare(
      "INSERT INTO incoming_emails (smtp_account_id, uid, sender_email, subject, received_at, text_body, html_body, "
      "body_digest) VALUES (1, ?1, 'sender@example.test', 'Hello', '2026-01-01T00:00:00Z', ?2, ?3, '')");
  ASSERT_TRUE(message.has_value());
  std::string text;
  for (int line = 0; line < 12; ++line) text += "A message body line that a customer might well have written. ";
  for (int i = 1; i <= messages; ++i) {
    message->reset();
    const std::string body = std::to_string(i) + " " + text;
    message->bind(1, i).bind(2, body).bind(3, "<p>" + body + "</p>");
    ASSERT_TRUE(message->run());
  }
  ASSERT_TRUE(transaction->commit());
}

TEST(StartProgress, AnOlderDatabaseShowsTheStartsProgressInTheWindowUntilTheInterfaceOpens) {
  ASSERT_TRUE(gtk_ready()) << "these tests need an X display (scripts/test starts one)";
  X11Display x11;
  PrivateBus bus;
  FakeTrayHost tray(bus.connection());
  TempDir home;
  const auto folder = home.path() / "data" / "com.quillmarsh.desktop";
  {
    auto database = Database::initialize(folder);
    ASSERT_TRUE(database.has_value()) << database.error();
    fill_older_mail(*database, 40'000);
  }

  AppProcess app(home.path(), bus.address(), {});
  // Before the start is done (its tray item comes last), the window is mapped and shows the page.
  const auto artefact = std::filesystem::path(QUILLMARSH_BINARY_DIR) / "artefacts" / "start-progress.png";
  const auto early = artefact.parent_path() / "start-before-its-end.png";
  bool shown = false;
  bool interface_early = false;
  ASSERT_TRUE(spin_until(
      [&] {
        if (!tray.items().empty() || !app.running()) return true;
        auto window = x11.main_window(app.pid());
        if (!window || !window->viewable) return false;
        interface_early |= x11.screenshot(window->id, early, kInterfaceColour).has_colour;
        shown = x11.screenshot(window->id, artefact, kProgressBarColour).has_colour;
        return shown;
      },
      120s));
  EXPECT_TRUE(shown) << "the window never showed the start's progress; see " << artefact;
  EXPECT_TRUE(tray.items().empty()) << "the start ended before its progress was seen";
  // The interface, whose commands need what the start makes, waits for it; the page stays meanwhile.
  for (int i = 0; i < 10 && tray.items().empty(); ++i) {
    spin_for(100ms);
    auto window = x11.main_window(app.pid());
    if (window && tray.items().empty()) interface_early |= x11.screenshot(window->id, early, kInterfaceColour).has_colour;
  }
  EXPECT_FALSE(interface_early) << "the interface opened before the start was done; see " << early;

  // Then the start ends and the interface replaces the page, with every digest computed.
  ASSERT_TRUE(spin_until([&] { return !tray.items().empty() || !app.running(); }, 300s));
  ASSERT_TRUE(app.running()) << "the program ended during start-up";
  auto window = x11.main_window(app.pid());
  ASSERT_TRUE(window.has_value());
  const auto opened = artefact.parent_path() / "start-interface.png";
  EXPECT_TRUE(spin_until([&] { return x11.screenshot(window->id, opened, kInterfaceColour).has_colour; }, 60s))
      << "the interface never opened; see " << opened;
  const Database database = Database::at_path(folder / Database::kFileName);
  EXPECT_EQ(scalar_text(database, "SELECT count(*) FROM incoming_emails WHERE body_digest = ''"), "0");
}

}  // namespace
}  // namespace quillmarsh::test
