#pragma once
// The headless command host: the real setup without a window, speaking JSON lines.
// In:  {"id": …, "cmd": "name", "args": {…}}            one command per line
// Out: {"id": …, "ok": value} | {"id": …, "error": "text"} one line per answer, as each command answers
//      {"event": name, "payload": …}                      backend events
//      {"notification": {"title": …, "body": …}}          desktop notifications
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/command_line.hpp"
#include "runtime/registry.hpp"
#include "runtime/sinks.hpp"

namespace quillmarsh::shell {

// Writes whole lines to one stream from any thread.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write_line(std::string_view line);
  // Holds the stream so that no half-written line is left when the process ends.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

class LineSinks final : public runtime::NotificationSink, public runtime::EventSink {
 public:
  explicit LineSinks(LineWriter& writer) : writer_(writer) {}
  void notify(std::string_view title, std::string_view body) override;
  void emit(std::string_view event, const runtime::Json& payload) override;

 private:
  LineWriter& writer_;
};

// An exit asked for on the serving thread (by `exit_app`) takes effect once that command has
// answered; asked for from any other thread it ends the process at once.
class HostExit {
 public:
  explicit HostExit(LineWriter& writer) : writer_(writer) {}
  void serve_on_this_thread() { serving_ = std::this_thread::get_id(); }
  // Run before an exit from another thread ends the process.
  void settle_first(std::function<void()> settle) { settle_ = std::move(settle); }
  void request(int code);
  std::optional<int> pending() const;

 private:
  LineWriter& writer_;
  std::thread::id serving_;
  std::function<void()> settle_;
  std::atomic<int> pending_{-1};
};

// Reads command lines until the input ends, then waits for the commands still in flight.
// Returns the exit code: 0 at the end of input, or the code an exit request asked for.
// Commands run as the window's do (Registry::dispatch): the synchronous ones one at a time on the
// command thread, short reads beside long work, asynchronous ones as tasks; commands answered inline
// run on this thread once every command before them answered.
int serve_commands(std::istream& in, LineWriter& writer, const runtime::App& app, const runtime::Registry& registry, HostExit& exit);


}  // namespace quillmarsh::shell
