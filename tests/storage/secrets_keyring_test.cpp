// The credential store against the session's real Secret Service (gnome-keyring, unlocked by
// scripts/test), with secret-tool acting as another program. Account ids and names carry the
// process id, so test programs running side by side never touch each other's entries.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "storage/db.hpp"
#include "storage/models/json.hpp"
#include "storage/models/settings.hpp"
#include "storage/secrets.hpp"
#include "test_support/expected.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using quillmarsh::test::error_of;
using test::run_program;

namespace {

std::int64_t unique_id(int n) { return static_cast<std::int64_t>(getpid()) * 100 + n; }
std::string unique_name(const std::string& base) { return base + "-test-" + std::to_string(getpid()); }

// secret-tool as another program would use it.
struct Tool {
  static std::optional<std::string> lookup(const secrets::Entry& e) {
    auto run = run_program({"secret-tool", "lookup", "service", e.service, "account", e.account});
    if (run.exit_code != 0) return std::nullopt;
    return run.output;
  }
  static bool store(const secrets::Entry& e, const std::string& secret) {
    return run_program({"secret-tool", "store", "--label=added by another program", "service", e.service, "account",
                        e.account},
                       secret)
               .exit_code == 0;
  }
  static void clear(const secrets::Entry& e) {
    run_program({"secret-tool", "clear", "service", e.service, "account", e.account});
  }
  static std::string search(const secrets::Entry& e) {
    // secret-tool prints the attributes on standard error.
    return run_program({"secret-tool", "search", "--all", "--unlock", "service", e.service, "account", e.account}, {},
                       true)
        .output;
  }
};

// One kind of secret on the real store, addressed by a unique id or name.
struct KeyringKind {
  const char* kind;
  secrets::Entry entry;
  std::function<Result<std::string>(secrets::CredentialStore&)> get;
  std::function<Status(secrets::CredentialStore&, std::string_view)> set;
  std::function<Status(secrets::CredentialStore&)> remove;
  std::string not_configured;
};

std::vector<KeyringKind> keyring_kinds() {
  auto smtp = unique_id(1), imap = unique_id(2);
  auto name = unique_name("ai-api-key");
  return {
      {"smtp", secrets::entry(smtp), [=](auto& s) { return s.get_smtp_password(smtp); },
       [=](auto& s, std::string_view v) { return s.set_smtp_password(smtp, v); },
       [=](auto& s) { return s.delete_smtp_password(smtp); }, "The SMTP password has not been configured."},
      {"imap", secrets::imap_entry(imap), [=](auto& s) { return s.get_imap_password(imap); },
       [=](auto& s, std::string_view v) { return s.set_imap_password(imap, v); },
       [=](auto& s) { return s.delete_imap_password(imap); }, "The IMAP password has not been configured."},
      {"integration", secrets::integration_entry(name), [=](auto& s) { return s.get_integration_secret(name); },
       [=](auto& s, std::string_view v) { return s.set_integration_secret(name, v); },
       [=](auto& s) { return s.delete_integration_secret(name); },
       "The integration credential has not been configured."},
  };
}

class Keyring : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& kind : keyring_kinds()) Tool::clear(kind.entry);
  }
  static secrets::CredentialStore fresh_store() { return secrets::CredentialStore(secrets::make_libsecret_backend()); }
};

}  // namespace

