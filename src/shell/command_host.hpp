#pragma once
// The headless command host: the real setup without a window, speaking JSON lines.
// In:  {"id": …, "cmd": "name", "args": {…}}            one command per line
// Out: {"id": …, "ok": value} | {"id": …, "error": "text"} one line per answer, as each command answers
//      {"event": name, "payload": …}                      backend events
//      {"notification": {"title": …, "body": …}}          desktop notifications
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/registry.hpp"
#include "shell/sinks.hpp"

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

class LineSinks final : public NotificationSink, public EventSink {
 public:
  explicit LineSinks(LineWriter& writer) : writer_(writer) {}
  void notify(std::string_view title, std::string_view body) override;
  void emit(std::string_view event, const Json& payload) override;

 private:
  LineWriter& writer_;
};

// An exit asked for on the serving thread (by `exit_app`) takes effect once that command has
// answered; asked for from any other thread it ends the process at once.
class HostExit {
 public:
  explicit HostExit(LineWriter& writer) : writer_(writer) {}
  void serve_on_this_thread() { serving_ = std::this_thread::get_id(); }
  void request(int code);
  std::optional<int> pending() const;

 private:
  LineWriter& writer_;
  std::thread::id serving_;
  std::atomic<int> pending_{-1};
};

// One command line as read: the id to answer with (null, a number or a string), the command's
// name and its arguments (an empty object when left out).
struct CommandLine {
  nlohmann::json id;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// A line that names no command to run: the id to answer with and the error text.
struct LineError {
  nlohmann::json id;
  std::string text;
};

// Reads one line of input; the answer to a faulty line carries an id only when it was valid.
std::expected<CommandLine, LineError> read_command_line(std::string_view line);

// The answer line for a command with this id.
std::string answer_line(const nlohmann::json& id, const Answer& answer);

// Reads command lines until the input ends, then waits for the commands still in flight.
// Returns the exit code: 0 at the end of input, or the code an exit request asked for.
int serve_commands(std::istream& in, LineWriter& writer, const App& app, const Registry& registry, HostExit& exit);

// Text of a JSON value for an output line; invalid UTF-8 is replaced rather than failing the line.
std::string line_text(const nlohmann::json& value);
std::string line_text(const Json& value);

}  // namespace quillmarsh::shell
