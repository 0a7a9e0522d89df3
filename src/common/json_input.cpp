#include "common/json_input.hpp"

#include <cctype>
#include <cstring>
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

// One JSON value read from a line of a stream (up to its line feed or the end of input) straight into
// `handler`. The structure is followed here; each scalar, and each string a piece at a time, is
// decoded by the library, so values read exactly as `parse` reads them. The library's own reader
// keeps every character of a token beside its value, which for a file sent in a string held the
// file twice; here a string's text is held once, as decoded, plus one piece.
template <class Handler>
class LineReader {
 public:
  LineReader(std::streambuf& in, Handler& handler) : in_(in), handler_(handler) {}

  // False when the text is not one JSON value or the handler stopped; `error()` then says why,
  // unless the handler does.
  bool read() {
    std::vector<char> open;  // '{' or '[' of each container entered
    for (bool value = true;;) {
      skip_blanks();
      if (value) {
        const int c = peek();
        if (c == '{' || c == '[') {
          in_.sbumpc();
          if (!(c == '{' ? handler_.start_object(static_cast<std::size_t>(-1))
                         : handler_.start_array(static_cast<std::size_t>(-1)))) {
            return false;
          }
          open.push_back(static_cast<char>(c));
          skip_blanks();
          if (peek() == (c == '{' ? '}' : ']')) {
            value = false;
            continue;  // closed below
          }
          if (c == '{' && !member_name()) return false;
          continue;
        }
        if (!(c == '"' ? string_value() : scalar())) return false;
        value = false;
        continue;
      }
      if (open.empty()) {
        if (peek() != kEnd) return syntax("text after the value");
        return true;
      }
      const int c = peek();
      const bool object = open.back() == '{';
      if (c == ',') {
        in_.sbumpc();
        if (object && !member_name()) return false;
        value = true;
      } else if (c == (object ? '}' : ']')) {
        in_.sbumpc();
        open.pop_back();
        if (!(object ? handler_.end_object() : handler_.end_array())) return false;
      } else {
        return syntax(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr int kEnd = std::streambuf::traits_type::eof();
  // A string is decoded in pieces of about this many characters.
  static constexpr std::size_t kPiece = 1 << 16;
  // Longer than any number or literal.
  static constexpr std::size_t kLongestScalar = 4096;

  int peek() {
    const int c = in_.sgetc();
    return c == '\n' ? kEnd : c;
  }
  void skip_blanks() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\r'; c = peek()) in_.sbumpc();
  }
  bool syntax(std::string_view what) {
    error_ = "syntax error while parsing the line - " + std::string(what);
    return false;
  }

  // A member's name and its colon, the value next.
  bool member_name() {
    skip_blanks();
    if (peek() != '"') return syntax("expected a member name");
    std::string name;
    if (!string_text(name) || !handler_.key(name)) return false;
    skip_blanks();
    if (peek() != ':') return syntax("expected ':'");
    in_.sbumpc();
    return true;
  }

  bool string_value() {
    std::string text;
    return string_text(text) && handler_.string(text);
  }

  // The string starting at the quote under the cursor, decoded into `text`. A piece ends only where
  // no escape and no multi-byte character is cut: before an ASCII character other than a backslash,
  // or the first byte of a multi-byte one, with no escape under way nor a high surrogate waiting for its pair.
  bool string_text(std::string& text) {
    in_.sbumpc();
    piece_.assign(1, '"');
    plain_piece_ = true;
    enum class State { plain, escape, hex } state = State::plain;
    int hex_left = 0;
    unsigned unit = 0;
    bool pair_due = false;
    for (;;) {
      const int c = peek();
      if (c == kEnd) return syntax("the line ends inside a string");
      if (state == State::plain && c == '"') {
        in_.sbumpc();
        return decode_piece(text);
      }
      if (state == State::plain && !pair_due && (c < 0x80 || c >= 0xC0) && c != '\\' && piece_.size() >= kPiece) {
        if (!decode_piece(text)) return false;
        piece_.assign(1, '"');
        plain_piece_ = true;
      }
      piece_.push_back(static_cast<char>(c));
      in_.sbumpc();
      if (c < 0x20 || c >= 0x7F || (state == State::escape && !std::strchr("\"\\/bfnrt", c))) plain_piece_ = false;
      if (state == State::escape) {
        state = c == 'u' ? State::hex : State::plain;
        hex_left = 4;
        unit = 0;
        if (c != 'u') pair_due = false;
      } else if (state == State::hex) {
        unit = unit * 16 + static_cast<unsigned>(std::isxdigit(c) ? (std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10) : 0);
        if (--hex_left == 0) {
          state = State::plain;
          pair_due = !pair_due && unit >= 0xD800 && unit <= 0xDBFF;
        }
      } else if (c == '\\') {
        state = State::escape;
      } else {
        pair_due = false;
      }
    }
  }

  // The piece (its opening quote included) decoded onto `text`: by the library, unless it holds
  // only printable ASCII and the escapes of one letter, which read the same here at a fraction of the cost.
  bool decode_piece(std::string& text) {
    if (plain_piece_) {
      for (std::size_t at = 1; at < piece_.size(); ++at) {
        char c = piece_[at];
        if (c == '\\') {
          switch (c = piece_[++at]) {
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            default: break;  // '"', '\\' and '/' stand for themselves
          }
        }
        text.push_back(c);
      }
      return true;
    }
    piece_.push_back('"');
    std::string decoded;
    if (!parse_piece([&](nlohmann::json& value) { decoded = std::move(value.get_ref<std::string&>()); })) return false;
    if (text.empty()) {
      text = std::move(decoded);
    } else {
      text += decoded;
    }
    return true;
  }

  // A number or literal, read whole and decoded by the library as one value of its own.
  bool scalar() {
    piece_.clear();
    for (int c = peek(); c != kEnd && !std::strchr(" \t\r{}[]\",:", c); c = peek()) {
      if (piece_.size() == kLongestScalar) return syntax("a value is too long");
      piece_.push_back(static_cast<char>(c));
      in_.sbumpc();
    }
    if (piece_.empty()) return syntax("expected a value");
    bool passed = false;
    if (!parse_piece([&](nlohmann::json& value) {
          switch (value.type()) {
            case nlohmann::json::value_t::null: passed = handler_.null(); break;
            case nlohmann::json::value_t::boolean: passed = handler_.boolean(value.get<bool>()); break;
            case nlohmann::json::value_t::number_integer:
              passed = handler_.number_integer(value.get<nlohmann::json::number_integer_t>());
              break;
            case nlohmann::json::value_t::number_unsigned:
              passed = handler_.number_unsigned(value.get<nlohmann::json::number_unsigned_t>());
              break;
            default: passed = handler_.number_float(value.get<nlohmann::json::number_float_t>(), piece_); break;
          }
        })) {
      return false;
    }
    return passed;
  }

  template <class Take>
  bool parse_piece(Take&& take) {
    auto value = parse(piece_);
    if (!value) {
      error_ = std::move(value.error());
      return false;
    }
    take(*value);
    return true;
  }

  std::streambuf& in_;
  Handler& handler_;
  std::string piece_;
  bool plain_piece_ = true;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_line(std::streambuf& in, Options options) {
  nlohmann::json root;
  TreeBuilder<nlohmann::json> builder(root, options);
  DepthLimited<TreeBuilder<nlohmann::json>> limited(builder, options.depth_limit);
  LineReader reader(in, limited);
  const bool read = reader.read();
  for (auto c = in.sgetc(); c != std::streambuf::traits_type::eof(); c = in.sgetc()) {
    in.sbumpc();
    if (c == '\n') break;
  }
  if (read) return root;
  if (limited.too_deep()) return fail(std::string(kTooDeep));
  // A value abandoned half-built is a tree of bounded depth; it is destroyed here safely.
  return fail(!builder.error().empty() ? builder.error() : reader.error());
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
