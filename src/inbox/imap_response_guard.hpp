#pragma once
// Reads what an IMAP server sends as it arrives, before libetpan sees it, and stops the session
// at the first limit broken: a literal larger than any message we keep, a line that never ends, or
// a flood of untagged responses to one command. So the memory of a session stays bounded whatever
// the server sends, and libetpan never starts on a literal it would have to reserve in full.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmarsh::imap_client {

struct ResponseLimits {
  // The biggest attachment we store, base64-encoded, with room for the rest of the message.
  std::uint64_t largest_literal = 64u * 1024u * 1024u;
  // A line without CRLF (outside literals); a SEARCH answer of a large mailbox is one line.
  std::size_t longest_line = 2u * 1024u * 1024u;
  // Untagged responses to one command, beyond the messages it asks for.
  std::size_t untagged_per_command = 10000;
  // Parenthesised lists inside one another; libetpan's parser recurses once a level.
  std::size_t deepest_nesting = 100;
};

class ResponseGuard {
 public:
  explicit ResponseGuard(ResponseLimits limits = {}) : limits_(limits) {}

  // A new command: its untagged responses are counted afresh, `expected` more of them allowed.
  void command_sent(std::size_t expected = 0);
  // The next bytes from the server; the error names the limit broken (and stays).
  Status feed(std::string_view bytes);
  // Between two responses: not inside a line or a literal.
  bool between_responses() const { return literal_left_ == 0 && line_length_ == 0; }
  // How many of the bytes fed so far may go on to libetpan: all but those from the line end that
  // announced a literal whose bytes have not all arrived. libetpan reserves a literal's whole size
  // as soon as it reads that line end, so it must not see it before the bytes are here.
  std::uint64_t releasable() const { return literal_left_ > 0 ? literal_line_end_ : fed_; }

 private:
  enum class Brace { none, digits, plus, closed, closed_cr };
  enum class Kind { other, fetch, search };
  Status announced_size() const;
  Status token_ended();
  Status read_token(char c);
  void response_ended();
  ResponseLimits limits_;
  std::size_t allowed_untagged_ = 0;
  std::size_t untagged_ = 0;
  std::uint64_t literal_left_ = 0;
  std::uint64_t fed_ = 0;               // bytes fed before the current call
  std::uint64_t literal_line_end_ = 0;  // where the line announcing the current literal ends
  std::size_t line_length_ = 0;
  bool response_start_ = true;  // the next byte begins a response (not the rest of one after a literal)
  Brace brace_ = Brace::none;
  std::uint64_t announced_ = 0;
  bool announced_too_large_ = false;
  std::size_t digits_ = 0;
  std::string head_;  // the start of the response being read (its first line, up to a literal)
  bool collecting_ = true;
  bool greeting_ = true;  // the first response of the session is being read
  bool bad_charset_list_ = false;  // the answer being read has carried a BADCHARSET list
  // The words of the response being read, outside literals and quoted strings: enough to see which
  // numbers are UIDs (or a UIDVALIDITY), which libetpan would wrap to 32 bits without a word.
  bool untagged_response_ = false;
  Kind kind_ = Kind::other;
  std::size_t tokens_ = 0;
  std::string token_;       // the word being read (its start, upper-cased)
  std::size_t token_length_ = 0;
  bool token_digits_ = true;
  std::string previous_token_;
  bool quoted_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;
};

// Whether a session ended with `cause` because one answer was larger than the guard takes (a
// literal or a line over its limit): what was asked for, not the server, was too much.
bool broke_a_size_limit(std::string_view cause);

// Whether the start of a response holds only response codes that libetpan reads safely: a
// PERMANENTFLAGS or BADCHARSET code must follow its grammar to the letter, since libetpan fails
// on a malformed one by reading freed or missing lists, and an ALERT or PARSE code needs a text
// after it, which libetpan copies without looking. In a greeting, where libetpan reads either
// list without the state it needs, even a well-formed list is refused. Other responses pass.
bool response_code_readable(std::string_view head, bool greeting = false);

// The BADCHARSET codes at the start of a response: none, only ones without a list, or one with a list.
enum class BadCharsetCode { none, bare, list };
BadCharsetCode bad_charset_code(std::string_view head);

}  // namespace quillmarsh::imap_client
