/*
 * Supports tests at two levels. In process, a gtest fixture builds a database in a temporary
 * folder, installs a memory secret store for the process, then creates the application handle and
 * the state on top of them; tests act through the state and check the settings row, the stored
 * secrets and the recorded switch calls. Out of process, a runner writes requests to a file,
 * starts the host binary through the shell and sorts its answers back into call order. The
 * fixture's setup order matters, because the state is created from both the database and the
 * handle.
 */
#pragma once
// A migrated database with an application handle whose launch-at-login switch is recorded, an
// in-memory credential store, and a runner for the real command host with chosen environment.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/memory_secret_backend.hpp"
#include "sending/app_state.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/settings.hpp"
#include "storage/secrets.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quillmarsh::test {

// A file that cannot be opened gives an empty string rather than an error, so a caller cannot tell
// a missing file from an empty one.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A form that saves as it is.
inline models::SaveAppSettingsInput valid_settings_input() {
  models::SaveAppSettingsInput in;
  in.language = "en";
  in.appearance = "light";
  in.layout_theme = "office";
  in.default_smtp_limit = 100;
  in.delay_min_seconds = 5;
  in.delay_max_seconds = 10;
  in.max_retry_attempts = 3;
  in.ai_provider = "openai";
  in.ai_model = "gpt-4o-mini";
  in.unsubscribe_footer_en = "Reply STOP to unsubscribe.";
  in.off_hours_business_days = {1, 2, 3, 4, 5};
  in.off_hours_business_start = "09:00";
  in.off_hours_business_end = "17:00";
  in.off_hours_default_language = "en";
  return in;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto initialized = Database::initialize(folder_.path() / "data");
    // A fatal failure in SetUp makes gtest skip the test body, so a test never reaches the state
    // accessor while the optional is still empty.
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    backend_ = std::make_shared<MemorySecretBackend>();
    // The fixture keeps its own share of the backend, so a test can look at stored secrets after
    // the code under test has written them.
    secrets::replace_process_store_for_tests(backend_);
    // The switch handler records the request before it decides the outcome, so a refused change
    // still appears in the list.
    app_.emplace(runtime_, runtime::App::Services{.launch_at_login = [this](bool enabled) -> Status {
                   switches_.push_back(enabled);
                   if (switch_failure_) return fail(*switch_failure_);
                   return {};
                 }});
    state_.emplace(AppState::create(*initialized, *app_));
  }

  AppState& state() { return *state_; }
  const runtime::App& app() { return *app_; }

  // The assertions return from this helper only. A failed statement marks the test as failed, but
  // the test body carries on after the call.
  void exec(const std::string& sql) {
    auto connection = state().database.connect();
    ASSERT_TRUE(connection.has_value()) << connection.error();
    auto done = connection->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  // Every column of row 1 as text, to see that a refusal changed nothing.
  std::map<std::string, std::string> settings_row() {
    std::map<std::string, std::string> row;
    auto connection = state().database.connect();
    EXPECT_TRUE(connection.has_value());
    auto statement = connection->prepare("SELECT * FROM settings WHERE id = 1");
    EXPECT_TRUE(statement.has_value());
    auto stepped = statement->step();
    EXPECT_TRUE(stepped.has_value() && *stepped);
    for (int i = 0; i < statement->column_count(); ++i) {
      // A null is written as the text NULL so that it differs from an empty string. A column
      // holding that very word would read the same.
      row[statement->column_name(i)] = statement->is_null_at(i) ? "NULL" : statement->get_text_at(i);
    }
    return row;
  }

  // Reads the whole row afresh on each call, so it shows the current database. An unknown column
  // name throws std::out_of_range.
  std::string column(const std::string& name) { return settings_row().at(name); }

  std::optional<std::string> stored_secret(std::string_view name) {
    return backend_->peek(std::string(secrets::kIntegrationService), std::string(name));
  }

  static models::SaveAppSettingsInput valid_input() { return valid_settings_input(); }

  // Members are destroyed in reverse order, so the state goes before the handle, the handle before
  // the runtime, and the folder last of all. Keep this order when adding members.
  TempDir folder_;
  runtime::Runtime runtime_;
  std::optional<runtime::App> app_;
  std::optional<AppState> state_;
  std::shared_ptr<MemorySecretBackend> backend_;
  std::vector<bool> switches_;
  // While this holds a text, the switch handler fails with it; while it is empty, the handler
  // succeeds.
  std::optional<std::string> switch_failure_;
};

// The real command host on its own data folder; `environment` holds extra NAME=value pairs.
class HostRunner {
 public:
  // Only the path is kept. The folder must already exist and must outlive the runner, since the
  // output streams do not create directories.
  explicit HostRunner(const std::filesystem::path& scratch) : scratch_(scratch) {}

  // All calls go to one host process, and answer i belongs to call i. A call that got no answer
  // stays a null JSON value. The data folder survives between runs, so a later run finds what an
  // earlier one stored.
  std::vector<nlohmann::json> run(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                  const std::vector<std::string>& environment = {}) {
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The id is the call's position. A dump without indentation escapes newlines inside strings,
      // so each request takes exactly one line.
      input += nlohmann::json{{"id", i}, {"cmd", calls[i].first}, {"args", calls[i].second}}.dump() + "\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the shell opens it.
    std::ofstream(scratch_ / "in.jsonl") << input;
    // Paths and extra pairs are put between single quotes for the shell, so none of them may
    // contain a single quote.
    std::string command = "env XDG_DATA_HOME='" + (scratch_ / "data").string() + "' XDG_CONFIG_HOME='" +
                          config_home().string() + "'";
    for (const auto& pair : environment) command += " '" + pair + "'";
    command += " '" QUILLMARSH_BINARY_DIR "/quillmarsh-command-host' < '" + (scratch_ / "in.jsonl").string() +
               "' > '" + (scratch_ / "out").string() + "' 2> '" + (scratch_ / "err").string() + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(scratch_ / "err");
    std::vector<nlohmann::json> answers(calls.size());
    std::istringstream out(slurp(scratch_ / "out"));
    for (std::string line; std::getline(out, line);) {
      auto answer = nlohmann::json::parse(line);
      // Lines without an id are skipped, though they must still parse as JSON. Answers may come in
      // any order, and an id beyond the calls throws.
      if (answer.contains("id")) answers.at(answer["id"].get<std::size_t>()) = answer;
    }
    return answers;
  }

  std::filesystem::path config_home() const { return scratch_ / "config"; }
  std::filesystem::path database_file() const {
    return scratch_ / "data" / "com.quillmarsh.desktop" / Database::kFileName;
  }

 private:
  std::filesystem::path scratch_;
};

}  // namespace quillmarsh::test
