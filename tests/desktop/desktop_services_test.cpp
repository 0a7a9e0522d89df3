// Desktop services: launch at login, external web addresses and notifications.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "common/private_files.hpp"
#include "desktop/support/desktop_process.hpp"
#include "desktop/support/gtk_support.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"
#include "sending/app_state.hpp"
#include "shell/autostart.hpp"
#include "shell/external_url.hpp"
#include "shell/gtk/notifications.hpp"
#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

// A file that is missing or cannot be opened gives an empty string, which wait_for_file treats as
// not yet written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in program that writes its own path and its arguments, one per line.
void write_recorder(const std::filesystem::path& program, const std::filesystem::path& record) {
  // The programs sit in oddly named folders that do not exist yet.
  std::filesystem::create_directories(program.parent_path());
  std::ofstream out(program);
  // Written aside and moved into place, so a reader never sees half a record.
  out << "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
      << record.string() << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
  // Closed before anyone runs it: the text must be flushed, and Linux refuses to execute a file
  // that is still open for writing.
  out.close();
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

// Existence alone is not enough, since a file can be there before its text is; the wait lasts
// until there is something to read.
bool wait_for_file(const std::filesystem::path& path) {
  return test::spin_until([&] { return std::filesystem::exists(path) && !read_file(path).empty(); }, 60s);
}

TEST(LaunchAtLogin, EntryStartsTheProgramHiddenWhateverItsPath) {
  test::TempDir temp;
  const std::vector<std::string> folders = {
      "plain",
      "with spaces",
      "quote \" and 'single'",
      "dollar $HOME and `tick`",
      "back\\slash",
  };
  for (const auto& name : folders) {
    SCOPED_TRACE(name);
    auto program = temp.path() / name / "quillmarsh";
    // The recorder's script puts this path in single quotes, so a folder name with a quote in it
    // would break the script. The index is used instead: name refers to the vector's own element,
    // so its address less the start gives 0 to 4.
    auto record = temp.path() / ("record-" + std::to_string(&name - folders.data()));
    write_recorder(program, record);
    auto autostart = temp.path() / "autostart";
    // Every round writes the same entry, so each path also has to replace the one before it.
    ASSERT_TRUE(shell::enable_launch_at_login(program, autostart));
    auto entry = autostart / shell::kAutostartFileName;
    // The desktop's own reader of entries launches it, as the session does at login.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_file(entry);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    // The launch returns as soon as the process is started; the record follows later.
    ASSERT_TRUE(wait_for_file(record));
    // The first line is the script's own path as it was started, so one wrongly quoted character
    // would show here or keep the program from starting at all. Nothing may follow --hidden.
    EXPECT_EQ(read_file(record), program.string() + "\n--hidden\n");
  }
}

TEST(LaunchAtLogin, PercentSignsAreDoubledForFieldCodes) {
  // GLib checks the program's existence before expanding %%, so this case is checked as text.
  const std::string hidden[] = {"--hidden"};
  // A single percent sign begins a field code in an Exec line, so "100% quill" has to be written
  // as "100%% quill" to be read back as the same path.
  EXPECT_EQ(shell::desktop_exec_value("/opt/100% quill/quillmarsh", hidden).value(),
            "\"/opt/100%% quill/quillmarsh\" \"--hidden\"");
}

TEST(LaunchAtLogin, EnableWritesAndDisableRemovesTwiceOver) {
  test::TempDir temp;
  auto autostart = temp.path() / "config" / "autostart";
  auto entry = autostart / shell::kAutostartFileName;
  // The second round meets an entry that is already there, and in the loop further down one that
  // is already gone; both must still succeed.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(shell::enable_launch_at_login("/opt/quillmarsh/quillmarsh", autostart));
    EXPECT_TRUE(std::filesystem::exists(entry));
  }
  auto text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // The line breaks on both sides make this match the whole line, so an extra argument or a prefix
  // would fail.
  EXPECT_NE(text.find("\nExec=\"/opt/quillmarsh/quillmarsh\" \"--hidden\"\n"), std::string::npos);
  // No temporary neighbour of the entry may be left in the folder.
  EXPECT_FALSE(std::filesystem::exists(autostart / (std::string(shell::kAutostartFileName) + ".tmp")));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(shell::disable_launch_at_login(autostart));
    EXPECT_FALSE(std::filesystem::exists(entry));
  }
}

