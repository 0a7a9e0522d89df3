#pragma once
// Small helpers that turn a read into the text a test compares.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/models/json.hpp"

namespace quillmarsh::models::testing {

// The failure text of reading `json` (parsed first, so repeated keys merge) as T; "ok" on success.
template <class T>
std::string value_error(std::string_view json) {
  auto read = from_json<T>(nlohmann::json::parse(json));
  return read ? std::string("ok") : read.error();
}

// The failure text of reading the JSON text as T; "ok" on success.
template <class T>
std::string text_error(std::string_view json) {
  auto read = from_json_text<T>(json);
  return read ? std::string("ok") : read.error();
}

template <class T>
T read_value(std::string_view json) {
  auto read = from_json<T>(nlohmann::json::parse(json));
  if (!read) throw std::runtime_error(read.error());
  return *read;
}

}  // namespace quillmarsh::models::testing
