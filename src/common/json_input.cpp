#include "common/json_input.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace quillmarsh::json_input {
namespace {

// The library's tree builder, with member names counted per open object when asked.
template <class Json>
class TreeBuilder {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  TreeBuilder(Json& root, Options options) : base_(root, false), options_(options) {}

  bool null() { return base_.null(); }
  bool boolean(bool value) { return base_.boolean(value); }
  bool number_integer(typename Json::number_integer_t value) { return base_.number_integer(value); }
  bool number_unsigned(typename Json::number_unsigned_t value) { return base_.number_unsigned(value); }
  bool number_float(typename Json::number_float_t value, const typename Json::string_t& text) {
    return base_.number_float(value, text);
  }
  bool string(typename Json::string_t& value) { return base_.string(value); }
  bool binary(typename Json::binary_t& value) { return base_.binary(value); }

  bool start_object(std::size_t size) {
    if (options_.refuse_duplicate_keys) keys_.emplace_back();
    return base_.start_object(size);
  }
  bool key(typename Json::string_t& name) {
    if (options_.refuse_duplicate_keys && !keys_.back().insert(name).second) {
      error_ = "duplicate key \"" + name + "\"";
      return false;
    }
    return base_.key(name);
  }
  bool end_object() {
    if (options_.refuse_duplicate_keys) keys_.pop_back();
    return base_.end_object();
  }
  bool start_array(std::size_t size) { return base_.start_array(size); }
  bool end_array() { return base_.end_array(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = describe(ex);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  Base base_;
  Options options_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string error_;
};

template <class Json>
Result<Json> parse_as(std::string_view text, Options options) {
  Json root;
  TreeBuilder<Json> builder(root, options);
  // A value abandoned half-built is a tree of bounded depth; it is destroyed here safely.
  if (auto read = sax_parse(text, builder, options.depth_limit); !read) return fail(std::move(read.error()));
  return root;
}

}  // namespace

std::string describe(const nlohmann::detail::exception& error) {
  std::string text = error.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

Result<nlohmann::json> parse(std::string_view text, Options options) {
  return parse_as<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, Options options) {
  return parse_as<nlohmann::ordered_json>(text, options);
}

}  // namespace quillmarsh::json_input
