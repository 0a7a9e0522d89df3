#include "shell/gtk/desktop_app.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "shell/gtk/assets.hpp"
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

// The page of a start that takes a while: the text, how far it has come, and a bar.
std::string progress_page(int percent) {
  const std::string done = std::to_string(percent);
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { height: 100%; margin: 0; }
body { display: flex; flex-direction: column; align-items: center; justify-content: center;
       font: 16px system-ui, sans-serif; background: #f7f6fb; color: #2b2540; }
.bar { width: 360px; height: 12px; margin-top: 16px; border-radius: 6px; background: #3d6e8f; overflow: hidden; }
.done { height: 100%; background: #24485f; }
</style></head><body><p id="text">)") +
         kUpdatingData + " " + done + R"(%</p><div class="bar"><div class="done" id="done" style="width: )" + done +
         R"(%"></div></div></body></html>)";
}

}  // namespace

DesktopApp::DesktopApp(ApplicationContext context, DesktopHooks hooks)
    : context_(std::move(context)), hooks_(std::move(hooks)) {}

DesktopApp::~DesktopApp() {
  if (setup_thread_.joinable()) setup_thread_.join();
  if (no_tray_notice_) gtk_widget_destroy(no_tray_notice_);
  window_.reset();
  tray_.reset();
  if (application_) g_object_unref(application_);
}

int DesktopApp::run(int argc, char** argv) {
  application_ = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(application_), argc, argv);
  // A quit during the start-up sequence waits for it: what follows settles the state it made.
  if (setup_thread_.joinable()) setup_thread_.join();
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
  notifier_ = std::make_unique<DesktopNotifier>(context_.product_name);
  hidden_start_ = shell::has_hidden_switch(arguments);
  if (!hooks_.setup) {
    finish_start(shell::SetupOutcome{});
    return;
  }
  // The sequence (a migration of an older database may take minutes) runs beside the window's
  // thread; once it has taken a second, the window shows how far it has come.
  g_timeout_add(static_cast<guint>(kProgressAfter.count()), +[](gpointer data) -> gboolean {
    static_cast<DesktopApp*>(data)->show_progress();
    return G_SOURCE_REMOVE;
  }, this);
  setup_thread_ = std::thread([this, arguments] {
    auto progress = [this](double done) {
      run_on_main_thread([this, done] {
        progress_ = done;
        if (progress_shown_) show_progress();
      });
    };
    auto done = hooks_.setup(arguments, progress);
    run_on_main_thread([this, done = std::move(done)]() mutable { finish_start(std::move(done)); });
  });
}

void DesktopApp::show_progress() {
  if (started_ || hidden_start_ || !window_) return;
  const int percent = std::clamp(static_cast<int>(progress_ * 100), 0, 100);
  if (!progress_shown_) {
    progress_shown_ = true;
    // Under the program's own origin: the view turns any other page back to the interface.
    const std::string base = std::string(kOrigin) + "/starting.html";
    webkit_web_view_load_html(window_->view(), progress_page(percent).c_str(), base.c_str());
    show_main_window();
    return;
  }
  const std::string done = std::to_string(percent);
  const std::string script = "document.getElementById('text').textContent = " +
                             nlohmann::json(std::string(kUpdatingData) + " " + done + "%").dump() +
                             "; document.getElementById('done').style.width = '" + done + "%';";
  webkit_web_view_evaluate_javascript(window_->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void DesktopApp::finish_start(Result<shell::SetupOutcome> done) {
  if (setup_thread_.joinable()) setup_thread_.join();
  // A failure ends the process at once; the window goes with it.
  auto fail_start = [](const std::string& text) { shell::fail_startup(std::string(shell::kSetupFailure) + ": " + text); };
  if (!done) fail_start(done.error());
  const shell::SetupOutcome outcome = *done;
  started_ = true;
  window_->load(context_.start_url);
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
  // Second launches that came during the sequence, now that the state they reach is there.
  for (auto& [arguments, folder] : std::exchange(early_launches_, {})) second_launch(arguments, folder);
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
  if (!started_) {
    early_launches_.emplace_back(arguments, working_folder);
    return;
  }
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
