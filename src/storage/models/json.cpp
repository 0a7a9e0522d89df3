/*
 * Turns JSON text into trees and values back into JSON text, keeping strings well-formed UTF-8 on
 * the way. The writers append to a caller's buffer and put U+FFFD in place of broken bytes. The
 * reader is a recursive descent parser that fills TextValue nodes with their offsets and stops at
 * the first mistake with a message and an offset, which position_suffix can turn into line and
 * column. Both sides share utf8_sequence: writers repair what it rejects, the parser refuses it.
 * The found_ functions render a value as readable text.
 */
#include "storage/models/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/json_input.hpp"

namespace quillmarsh::models {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or the length of its maximal invalid prefix
// (at least 1) with ok set to false.
std::size_t utf8_sequence(std::string_view text, std::size_t i, bool& ok) {
  // The cast matters because char may be signed: a byte such as 0xC3 would then be negative and
  // fail the range tests below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  ok = true;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end in the failing
  // branch, as do stray continuation bytes and leads from 0xF5 up.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A second byte under 0xA0 here would encode a character that fits in two bytes. The 0x90
    // bound after 0xF0 likewise rules out four-byte forms of shorter characters.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    ok = false;
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      ok = false;
      return k;
    }
    const unsigned char c = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) {
      ok = false;
      // k counts the bytes that were good so far, and the offending byte is left for the next
      // call. E2 82 41 gives 2, so the letter A after the broken pair is kept.
      return k;
    }
  }
  return length;
}

// U+FFFD as its three UTF-8 bytes, so repaired text can be longer than its source: one bad byte
// becomes three.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Puts one replacement mark for a whole invalid prefix, not one per byte: a, E2, 82, z becomes a,
// U+FFFD, z. Since n is at least 1 even on failure, the loop always moves on.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool ok = true;
    const std::size_t n = utf8_sequence(text, i, ok);
    if (ok) {
      out.append(text.substr(i, n));
    } else {
      out.append(kReplacement);
    }
    i += n;
  }
  return out;
}

// Writes compact text without escaping non-ASCII characters. The replace handler is needed because
// the library's default one throws on invalid UTF-8.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t clamp_to_i64(double value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it. Otherwise the fraction is cut off, so -2.9 gives -2, while 1e300 stops at
  // the largest integer.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it and above -2^63 converts without overflow.
  constexpr double limit = 9223372036854775808.0;
  // The test includes equality because the limit is one more than the largest int64.
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

namespace detail {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ok = true;
    i += utf8_sequence(text, i, ok);
    if (!ok) return false;
  }
  return true;
}

// Repairs strings in place and walks into arrays and objects, one call per nesting level. Numbers,
// booleans and null pass through unchanged.
void sanitize(Json& value) {
  if (value.is_string()) {
    auto& text = *value.get_ptr<Json::string_t*>();
    if (!is_valid_utf8(text)) text = valid_utf8(text);
  } else if (value.is_array()) {
    for (auto& element : value) sanitize(element);
  } else if (value.is_object()) {
    // A key cannot be changed inside the object, so one bad key leads to a rebuild of the whole
    // object. Values are repaired in this first loop, before they are moved. Keys that become
    // equal after repair share one entry, and the later value stays.
    bool keys_ok = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      sanitize(it.value());
      if (!is_valid_utf8(it.key())) keys_ok = false;
    }
    if (!keys_ok) {
      Json rebuilt(Json::value_t::object);
      for (auto it = value.begin(); it != value.end(); ++it) rebuilt[valid_utf8(it.key())] = std::move(it.value());
      value = std::move(rebuilt);
    }
  }
}

namespace {

// Whether none of eight bytes needs a look of its own: no control character, quote, backslash or
// byte of a multi-byte sequence. Mail bodies are mostly such bytes, and are passed over a word at a time.
bool plain_word(const char* bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  std::uint64_t word = 0;
  // Copying the bytes allows a load from any address, aligned or not. Byte order makes no
  // difference, as the question covers all eight bytes together.
  std::memcpy(&word, bytes, sizeof word);
  // Subtracting 1 from a zero byte borrows and sets its top bit, and ~v drops bytes that had the
  // bit already. XOR with eight copies of a quote (0x22) turns a quote into zero, so the same test
  // finds it.
  const auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & high; };
  // The same trick with 0x20: 0x1F minus 0x20 leaves the top bit set, while a space leaves 0.
  // Bytes from 0x80 up are masked out here and caught by word & high instead.
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & high;
  return ((word & high) | below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) == 0;
}

}  // namespace

