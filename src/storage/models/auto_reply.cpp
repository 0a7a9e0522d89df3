/*
 * Reads stored JSON text back into typed values and hides failure from the caller, who gets an
 * empty value instead of an error.
 */
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::models {

namespace {

template <class T>
T read_or_empty(std::string_view text) {
  // A failed read drops the whole value, so damaged text looks the same as a stored empty list.
  auto read = from_json_text<T>(text);
  if (!read) return T{};
  // *read is not a local variable's name, so without std::move the value would be copied.
  return std::move(*read);
}

}  // namespace

std::vector<AutoReplyRuleCondition> read_rule_conditions(std::string_view conditions_json) {
  return read_or_empty<std::vector<AutoReplyRuleCondition>>(conditions_json);
}

nlohmann::json read_rule_translations(std::string_view translations_json) {
  auto read = from_json_text<nlohmann::json>(translations_json);
  // Does not use read_or_empty, because a default json is null, not {}. Valid JSON of another
  // kind, such as "[]", also becomes {}.
  if (!read || !read->is_object()) return nlohmann::json::object();
  return std::move(*read);
}

std::vector<std::int64_t> read_id_list(std::string_view ids_json) {
  return read_or_empty<std::vector<std::int64_t>>(ids_json);
}

std::vector<std::string> read_text_list(std::string_view texts_json) {
  return read_or_empty<std::vector<std::string>>(texts_json);
}

}  // namespace quillmarsh::models
