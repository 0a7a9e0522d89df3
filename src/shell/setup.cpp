#include "shell/setup.hpp"

#include <algorithm>

#include "auto_reply/incoming_mail.hpp"
#include "auto_reply/managed_files.hpp"
#include "auto_reply/pass.hpp"
#include "common/replacing_file.hpp"
#include "family/carvello_integration.hpp"
#include "family/contact_sync.hpp"
#include "family/email_bridge_command.hpp"
#include "inbox/monitor.hpp"
#include "sending/app_state.hpp"
#include "sending/scheduler.hpp"
#include "storage/data_folder.hpp"
#include "storage/db.hpp"
#include "storage/secret_rows.hpp"

namespace quillmarsh::shell {

void settle_before_exit(const runtime::App& app) {
  auto state = app.state<AppState>();
  if (!state) return;
  // Long enough for a slow server to answer the data of one message; a logout waits longer.
  (void)state->stop_campaign_workers(std::chrono::seconds(20));
  if (auto connection = state->database.connect()) {
    (void)connection->execute("PRAGMA main.wal_checkpoint(TRUNCATE)");
  }
}

bool has_hidden_switch(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, std::string_view("--hidden")) != arguments.end();
}

namespace {

// The login item as the stored setting says: whatever a crash or a refused settings write left
// between the two, each start puts right.
void match_launch_at_login(const runtime::App& app, const Database& database) {
  auto connection = database.connect();
  if (!connection) return;
  auto statement = connection->prepare("SELECT start_at_login FROM settings WHERE id = 1");
  if (!statement) return;
  auto row = statement->step();
  if (!row || !*row) return;
  const bool enabled = statement->get_int_at(0) != 0;
  statement->reset();
  (void)app.set_launch_at_login(enabled);
}

runtime::Task<void> look_up_secrets(runtime::Runtime& runtime, Database database) {
  auto work = [database] { secret_rows::look_up_account_secrets(database); };
  co_await runtime.blocking(std::move(work));
}

}  // namespace

Result<SetupOutcome> run_setup(const runtime::App& app, const std::vector<std::string>& arguments,
                               const Database::MigrationProgress& progress) {
  auto folder = locate_data_folder();
  if (!folder) {
    const std::string& cause = folder.error();
    if (cause.starts_with(kDataFolderFailure)) return fail(cause);
    return fail(std::string(kDataFolderFailure) + cause);
  }

  auto database = Database::initialize(*folder, progress);
  if (!database) return fail(std::move(database).error());
  // Every contact change on the floors below ends with a contact-sync pass.
  contact_sync::install_hook(*database);
  match_launch_at_login(app, *database);
  // What a kill left of a credential change, before any command can change one again.
  secret_rows::settle_all(*database);
  app.runtime().spawn(look_up_secrets(app.runtime(), *database));
  auto_reply::sweep_managed_files(*database);
  // What killed exports and reports left in the temporary folder; a running instance's are spared.
  sweep_scratch_folders();

  // The email bridge state joins here, before the application state.
  app.manage(email_bridge::ManagedBridge{email_bridge::initialize(*database, app.runtime())});

  auto state = AppState::create(*database, app);
  // The mail the inbox stores goes on to the auto-reply pass.
  auto_reply::install_hook(state);
  // Before the first mailbox synchronisation stores anything of this run; on a full disk the
  // synchronisation writes it first, once it can.
  (void)auto_reply::note_program_run(state.database, state.startup_time);
  app.runtime().spawn(scheduler::start_scheduler(state));
  app.runtime().spawn(imap_client::start_imap_monitor(state));
  app.manage(std::move(state));

  SetupOutcome outcome;
  outcome.arguments_consumed = carvello::handle_arguments(app, arguments, /*exit_after_answer=*/true);
  outcome.hide_main_window = outcome.arguments_consumed || has_hidden_switch(arguments);
  return outcome;
}

}  // namespace quillmarsh::shell
