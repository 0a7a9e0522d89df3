#pragma once
// The one reader for JSON text that comes from outside the program (command lines, record fields
// holding free JSON, shared-folder files, peers' answers, request files). It refuses deep nesting
// before any tree is built, so nothing recursive (copy, print, destroy) ever meets a deeper value.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quillmarsh::json_input {

// The same limit as the record reader: a value nested this many levels deep is refused.
inline constexpr int kDepthLimit = 128;

struct Options {
  bool refuse_duplicate_keys = false;  // a member name given twice in one object fails the read
  int depth_limit = kDepthLimit;
};

// Errors are the cause alone, for the caller's sentence: "recursion limit exceeded",
// "duplicate key \"name\"", or the parser's own description ("syntax error while parsing value -
// invalid literal; last read: 'tr'" with its line and column). Invalid UTF-8 is refused.
Result<nlohmann::json> parse(std::string_view text, Options options = {});
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, Options options = {});

}  // namespace quillmarsh::json_input
