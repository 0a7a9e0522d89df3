// quillmarsh-command-host: the backend without a window, for tests and for checking it from outside.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "family/carvello_integration.hpp"
#include "runtime/app.hpp"
#include "shell/autostart.hpp"
#include "shell/command_host.hpp"
#include "shell/command_table.hpp"
#include "shell/external_url.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"

namespace {
// What the host needs of the application context: the identifier that names the data folder.
struct HostContext {
  std::string identifier = "com.quillmarsh.desktop";
};
}  // namespace

int main(int argc, char** argv) {
  using namespace quillmarsh;
  using namespace quillmarsh::runtime;
  using namespace quillmarsh::shell;
  start_privately();
  std::ios::sync_with_stdio(false);
  raise_descriptor_limit();

  std::vector<std::string> arguments(argv, argv + argc);
  auto context = build_context<HostContext>([] { return Result<HostContext>(HostContext{}); });
  (void)context;

  LineWriter writer(std::cout);
  auto sinks = std::make_shared<LineSinks>(writer);
  HostExit exit(writer);
  runtime::Runtime runtime;
  runtime::App app(runtime, runtime::App::Services{.exit = [&exit](int code) { exit.request(code); },
                                 .notifications = sinks,
                                 .events = sinks,
                                 .tray_sending = {},
                                 .launch_at_login = switch_desktop_launch_at_login,
                                 .open_external_url = open_desktop_url});

  exit.settle_first([&app] { settle_before_exit(app); });
  // A quit signal ends the host as `exit_app` does.
  on_end_signals([&exit] { exit.request(kExitRequested); });

  // The serving thread is the command thread; exits asked for during setup end at once.
  auto outcome = run_setup(app, arguments);
  if (!outcome) fail_startup(std::string(kSetupFailure) + ": " + outcome.error());

  runtime::Registry registry = command_registry();
  int code = serve_commands(std::cin, writer, app, registry, exit);
  // `--carvello-integration <path>`: the end of input does not cut the request short; its task
  // ends the process once answered.
  if (outcome->arguments_consumed) carvello::wait_for_requests();
  settle_before_exit(app);
  end_process(code);
}
