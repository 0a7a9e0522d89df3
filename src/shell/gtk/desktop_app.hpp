#pragma once
// The running desktop application: single instance, window "main", tray, notifications, exit paths.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/setup.hpp"
#include "runtime/sinks.hpp"
#include "storage/db.hpp"

namespace quillmarsh::desktop {

class DesktopApp;
class MainWindow;
class TrayIcon;
class DesktopNotifier;

struct DesktopHooks {
  // The shared start-up sequence, run once in the first instance after the window exists, with the
  // process's arguments (program path first), off the window's thread; `progress` hears how far a
  // migration of an older database has come.
  std::function<Result<shell::SetupOutcome>(const std::vector<std::string>& arguments,
                                            const Database::MigrationProgress& progress)>
      setup;
  // A second launch's command line for the invoicing-app integration; true when it consumed it.
  std::function<bool(const std::vector<std::string>& arguments, const std::filesystem::path& working_folder)>
      second_launch_arguments;
  // The database of the managed application state, read at every close request.
  std::function<std::optional<Database>()> database;
  CommandHandler commands;
};

// What the window shows while a start has run for over a second and is not done (a migration of an
// older database), with how far it has come.
inline constexpr const char* kUpdatingData = "Updating your data…";
inline constexpr std::chrono::milliseconds kProgressAfter{1000};

// Shown once, at the first close with background mode on while no tray host is there to show the icon.
inline constexpr const char* kNoTrayNotice = "No tray is available on this desktop: closing the window quits Quillmarsh";
inline constexpr const char* kNoTrayNoticeTitle = "Closing Quillmarsh";

// True only when the settings row says background mode is on (an integer other than 0). No database,
// no row, a failed read or a value that is not an integer all mean: closing the window quits.
bool keeps_running_in_background(const std::optional<Database>& database);

// The backend's sinks for the desktop: notifications through the desktop's service, events to the page.
class DesktopSinks : public runtime::NotificationSink, public runtime::EventSink {
 public:
  explicit DesktopSinks(DesktopApp& app) : app_(app) {}
  void notify(std::string_view title, std::string_view body) override;
  void emit(std::string_view event, const runtime::Json& payload) override;

 private:
  DesktopApp& app_;
};

class DesktopApp {
 public:
  DesktopApp(ApplicationContext context, DesktopHooks hooks);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Runs the application; answers the process's exit code. A second launch hands its arguments and
  // working folder to the running instance and answers 0.
  int run(int argc, char** argv);

  // Any thread.
  void show_main_window();
  void request_exit(int code);
  void emit_event(std::string_view event, const runtime::Json& payload);
  void notify(std::string_view title, std::string_view body);
  void set_sending(bool sending);

  GtkApplication* application() const { return application_; }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
  void start_first_instance(const std::vector<std::string>& arguments);
  // On the window's thread, once the start-up sequence is done.
  void finish_start(Result<shell::SetupOutcome> done);
  void show_progress();
  void second_launch(const std::vector<std::string>& arguments, const std::filesystem::path& working_folder);
  void ask_about_closing_without_tray();

  ApplicationContext context_;
  DesktopHooks hooks_;
  GtkApplication* application_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<DesktopNotifier> notifier_;
  GtkWidget* no_tray_notice_ = nullptr;
  bool first_instance_ = false;
  // The start-up sequence's thread, and what the window shows meanwhile.
  std::thread setup_thread_;
  bool started_ = false;
  bool hidden_start_ = false;
  bool progress_shown_ = false;
  double progress_ = 0;
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> early_launches_;
  bool sending_ = false;
  int exit_code_ = 0;
};

}  // namespace quillmarsh::desktop
