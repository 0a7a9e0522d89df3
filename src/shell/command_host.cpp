#include "shell/command_host.hpp"

#include <future>
#include <istream>
#include <ostream>
#include <streambuf>

#include "common/memory.hpp"
#include "shell/startup.hpp"

namespace quillmarsh::shell {

namespace {

// Counts commands that have not answered yet.
class InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace

void LineWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  out_ << line << '\n';
  out_.flush();
}

void LineSinks::notify(std::string_view title, std::string_view body) {
  runtime::Json line = runtime::Json::object();
  line["notification"] = runtime::Json{{"title", std::string(title)}, {"body", std::string(body)}};
  writer_.write_line(line_text(line));
}

void LineSinks::emit(std::string_view event, const runtime::Json& payload) {
  runtime::Json line = runtime::Json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  writer_.write_line(line_text(line));
}

void HostExit::request(int code) {
  if (std::this_thread::get_id() == serving_) {
    pending_ = code;
    return;
  }
  // Before the stream is held: what settles may still write events.
  if (settle_) settle_();
  auto held = writer_.hold();
  end_process(code);
}

std::optional<int> HostExit::pending() const {
  int code = pending_.load();
  if (code < 0) return std::nullopt;
  return code;
}

int serve_commands(std::istream& in, LineWriter& writer, const runtime::App& app, const runtime::Registry& registry, HostExit& exit) {
  exit.serve_on_this_thread();
  auto in_flight = std::make_shared<InFlight>();
  // Synchronous commands handed to the command lanes that have not answered.
  auto on_lanes = std::make_shared<InFlight>();
  std::streambuf& input = *in.rdbuf();
  for (;;) {
    // Blank lines are passed over; each line is read as it comes, never held whole beside its value.
    auto next = input.sgetc();
    while (next == ' ' || next == '\t' || next == '\r' || next == '\n') next = input.snextc();
    if (next == std::streambuf::traits_type::eof()) break;
    auto request = read_command_line(input);
    if (!request) {
      writer.write_line(answer_line(request.error().id, fail(std::move(request.error().text))));
      continue;
    }
    nlohmann::json id = std::move(request->id);
    std::string command = std::move(request->command);
    nlohmann::json args = std::move(request->args);
    const auto kind = registry.kind_of(command);
    if (!kind) {
      writer.write_line(answer_line(id, fail(runtime::command_not_found_text(command))));
      continue;
    }

    const bool lanes = *kind == runtime::CommandKind::synchronous;
    in_flight->begin();
    if (lanes) on_lanes->begin();
    runtime::Resolver resolve = [&writer, in_flight, on_lanes, id, lanes](runtime::Answer answer) {
      writer.write_line(answer_line(id, answer));
      answer = runtime::Answer();
      // The command's copies are gone by now; what they left free goes back to the system (the lanes
      // do it themselves once the command returned).
      if (!lanes) memory::give_back_free_memory();
      if (lanes) on_lanes->end();
      in_flight->end();
    };
    if (*kind == runtime::CommandKind::answered_inline) {
      // On this thread once everything before it answered: an exit it asks for takes effect after its
      // answer, and no later line is read.
      on_lanes->wait_idle();
      registry.handle(app, command, std::move(args), resolve);
      if (auto code = exit.pending()) return *code;
      continue;
    }
    // The lanes run it (a short read beside long work, see Registry::dispatch); the next line is read
    // once it began, so a read that follows long work answers beside it, one that follows a waiting
    // command waits too, and lines wait in the input rather than pile up here.
    auto began = std::make_shared<std::promise<void>>();
    auto started = began->get_future();
    registry.dispatch(app, command, std::move(args), resolve, [began] { began->set_value(); });
    started.wait();
  }
  in_flight->wait_idle();
  return 0;
}

}  // namespace quillmarsh::shell
