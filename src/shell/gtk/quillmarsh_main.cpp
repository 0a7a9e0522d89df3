// The desktop application `quillmarsh`.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shell/gtk/app_context.hpp"
#include "shell/gtk/desktop_app.hpp"
#include "storage/data_folder.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::desktop;

// Until the shared start-up sequence and command registry are wired in, the window gets the data
// folder, the initialised database and the two commands the shell answers itself.
Result<Database> interim_setup(DesktopApp&) {
  auto folder = locate_data_folder();
  if (!folder) return std::unexpected(folder.error());
  return Database::initialize(*folder);
}

}  // namespace

int main(int argc, char** argv) {
  auto context = build_application_context_on_startup_thread();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  DesktopApp* running = nullptr;
  std::optional<Database> database;
  DesktopHooks hooks;
  hooks.setup = [&](DesktopApp& app) {
    auto opened = interim_setup(app);
    if (opened) database = *opened;
    return opened;
  };
  hooks.commands = [&](const std::string& name, const nlohmann::json&, CommandResponder respond) {
    if (name == "runtime_status") {
      respond(nlohmann::json{{"appVersion", QUILLMARSH_VERSION},
                             {"platform", "linux"},
                             {"architecture", "x86_64"},
                             {"dataPath", database ? database->path().string() : std::string()}});
      return true;
    }
    if (name == "exit_app") {
      running->request_exit(0);
      respond(nullptr);
      return true;
    }
    return false;
  };
  DesktopApp app(std::move(*context), std::move(hooks));
  running = &app;
  int code = app.run(argc, argv);
  // Background tasks are not waited for: they end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}