// An entry is read line by line, so a line break in the path would end the Exec line early and
// turn the rest into a line of its own. The path is refused and no entry is written.
TEST(LaunchAtLogin, RefusesAPathWithAControlCharacter) {
  test::TempDir temp;
  auto result = shell::enable_launch_at_login("/opt/quill\nmarsh", temp.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the program path contains a control character");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / shell::kAutostartFileName));
}

TEST(LaunchAtLogin, FolderFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied, because setenv may invalidate the pointer getenv returned. The pointer itself is used
  // later only to tell a variable that was unset from one that was empty, so that each is put back
  // as it was.
  std::string kept = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/tmp/quillmarsh-config", 1);
  EXPECT_EQ(shell::autostart_folder().value(), "/tmp/quillmarsh-config/autostart");
  if (saved) {
    setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(ExternalUrl, OnlyWebAddressesCount) {
  struct Case {
    std::string url;
    bool web;
  };
  const std::vector<Case> cases = {
      {"https://quillmarsh.example/help", true},
      {"HTTPS://quillmarsh.example/", true},
      {"http://localhost:8080/x?y=1#z", true},
      {"https://", false},
      {"https:///path", false},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {" https://example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--new-window", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_web_url(c.url), c.web) << c.url;
}

TEST(ExternalUrl, OpenerGetsTheAddressAsOneArgumentWithoutAShell) {
  test::TempDir temp;
  auto record = temp.path() / "record";
  auto opener = temp.path() / "opener";
  write_recorder(opener, record);
  // A shell would split this at the semicolon and the ampersand, run id twice and drop the quotes.
  // The recorder prints one argument per line, so the address coming back whole on a single line
  // shows that neither happened.
  const std::string url = "https://example.com/a;touch%20x$(id)`id`&b='1'";
  ASSERT_TRUE(shell::launch_external_url(url, opener.string()));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(read_file(record), opener.string() + "\n" + url + "\n");
}

// The program makes its own files under a private mask; the browser the opener may start must not inherit it.
TEST(ExternalUrl, TheOpenerRunsWithTheUsersOwnFileCreationMask) {
  test::TempDir temp;
  auto record = temp.path() / "record";
  auto opener = temp.path() / "opener";
  {
    // The inner scope closes the script before it is run.
    std::ofstream out(opener);
    out << "#!/bin/sh\numask > '" << record.string() << ".part' && mv '" << record.string() << ".part' '"
        << record.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // The mask belongs to the whole process. It is set to a known 022 first, so the expected output
  // does not depend on who runs the tests, and put back before the first assertion that could
  // leave the test.
  const mode_t before = ::umask(022);
  private_files::narrow_creation_mask();
  const bool launched = static_cast<bool>(shell::launch_external_url("https://example.com/", opener.string()));
  ::umask(before);
  ASSERT_TRUE(launched);
  ASSERT_TRUE(wait_for_file(record));
  // The shell prints the mask as four octal digits, so 022 reads 0022; the narrowed mask would
  // show another value.
  EXPECT_EQ(read_file(record), "0022\n");
}

TEST(ExternalUrl, RefusedAddressesStartNothing) {
  test::TempDir temp;
  auto record = temp.path() / "record";
  auto opener = temp.path() / "opener";
  write_recorder(opener, record);
  auto refused = shell::launch_external_url("file:///etc/passwd", opener.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Only a valid HTTP or HTTPS external URL can be opened.");
  // This address is valid, so the failure comes from starting the opener and has its own message.
  // The opener's absence is reported to the caller, not lost in the child process.
  auto missing = shell::launch_external_url("https://example.com/", (temp.path() / "no-such-opener").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The operating system could not open the external URL.");
  // That nothing was started cannot be waited for, so a wrongly started recorder gets a moment to
  // leave its file.
  test::spin_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A notification server on a private bus that records what it is shown, or never answers.
class FakeNotificationServer {
 public:
  // The object registers its own address with the bus, so it must stay where it is until its
  // destructor has unregistered it. With answer false, Notify calls are recorded but get no reply.
  FakeNotificationServer(GDBusConnection* bus, bool answer) : bus_(bus), answer_(answer) {
    static const char* xml = R"XML(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
        <arg type="u" direction="out"/></method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    </interface></node>)XML";
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          // The handler is a plain C callback and cannot capture anything, so the server comes in
          // through the user data.
          auto* server = static_cast<FakeNotificationServer*>(data);
          std::string_view name = method;
          if (name == "Notify") {
            const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            // The strings are borrowed from the parameters and valid only as long as those are, so
            // they are copied into seen_ at once. The null places skip the values that the tests
            // do not look at.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, &icon, &summary, &body, nullptr,
                          nullptr, nullptr);
            // Recorded before the choice to answer, so a call that is left hanging still counts as
            // seen.
            server->seen_.push_back(std::string(app) + "|" + summary + "|" + body);
            if (!server->answer_) {
              // Keeping the invocation without returning a value leaves the caller waiting for its
              // reply until this server is gone.
              server->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
              return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          } else if (name == "GetCapabilities") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)));
          } else {
            // The interface declares three methods, so what is left here is GetServerInformation.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
          }
        },
        nullptr, nullptr, {}};
    std::tie(object_, owner_) = test::serve_on_bus(bus_, "org.freedesktop.Notifications",
                                                   "/org/freedesktop/Notifications", xml, &vtable, this);
  }
  // The name is given up and the object unregistered before the members go, so no later call can
  // reach a destroyed server.
  ~FakeNotificationServer() {
    for (auto* invocation : held_) g_object_unref(invocation);
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  GDBusConnection* bus_;
  bool answer_;
  guint object_ = 0;
  guint owner_ = 0;
  std::vector<std::string> seen_;
  std::vector<GDBusMethodInvocation*> held_;
};

// The notifier reaches the session bus of the environment; each case gets a bus of its own first.
class NotifierTest : public ::testing::Test {
 protected:
  // The bus is a member and so already running when this is called. The variable must be set
  // before a test creates its notifier.
  void SetUp() override { g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), TRUE); }
  test::PrivateBus bus_;
};

