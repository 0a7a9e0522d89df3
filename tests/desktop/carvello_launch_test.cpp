// Invoicing-app requests handed to the built program by its command line: a forwarded request is
// answered by the running instance, and a first launch with its own request exits once every
// request it is serving has answered.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/support/desktop_process.hpp"
#include "desktop/support/gtk_support.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "test_support/run_program.hpp"
#include "storage/db.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller starts a program that reads it.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, which lets failure messages quote a log that may not
// have been written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CarvelloLaunch : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(gtk_ready()) << "these tests need an X display (scripts/test starts one)";
    x11_ = std::make_unique<X11Display>();
    bus_ = std::make_unique<PrivateBus>();
    tray_ = std::make_unique<FakeTrayHost>(bus_->connection());
    auto folder = home_.path() / "tmp" / "carvello-quillmarsh";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    // Resolving links needs the folder to exist, hence after its creation. Every request,
    // attachment and response path in the tests is built from this resolved form.
    root_ = std::filesystem::canonical(folder);
    // Points the launched program's temporary folder into the test's own home, so the exchange
    // folder made above is the one found under it. Both launches of a test take this from
    // options_.
    options_.environment["TMPDIR"] = (home_.path() / "tmp").string();
  }

  // The wait also ends when the program exits, so a crash at startup does not cost the full two
  // minutes. It therefore passes for a program that is already gone, and callers check running()
  // themselves.
  void start(std::vector<std::string> arguments) {
    app_ = std::make_unique<AppProcess>(home_.path(), bus_->address(), std::move(arguments), options_);
    ASSERT_TRUE(spin_until([&] { return !tray_->items().empty() || !app_->running(); }, 120s))
        << "the program did not register its tray item";
  }

  // No main window at all counts as not viewable, the same as one that exists but is hidden.
  bool viewable() {
    auto info = x11_->main_window(app_->pid());
    return info && info->viewable;
  }

  // An unlocked keyring of this test's own on the private bus, holding the account's password.
  void keyring_with_password(std::int64_t account_id) {
    auto keyring = home_.path() / "keyring";
    std::filesystem::create_directories(keyring / "data");
    std::filesystem::create_directories(keyring / "runtime");
    std::filesystem::permissions(keyring / "runtime", std::filesystem::perms::owner_all);
    // Set in the test's own process, because the keyring daemon and the two command line tools
    // below inherit their environment from it. The entries stay in env_ for the rest of the test.
    env_.emplace_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (keyring / "data").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (keyring / "runtime").string()));
    // With --unlock the daemon reads the keyring's password from standard input, so nobody is
    // prompted for it. It goes on in the background after this command returns.
    ASSERT_EQ(run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"}, "carvello-test")
                  .exit_code,
              0);
    // The daemon may claim its bus name only after the command above has returned, and storing a
    // secret before that could fail. NameHasOwner just asks; it does not start a service by
    // itself.
    ASSERT_TRUE(spin_until(
        [] {
          auto answer = run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                     "string:org.freedesktop.secrets"});
          return answer.output.find("boolean true") != std::string::npos;
        },
        20s));
    // secret-tool reads the secret from standard input. The service and account attributes are the
    // lookup key: account 41 is stored under smtp-account-41.
    ASSERT_EQ(run_program({"secret-tool", "store", "--label=Quillmarsh test", "service", "com.quillmarsh.desktop.smtp",
                           "account", "smtp-account-" + std::to_string(account_id)},
                          "secret")
                  .exit_code,
              0);
  }

  void database_sql(const std::string& sql) {
    auto folder = home_.path() / "data" / "com.quillmarsh.desktop";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(run_sql_beside(folder / "quillmarsh.sqlite3", sql), "");
  }

  // Writes the attachment as well as building the text, so the file exists before the request is
  // handed over. The id goes unescaped into the JSON and the file name: "own" gives own.pdf, and
  // an id with quotes or slashes would break both.
  std::string send_request(const std::string& id) {
    write_file(root_ / (id + ".pdf"), "%PDF-1.4 test document");
    return R"({"version":2,"requestId":")" + id + R"(","action":"send","messages":[{"sourceKind":"invoice","sourceId":")" +
           id + R"(","displayNumber":")" + id +
           R"(","toEmail":"client@example.com","subject":"Invoice","textBody":"Attached.","htmlBody":"",)"
           R"("attachments":[{"path":")" +
           (root_ / (id + ".pdf")).string() + R"(","fileName":"invoice.pdf","contentType":"application/pdf"}]}]})";
  }

  // Members are destroyed from the last to the first: the program goes before the tray, bus and
  // display it is connected to, and the home folder that holds its files goes last.
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::filesystem::path root_;
  LaunchOptions options_;
  std::unique_ptr<X11Display> x11_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeTrayHost> tray_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(CarvelloLaunch, AForwardedRelativeRequestIsAnsweredInTheSecondLaunchesFolder) {
  start({"--hidden"});
  ASSERT_TRUE(app_->running());
  std::filesystem::create_directory(root_ / "batch");
  write_file(root_ / "batch" / "inv-7.json", R"({"version":2,"requestId":"inv-7","action":"status"})");

  // Only the second launch gets this working folder, so the bare name inv-7.json can be found only
  // if it is resolved against the caller's folder, not the running instance's.
  LaunchOptions second = options_;
  second.working_folder = root_ / "batch";
  EXPECT_EQ(run_second_launch(home_.path(), bus_->address(), {"--carvello-integration", "inv-7.json"}, second), 0)
      << read_file(home_.path() / "second-launch.log");
  auto response = root_ / "batch" / "inv-7.response.json";
  // The second launch's exit only shows that the request was handed over; the running instance
  // writes the answer in its own time.
  ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(response); }, 60s));
  EXPECT_NE(read_file(response).find(R"("requestId":"inv-7")"), std::string::npos);
  // The fresh home has no SMTP account, so this text shows the request was really carried out and
  // not merely echoed with its id.
  EXPECT_NE(read_file(response).find("Add and verify an active SMTP account in Quillmarsh."), std::string::npos);
  // The hidden window stays hidden and the instance keeps running.
  spin_for(500ms);
  EXPECT_FALSE(viewable());
  EXPECT_TRUE(app_->running());
}