TEST_F(Keyring, EachKindIsSetReadAndDeletedAndSecretToolSeesTheSameEntry) {
  for (const auto& kind : keyring_kinds()) {
    SCOPED_TRACE(kind.kind);
    auto store = fresh_store();
    ASSERT_EQ(error_of(kind.get(store)), kind.not_configured);
    ASSERT_TRUE(kind.set(store, "Pa55 wörd ")) << error_of(kind.set(store, "Pa55 wörd "));
    EXPECT_EQ(Tool::lookup(kind.entry), "Pa55 wörd ");
    EXPECT_EQ(kind.get(store).value_or("?"), "Pa55 wörd ");

    auto other = fresh_store();
    EXPECT_EQ(kind.get(other).value_or("?"), "Pa55 wörd ");
    if (kind.entry.service == secrets::kIntegrationService) {
      EXPECT_TRUE(other.integration_secret_exists(kind.entry.account));
    }

    ASSERT_TRUE(kind.remove(store));
    EXPECT_EQ(Tool::lookup(kind.entry), std::nullopt);
    EXPECT_EQ(error_of(kind.get(store)), kind.not_configured);
    auto third = fresh_store();
    EXPECT_EQ(error_of(kind.get(third)), kind.not_configured);
    EXPECT_TRUE(kind.remove(store)) << "deleting a missing entry succeeds";
    if (kind.entry.service == secrets::kIntegrationService) {
      EXPECT_FALSE(other.integration_secret_exists(kind.entry.account));
    }
  }
}

