// Credential changes through the real command host, killed between each two of their steps (the
// replacement staged, the row committed, the replacement put in place, the old entry removed): the
// next start leaves no keyring entry without its row and no row with a stale one, and the account
// logs in with what its row names. The keyring is the session's own gnome-keyring.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/aiosmtpd_server.hpp"
#include "inbox/inbox_support.hpp"
#include "settings/settings_fixture.hpp"
#include "storage/db.hpp"
#include "storage/models/json.hpp"
#include "storage/secrets.hpp"
#include "test_support/command_host_session.hpp"
#include "test_support/run_program.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {
namespace {

using Entries = std::map<std::string, std::string>;

// Every entry of one of the program's services, name -> secret, as the keyring itself lists them.
Entries keyring(std::string_view service) {
  const auto run = run_program({"secret-tool", "search", "--all", "service", std::string(service)}, {}, true);
  Entries entries;
  std::istringstream lines(run.output);
  std::string secret;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("secret = ")) secret = line.substr(9);
    if (line.starts_with("attribute.account = ")) entries[line.substr(20)] = secret;
  }
  return entries;
}

enum class Flow { smtp_new, smtp_edit, smtp_delete, smtp_csv, imap_edit, ai_key };
// What the next start must show: the change not made, made, or the account gone.
enum class Outcome { before, after, gone };

struct Kill {
  const char* name;
  Flow flow;
  const char* step;
  Outcome outcome;
};

void PrintTo(const Kill& kill, std::ostream* out) { *out << kill.name; }

const Kill kKills[] = {
    {"NewSmtpAfterTheRow", Flow::smtp_new, "committed", Outcome::gone},
    {"NewSmtpAfterItsPassword", Flow::smtp_new, "stored", Outcome::gone},
    {"EditedSmtpAfterTheStagedPassword", Flow::smtp_edit, "staged", Outcome::before},
    {"EditedSmtpAfterTheRow", Flow::smtp_edit, "committed", Outcome::after},
    {"EditedSmtpAfterThePromotion", Flow::smtp_edit, "promoted", Outcome::after},
    {"EditedSmtpAfterTheRemoval", Flow::smtp_edit, "removed", Outcome::after},
    {"DeletedSmtpAfterTheRow", Flow::smtp_delete, "committed", Outcome::gone},
    {"DeletedSmtpAfterTheFirstRemoval", Flow::smtp_delete, "removed", Outcome::gone},
    {"CsvSmtpAfterTheRow", Flow::smtp_csv, "committed", Outcome::gone},
    {"CsvSmtpAfterItsPassword", Flow::smtp_csv, "stored", Outcome::gone},
    {"EditedImapAfterTheStagedPassword", Flow::imap_edit, "staged", Outcome::before},
    {"EditedImapAfterTheRow", Flow::imap_edit, "committed", Outcome::after},
    {"EditedImapAfterThePromotion", Flow::imap_edit, "promoted", Outcome::after},
    {"EditedImapAfterTheRemoval", Flow::imap_edit, "removed", Outcome::after},
    {"AiKeyAfterTheStagedKey", Flow::ai_key, "staged", Outcome::before},
    {"AiKeyAfterTheRow", Flow::ai_key, "committed", Outcome::after},
    {"AiKeyAfterThePromotion", Flow::ai_key, "promoted", Outcome::after},
    {"AiKeyAfterTheRemoval", Flow::ai_key, "removed", Outcome::after},
};

// The stored pairs: account 1 sends as "old-user" and reads its mail as alice; the AI key goes
// with its model.
struct Pair {
  std::string user, secret;
};
const Pair kOldSmtp{"old-user", "old-pass"}, kNewSmtp{"new-user", "new-pass"};
const Pair kOldImap{"alice", "alice-secret"}, kNewImap{"bob", "bob-secret"};
const Pair kOldAi{"gpt-4o-mini", "sk-old"}, kNewAi{"gpt-4o", "sk-new"};