// Bytes that need no change are not copied singly: they wait between run and i and go out in one
// append when an escape, a replacement or the end is met. So a, newline, b is written as a, then
// \n, then b.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  while (i < text.size()) {
    while (i + 8 <= text.size() && plain_word(text.data() + i)) i += 8;
    // The word loop can stop exactly at the end, so this test must come before text[i] is read.
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    // Handles the last few bytes and words that hold a special byte. After each single step the
    // word test is tried again from the new offset.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      bool ok = true;
      const std::size_t n = utf8_sequence(text, i, ok);
      if (ok) {
        i += n;
        continue;
      }
      out.append(text.substr(run, i - run));
      out.append(kReplacement);
      i += n;
      // The run restarts after the bad bytes, so they are never copied to the output.
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

void append_integer(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_real(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity, so they are written as null and do not read back as
  // numbers.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += Json(value).dump();
}

void append_value(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string found_float(double value) {
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  // The shortest digits that read back, never in exponent form, with ".0" when there is no fraction.
  char buffer[64];
  // The scientific form separates digits from exponent, which lets the code below place the point
  // itself. It takes 250.0 as 2.5e+02, the digits 25 and the exponent 2.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  // std::stoi accepts the plus sign that to_chars writes, as in "+02".
  const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
  std::string text;
  // The sign is set aside so that zeros can go between it and the digits, as in -0.05.
  if (!mantissa.empty() && mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits = d1 d2 ... dn, value = d1.d2...dn x 10^exponent
  const int point = exponent + 1;  // digits before the decimal point
  // 1.5e-07 has digits 15 and point -6, so six zeros follow "0." and the result is 0.00000015. The
  // next branch pads on the right, giving 250.0 for digits 25 and point 3; the last one splits 125
  // at point 2 into 12.5.
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return "floating point `" + text + "`";
}

std::string found_string(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      // Inside the switch, continue goes on with the for loop, so a character with a short escape
      // skips the tests below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80) {
      // C1 control characters U+0080 to U+009F.
      const auto low = static_cast<unsigned char>(value[i + 1]);
      out += "\\u{";
      out += hex[low >> 4];
      out += hex[low & 0xF];
      out += '}';
      // Steps over the second byte of the pair, which has just been written as part of the escape.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

nlohmann::json text_to_json(const TextValue& value) {
  switch (value.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return value.boolean;
    case Kind::integer:
      // Non-negative integers are stored as unsigned, which is also what the library's own parser
      // does, so a type check on the tree sees the same number kind either way.
      if (value.integer >= 0) return static_cast<std::uint64_t>(value.integer);
      return value.integer;
    case Kind::big_integer: return value.big_integer;
    case Kind::floating: return value.floating;
    case Kind::string: return value.string;
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& child : value.children) out.push_back(text_to_json(child));
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      // keys[i] belongs to children[i]. A repeated key is overwritten, so {"a":1,"a":2} ends with
      // 2.
      for (std::size_t i = 0; i < value.children.size(); ++i) out[value.keys[i]] = text_to_json(value.children[i]);
      return out;
    }
  }
  return nullptr;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

namespace {

// Every JSON text from outside shares one nesting limit.
constexpr int kDepthLimit = json_input::kDepthLimit;

// Makes one forward pass with the cursor i_. The grammar methods start with the cursor on their
// first character and leave it just past their last one. The parser holds only a view, so the text
// must outlive it, and the cursor is not reset, so an object serves one parse() call.
class TextParser {
 public:
  explicit TextParser(std::string_view text) : text_(text) {}

  Read<TextValue> parse() {
    TextValue root;
    if (auto ok = value(root, kDepthLimit); !ok) return std::unexpected(std::move(ok.error()));
    skip_blanks();
    // value() stops after a single value, so anything but blanks behind it is refused, as in "1
    // 2".
    if (i_ < text_.size()) return fail_here("trailing characters");
    return root;
  }

 private:
  using Step = std::expected<void, ReadError>;

  // Errors at the character being looked at count it as read (column of that character).
  std::unexpected<ReadError> fail_here(std::string_view message) const {
    // The bound keeps the offset inside the text when the failure is that the text has ended.
    return std::unexpected(ReadError{std::string(message), std::min(text_.size(), i_ + 1)});
  }
  std::unexpected<ReadError> fail_after(std::string_view message) const {
    // For errors found after the character was already consumed: i_ counts it, so adding 1 would
    // point too far.
    return std::unexpected(ReadError{std::string(message), i_});
  }

  bool at_end() const { return i_ >= text_.size(); }
  // Reads without a bounds check, so callers test at_end() first.
  char peek() const { return text_[i_]; }

  void skip_blanks() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  Step value(TextValue& out, int depth) {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    // Taken after the blanks, so start and end enclose just the value itself.
    out.start = i_;
    const char c = peek();
    Step step;
    switch (c) {
      case 'n': step = ident("null"); out.kind = Kind::null; break;
      case 't': step = ident("true"); out.kind = Kind::boolean; out.boolean = true; break;
      case 'f': step = ident("false"); out.kind = Kind::boolean; out.boolean = false; break;
      case '"': out.kind = Kind::string; step = string(out.string); break;
      case '[': step = array(out, depth); break;
      case '{': step = object(out, depth); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          step = number(out);
        } else {
          return fail_here("expected value");
        }
    }
    // On failure the node is left half filled and without its end. That does no harm, because
    // parse() then returns the error and not the tree.
    if (!step) return step;
    out.end = i_;
    return {};
  }

  Step ident(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      // The cursor moves before the comparison, so the error points at the wrong character itself:
      // "nuxl" fails at offset 3.
      const char c = text_[i_++];
      if (c != expected) return fail_after("expected ident");
    }
    return {};
  }

  Step number(TextValue& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return fail_here("EOF while parsing a value");
    const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    // A leading zero must stand alone before any fraction or exponent: 0.5 and -0 pass, 01 is
    // refused.
    if (peek() == '0') {
      ++i_;
      if (digit()) return fail_here("invalid number");
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return fail_here("invalid number");
    }
    const std::size_t integer_end = i_;
    bool fraction = false;
    bool exponent = false;
    bool negative_exponent = false;
    if (!at_end() && peek() == '.') {
      fraction = true;
      ++i_;
      if (!digit()) return at_end() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
      while (digit()) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      exponent = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        negative_exponent = peek() == '-';
        ++i_;
      }
      if (!digit()) return at_end() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
      while (digit()) ++i_;
    }
    // Only a bare run of digits counts as an integer; 1e2 is read as the real number 100.
    if (!fraction && !exponent) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t k = start + (negative ? 1 : 0); k < integer_end; ++k) {
        const auto d = static_cast<std::uint64_t>(text_[k] - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap without notice. With
        // 1844674407370955161 so far, a next digit of 5 still fits and a 6 overflows.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (!overflow) {
        constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative) {
          // Up to 2^63-1 the value is a plain integer; from there to 2^64-1 it becomes a
          // big_integer, so no digits are lost.
          if (magnitude <= int_max) {
            out.kind = Kind::integer;
            out.integer = static_cast<std::int64_t>(magnitude);
          } else {
            out.kind = Kind::big_integer;
            out.big_integer = magnitude;
          }
          return {};
        }
        // The negative side reaches one further. A magnitude of 2^63 has no positive int64 to
        // negate, so the minimum is given directly.
        if (magnitude <= int_max + 1) {
          out.kind = Kind::integer;
          out.integer = magnitude == int_max + 1 ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
          return {};
        }
      }
      // Integers past the 64-bit range are read as real numbers.
    }
    double parsed = 0;
    auto result = std::from_chars(text_.data() + start, text_.data() + i_, parsed);
    if (result.ec == std::errc::result_out_of_range) {
      // The library reports too large and too small with the same error, so the text decides: a
      // negative exponent, or a leading 0 when there is no exponent, means too small. 1e-400 reads
      // as 0 and 1e400 is refused.
      const bool tiny = exponent ? negative_exponent : text_[start + (negative ? 1 : 0)] == '0';
      if (!tiny) return fail_after("number out of range");
      parsed = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc()) {
      return fail_after("invalid number");
    }
    out.kind = Kind::floating;
    out.floating = parsed;
    return {};
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four digits in either case, with the cursor just past the "u".
  std::expected<std::uint32_t, ReadError> hex4() {
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_here("EOF while parsing a string");
      const char c = text_[i_++];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail_after("invalid escape");
      }
      cp = cp * 16 + d;
    }
    return cp;
  }

  Step string(std::string& out) {
    ++i_;  // opening quote
    std::size_t run = i_;
    for (;;) {
      if (at_end()) return fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_.substr(run, i_ - run));
        ++i_;
        return {};
      }
      // JSON wants control characters escaped, so a raw newline or tab inside a string is an
      // error.
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        bool ok = true;
        const std::size_t n = utf8_sequence(text_, i_, ok);
        if (!ok) {
          // Bad bytes are refused here, not replaced. Moving past them first puts the error at the
          // last byte of the broken prefix.
          i_ += n;
          return fail_after("invalid unicode code point");
        }
        i_ += n;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      // Writes out the plain bytes before the backslash; run starts again after the escape, so the
      // escape's own characters never reach the output.
      out.append(text_.substr(run, i_ - run));
      ++i_;
      if (at_end()) return fail_here("EOF while parsing a string");
      const char e = text_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(std::move(cp.error()));
          std::uint32_t code = *cp;
          // A low surrogate has meaning only after a high one, so it cannot come first.
          if (code >= 0xDC00 && code <= 0xDFFF) return fail_after("invalid unicode code point");
          if (code >= 0xD800 && code <= 0xDBFF) {
            // Both following characters must exist before they are read, hence the length test at
            // the front.
            if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
              return fail_after("lone leading surrogate in hex escape");
            }
            i_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF) return fail_after("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return fail_after("invalid escape");
      }
      run = i_;
    }
  }

  Step array(TextValue& out, int depth) {
    out.kind = Kind::array;
    // depth is a copy, so siblings do not use up each other's allowance. With a limit of 3, [[1]]
    // would pass and [[[1]]] would fail, which bounds the recursion on deeply nested input.
    if (--depth == 0) return fail_here(json_input::kTooDeep);
    ++i_;
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      // The child is added first and parsed in place. The reference stays valid, since the nested
      // call grows only the child's own lists.
      out.children.emplace_back();
      if (auto ok = value(out.children.back(), depth); !ok) return ok;
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        return {};
      }
      if (peek() != ',') return fail_here("expected `,` or `]`");
      ++i_;
      skip_blanks();
      // Gives [1,] its own message; otherwise value() would report a missing value at the bracket.
      if (!at_end() && peek() == ']') return fail_here("trailing comma");
    }
  }

  Step object(TextValue& out, int depth) {
    out.kind = Kind::object;
    if (--depth == 0) return fail_here(json_input::kTooDeep);
    ++i_;
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      // keys, key_ends and children grow by one entry per pair, so one index serves all three.
      // Repeated keys are kept here as separate entries, in the order of the text.
      out.keys.emplace_back();
      if (auto ok = string(out.keys.back()); !ok) return ok;
      // The cursor is just past the closing quote here, before blanks and the colon are skipped.
      out.key_ends.push_back(i_);
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++i_;
      out.children.emplace_back();
      if (auto ok = value(out.children.back(), depth); !ok) return ok;
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        return {};
      }
      if (peek() != ',') return fail_here("expected `,` or `}`");
      ++i_;
      skip_blanks();
      if (!at_end() && peek() == '}') return fail_here("trailing comma");
    }
  }

  std::string_view text_;
  // A byte offset that only ever moves forward; no method goes back to try another reading.
  std::size_t i_ = 0;
};

}  // namespace

// Strings and keys are copied into the tree, but start, end and key_ends are offsets that mean
// something only with the same text at hand.
Read<TextValue> parse_text(std::string_view text) { return TextParser(text).parse(); }

}  // namespace detail

}  // namespace quillmarsh::models
