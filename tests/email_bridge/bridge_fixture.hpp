/*
 * Tests build envelopes and pass them straight to the bridge's handle() through send(). Most flows
 * start with enable(), which publishes the secret that connect_envelope() later reads back from
 * the keyring to compute its proof. pair() turns such a connect into a bearer credential for the
 * requests that follow. exec() and scalar() open connections of their own, so a test can change or
 * check stored rows without going through the bridge.
 */
#pragma once
// A bridge over a fresh store, the in-memory keyring and a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/uuid.hpp"
#include "family/email_bridge.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "runtime/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {

class BridgeTest : public ::testing::Test {
 protected:
  // Declaration order matters: the database needs the directory's path, and make() uses the
  // database, the backend and the clock, so the bridge comes last and is destroyed first.
  TempDir home;
  Database database = *Database::initialize(home.path());
  std::shared_ptr<MemorySecretBackend> backend = std::make_shared<MemorySecretBackend>();
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::string client = uuid::v4();
  std::shared_ptr<email_bridge::Bridge> bridge = make(nullptr);

  std::shared_ptr<email_bridge::Bridge> make(runtime::Runtime* runtime, Result<std::uint16_t> port = 0) {
    email_bridge::Bridge::Options options;
    options.vault = std::make_shared<email_bridge::ProtectedVault>(backend);
    options.runtime = runtime;
    options.port = std::move(port);
    // The lambda reads the fixture's member at each call, so adding to it moves the bridge's time
    // at once. It holds a bare this, so the bridge must not outlive the fixture.
    options.clock = [this] { return now; };
    return email_bridge::initialize(database, std::move(options));
  }

  // A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
  void exec(const std::string& sql) {
    auto c = database.connect();
    ASSERT_TRUE(c);
    auto done = c->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << (done ? "" : done.error().message);
  }
  std::string scalar(const std::string& sql) {
    auto c = database.connect();
    auto s = c->prepare(sql);
    if (!s) return "<error>";
    auto row = s->step();
    if (!row || !*row) return "<none>";
    return s->is_null_at(0) ? "NULL" : s->get_text_at(0);
  }

  // Serving requests without a listener: a bootstrap record and the stored flag.
  void enable() {
    ASSERT_TRUE(bridge->publish_bootstrap());
    exec("UPDATE email_bridge_state SET enabled=1 WHERE id=1");
  }
  std::string instance() { return *bridge->instance(); }
  std::string secret() {
    auto text = backend->peek(std::string(email_bridge::kService), std::string(email_bridge::kBootstrapEntry));
    if (!text) return {};
    return nlohmann::json::parse(*text).at("secret").get<std::string>();
  }
  std::int64_t add_account(const std::string& name, bool active = true, bool verified = true) {
    exec("INSERT INTO smtp_accounts (name, host, port, security, username, from_email, is_active, is_verified, "
         "verification_recipient) VALUES ('" + name + "', '127.0.0.1', 25, 'none', 'u', '" + name +
         "@example.com', " + (active ? "1" : "0") + ", " + (verified ? "1" : "0") + ", 'me@example.com')");
    return std::stoll(scalar("SELECT max(id) FROM smtp_accounts"));
  }
  // Listing the accounts first creates any stable id still absent from the table.
  std::string stable_id(std::int64_t account) {
    EXPECT_TRUE(bridge->accounts());
    return scalar("SELECT stable_id FROM email_bridge_account_ids WHERE account_id=" + std::to_string(account));
  }

  email_bridge::Envelope envelope(const std::string& action) {
    email_bridge::Envelope e;
    e.version = 2;
    e.request_id = uuid::v4();
    e.client_instance_id = client;
    e.action = action;
    e.target_instance_id = instance();
    return e;
  }
  // The proof covers the request id, so changing the id afterwards invalidates it.
  email_bridge::Envelope connect_envelope() {
    auto e = envelope("connect");
    e.proof = email_bridge::proof(secret(), "client", e.request_id, e.client_instance_id, *e.target_instance_id);
    return e;
  }
  Result<nlohmann::json> send(email_bridge::Envelope e, std::optional<std::string> bearer = std::nullopt) {
    return bridge->handle(std::move(e), std::move(bearer));
  }
  // The bearer credential of a fresh "connect".
  std::string pair() {
    auto answer = send(connect_envelope());
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    return (*answer)["grantId"].get<std::string>() + ":" + (*answer)["token"].get<std::string>();
  }
};

}  // namespace quillmarsh::test
