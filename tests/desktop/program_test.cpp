// The built program seen from outside: its window on the X server, its tray item on the session bus,
// second launches and the ways it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/support/desktop_process.hpp"
#include "desktop/support/gtk_support.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/command_host_session.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;

// The fill of the agreement's accept button: on a fresh installation the page shows it only after the
// program answered the start-up reads (language and agreement status).
constexpr unsigned kReadyPillColour = 0x563a9c;

class ProgramTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(gtk_ready()) << "these tests need an X display (scripts/test starts one)";
    x11_ = std::make_unique<X11Display>();
    bus_ = std::make_unique<PrivateBus>();
    tray_ = std::make_unique<FakeTrayHost>(bus_->connection());
  }

  void start(std::vector<std::string> arguments = {}) {
    app_ = std::make_unique<AppProcess>(home_.path(), bus_->address(), std::move(arguments));
    // The tray item is built at the end of start-up: from then on the program is set up.
    ASSERT_TRUE(spin_until([&] { return !tray_->items().empty() || !app_->running(); }, 60s))
        << "the program did not register its tray item";
    ASSERT_TRUE(app_->running()) << "the program ended during start-up";
  }

  // On a desktop without a tray host nothing registers: the shown window tells that the program is up.
  void start_without_tray() {
    tray_.reset();
    app_ = std::make_unique<AppProcess>(home_.path(), bus_->address(), std::vector<std::string>{});
    ASSERT_TRUE(wait_viewable(true, 120s)) << "the program showed no window";
    // The window shows before the start has brought the database up to date; the page asks the program
    // only once it has, and draws the agreement's accept button on the answer (the agreement is never
    // accepted here).
    const auto shot = home_.path() / "started.png";
    ASSERT_TRUE(spin_until(
        [&] {
          auto info = window();
          return info && x11_->screenshot(info->id, shot, kReadyPillColour).has_colour;
        },
        120s))
        << "the program's start did not end; see " << shot;
  }

  std::filesystem::path data_folder() const { return home_.path() / "data" / "com.quillmarsh.desktop"; }

  std::optional<WindowInfo> window() { return x11_->main_window(app_->pid()); }

  bool wait_viewable(bool viewable, std::chrono::milliseconds limit = 60s) {
    return spin_until(
        [&] {
          auto info = window();
          return viewable ? info && info->viewable : !info || !info->viewable;
        },
        limit);
  }

  int second_launch(std::vector<std::string> arguments) {
    return run_second_launch(home_.path(), bus_->address(), std::move(arguments));
  }

  // The settings the close request reads, written as the database would hold them.
  void write_settings(const std::string& sql) {
    EXPECT_EQ(run_sql_beside(home_.path() / "data" / "com.quillmarsh.desktop" / "quillmarsh.sqlite3", sql), "");
  }

  void set_background_mode(const std::string& value) {
    write_settings(
        "CREATE TABLE IF NOT EXISTS settings (id INTEGER PRIMARY KEY, background_mode INTEGER NOT NULL DEFAULT 1);"
        "INSERT OR IGNORE INTO settings (id) VALUES (1);"
        "UPDATE settings SET background_mode = " +
        value + " WHERE id = 1;");
  }

  std::string tray_text(const char* property) {
    GVariant* value = tray_->item_property(property);
    if (!value) return "";
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      text = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      const char* title = nullptr;
      g_variant_get_child(value, 2, "&s", &title);
      text = title;
    } else {
      char* printed = g_variant_print(value, FALSE);
      text = printed;
      g_free(printed);
    }
    g_variant_unref(value);
    return text;
  }

  void click_tray_menu(int item) {
    GVariant* reply = tray_->call_item("/MenuBar", "com.canonical.dbusmenu", "Event",
                                       g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  void primary_click() {
    GVariant* reply =
        tray_->call_item("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  TempDir home_;
  std::unique_ptr<X11Display> x11_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeTrayHost> tray_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(ProgramTest, OpensItsWindowCentredAtItsSizeAndShowsTheVersion) {
  start();
  ASSERT_TRUE(wait_viewable(true));
  auto info = *window();
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 800);
  EXPECT_EQ(info.min_width, 1024);
  EXPECT_EQ(info.min_height, 680);
  EXPECT_EQ(info.x, (x11_->screen_width() - 1280) / 2);
  EXPECT_EQ(info.y, (x11_->screen_height() - 800) / 2);

  // The page draws the agreement's accept button in this colour only after the program answered.
  const auto artefact = std::filesystem::path(QUILLMARSH_BINARY_DIR) / "artefacts" / "main-window.png";
  X11Display::Shot shot;
  bool ready = spin_until(
      [&] {
        shot = x11_->screenshot(info.id, artefact, kReadyPillColour);
        return shot.has_colour;
      },
      30s);
  EXPECT_TRUE(ready) << "the page never showed the agreement; see " << artefact;
  EXPECT_GT(shot.colours, 50u) << "the window looks blank; see " << artefact;
  EXPECT_TRUE(std::filesystem::exists(artefact));
}

TEST_F(ProgramTest, TrayItemCarriesTheTooltipAndTheTwoMenuItems) {
  start();
  EXPECT_EQ(tray_text("ToolTip"), "Quillmarsh");
  EXPECT_EQ(tray_text("Menu"), "'/MenuBar'");
  EXPECT_EQ(tray_text("ItemIsMenu"), "false");
  GVariant* layout = tray_->call_item("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  char* printed = g_variant_print(layout, FALSE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(layout);
  auto open = text.find("'Open Quillmarsh'");
  auto quit = text.find("'Quit Quillmarsh'");
  ASSERT_NE(open, std::string::npos) << text;
  ASSERT_NE(quit, std::string::npos) << text;
  EXPECT_LT(open, quit);
}

// Modes that differ from 0700 for a folder and 0600 for a file, anywhere in `folder`; links are not followed.
std::vector<std::string> wider_than_private(const std::filesystem::path& folder) {
  std::vector<std::string> wider;
  auto check = [&](const std::filesystem::path& path) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0 || S_ISLNK(found.st_mode)) return;
    const mode_t wanted = S_ISDIR(found.st_mode) ? 0700 : 0600;
    if ((found.st_mode & 07777) != wanted) wider.push_back(path.string() + " " + std::to_string(found.st_mode & 07777));
  };
  check(folder);
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) check(entry.path());
  return wider;
}

// Restores the test's own file-creation mask.
struct CreationMask {
  explicit CreationMask(mode_t mask) : before(::umask(mask)) {}
  ~CreationMask() { ::umask(before); }
  mode_t before;
};

TEST_F(ProgramTest, ItsDataIsPrivateFromTheFirstStartAndASecondStartNarrowsWhatWasLeftWider) {
  CreationMask desktop_mask(022);
  const auto data = home_.path() / "data" / "com.quillmarsh.desktop";
  start();
  ASSERT_TRUE(wait_viewable(true));
  // The web view makes its folders once the page loads.
  ASSERT_TRUE(spin_until([&] {
    return std::filesystem::exists(data / "webview") && std::filesystem::exists(data / "webview-cache");
  }, 30s));
  spin_for(1s);
  EXPECT_EQ(wider_than_private(data), std::vector<std::string>{});
  click_tray_menu(2);
  ASSERT_EQ(app_->wait_exit(15s), 0);
  EXPECT_EQ(wider_than_private(data), std::vector<std::string>{});

  // What an earlier version or another program left wider is narrowed; what a link leads to is not.
  const auto outside = home_.path() / "shared.txt";
  std::ofstream(outside) << "not the program's";
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  std::filesystem::create_symlink(outside, data / "shared-link");
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "quillmarsh.sqlite3").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((data / "webview").c_str(), 0755), 0);
  // The tray host already knows an item from the first start: the narrowing itself is waited for.
  app_ = std::make_unique<AppProcess>(home_.path(), bus_->address(), std::vector<std::string>{});
  spin_until([&] { return wider_than_private(data).empty() || !app_->running(); }, 60s);
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(wider_than_private(data), std::vector<std::string>{});
  struct stat found {};
  ASSERT_EQ(::stat(outside.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 07777, 0644u);
}

