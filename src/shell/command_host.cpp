#include "shell/command_host.hpp"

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

    in_flight->begin();
    runtime::Resolver resolve = [&writer, in_flight, id](runtime::Answer answer) {
      writer.write_line(answer_line(id, answer));
      answer = runtime::Answer();
      // The command's copies are gone by now; what they left free goes back to the system.
      memory::give_back_free_memory();
      in_flight->end();
    };
    if (!registry.handle(app, command, std::move(args), resolve)) resolve(fail(runtime::command_not_found_text(command)));
    if (auto code = exit.pending()) return *code;
  }
  in_flight->wait_idle();
  return 0;
}

}  // namespace quillmarsh::shell
