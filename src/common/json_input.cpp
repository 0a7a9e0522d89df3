#include "common/json_input.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace quillmarsh::json_input {
namespace {

// Builds the tree from the parser's events, as the library's own builder does, but moves each string
// out of the parser's buffer: a long string (a whole file in a command's argument) is held once, not twice.
template <class Json>
class TreeBuilder {
 public:
  TreeBuilder(Json& root, Options options) : root_(root), options_(options) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(typename Json::number_integer_t value) { return put(value); }
  bool number_unsigned(typename Json::number_unsigned_t value) { return put(value); }
  bool number_float(typename Json::number_float_t value, const typename Json::string_t&) { return put(value); }
  bool string(typename Json::string_t& value) { return put(std::move(value)); }
  bool binary(typename Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    if (options_.refuse_duplicate_keys) keys_.emplace_back();
    open_.push_back(place(Json(Json::value_t::object)));
    return true;
  }
  bool key(typename Json::string_t& name) {
    if (options_.refuse_duplicate_keys && !keys_.back().insert(name).second) {
      error_ = "duplicate key \"" + name + "\"";
      return false;
    }
    // A repeated name keeps its later value, as the library's builder does.
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() {
    if (options_.refuse_duplicate_keys) keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(place(Json(Json::value_t::array)));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = describe(ex);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  bool put(V&& value) {
    place(Json(std::forward<V>(value)));
    return true;
  }
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  Json& root_;
  Options options_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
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

// The characters of one line of a stream, as the parser reads them: the end is the line feed or
// the end of input, whichever comes first.
class LineCharacters {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  LineCharacters() = default;
  explicit LineCharacters(std::streambuf& in) : in_(&in) {}

  char operator*() const { return static_cast<char>(in_->sgetc()); }
  LineCharacters& operator++() {
    in_->sbumpc();
    return *this;
  }
  LineCharacters operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LineCharacters& other) const { return at_end() == other.at_end(); }

 private:
  bool at_end() const {
    if (!in_) return true;
    const auto c = in_->sgetc();
    return c == std::streambuf::traits_type::eof() || c == '\n';
  }
  std::streambuf* in_ = nullptr;
};

}  // namespace

Result<nlohmann::json> parse_line(std::streambuf& in, Options options) {
  nlohmann::json root;
  TreeBuilder<nlohmann::json> builder(root, options);
  auto read = sax_parse(LineCharacters(in), LineCharacters(), builder, options.depth_limit);
  for (auto c = in.sgetc(); c != std::streambuf::traits_type::eof(); c = in.sgetc()) {
    in.sbumpc();
    if (c == '\n') break;
  }
  if (!read) return fail(std::move(read.error()));
  return root;
}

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