class CredentialKills : public ::testing::TestWithParam<Kill> {
 protected:
  void SetUp() override {
    (void)trusted_ca();
    exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, "
         "is_verified) VALUES (1, 'main', '127.0.0.1', 1, 'none', 'old-user', 'main@example.com', 'me@example.com', 1)");
    exec("INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, use_smtp_password, enabled) "
         "VALUES (1, '127.0.0.1', 1, 'tls', 'alice', 0, 0)");
    exec("UPDATE settings SET ai_provider = 'openai', ai_model = 'gpt-4o-mini'");
    ASSERT_TRUE(secrets::set_smtp_password(1, kOldSmtp.secret));
    ASSERT_TRUE(secrets::set_imap_password(1, kOldImap.secret));
    ASSERT_TRUE(secrets::set_integration_secret(secrets::kAiApiKey, kOldAi.secret));
  }

  std::string scalar(const std::string& sql) { return scalar_text(database, sql); }
  void exec(const std::string& sql) { exec_sql(database, sql); }

  json smtp_form(std::uint16_t port) {
    json form = {{"name", "Newsletter"}, {"provider", "custom"}, {"host", "127.0.0.1"}, {"port", port},
                 {"security", "none"}, {"username", kNewSmtp.user}, {"password", kNewSmtp.secret},
                 {"fromEmail", "news@sender.example"}, {"replyToEmail", ""}, {"fromName", "The News"},
                 {"verificationRecipient", "me@example.com"}, {"defaultLimit", 100}};
    if (GetParam().flow == Flow::smtp_edit) form["id"] = 1;
    return form;
  }

  // The command of the flow, posted to a host that the chosen step ends.
  void run_killed(std::uint16_t smtp_port, std::uint16_t imap_port) {
    std::optional<Host> host;
    {
      ScopedEnv kill_at("QUILLMARSH_KILL_AT_SECRET_STEP", GetParam().step);
      host.emplace(home.path());
    }
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(host->call("list_smtp_accounts").contains("ok"));
    switch (GetParam().flow) {
      case Flow::smtp_new:
      case Flow::smtp_edit:
        host->post("begin_smtp_verification", {{"input", smtp_form(smtp_port)}});
        break;
      case Flow::smtp_delete:
        host->post("delete_smtp_account", {{"accountId", 1}});
        break;
      case Flow::smtp_csv:
        host->post("import_smtp_accounts",
                   {{"input",
                     {{"filename", "accounts.csv"},
                      {"content", "name,host,port,username,password,from_email\nNews,127.0.0.1," +
                                      std::to_string(smtp_port) + "," + kNewSmtp.user + "," + kNewSmtp.secret +
                                      ",news@sender.example\n"}}}});
        break;
      case Flow::imap_edit:
        host->post("save_imap_account",
                   {{"input",
                     {{"smtpAccountId", 1}, {"host", "127.0.0.1"}, {"port", imap_port}, {"security", "tls"},
                      {"username", kNewImap.user}, {"password", kNewImap.secret}, {"mailbox", "INBOX"},
                      {"useSmtpPassword", false}, {"enabled", false}}}});
        break;
      case Flow::ai_key: {
        auto in = valid_settings_input();
        in.ai_model = kNewAi.user;
        json form = models::to_json(in);
        form["aiApiKey"] = kNewAi.secret;
        host->post("save_settings", {{"settings", form}});
        break;
      }
    }
    EXPECT_TRUE(host->ended_by_kill()) << "the host never reached " << GetParam().step;
  }

  TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
};

TEST_P(CredentialKills, TheNextStartLeavesEveryEntryWithItsRowAndTheAccountWorking) {
  const Kill& kill = GetParam();
  const bool changed = kill.outcome == Outcome::after;
  const bool smtp_changed = changed && kill.flow == Flow::smtp_edit;
  const bool imap_changed = changed && kill.flow == Flow::imap_edit;
  const bool ai_changed = changed && kill.flow == Flow::ai_key;
  const Pair& smtp = smtp_changed ? kNewSmtp : kOldSmtp;
  const Pair& imap = imap_changed ? kNewImap : kOldImap;
  const Pair& ai = ai_changed ? kNewAi : kOldAi;
  const bool deleted = kill.flow == Flow::smtp_delete;

  AiosmtpdServer server(AiosmtpdServer::Mode::Plain, {}, smtp.user, smtp.secret);
  ASSERT_TRUE(server.ok());
  auto dovecot = start_dovecot();
  run_killed(server.port(), dovecot->tls_port());

  Host host(home.path());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.call("list_smtp_accounts").contains("ok"));
  EXPECT_EQ(scalar("SELECT count(*) FROM secret_steps"), "0");

  // The rows: a new account whose password a kill may have missed is gone, whatever came after.
  EXPECT_EQ(scalar("SELECT group_concat(id || ' ' || username, ', ') FROM smtp_accounts"),
            deleted ? "NULL" : "1 " + smtp.user);
  EXPECT_EQ(scalar("SELECT group_concat(username) FROM imap_accounts"), deleted ? "NULL" : imap.user);
  EXPECT_EQ(scalar("SELECT ai_model FROM settings"), ai.user);

  // The keyring: exactly the entries the rows name, with the secret that goes with each row.
  EXPECT_EQ(keyring(secrets::kSmtpService), (deleted ? Entries{} : Entries{{secrets::entry(1).account, smtp.secret}}));
  EXPECT_EQ(keyring(secrets::kImapService), (deleted ? Entries{} : Entries{{secrets::imap_entry(1).account, imap.secret}}));
  EXPECT_EQ(keyring(secrets::kIntegrationService), (Entries{{std::string(secrets::kAiApiKey), ai.secret}}));
  if (deleted) return;

  // The account logs in with what it has: the sending password (the code mail goes out) and the
  // mailbox's.
  json again = smtp_form(server.port());
  again["id"] = 1;
  again["username"] = smtp.user;
  again["password"] = "";
  const json verification = host.call("begin_smtp_verification", {{"input", again}}, 60s);
  EXPECT_TRUE(verification.contains("ok")) << verification.dump();
  const json listed = host.call("list_smtp_accounts");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0].value("passwordMissing", true), false) << listed.dump();
  exec("UPDATE imap_accounts SET enabled = 1, port = " + std::to_string(dovecot->tls_port()));
  const json synced = host.call("sync_imap_accounts", {{"accountId", 1}}, 60s);
  EXPECT_EQ(synced.value("ok", json()).value("failedAccounts", -1), 0) << synced.dump();
  const json settings = host.call("get_settings");
  EXPECT_EQ(settings["ok"].value("aiApiKeyConfigured", false), true) << settings.dump();
}

INSTANTIATE_TEST_SUITE_P(EachStep, CredentialKills, ::testing::ValuesIn(kKills),
                         [](const ::testing::TestParamInfo<Kill>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmarsh::test
