#pragma once
// The running desktop application: single instance, window "main", tray, notifications, exit paths.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/bridge.hpp"
#include "storage/db.hpp"

namespace quillmarsh::desktop {

class DesktopApp;
class MainWindow;
class TrayIcon;
class DesktopNotifier;

struct DesktopHooks {
  // The backend's start-up, run once in the first instance after the window exists; answers the
  // database whose settings decide what closing the window does.
  std::function<Result<Database>(DesktopApp&)> setup;
  // Hands a command line (program path first) to the invoicing-app integration; true when consumed.
  std::function<bool(DesktopApp&, const std::vector<std::string>& arguments,
                     const std::filesystem::path& working_folder, bool exit_after_answer)>
      handle_arguments;
  CommandHandler commands;
};

// True only when the settings row says background mode is on (an integer other than 0). No database,
// no row, a failed read or a value that is not an integer all mean: closing the window quits.
bool keeps_running_in_background(const std::optional<Database>& database);

bool has_hidden_argument(const std::vector<std::string>& arguments);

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
  void emit_event(const std::string& event, const nlohmann::json& payload);
  void notify(std::string title, std::string body);
  void set_sending(bool sending);

  GtkApplication* application() const { return application_; }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
  int start_first_instance(const std::vector<std::string>& arguments, const std::filesystem::path& working_folder);
  void second_launch(const std::vector<std::string>& arguments, const std::filesystem::path& working_folder);

  ApplicationContext context_;
  DesktopHooks hooks_;
  GtkApplication* application_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::optional<Database> database_;
  bool first_instance_ = false;
  bool sending_ = false;
  int exit_code_ = 0;
};

}  // namespace quillmarsh::desktop