TEST_F(NotifierTest, ShowsTitleAndBody) {
  FakeNotificationServer server(bus_.connection(), true);
  // Declared after the server, so it finds the name served and is destroyed while the server is
  // still there.
  desktop::DesktopNotifier notifier;
  notifier.notify("Campaign started", "Spring newsletter is sending.");
  ASSERT_TRUE(test::spin_until([&] { return !server.seen().empty(); }, 60s));
  EXPECT_EQ(server.seen().front(), "Quillmarsh|Campaign started|Spring newsletter is sending.");
}

// The backend's notices, shown by the notifier as the desktop program shows them.
class NoticesToNotifier : public runtime::NotificationSink {
 public:
  void notify(std::string_view title, std::string_view body) override {
    notifier_.notify(std::string(title), std::string(body));
  }

 private:
  desktop::DesktopNotifier notifier_;
};

// Servers read a notice as markup, and a campaign's name and a server's reply come from outside:
// each reaches the server escaped, so it shows as written.
TEST_F(NotifierTest, MarkupInACampaignsNameAndErrorReachesTheServerEscaped) {
  FakeNotificationServer server(bus_.connection(), true);
  test::TempDir home;
  auto database = Database::initialize(home.path() / "com.quillmarsh.desktop");
  ASSERT_TRUE(database) << database.error();
  {
    // The inner scope ends this connection before the application state opens the same database.
    auto connection = database->connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(
        "INSERT INTO email_lists (id, name) VALUES (1, 'L');"
        "INSERT INTO campaigns (id, name, subject, list_id) VALUES (1, 'Spring <a href=\"https://example.invalid/\">"
        "verify your account</a> & <b>sale</b>', 'S', 1);"));
  }
  // Runtime, app and state are built each on the one before and so destroyed in the reverse order.
  runtime::Runtime runtime{runtime::Runtime::Sizes{1, 1}};
  runtime::App app(runtime, runtime::App::Services{.notifications = std::make_shared<NoticesToNotifier>()});
  AppState state = AppState::create(*database, app);
  // Only the id is passed, so the campaign's name has to come from the row inserted above. The
  // last byte, 0xff, is never valid in UTF-8, which D-Bus requires of its strings; it has to
  // arrive as the replacement character U+FFFD.
  state.notify_campaign_failed(1, "550 <img src=\"https://example.invalid/x.png\"/> & \xff");
  ASSERT_TRUE(test::spin_until([&] { return !server.seen().empty(); }, 60s));
  // The curly quotes belong to the notice's own wording and stay as they are; the campaign's
  // straight quotes, angle brackets and ampersands become entities. A doubly escaped text would
  // show &amp;lt; and fail.
  EXPECT_EQ(server.seen().front(),
            "Quillmarsh|Quillmarsh campaign paused|"
            "\u201CSpring &lt;a href=&quot;https://example.invalid/&quot;&gt;verify your account&lt;/a&gt; &amp; "
            "&lt;b&gt;sale&lt;/b&gt;\u201D stopped sending: 550 &lt;img src=&quot;https://example.invalid/x.png&quot;/&gt; "
            "&amp; \uFFFD");

  // A plain notifier, without the application state, escapes the title as well as the body, so its
  // callers must hand over raw text. Escaping beforehand would make the entities themselves
  // visible to the user.
  desktop::DesktopNotifier notifier;
  notifier.notify("New <i>mail</i> & more", "Ann's \"reply\"");
  ASSERT_TRUE(test::spin_until([&] { return server.seen().size() == 2; }, 60s));
  EXPECT_EQ(server.seen().back(), "Quillmarsh|New &lt;i&gt;mail&lt;/i&gt; &amp; more|Ann&apos;s &quot;reply&quot;");
}

TEST_F(NotifierTest, NeverBlocksTheCallerWithAHungServer) {
  FakeNotificationServer server(bus_.connection(), false);
  desktop::DesktopNotifier notifier;
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) notifier.notify("New mail", "Message " + std::to_string(i));
  // The server never replies, so a notify that waited even for the first call would run past this
  // limit. The hundred notices must be queued and sent elsewhere.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 200ms);
  ASSERT_TRUE(test::spin_until([&] { return !server.seen().empty(); }, 60s));
  // Leaves time for a second call to arrive, which would show that the notices are not sent
  // strictly one after another.
  test::spin_for(300ms);
  EXPECT_EQ(server.seen().size(), 1u) << "the worker went on past the unanswered call";
}

TEST_F(NotifierTest, NeverBlocksTheCallerWithoutAServer) {
  auto begun = std::chrono::steady_clock::now();
  {
    // The inner scope puts the notifier's destruction inside the measured time: shutting down must
    // not wait for a server that does not exist. The 100 ms spent spinning count towards the one
    // second too.
    desktop::DesktopNotifier notifier;
    notifier.notify("Campaign finished", "Done.");
    test::spin_for(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

}  // namespace
}  // namespace quillmarsh
