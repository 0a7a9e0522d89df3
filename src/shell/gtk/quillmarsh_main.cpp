// The desktop application `quillmarsh`.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "family/carvello_integration.hpp"
#include "sending/app_state.hpp"
#include "runtime/app.hpp"
#include "shell/autostart.hpp"
#include "shell/command_table.hpp"
#include "shell/external_url.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/desktop_app.hpp"
#include "runtime/registry.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"

// Wires the program together, runs the GTK loop and ends the process with its code. The app needs
// services that call the desktop, and the desktop needs hooks that call the app. So `app` starts
// empty, the hooks capture it by reference, and emplace fills it before run(). No hook may be
// called earlier than that, because each one reaches through *app.
int main(int argc, char** argv) {
  using namespace quillmarsh;
  using namespace quillmarsh::desktop;
  shell::start_privately();
  shell::raise_descriptor_limit();

  auto context = shell::build_context<ApplicationContext>(build_application_context);
  runtime::Runtime runtime;
  std::optional<runtime::App> app;
  runtime::Registry registry = shell::command_registry();

  DesktopHooks hooks;
  hooks.setup = [&](const std::vector<std::string>& arguments, const Database::MigrationProgress& progress) {
    return shell::run_setup(*app, arguments, progress);
  };
  // A forwarded request is answered in the running instance, which goes on running; a relative
  // request path means the second launch's own folder.
  hooks.second_launch_arguments = [&](const std::vector<std::string>& arguments,
                                      const std::filesystem::path& working_folder) {
    return carvello::handle_arguments(*app, arguments, /*exit_after_answer=*/false, working_folder);
  };
  hooks.database = [&]() -> std::optional<Database> {
    // Until the setup has stored an AppState there is no database to give, and the caller gets an
    // empty optional.
    auto state = app->state<AppState>();
    if (!state) return std::nullopt;
    return state->database;
  };
  hooks.commands = [&](const std::string& name, nlohmann::json args, CommandResponder respond) {
    // Wraps the page's responder as the resolver that the registry expects, so a command's answer
    // goes straight back to its caller.
    runtime::Resolver resolve = [respond = std::move(respond)](runtime::Answer answer) { respond(std::move(answer)); };
    return registry.dispatch(*app, name, std::move(args), resolve);
  };

  DesktopApp desktop(std::move(context), std::move(hooks));
  // One shared object serves as both the notification and the event sink.
  auto sinks = std::make_shared<DesktopSinks>(desktop);
  app.emplace(runtime, runtime::App::Services{.exit = [&desktop](int code) { desktop.request_exit(code); },
                                            .notifications = sinks,
                                            .events = sinks,
                                            .tray_sending = [&desktop](bool sending) { desktop.set_sending(sending); },
                                            .launch_at_login = shell::switch_desktop_launch_at_login,
                                            .open_external_url = shell::open_desktop_url});
  // A quit signal ends the program as "Quit Quillmarsh" does.
  shell::on_end_signals([&desktop] { desktop.request_exit(shell::kExitRequested); });
  const int code = desktop.run(argc, argv);
  // The app settles while all the objects above are still alive; ending the process has to come
  // last.
  shell::settle_before_exit(*app);
  shell::end_process(code);
}
