#pragma once
// One line of the command host's input read, and the answer line written for it. Kept apart from
// the host's loop so that the reader stands alone (its fuzz target links nothing else).
#include <expected>
#include <streambuf>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "runtime/sinks.hpp"

namespace quillmarsh::shell {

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
// The same, read from the stream up to the end of its next line (consumed): the line is never held
// whole, so a command whose argument carries a file holds the file once.
std::expected<CommandLine, LineError> read_command_line(std::streambuf& in);

// The answer line for a command with this id.
std::string answer_line(const nlohmann::json& id, const Result<std::string>& answer);

// Text of a JSON value for an output line; invalid UTF-8 is replaced rather than failing the line.
std::string line_text(const nlohmann::json& value);
std::string line_text(const runtime::Json& value);

}  // namespace quillmarsh::shell
