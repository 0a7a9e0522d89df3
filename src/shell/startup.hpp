#pragma once
// Program start-up: the application context is built on a dedicated thread with an 8 MiB stack,
// and every start-up failure ends the process with exit code 101 and one line on standard error.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmarsh::shell {

inline constexpr int kExitRequested = 0;
inline constexpr int kExitStartupFailure = 101;
inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kThreadFailure = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailure = "the creation of the generated application context failed";
inline constexpr std::string_view kRunFailure = "error while running Quillmarsh";
inline constexpr std::string_view kSetupFailure = "Quillmarsh could not start";

// Runs `job` on a new thread with an 8 MiB stack and waits for it to end. An error carries
// kThreadFailure + ": " + the cause when the thread cannot be created.
Status run_on_startup_thread(std::function<void()> job);

// Writes `line` and a line end to standard error and ends the process with exit code 101.
[[noreturn]] void fail_startup(std::string_view line);

// Raises the soft limit of open descriptors to the hard limit. Desktop sessions often start
// programs at 1024, which a burst of connections and open files would otherwise exhaust.
void raise_descriptor_limit();

// The first thing each executable does, before anything (the web view included) can create a file:
// new files are private to the user (mask 077), no core file is written and the process cannot be
// read by another one of the user's (it holds passwords), and the data folder is made 0700 with every
// folder below it 0700 and every file 0600, however wide an earlier run or another program left them.
void start_privately();

// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C, a closed terminal) call `end` on a thread of
// its own, once; later signals are ignored. The handlers are not inherited by programs started later.
void on_end_signals(std::function<void()> end);

// Flushes standard output and error and ends the process at once; background tasks stop with it.
[[noreturn]] void end_process(int code);

// Builds the application context on the start-up thread; any failure ends start-up.
template <class T>
T build_context(std::function<Result<T>()> build) {
  std::optional<Result<T>> built;
  auto started = run_on_startup_thread([&] {
    try {
      built.emplace(build());
    } catch (...) {
    }
  });
  if (!started) fail_startup(started.error());
  if (!built || !*built) fail_startup(kContextFailure);
  return std::move(**built);
}

}  // namespace quillmarsh::shell