TEST_F(Keyring, EntriesCarryOnlyServiceAndAccountWithAReadableLabelAndAreReplacedInPlace) {
  auto id = unique_id(1);
  auto e = secrets::entry(id);
  ASSERT_TRUE(Tool::store(e, "from another program"));
  auto store = fresh_store();
  ASSERT_TRUE(store.set_smtp_password(id, "from quillmarsh"));
  auto listing = Tool::search(e);
  // One item: the write replaced the entry another program made, instead of adding a second.
  std::size_t items = 0;
  for (std::size_t at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1)) ++items;
  if (listing.starts_with("[")) ++items;
  EXPECT_EQ(items, 1u) << listing;
  EXPECT_NE(listing.find("label = Quillmarsh SMTP password (sending account " + std::to_string(id) + ")"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("attribute.service = com.quillmarsh.desktop.smtp"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.account = smtp-account-" + std::to_string(id)), std::string::npos) << listing;
  EXPECT_EQ(Tool::lookup(e), "from quillmarsh");
}

TEST_F(Keyring, AnSmtpPasswordLeavesTheImapEntryOfTheSameAccountUntouched) {
  auto id = unique_id(1);
  ASSERT_TRUE(Tool::store(secrets::imap_entry(id), "imap secret"));
  auto store = fresh_store();
  ASSERT_TRUE(store.set_smtp_password(id, "smtp secret"));
  EXPECT_EQ(Tool::lookup(secrets::imap_entry(id)), "imap secret");
  EXPECT_EQ(store.get_imap_password(id).value_or("?"), "imap secret");
  ASSERT_TRUE(store.delete_smtp_password(id));
  EXPECT_EQ(Tool::lookup(secrets::imap_entry(id)), "imap secret");
  Tool::clear(secrets::imap_entry(id));
}

TEST_F(Keyring, AnEntryClearedByAnotherProgramIsStillAnsweredFromTheCache) {
  auto id = unique_id(1);
  auto store = fresh_store();
  ASSERT_TRUE(store.set_smtp_password(id, "remembered"));
  Tool::clear(secrets::entry(id));
  ASSERT_EQ(Tool::lookup(secrets::entry(id)), std::nullopt);
  EXPECT_EQ(store.get_smtp_password(id).value_or("?"), "remembered");
  EXPECT_EQ(error_of(fresh_store().get_smtp_password(id)), "The SMTP password has not been configured.");
}

TEST_F(Keyring, AnEntryAddedByAnotherProgramIsSeenByPresenceWhileTheGetterKeepsItsCachedAbsence) {
  auto name = unique_name("ai-api-key");
  auto store = fresh_store();
  ASSERT_EQ(error_of(store.get_integration_secret(name)), "The integration credential has not been configured.");
  EXPECT_FALSE(store.integration_secret_exists(name));
  ASSERT_TRUE(Tool::store(secrets::integration_entry(name), "sk-added"));
  EXPECT_TRUE(store.integration_secret_exists(name));
  EXPECT_EQ(error_of(store.get_integration_secret(name)), "The integration credential has not been configured.");
  EXPECT_EQ(fresh_store().get_integration_secret(name).value_or("?"), "sk-added");
}

TEST_F(Keyring, SecretsComeBackUnchanged) {
  auto id = unique_id(1);
  const std::string values[] = {"", "  both ends  ", "two\nlines\n", "päss ✓ 密码",
                                R"({"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\nMII"})"};
  for (const auto& value : values) {
    ASSERT_TRUE(fresh_store().set_smtp_password(id, value));
    EXPECT_EQ(fresh_store().get_smtp_password(id).value_or("?"), value);
  }
}

// A Secret Service that takes every call and never answers, on a private bus: the store must give
// up after its bound and report the kind's text, never hang.
// A session bus of this process's own, made the one libsecret will use. It goes with the object.
class PrivateBus {
 public:
  PrivateBus() {
    auto started = run_program({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(started.output);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    pid_ = static_cast<pid_t>(std::atoi(pid.c_str()));
    if (started.exit_code != 0 || address_.empty() || pid_ <= 0) {
      address_.clear();
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    // GLib raises SIGTERM in a process whose session bus goes away; the exercise is about to
    // report its own exit code, so the bus may vanish first.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      g_object_unref(session);
    }
    kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

static int exercise_silent_service() {
  PrivateBus bus;
  if (bus.address().empty()) {
    std::fprintf(stderr, "no private bus\n");
    return 2;
  }
  const std::string& address = bus.address();
  GError* error = nullptr;
  GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (silent == nullptr) return 3;
  // Swallow every call addressed to us: no reply, no error.
  g_dbus_connection_add_filter(
      silent,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) return 4;
  g_variant_unref(owned);

  secrets::CredentialStore store(secrets::make_libsecret_backend(std::chrono::milliseconds(300)));
  auto begin = std::chrono::steady_clock::now();
  auto read = store.get_smtp_password(7);
  auto written = store.set_imap_password(7, "x");
  auto removed = store.delete_integration_secret("ai-api-key");
  auto exists = store.integration_secret_exists("ai-api-key");
  auto again = store.get_smtp_password(7);
  auto took = std::chrono::steady_clock::now() - begin;

  const std::string cause = "the Secret Service did not answer within 0.3 seconds";
  bool ok = !read && read.error() == "Unable to read the protected SMTP password: " + cause && !written &&
            written.error() == "Unable to protect the IMAP password: " + cause && !removed &&
            removed.error() == "Unable to remove the protected integration credential: " + cause && !exists &&
            !again && again.error() == read.error() && took < std::chrono::seconds(6);
  if (!ok) {
    std::fprintf(stderr, "read: %s\nwrite: %s\nremove: %s\n", error_of(read).c_str(), error_of(written).c_str(),
                 error_of(removed).c_str());
  }
  std::fflush(stderr);
  return ok ? 0 : 1;
}

// Runs in a fresh process, since libsecret connects to the session bus once per process.
TEST(KeyringTimeout, AStoreThatNeverAnswersFailsWithinTheBoundInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(exercise_silent_service()), ::testing::ExitedWithCode(0), "");
}

// gnome-keyring-daemon can return before it owns its bus name; a request sent then would
// activate a second daemon without the unlocked keyring.
static bool wait_for_secret_service() {
  for (int i = 0; i < 200; ++i) {
    auto answer = run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"});
    if (answer.exit_code == 0 && answer.output.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A keyring that is locked and cannot be unlocked (no prompt can be shown here): reads and
// writes fail with the kind's text, nothing is cached, and the next call asks the store again.
static int exercise_locked_keyring() {
  PrivateBus bus;
  test::TempDir home;
  if (bus.address().empty()) return 2;
  std::filesystem::create_directories(home.path() / "data");
  std::filesystem::create_directories(home.path() / "runtime");
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  if (run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"}, "locked-test")
          .exit_code != 0) {
    return 3;
  }
  if (!wait_for_secret_service()) return 8;
  auto id = unique_id(9);
  if (!secrets::CredentialStore(secrets::make_libsecret_backend()).set_smtp_password(id, "behind the lock")) return 4;

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return 5;
  SecretCollection* collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection == nullptr) return 6;
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  if (error != nullptr) return 7;

  auto backend = secrets::make_libsecret_backend(std::chrono::seconds(5));
  secrets::CredentialStore store(backend);
  auto first = store.get_smtp_password(id);
  auto second = store.get_smtp_password(id);
  auto written = store.set_smtp_password(id + 1, "new");
  bool ok = error_of(first) == "Unable to read the protected SMTP password: the keyring is locked" &&
            error_of(second) == error_of(first) &&
            error_of(written).starts_with("Unable to protect the SMTP password: ") &&
            store.SMTP_SECRET_CACHE.lookup(secrets::entry(id).account).outcome ==
                secrets::CacheLookup::Outcome::not_cached;
  if (!ok) {
    std::fprintf(stderr, "first: %s\nsecond: %s\nwrite: %s\n", error_of(first).c_str(), error_of(second).c_str(),
                 error_of(written).c_str());
  }
  g_object_unref(collection);
  g_object_unref(service);
  return ok ? 0 : 1;
}

TEST(KeyringLocked, ALockedKeyringGivesTheReadAndProtectTextsAndCachesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(exercise_locked_keyring()), ::testing::ExitedWithCode(0), "");
}

TEST(KeyringLeaks, NoSecretReachesTheDatabaseTheOutputOrAnErrorText) {
  const std::string secret = "Zq-" + std::to_string(getpid()) + "-unmistakable-secret";
  test::TempDir dir;
  auto id = unique_id(5);
  auto name = unique_name("google-analytics-service-account");
  std::vector<std::string> texts;
  std::string record;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // What an account save does around the store: the row in the database, the password in the keyring.
    auto database = Database::initialize(dir.path());
    ASSERT_TRUE(database) << database.error();
    auto connection = database->connect();
    ASSERT_TRUE(connection);
    auto insert = connection->prepare(
        "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient) "
        "VALUES (?1, 'Main', '127.0.0.1', 2525, 'none', 'user', 'a@example.com', 'a@example.com')");
    ASSERT_TRUE(insert);
    insert->bind(1, id);
    ASSERT_TRUE(insert->run());

    auto store = secrets::CredentialStore(secrets::make_libsecret_backend());
    for (auto status : {store.set_smtp_password(id, secret), store.set_imap_password(id, secret),
                        store.set_integration_secret(name, secret)}) {
      ASSERT_TRUE(status);
    }
    ASSERT_EQ(store.get_smtp_password(id).value_or(""), secret);
    ASSERT_EQ(secrets::CredentialStore(secrets::make_libsecret_backend()).get_imap_password(id).value_or(""), secret);
    // A settings record reports only whether a credential is configured.
    models::AppSettings settings;
    settings.google_analytics_credentials_configured = store.integration_secret_exists(name);
    ASSERT_TRUE(settings.google_analytics_credentials_configured);
    record = models::to_json_text(settings);
    // Failing paths too: their texts go to the user and into delivery records.
    auto slow = secrets::CredentialStore(secrets::make_libsecret_backend(std::chrono::milliseconds(0)));
    texts.push_back(error_of(slow.set_smtp_password(id, secret)));
    texts.push_back(error_of(slow.get_smtp_password(id)));
    texts.push_back(error_of(store.set_integration_secret("bad\xff", secret)));
    for (auto status : {store.delete_smtp_password(id), store.delete_imap_password(id),
                        store.delete_integration_secret(name)}) {
      texts.push_back(error_of(status));
    }
    texts.push_back(error_of(store.get_smtp_password(id)));
  }
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);
  for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(record.find(secret), std::string::npos);
  EXPECT_EQ(texts.back(), "The SMTP password has not been configured.");
  int files = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << file.path();
    ++files;
  }
  EXPECT_GE(files, 1);
  for (auto e : {secrets::entry(id), secrets::imap_entry(id), secrets::integration_entry(name)}) Tool::clear(e);
}
