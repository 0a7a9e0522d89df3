#pragma once
// A fresh database, an in-memory credential store, a runtime and fixed seams for the account tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "commands/accounts/smtp_accounts.hpp"
#include "commands/accounts/smtp_verification.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/sql_probe.hpp"

namespace quillmarsh::test {

class SmtpAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto initialized = Database::initialize(folder_.path());
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    database_.emplace(*initialized);
    secrets::replace_process_store_for_tests(backend);
    seams.now = [this] { return now; };
    seams.draw_code = [this] { return code; };
  }

  const Database& database() const { return *database_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  void exec(const std::string& sql) { test::exec_sql(database(), sql); }
  // The first column of the first row as text ("" when there is no row, "NULL" for null).
  std::string scalar(const std::string& sql) { return test::scalar_text(database(), sql); }

  std::optional<std::string> stored_password(std::int64_t id) const {
    return backend->peek(std::string(secrets::kSmtpService), "smtp-account-" + std::to_string(id));
  }

  // A complete form for a new account on a loopback server; tests change what they look at.
  static models::BeginSmtpVerificationInput form(std::uint16_t port, const std::string& security = "none") {
    models::BeginSmtpVerificationInput input;
    input.name = " Newsletter ";
    input.provider = "custom";
    input.host = " 127.0.0.1 ";
    input.port = port;
    input.security = security;
    input.username = " sender ";
    input.password = "secret";
    input.from_email = " News@Sender.Example ";
    input.reply_to_email = "";
    input.from_name = " The News ";
    input.verification_recipient = " Me@Example.com ";
    input.default_limit = 200;
    return input;
  }

  Result<models::SmtpVerificationStarted> begin(models::BeginSmtpVerificationInput input) {
    return runtime.block_on(commands::begin_smtp_verification(runtime, database(), std::move(input), seams));
  }
  Result<models::SmtpAccount> confirm(std::int64_t id, const std::string& typed) {
    return commands::confirm_smtp_verification(database(), {id, typed}, seams);
  }

  // An account row as an import or an earlier verification leaves it.
  std::int64_t insert_account(const std::string& name = "A", bool verified = true) {
    exec("INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient, "
         "is_verified) VALUES ('" + name + "', '127.0.0.1', 25, 'none', 'u', 'a@example.com', 'me@example.com', " +
         (verified ? "1" : "0") + ")");
    return std::stoll(scalar("SELECT max(id) FROM smtp_accounts"));
  }

  std::shared_ptr<MemorySecretBackend> backend = std::make_shared<MemorySecretBackend>();
  runtime::Runtime runtime;
  commands::SmtpSeams seams;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::uint32_t code = 428193;

 private:
  TempDir folder_;
  std::optional<Database> database_;
};

}  // namespace quillmarsh::test
