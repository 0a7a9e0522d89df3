/*
 * Turns one line of JSON into a command or an error to answer with, and builds the answer line.
 * Both readers parse through `json_input` and then share one check of the fields, so text and
 * stream input follow the same rules.
 */
#include "shell/command_line.hpp"

#include "common/json_input.hpp"

namespace quillmarsh::shell {

namespace {

constexpr std::string_view kNotJson = "The command line is not valid JSON.";
constexpr std::string_view kTooDeep = "The command line nests its values too deeply.";
constexpr std::string_view kNotObject = "The command line must be a JSON object.";
constexpr std::string_view kBadId = "The command line's \"id\" must be a number, a string or null.";
constexpr std::string_view kNoName = "The command line must name its command under \"cmd\" as a string.";

}  // namespace

namespace {

// The id is checked before the name, so a line without a usable "cmd" can still be answered under
// its own id: {"id":7} fails with id 7. Failures before that point carry a null id.
std::expected<CommandLine, LineError> command_of(Result<nlohmann::json> parsed) {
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
  // Moved, not copied, as an argument may hold a whole file. Its kind is not checked here.
  if (auto args = request.find("args"); args != request.end()) out.args = std::move(*args);
  return out;
}

}  // namespace

std::expected<CommandLine, LineError> read_command_line(std::string_view line) {
  // The one reader for outside JSON: nothing nested past its limit is built, copied or echoed.
  return command_of(json_input::parse(line));
}

std::expected<CommandLine, LineError> read_command_line(std::streambuf& in) {
  return command_of(json_input::parse_line(in));
}

std::string answer_line(const nlohmann::json& id, const Result<std::string>& answer) {
  std::string line = "{\"id\":" + line_text(id);
  if (answer) {
    // A successful answer must already be JSON text, as it is inserted unchanged: id 7 with
    // `[1,2]` gives {"id":7,"ok":[1,2]}.
    line.append(",\"ok\":").append(*answer);
  } else {
    line.append(",\"error\":").append(line_text(nlohmann::json(answer.error())));
  }
  line.push_back('}');
  return line;
}

std::string line_text(const nlohmann::json& value) {
  // Indent -1 keeps the value on one line, which the line protocol depends on.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string line_text(const runtime::Json& value) { return value.dump(-1, ' ', false, runtime::Json::error_handler_t::replace); }

}  // namespace quillmarsh::shell
