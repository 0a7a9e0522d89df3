#pragma once
// The one reader for JSON text that comes from outside the program (command lines, record fields
// holding free JSON, shared-folder files, peers' answers, request files). It refuses deep nesting
// before any tree is built, so nothing recursive (copy, print, destroy) ever meets a deeper value.
#include <exception>
#include <iterator>
#include <streambuf>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quillmarsh::json_input {

// The same limit as the record reader: a value nested this many levels deep is refused.
inline constexpr int kDepthLimit = 128;
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

struct Options {
  bool refuse_duplicate_keys = false;  // a member name given twice in one object fails the read
  int depth_limit = kDepthLimit;
};

// Errors are the cause alone, for the caller's sentence: "recursion limit exceeded",
// "duplicate key \"name\"", or the parser's own description ("syntax error while parsing value -
// invalid literal; last read: 'tr'" with its line and column). Invalid UTF-8 is refused.
Result<nlohmann::json> parse(std::string_view text, Options options = {});
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, Options options = {});

// The same for one line of a stream: the text up to the next line feed or the end of input, read
// as it comes and never held whole (a line may carry a file). The rest of the line, and its line
// feed, are consumed whether the value was read or not.
Result<nlohmann::json> parse_line(std::streambuf& in, Options options = {});

// The library's description of a parse error without its "[json.exception.…] " tag.
std::string describe(const nlohmann::detail::exception& error);

// Passes SAX events on to `Handler`, refusing an array or object at the depth limit before the
// handler sees it. For readers that build their own records straight from the events.
template <class Handler>
class DepthLimited {
  using J = nlohmann::json;

 public:
  DepthLimited(Handler& handler, int depth_limit) : handler_(handler), limit_(depth_limit) {}

  bool null() { return handler_.null(); }
  bool boolean(bool value) { return handler_.boolean(value); }
  bool number_integer(J::number_integer_t value) { return handler_.number_integer(value); }
  bool number_unsigned(J::number_unsigned_t value) { return handler_.number_unsigned(value); }
  bool number_float(J::number_float_t value, const J::string_t& text) { return handler_.number_float(value, text); }
  bool string(J::string_t& value) { return handler_.string(value); }
  bool binary(J::binary_t& value) { return handler_.binary(value); }
  bool key(J::string_t& name) { return handler_.key(name); }
  bool start_object(std::size_t size) { return enter() && handler_.start_object(size); }
  bool end_object() {
    --depth_;
    return handler_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && handler_.start_array(size); }
  bool end_array() {
    --depth_;
    return handler_.end_array();
  }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& error) {
    return handler_.parse_error(at, token, error);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ >= limit_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  Handler& handler_;
  int limit_;
  int depth_ = 0;
  bool too_deep_ = false;
};

// One strict pass of `text` (one value, white space around it only) through `handler`. Fails with
// "recursion limit exceeded", with `handler.error()` when the handler stopped the pass, or with
// the library's description.
// The same over a pair of character iterators, for text read in pieces.
template <class Iterator, class Handler>
Status sax_parse(Iterator first, Iterator last, Handler& handler, int depth_limit = kDepthLimit) {
  DepthLimited<Handler> limited(handler, depth_limit);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(std::move(first), std::move(last), &limited, nlohmann::detail::input_format_t::json,
                                   true);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (ok) return {};
  if (limited.too_deep()) return fail(std::string(kTooDeep));
  std::string error = handler.error();
  return fail(error.empty() ? std::string("the JSON text could not be read") : std::move(error));
}

template <class Handler>
Status sax_parse(std::string_view text, Handler& handler, int depth_limit = kDepthLimit) {
  return sax_parse(text.begin(), text.end(), handler, depth_limit);
}

}  // namespace quillmarsh::json_input
