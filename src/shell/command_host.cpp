#include "shell/command_host.hpp"

#include <istream>
#include <ostream>

#include "common/json_input.hpp"
#include "shell/startup.hpp"

namespace quillmarsh::shell {

namespace {

constexpr std::string_view kNotJson = "The command line is not valid JSON.";
constexpr std::string_view kTooDeep = "The command line nests its values too deeply.";
constexpr std::string_view kNotObject = "The command line must be a JSON object.";
constexpr std::string_view kBadId = "The command line's \"id\" must be a number, a string or null.";
constexpr std::string_view kNoName = "The command line must name its command under \"cmd\" as a string.";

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

std::expected<CommandLine, LineError> read_command_line(std::string_view line) {
  // The one reader for outside JSON: nothing nested past its limit is built, copied or echoed.
  auto parsed = json_input::parse(line);
  if (!parsed) {
    const bool deep = parsed.error() == json_input::kTooDeep;
    return std::unexpected(LineError{nullptr, std::string(deep ? kTooDeep : kNotJson)});
  }
  nlohmann::json& request = *parsed;
  if (!request.is_object()) return std::unexpected(LineError{nullptr, std::string(kNotObject)});
  CommandLine out;
  if (auto id = request.find("id"); id != request.end()) {
    // Only an id of these kinds is written back; any other value is never echoed.
    if (!id->is_null() && !id->is_number() && !id->is_string()) {
      return std::unexpected(LineError{nullptr, std::string(kBadId)});
    }
    out.id = std::move(*id);
  }
  auto name = request.find("cmd");
  if (name == request.end() || !name->is_string()) return std::unexpected(LineError{out.id, std::string(kNoName)});
  out.command = name->get<std::string>();
  if (auto args = request.find("args"); args != request.end()) out.args = std::move(*args);
  return out;
}

std::string answer_line(const nlohmann::json& id, const Answer& answer) {
  std::string line = "{\"id\":" + line_text(id);
  if (answer) {
    line.append(",\"ok\":").append(*answer);
  } else {
    line.append(",\"error\":").append(line_text(nlohmann::json(answer.error())));
  }
  line.push_back('}');
  return line;
}

std::string line_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string line_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void LineWriter::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  out_ << line << '\n';
  out_.flush();
}

void LineSinks::notify(std::string_view title, std::string_view body) {
  Json line = Json::object();
  line["notification"] = Json{{"title", std::string(title)}, {"body", std::string(body)}};
  writer_.write_line(line_text(line));
}

void LineSinks::emit(std::string_view event, const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  writer_.write_line(line_text(line));
}

void HostExit::request(int code) {
  if (std::this_thread::get_id() == serving_) {
    pending_ = code;
    return;
  }
  auto held = writer_.hold();
  end_process(code);
}

std::optional<int> HostExit::pending() const {
  int code = pending_.load();
  if (code < 0) return std::nullopt;
  return code;
}

int serve_commands(std::istream& in, LineWriter& writer, const App& app, const Registry& registry, HostExit& exit) {
  exit.serve_on_this_thread();
  auto in_flight = std::make_shared<InFlight>();
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = read_command_line(line);
    if (!request) {
      writer.write_line(answer_line(request.error().id, fail(std::move(request.error().text))));
      continue;
    }
    nlohmann::json id = std::move(request->id);
    std::string command = std::move(request->command);
    nlohmann::json args = std::move(request->args);

    in_flight->begin();
    Resolver resolve = [&writer, in_flight, id](Answer answer) {
      writer.write_line(answer_line(id, answer));
      in_flight->end();
    };
    if (!registry.handle(app, command, std::move(args), resolve)) resolve(fail(command_not_found_text(command)));
    if (auto code = exit.pending()) return *code;
  }
  in_flight->wait_idle();
  return 0;
}

}  // namespace quillmarsh::shell
