/*
 * Checks an IMAP byte stream as it arrives and fails at the first limit or grammar rule broken.
 * feed() skips literal bytes by count and passes the others to read_token(), which follows words,
 * quotes and nesting, and to a small state machine that spots a literal's size. A line end checks
 * the response codes collected so far, then starts the announced literal or resets the state of
 * the response. State is kept between calls, so input may be split anywhere. command_sent() must
 * also come before a greeting that starts with '*', since the allowance begins at zero.
 */
#include "inbox/imap_response_guard.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace quillmarsh::imap_client {

namespace {

// Rounds down: 1572864 bytes become "1 MiB".
std::string in_mib(std::uint64_t bytes) { return std::to_string(bytes / (1024u * 1024u)) + " MiB"; }

std::string size_text(std::uint64_t bytes) {
  return bytes >= 1024u * 1024u ? in_mib(bytes) : std::to_string(bytes) + " bytes";
}

constexpr std::size_t kHeadBytes = 4096;

// The cast matters where char is signed: a byte from 0x80 up would be negative and pass for a
// control character.
bool is_ctl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// ATOM-CHAR: any 7-bit character but the atom specials.
bool is_atom_char(char c) {
  return static_cast<unsigned char>(c) < 0x80 && !is_ctl(c) && std::string_view("(){ %*\"\\]").find(c) == std::string_view::npos;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// A cursor over the text after a '['. take() and name() move only on a match, so alternatives can
// be tried in turn; a failed quoted() may leave it midway. The position never passes the end,
// which keeps the subtraction in name() from wrapping.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  // libetpan takes a code by its name as a prefix, whatever follows it, and a TAB for a space.
  bool name(std::string_view wanted) {
    if (text_.size() - at_ < wanted.size() || !equal_nocase(text_.substr(at_, wanted.size()), wanted)) return false;
    at_ += wanted.size();
    return true;
  }
  // What follows a code that libetpan copies as text: something other than blanks before the line end.
  bool text_follows() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    return at_ < text_.size() && text_[at_] != '\r';
  }
  std::size_t atoms(bool bracket_too) {
    const std::size_t start = at_;
    while (at_ < text_.size() && (is_atom_char(text_[at_]) || (bracket_too && text_[at_] == ']'))) ++at_;
    return at_ - start;
  }
  bool quoted() {
    if (!take('"')) return false;
    while (at_ < text_.size() && text_[at_] != '"') {
      // Steps onto the escaped character, which is consumed below, so \" does not end the string.
      // A backslash at the very end runs into the size check.
      if (text_[at_] == '\\') ++at_;
      if (at_ >= text_.size() || static_cast<unsigned char>(text_[at_]) >= 0x80 || text_[at_] == '\r' || text_[at_] == '\n') {
        return false;
      }
      ++at_;
    }
    return take('"');
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// "(" [flag *(SP flag)] ")" "]", a flag being "\*", "\" atom or atom.
bool permanent_flags(Reader& r) {
  if (!r.take(' ') || !r.take('(')) return false;
  if (!r.take(')')) {
    do {
      // The continue goes to the loop's condition, so another flag needs a space first. For
      // "\Seen" the backslash is already taken when '*' does not match, and atoms() reads the
      // rest.
      if (r.take('\\') && r.take('*')) continue;
      if (r.atoms(false) == 0) return false;
    } while (r.take(' '));
    if (!r.take(')')) return false;
  }
  return r.take(']');
}

// [SP "(" astring *(SP astring) ")"] "]"
bool bad_charset(Reader& r) {
  if (r.take(']')) return true;
  if (!r.take(' ') || !r.take('(')) return false;
  do {
    if (r.peek('"') ? !r.quoted() : r.atoms(false) == 0) return false;
  } while (r.take(' '));
  return r.take(')') && r.take(']');
}

}  // namespace

bool response_code_readable(std::string_view head, bool greeting) {
  // Wherever libetpan may take them for a response code (it skips blanks and other noise ahead of
  // one): every such code must read to the letter.
  for (std::size_t at = head.find('['); at != std::string_view::npos; at = head.find('[', at + 1)) {
    Reader r(head.substr(at + 1));
    // The name matches as a prefix, so "[PERMANENTFLAGSX" gets here too and fails for want of a
    // space.
    if (r.name("PERMANENTFLAGS") && (greeting || !permanent_flags(r))) return false;
    if (r.name("BADCHARSET") && (greeting ? !r.peek(']') : !bad_charset(r))) return false;
    // "[ALERT] Disk full" passes; "[ALERT]" with only blanks before the line end does not.
    if ((r.name("ALERT") || r.name("PARSE")) && !(r.take(']') && r.text_follows())) return false;
  }
  return true;
}

BadCharsetCode bad_charset_code(std::string_view head) {
  auto found = BadCharsetCode::none;
  for (std::size_t at = head.find('['); at != std::string_view::npos; at = head.find('[', at + 1)) {
    Reader r(head.substr(at + 1));
    if (!r.name("BADCHARSET")) continue;
    // Anything but an immediate ']' counts as a list, and one list outranks any number of bare
    // codes.
    if (!r.peek(']')) return BadCharsetCode::list;
    found = BadCharsetCode::bare;
  }
  return found;
}

namespace {

// The characters of a word: an atom's, without the brackets that split BODY[...]<...> and a
// literal's braces.
bool is_token_char(char c) { return is_atom_char(c) && std::string_view("[<>}").find(c) == std::string_view::npos; }

bool is_digits(std::string_view word) {
  // The test for empty is needed because all_of is true of an empty range.
  return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::size_t kTokenBytes = 24;  // enough of a word to name it, or to write a number read

// 1 to 2^32-1, written with `length` digits of which `word` is the start.
bool nz_number_32(std::string_view word, std::size_t length) {
  if (length > kTokenBytes) return false;
  const auto first = word.find_first_not_of('0');
  // Leading zeros are ignored, so "00042" is 42, while a word of zeros only is refused. At most
  // ten digits reach stoull, so it cannot overflow; 4294967296 then fails the comparison.
  if (first == std::string_view::npos || word.size() - first > 10) return false;
  return std::stoull(std::string(word.substr(first))) <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

Status ResponseGuard::token_ended() {
  if (token_length_ == 0) return {};
  std::string word = std::exchange(token_, std::string());
  const std::size_t length = std::exchange(token_length_, 0);
  ++tokens_;
  // The '*' is not a word, so in "* SEARCH 3 5" SEARCH is word 1, and in "* 12 FETCH (UID 7)"
  // FETCH is word 2 after a number.
  if (untagged_response_ && tokens_ == 1 && word == "SEARCH") kind_ = Kind::search;
  if (untagged_response_ && tokens_ == 2 && word == "FETCH" && is_digits(previous_token_)) kind_ = Kind::fetch;
  if (token_digits_) {
    const char* what = nullptr;
    // Only a UID item directly in the FETCH list counts, not one nested deeper. In a SEARCH answer
    // each number outside parentheses is a UID.
    if ((kind_ == Kind::fetch && depth_ == 1 && previous_token_ == "UID") ||
        (kind_ == Kind::search && depth_ == 0 && tokens_ > 1)) {
      what = "UID";
    } else if (previous_token_ == "UIDVALIDITY") {
      what = "UIDVALIDITY";
    }
    if (what != nullptr && !nz_number_32(word, length)) {
      return fail(std::string("the server sent ") + what + " " + word + (length > word.size() ? "..." : "") +
                  ", which is not a number from 1 to 4294967295");
    }
  }
  previous_token_ = std::move(word);
  return {};
}

Status ResponseGuard::read_token(char c) {
  if (quoted_) {
    if (escaped_) escaped_ = false;
    else if (c == '\\') escaped_ = true;
    else if (c == '"') quoted_ = false;
    return {};
  }
  if (is_token_char(c)) {
    // The length counts every character while token_ keeps only the first few, so a cut word can
    // be recognised later.
    if (token_length_++ == 0) token_digits_ = true;
    if (c < '0' || c > '9') token_digits_ = false;
    if (token_.size() < kTokenBytes) token_.push_back(upper(c));
    return {};
  }
  // The word ends before the depth changes: in "(UID 7)" the 7 is still judged at depth 1.
  if (auto ended = token_ended(); !ended) return ended;
  if (c == '"') {
    quoted_ = true;
  } else if (c == '(') {
    if (++depth_ > limits_.deepest_nesting) {
      return fail("the server sent lists nested more than " + std::to_string(limits_.deepest_nesting) + " deep");
    }
  } else if (c == ')' && depth_ > 0) {
    --depth_;
  }
  return {};
}

void ResponseGuard::response_ended() {
  untagged_response_ = false;
  kind_ = Kind::other;
  tokens_ = 0;
  token_.clear();
  token_length_ = 0;
  previous_token_.clear();
  quoted_ = false;
  escaped_ = false;
  depth_ = 0;
}

bool broke_a_size_limit(std::string_view cause) {
  // These are the opening words of the errors made in announced_size() and feed(); changing the
  // wording there means changing it here.
  return cause.starts_with("the server announced ") || cause.starts_with("the server sent a line longer than ");
}

// Checked where the size is written, whatever follows it: libetpan reserves a literal's size as
// soon as it reads one.
Status ResponseGuard::announced_size() const {
  if (!announced_too_large_ && announced_ <= limits_.largest_literal) return {};
  return fail("the server announced " +
              (announced_too_large_ ? std::string("more than 2^64 bytes") : std::to_string(announced_) + " bytes") +
              " in one piece, more than the " + size_text(limits_.largest_literal) + " accepted");
}

void ResponseGuard::command_sent(std::size_t expected) {
  untagged_ = 0;
  // With the default limit and 500 messages expected, the 10501st untagged response fails.
  allowed_untagged_ = limits_.untagged_per_command + expected;
}

Status ResponseGuard::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Literal bytes are message data: they are neither read as words nor counted in the line
    // length, and may span many calls.
    if (literal_left_ > 0) {
      const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, bytes.size() - i));
      literal_left_ -= taken;
      i += taken;
      continue;
    }
    const char c = bytes[i++];
    // A CR stays in what is looked at: libetpan does not drop one inside a line either.
    if (collecting_ && c != '\n' && head_.size() < kHeadBytes) head_.push_back(c);
    if (response_start_) {
      response_start_ = false;
      untagged_response_ = c == '*';
      if (c == '*' && ++untagged_ > allowed_untagged_) {
        return fail("the server sent more than " + std::to_string(allowed_untagged_) +
                    " untagged responses to one command");
      }
    }
    if (c == '\n') {
      // Only a size in braces right before the line end, with or without a CR, announces a
      // literal.
      const bool literal = brace_ == Brace::closed || brace_ == Brace::closed_cr;
      if (auto ended = token_ended(); !ended) return ended;
      brace_ = Brace::none;
      line_length_ = 0;
      if (collecting_ && !response_code_readable(head_, greeting_)) {
        return fail(greeting_ ? "the server's greeting carries a PERMANENTFLAGS or BADCHARSET list, which is not accepted in a greeting"
                              : "the server sent a response code that could not be read");
      }
      if (collecting_) {
        // libetpan keeps a BADCHARSET list until the answer's tagged response and crashes on any
        // further BADCHARSET code before then.
        const auto charset = bad_charset_code(head_);
        // Tested before the flag is set below, so the first list passes and any later code in the
        // same answer fails, even a bare one.
        if (charset != BadCharsetCode::none && bad_charset_list_) {
          return fail("the server sent a response code that could not be read");
        }
        if (charset == BadCharsetCode::list) bad_charset_list_ = true;
        // A tagged response ends the answer; libetpan reads the next one afresh.
        if (!head_.empty() && head_[0] != '*' && head_[0] != '+') bad_charset_list_ = false;
      }
      greeting_ = false;
      collecting_ = false;
      // After a literal the same response goes on, so its kind, words and depth are kept; only a
      // line end without one resets them.
      if (!literal) {
        response_start_ = true;
        collecting_ = true;
        head_.clear();
        response_ended();
        continue;
      }
      literal_left_ = announced_;
      // The offset of the '\n' itself, as i is already past it. For "* 1 FETCH (BODY[] {5}\r\n" as
      // the first input this is 22, so releasable() holds back the line feed until all five bytes
      // are in.
      literal_line_end_ = fed_ + (i - 1);
      continue;
    }
    if (++line_length_ > limits_.longest_line) {
      return fail("the server sent a line longer than " + size_text(limits_.longest_line));
    }
    if (auto read = read_token(c); !read) return read;
    // A case that accepts the byte continues the outer loop; a break falls through to the reset
    // below. So "{12x}" announces nothing, and "{{5}" starts afresh at the second brace.
    switch (brace_) {
      case Brace::digits:
        if (c >= '0' && c <= '9') {
          const auto digit = static_cast<std::uint64_t>(c - '0');
          // Tests for overflow before multiplying. Once set, the flag stays until the next '{', so
          // further digits cannot make the size look small again.
          if (announced_ > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) announced_too_large_ = true;
          else announced_ = announced_ * 10 + digit;
          ++digits_;
          continue;
        }
        if (digits_ > 0 && c == '+') {
          brace_ = Brace::plus;
          continue;
        }
        if (digits_ > 0 && c == '}') {
          if (auto size = announced_size(); !size) return size;
          brace_ = Brace::closed;
          continue;
        }
        break;
      case Brace::plus:
        if (c == '}') {
          if (auto size = announced_size(); !size) return size;
          brace_ = Brace::closed;
          continue;
        }
        break;
      case Brace::closed:
        if (c == '\r') {
          brace_ = Brace::closed_cr;
          continue;
        }
        break;
      default:
        break;
    }
    brace_ = Brace::none;
    if (c == '{') {
      brace_ = Brace::digits;
      announced_ = 0;
      announced_too_large_ = false;
      digits_ = 0;
    }
  }
  // Advanced only at the end: until then fed_ is the stream offset of bytes[0], from which a
  // literal's line end is computed.
  fed_ += bytes.size();
  return {};
}

}  // namespace quillmarsh::imap_client
