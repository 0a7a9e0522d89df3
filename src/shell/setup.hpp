#pragma once
// The start-up sequence shared by the desktop application and the command host: data folder,
// database, managed state and background tasks. The desktop shell then builds its menu and tray
// and hides the window when the outcome says so.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runtime/app.hpp"
#include "storage/db.hpp"

namespace quillmarsh::shell {

inline constexpr std::string_view kDataFolderFailure = "Unable to locate the Quillmarsh data folder: ";

struct SetupOutcome {
  bool arguments_consumed = false;  // an invoicing-app request took the command line
  bool hide_main_window = false;    // consumed, or "--hidden" among the arguments
};

// `arguments` are the process's arguments, the program path first. An error stops start-up.
// `progress` hears how far a migration of an older database has come.
Result<SetupOutcome> run_setup(const runtime::App& app, const std::vector<std::string>& arguments,
                               const Database::MigrationProgress& progress = {});

// What every requested end does last, on any thread: the campaign workers record the messages in
// flight (a message still unanswered after a while stays queued) and take no other, and the database's
// write-ahead log is folded into the database file.
void settle_before_exit(const runtime::App& app);

// "--hidden" compared exactly, anywhere among the arguments.
bool has_hidden_switch(const std::vector<std::string>& arguments);

}  // namespace quillmarsh::shell
