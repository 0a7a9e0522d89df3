#include "shell/gtk/desktop_app.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/startup.hpp"
#include "storage/data_folder.hpp"

namespace quillmarsh::desktop {

bool keeps_running_in_background(const std::optional<Database>& database) {
  if (!database) return false;
  auto connection = database->connect();
  if (!connection) return false;
  auto statement =
      connection->prepare("SELECT background_mode, typeof(background_mode) AS kind FROM settings WHERE id = 1");
  if (!statement) return false;
  auto row = statement->step();
  if (!row || !*row) return false;
  if (statement->get_text("kind") != "integer") return false;
  return statement->get_int("background_mode") != 0;
}

void DesktopSinks::notify(std::string_view title, std::string_view body) { app_.notify(title, body); }

void DesktopSinks::emit(std::string_view event, const runtime::Json& payload) { app_.emit_event(event, payload); }

namespace {

std::vector<std::string> arguments_of(GApplicationCommandLine* line) {
  int count = 0;
  char** raw = g_application_command_line_get_arguments(line, &count);
  std::vector<std::string> arguments(raw, raw + count);
  g_strfreev(raw);
  return arguments;
}

std::filesystem::path working_folder_of(GApplicationCommandLine* line) {
  const char* folder = g_application_command_line_get_cwd(line);
  return folder ? std::filesystem::path(folder) : std::filesystem::path();
}

// Local storage of the page lives beside the database; without a data folder it stays in memory.
std::optional<std::filesystem::path> web_data_folder() {
  auto folder = locate_data_folder();
  if (!folder) return std::nullopt;
  return *folder;
}

// The answer to the notice that no tray is there, kept beside the database so it is asked only once.
constexpr const char* kNoTrayChoiceFile = "no-tray-choice";
constexpr const char* kKeepRunning = "keep-running";
constexpr const char* kQuit = "quit";

std::optional<std::string> read_no_tray_choice() {
  auto folder = locate_data_folder();
  if (!folder) return std::nullopt;
  std::ifstream in(*folder / kNoTrayChoiceFile);
  std::string choice;
  if (!in || !std::getline(in, choice)) return std::nullopt;
  return choice;
}

// Written beside its target and renamed into place: a cut-short write leaves the notice to be asked again.
void write_no_tray_choice(const char* choice) {
  auto folder = locate_data_folder();
  if (!folder) return;
  const auto target = *folder / kNoTrayChoiceFile;
  auto temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << choice << '\n';
    if (!out.flush()) return;
  }
  std::error_code ignored;
  std::filesystem::rename(temporary, target, ignored);
}

}  // namespace

DesktopApp::DesktopApp(ApplicationContext context, DesktopHooks hooks)
    : context_(std::move(context)), hooks_(std::move(hooks)) {}

DesktopApp::~DesktopApp() {
  if (no_tray_notice_) gtk_widget_destroy(no_tray_notice_);
  window_.reset();
  tray_.reset();
  if (application_) g_object_unref(application_);
}

int DesktopApp::run(int argc, char** argv) {
  application_ = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(application_), argc, argv);
  return first_instance_ ? exit_code_ : status;
}

int DesktopApp::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<DesktopApp*>(data);
  auto arguments = arguments_of(line);
  auto folder = working_folder_of(line);
  if (!self->first_instance_ && !g_application_command_line_get_is_remote(line)) {
    self->start_first_instance(arguments);
    return 0;
  }
  self->second_launch(arguments, folder);
  return 0;
}