TEST_F(CarvelloLaunch, AFirstLaunchExitsOnlyOnceAForwardedRequestHasAnsweredToo) {
  // The first launch's own message is held until the forwarded request has been handed over; the
  // forwarded one follows it (one request sends at a time) and is held until the own one has answered.
  SmtpScript held_session;
  held_session.hold_at = "DOT";
  // Copied after hold_at is set, so both sessions are held. The scripts are listed in the order
  // the sessions are expected: own first, forwarded second.
  SmtpScript own_session = held_session;
  SmtpScript forwarded_session = held_session;
  ScriptedSmtpServer server;
  server.set_session_scripts({own_session, forwarded_session});
  constexpr std::int64_t kAccount = 41;
  // Creates the tables the insert below needs. Database, account and password must all be in place
  // before the launch, which starts on its request at once.
  ASSERT_TRUE(Database::initialize(home_.path() / "data" / "com.quillmarsh.desktop"));
  database_sql("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, is_verified) VALUES (" +
               std::to_string(kAccount) + ", 'Billing', '127.0.0.1', " + std::to_string(server.port()) +
               ", 'none', 'sender', 'billing@example.com', 'me@example.com', 1)");
  keyring_with_password(kAccount);

  write_file(root_ / "own.json", send_request("own"));
  write_file(root_ / "fwd.json", send_request("fwd"));
  start({"--carvello-integration", (root_ / "own.json").string()});
  ASSERT_TRUE(app_->running()) << read_file(home_.path() / "first-instance.log");
  EXPECT_EQ(run_second_launch(home_.path(), bus_->address(), {"--carvello-integration", (root_ / "fwd.json").string()},
                              options_),
            0)
      << read_file(home_.path() / "second-launch.log");
  // A second instance would have registered a tray item of its own on the same bus.
  EXPECT_EQ(tray_->items().size(), 1u) << "the second launch ran as an instance of its own";
  // Frees the own message only; the forwarded one has not reached its hold yet, since requests
  // send one at a time.
  server.release_held();
  // The forwarded message is in flight once the own request has answered: the launch stays for it.
  ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(root_ / "own.response.json") && server.held_sessions() == 1; },
                         120s))
      << read_file(home_.path() / "first-instance.log");
  // Gives a program that wrongly exits after its own answer the time to do so; checking at once
  // would pass too early.
  spin_for(500ms);
  EXPECT_TRUE(app_->running()) << "the first launch exited with the forwarded message still in flight";
  server.release_held();

  EXPECT_EQ(app_->wait_exit(90s), 0) << read_file(home_.path() / "first-instance.log");
  // Exiting once its own request had answered would have cut the forwarded send short.
  EXPECT_NE(read_file(root_ / "own.response.json").find(R"("sentCount":1)"), std::string::npos);
  // The response is written only for a finished send, so a count of 1 here shows that the exit
  // waited for it.
  EXPECT_NE(read_file(root_ / "fwd.response.json").find(R"("sentCount":1)"), std::string::npos)
      << read_file(root_ / "fwd.response.json");
  // Counted at the server: each message was taken exactly once, with none lost or sent twice.
  EXPECT_EQ(server.accepted_messages(), 2u);
}

}  // namespace
}  // namespace quillmarsh::test