TEST_F(ProgramTest, TrayQuitEndsTheProcessWithCodeZero) {
  start();
  click_tray_menu(2);
  EXPECT_EQ(app_->wait_exit(15s), 0);
}

TEST_F(ProgramTest, HiddenStartMapsNoWindowUntilASecondLaunchWithoutHidden) {
  start({"--hidden"});
  spin_for(1s);
  EXPECT_TRUE(wait_viewable(false, 0ms)) << "a hidden start mapped its window";

  EXPECT_EQ(second_launch({"--hidden"}), 0);
  spin_for(1s);
  EXPECT_TRUE(wait_viewable(false, 0ms)) << "a second launch with --hidden showed the window";

  // Exact comparison: neither letter case nor a value makes it the hidden switch.
  EXPECT_EQ(second_launch({"--Hidden"}), 0);
  EXPECT_TRUE(wait_viewable(true)) << "a second launch without --hidden did not show the window";
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(tray_->items().size(), 1u) << "the second launch built a tray item of its own";
}

TEST_F(ProgramTest, SecondLaunchWithoutArgumentsShowsTheHiddenWindow) {
  start({"--hidden"});
  EXPECT_EQ(second_launch({}), 0);
  EXPECT_TRUE(wait_viewable(true));
  EXPECT_TRUE(app_->running());
}