void DesktopApp::start_first_instance(const std::vector<std::string>& arguments) {
  first_instance_ = true;
  g_application_hold(G_APPLICATION(application_));
  window_ = std::make_unique<MainWindow>(application_, context_, hooks_.commands,
                                         WebViewOptions{.data_folder = web_data_folder()});
  window_->on_close_request([this] {
    if (!keeps_running_in_background(hooks_.database ? hooks_.database() : std::nullopt)) {
      request_exit(0);
      return false;
    }
    // Hidden with no tray icon to bring it back, the program would run on unseen.
    if (tray_ && tray_->has_host()) return true;
    auto choice = read_no_tray_choice();
    if (choice == kKeepRunning) return true;
    if (!choice) {
      ask_about_closing_without_tray();
    } else {
      request_exit(0);
    }
    return false;
  });
  window_->load(context_.start_url);
  notifier_ = std::make_unique<DesktopNotifier>(context_.product_name);

  // A failure ends the process at once; the window goes with it.
  auto fail_start = [](const std::string& text) { shell::fail_startup(std::string(shell::kSetupFailure) + ": " + text); };
  shell::SetupOutcome outcome;
  if (hooks_.setup) {
    auto done = hooks_.setup(arguments);
    if (!done) fail_start(done.error());
    outcome = *done;
  }
  // A tray host that goes away takes the way back to a hidden window with it.
  auto tray = TrayIcon::create(context_.icon, TrayHandlers{.open = [this] { show_main_window(); },
                                                           .quit = [this] { request_exit(0); },
                                                           .host_gone = [this] {
                                                             if (window_ && !window_->visible()) show_main_window();
                                                           }});
  if (!tray) fail_start(tray.error());
  tray_ = std::move(*tray);
  if (sending_) tray_->set_sending(true);
  // A hidden start keeps the window unmapped instead of showing and then hiding it.
  if (!outcome.hide_main_window) show_main_window();
}

void DesktopApp::ask_about_closing_without_tray() {
  if (no_tray_notice_) {
    gtk_window_present(GTK_WINDOW(no_tray_notice_));
    return;
  }
  GtkWindow* parent = find_window(application_, context_.window.label.c_str());
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  no_tray_notice_ =
      gtk_message_dialog_new(parent, flags, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", kNoTrayNotice);
  gtk_window_set_title(GTK_WINDOW(no_tray_notice_), kNoTrayNoticeTitle);
  gtk_dialog_add_buttons(GTK_DIALOG(no_tray_notice_), "Keep running in the background", GTK_RESPONSE_REJECT,
                         "Quit", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(no_tray_notice_), GTK_RESPONSE_ACCEPT);
  g_signal_connect(no_tray_notice_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     auto* self = static_cast<DesktopApp*>(data);
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     self->no_tray_notice_ = nullptr;
                     // Only the explicit choice keeps the program running; a dismissed notice was seen.
                     const bool keep = response == GTK_RESPONSE_REJECT;
                     write_no_tray_choice(keep ? kKeepRunning : kQuit);
                     if (!keep) {
                       self->request_exit(0);
                     } else if (self->window_) {
                       self->window_->hide();
                     }
                   }),
                   this);
  gtk_widget_show(no_tray_notice_);
}

void DesktopApp::second_launch(const std::vector<std::string>& arguments,
                               const std::filesystem::path& working_folder) {
  bool consumed = hooks_.second_launch_arguments && hooks_.second_launch_arguments(arguments, working_folder);
  if (consumed || shell::has_hidden_switch(arguments)) return;
  show_main_window();
}

void DesktopApp::show_main_window() {
  run_on_main_thread([this] {
    GtkWindow* window = application_ ? find_window(application_, context_.window.label.c_str()) : nullptr;
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
  });
}

void DesktopApp::request_exit(int code) {
  run_on_main_thread([this, code] {
    exit_code_ = code;
    // The window goes at once, while the campaigns settle before the process ends.
    if (window_) {
      window_->hide();
      gdk_display_flush(gdk_display_get_default());
    }
    g_application_quit(G_APPLICATION(application_));
  });
}

void DesktopApp::emit_event(std::string_view event, const runtime::Json& payload) {
  if (window_) window_->bridge().emit(event, payload);
}

void DesktopApp::notify(std::string_view title, std::string_view body) {
  if (notifier_) notifier_->notify(std::string(title), std::string(body));
}

void DesktopApp::set_sending(bool sending) {
  // Workers may start before the tray exists; the tray picks the state up when it is built.
  run_on_main_thread([this, sending] {
    sending_ = sending;
    if (tray_) tray_->set_sending(sending);
  });
}

}  // namespace quillmarsh::desktop
