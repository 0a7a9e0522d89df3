// The command host's line reader, and the answer line it writes for what it read.
#include <sstream>

#include "common/json_input.hpp"
#include "fuzz_support.hpp"
#include "shell/command_line.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  // The host reads a line as it comes: that reader and the whole-text one agree on every line.
  if (text.find('\n') == std::string::npos) {
    std::stringbuf in{std::string(text)};
    const auto streamed = json_input::parse_line(in);
    const auto whole = json_input::parse(text);
    fuzz::require(streamed.has_value() == whole.has_value() && (!whole || *streamed == *whole),
                  "a line read from a stream differs from the same text read whole");
  }
  auto line = shell::read_command_line(text);
  const nlohmann::json& id = line ? line->id : line.error().id;
  fuzz::require(id.is_null() || id.is_number() || id.is_string(), "an answer echoes an id of another kind");
  const std::string answer = shell::answer_line(id, line ? Result<std::string>(std::string("null")) : fail(line.error().text));
  auto parsed = json_input::parse(answer);
  fuzz::require(parsed.has_value() && parsed->is_object(), "an answer line is not one JSON object");
  if (line) (void)shell::line_text(line->args);
  return 0;
}