TEST_F(ProgramTest, CloseWithBackgroundModeOnHidesAndTheTrayBringsItBack) {
  start();
  ASSERT_TRUE(wait_viewable(true));
  set_background_mode("1");
  x11_->request_close(window()->id);
  EXPECT_TRUE(wait_viewable(false));
  spin_for(500ms);
  EXPECT_TRUE(app_->running());

  primary_click();
  EXPECT_TRUE(wait_viewable(true)) << "a primary click did not show the window";
  x11_->request_close(window()->id);
  ASSERT_TRUE(wait_viewable(false));
  click_tray_menu(1);
  EXPECT_TRUE(wait_viewable(true)) << "\"Open Quillmarsh\" did not show the window";
}

// Hidden with no tray icon, the window could never be found again: the close quits unless the user chose
// otherwise in the notice that tells so.
TEST_F(ProgramTest, WithoutATrayHostCloseAsksOnceThenDoesAsChosen) {
  start_without_tray();
  set_background_mode("1");
  x11_->request_close(window()->id);
  std::optional<WindowInfo> notice;
  ASSERT_TRUE(spin_until([&] { return (notice = x11_->window_titled(app_->pid(), "Closing Quillmarsh")).has_value(); }))
      << "no notice about the missing tray";
  EXPECT_TRUE(app_->running());
  // Dismissed, the notice counts as seen: the program quits, and from now on a close quits at once.
  x11_->request_close(notice->id);
  EXPECT_EQ(app_->wait_exit(15s), 0);

  start_without_tray();
  x11_->request_close(window()->id);
  EXPECT_EQ(app_->wait_exit(15s), 0);
  EXPECT_FALSE(x11_->window_titled(app_->pid(), "Closing Quillmarsh"));

  // "Keep running in the background" chosen: a close hides, and a second launch brings the window back.
  {
    std::ofstream(data_folder() / "no-tray-choice") << "keep-running\n";
  }
  start_without_tray();
  x11_->request_close(window()->id);
  EXPECT_TRUE(wait_viewable(false));
  spin_for(500ms);
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(second_launch({}), 0);
  EXPECT_TRUE(wait_viewable(true));
}

TEST_F(ProgramTest, ATrayHostThatGoesAwayBringsTheHiddenWindowBackAndCloseThenAsks) {
  start();
  ASSERT_TRUE(wait_viewable(true));
  set_background_mode("1");
  x11_->request_close(window()->id);
  ASSERT_TRUE(wait_viewable(false));
  tray_.reset();
  EXPECT_TRUE(wait_viewable(true)) << "the window stayed hidden with no tray to bring it back";
  x11_->request_close(window()->id);
  EXPECT_TRUE(spin_until([&] { return x11_->window_titled(app_->pid(), "Closing Quillmarsh").has_value(); }));
}

// A logout, `kill`, Ctrl+C or a closed terminal ends the program as "Quit Quillmarsh" does.
TEST_F(ProgramTest, AQuitSignalEndsTheProcessWithCodeZeroAndTheDatabaseClosed) {
  const auto log = data_folder() / "quillmarsh.sqlite3-wal";
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    tray_.reset();
    tray_ = std::make_unique<FakeTrayHost>(bus_->connection());
    start();
    ASSERT_TRUE(wait_viewable(true));
    ASSERT_EQ(::kill(app_->pid(), signal), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    EXPECT_EQ(std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0u, 0u);
  }
}

