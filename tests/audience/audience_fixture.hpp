#pragma once
// A fresh, fully migrated database and small helpers to fill it, for the audience tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/audience/email_lists.hpp"
#include "commands/audience/save_contact.hpp"
#include "family/contact_sync.hpp"
#include "storage/db.hpp"
#include "storage/models/json.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/sql_probe.hpp"

namespace quillmarsh::test {

class AudienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Contact changes end with a contact-sync pass, which writes under the home folder.
    setenv("HOME", (folder_.path() / "home").c_str(), 1);
    auto initialized = Database::initialize(folder_.path());
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    database_.emplace(*initialized);
    contact_sync::install_hook(*database_);
    // Saves in tests never reach DNS unless a test asks for it.
    exec("UPDATE settings SET verify_before_import = 0 WHERE id = 1");
  }

  const Database& database() const { return *database_; }

  // The snapshot the contact-sync pass publishes; tests remove it and look whether a change wrote it.
  std::filesystem::path published_snapshot() const {
    return folder_.path() / "home/Library/Application Support/Tandrel/ContactSync/v1/snapshots/quillmarsh.json";
  }
  // Connects one sibling, so that passes publish the local contacts.
  void connect_sibling() {
    auto folder = folder_.path() / "home/Library/Application Support/Tandrel/ContactSync/v1/connections";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "carvello--quillmarsh.json") << R"({"enabled":true})";
  }
  void forget_published() { std::filesystem::remove(published_snapshot()); }
  bool published() const { return std::filesystem::exists(published_snapshot()); }

  void exec(const std::string& sql) { test::exec_sql(database(), sql); }
  // The first column of the first row as text ("" when there is no row, "NULL" for null).
  std::string scalar(const std::string& sql) { return test::scalar_text(database(), sql); }

  std::int64_t make_list(const std::string& name) {
    auto created = commands::create_email_list(database(), models::CreateEmailListInput{name, ""});
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? created->id : 0;
  }

  // A valid form for `email` on `list_id`; tests change what they look at.
  static models::SaveContactInput form(std::int64_t list_id, const std::string& email) {
    models::SaveContactInput input;
    input.list_id = list_id;
    input.email = email;
    input.first_name = "Ada";
    input.last_name = "Lovelace";
    input.consent = "opt_in";
    input.custom_fields = nlohmann::json::object();
    input.consent_source = "Signed up at the fair";
    input.status = "subscribed";
    return input;
  }

  // The save with verification switched off, as one call.
  Result<models::Contact> save(const models::SaveContactInput& input) {
    auto checked = commands::check_contact_save(database(), input);
    if (!checked) return std::unexpected(checked.error());
    return commands::store_contact(database(), *checked, commands::verification_disabled());
  }

  std::int64_t add_contact(std::int64_t list_id, const std::string& email) {
    auto saved = save(form(list_id, email));
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved ? saved->id : 0;
  }

  // A delivery of the contact in a campaign of its own, due in the future.
  void queue_delivery(std::int64_t contact_id, const std::string& status, std::int64_t list_id) {
    exec("INSERT INTO campaigns (name, subject, list_id) VALUES ('C', 'S', " + std::to_string(list_id) + ")");
    exec("INSERT INTO deliveries (campaign_id, contact_id, status, next_attempt_at) VALUES "
         "((SELECT MAX(id) FROM campaigns), " + std::to_string(contact_id) + ", '" + status +
         "', '2030-01-01 00:00:00')");
  }

  // Every delivery as status:response:category:next attempt, by id.
  std::string deliveries() {
    return scalar("SELECT group_concat(status || ':' || provider_response || ':' || error_category || ':' || "
                  "IFNULL(next_attempt_at, 'none'), ' ') FROM (SELECT * FROM deliveries ORDER BY id)");
  }

 private:
  TempDir folder_;
  std::optional<Database> database_;
};

}  // namespace quillmarsh::test