// Mid-campaign, on the test's own bus and keyring: the message in transit is answered and recorded,
// nothing else goes out, and the campaign stays as a quit leaves it.
TEST_F(ProgramTest, AQuitSignalMidCampaignRecordsTheMessageInTransitAndClosesTheDatabase) {
  const char* own_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(own_bus, nullptr) << "this test needs the keyring's session bus (scripts/test gives it one)";
  test::SmtpScript slow;
  slow.delay_at = "DOT";
  slow.delay = 2s;
  test::ScriptedSmtpServer server;
  server.set_session_scripts({slow});
  auto database = Database::initialize(data_folder());
  ASSERT_TRUE(database) << database.error();
  auto scalar = [&](const std::string& sql) -> std::string {
    auto connection = database->connect();
    if (!connection) return connection.error();
    auto statement = connection->prepare(sql);
    if (!statement) return "<no statement>";
    auto row = statement->step();
    if (!row || !*row) return "<none>";
    return statement->is_null_at(0) ? "NULL" : statement->get_text_at(0);
  };
  auto wait_for = [&](const std::string& sql, const std::string& value, std::chrono::seconds limit) {
    return spin_until([&] { return scalar(sql) == value; }, limit);
  };
  // Keyring entries are per account id: an id of this process only.
  const std::int64_t account = 2'000'000 + (getpid() % 100'000) * 10;
  const std::string id_text = std::to_string(account);
  write_settings("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, default_limit, "
                 "is_active, is_verified, verification_recipient) VALUES (" + id_text + ", 'A', '127.0.0.1', " +
                 std::to_string(server.port()) + ", 'none', 'sender', 'news@sender.example', 1000, 1, 1, "
                 "'me@example.com');"
                 "INSERT INTO email_lists (id, name) VALUES (1, 'L');"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
                 "INSERT INTO contacts (email, first_name, consent_source) SELECT 'r' || i || '@example.com', "
                 "'R' || i, 't' FROM n;"
                 "INSERT INTO list_contacts (list_id, contact_id) SELECT 1, id FROM contacts;");
  ASSERT_TRUE(secrets::set_smtp_password(account, "secret"));
  std::int64_t campaign = 0;
  {
    test::Host host(home_.path() / "data");
    ASSERT_TRUE(host.started());
    nlohmann::json input{{"name", "C"}, {"subject", "Hi {{first_name}}"}, {"messageFormat", "plain"},
                         {"htmlBody", ""}, {"textBody", "Hello {{email}}"}, {"listId", 1}, {"listIds", {1}},
                         {"delayMinSeconds", 0}, {"delayMaxSeconds", 0}, {"verifyBeforeSend", false},
                         {"unsubscribeEnabled", true},
                         {"smtpAccounts", {{{"smtpAccountId", account}, {"enabled", true}, {"campaignLimit", 1000}}}},
                         {"signatureId", nullptr}, {"attachments", nlohmann::json::array()}};
    auto saved = host.call("save_campaign", {{"input", input}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    campaign = saved["ok"]["id"];
    // Approved as the test send and the review leave it, then scheduled far ahead.
    write_settings("UPDATE campaigns SET test_sent_at = CURRENT_TIMESTAMP, reviewed_at = CURRENT_TIMESTAMP, "
                   "status = 'reviewed' WHERE id = " + std::to_string(campaign));
    auto scheduled = host.call("schedule_campaign",
                               {{"input", {{"campaignId", campaign}, {"scheduledAt", "2200-01-01T00:00:00Z"}}}});
    ASSERT_TRUE(scheduled.contains("ok")) << scheduled;
    host.stop();
  }
  // Due now: the program's scheduler starts it as soon as it is up.
  const std::string campaign_text = std::to_string(campaign);
  write_settings("UPDATE campaigns SET scheduled_at = datetime('now', '-1 minute') WHERE id = " + campaign_text);
  tray_.reset();
  app_ = std::make_unique<AppProcess>(home_.path(), own_bus, std::vector<std::string>{});
  const std::string rows = " FROM deliveries WHERE campaign_id = " + campaign_text;
  ASSERT_TRUE(wait_for("SELECT COUNT(*)" + rows + " AND status = 'sending'", "1", 30s))
      << scalar("SELECT status FROM campaigns WHERE id = " + campaign_text);
  const auto accepted = server.accepted_messages();
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait_exit(30s), 0);
  const auto log = data_folder() / "quillmarsh.sqlite3-wal";
  EXPECT_EQ(std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0u, 0u);
  EXPECT_EQ(server.accepted_messages(), accepted + 1);
  EXPECT_EQ(scalar("SELECT group_concat(status || '=' || n) FROM (SELECT status, COUNT(*) AS n" + rows +
                   " GROUP BY status ORDER BY status)"),
            "pending=4,successful=1");
  EXPECT_EQ(scalar("SELECT status FROM campaigns WHERE id = " + campaign_text), "running");
  (void)secrets::delete_smtp_password(account);
}

TEST_F(ProgramTest, CloseQuitsWhenBackgroundModeIsOffOrUnreadable) {
  struct Case {
    std::string name;
    std::function<void(ProgramTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"off", [](ProgramTest& t) { t.set_background_mode("0"); }},
      {"not an integer", [](ProgramTest& t) { t.set_background_mode("'yes'"); }},
      {"no settings row", [](ProgramTest& t) {
         t.set_background_mode("1");
         t.write_settings("DELETE FROM settings;");
       }},
      {"no settings table", [](ProgramTest& t) { t.write_settings("DROP TABLE IF EXISTS settings;"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray_.reset();
    tray_ = std::make_unique<FakeTrayHost>(bus_->connection());
    start();
    ASSERT_TRUE(wait_viewable(true));
    c.arrange(*this);
    x11_->request_close(window()->id);
    EXPECT_EQ(app_->wait_exit(15s), 0);
  }
}

}  // namespace
}  // namespace quillmarsh::test
