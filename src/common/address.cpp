/*
 * Decides whether a text is one bare e-mail address by splitting it at the last "@" and checking
 * each half with rules picked by its first byte. A leading quote sends the local part to the
 * quoted rules and a leading "[" sends the domain to the address-literal rules; otherwise the
 * dot-atom and domain-name rules apply. The first rule broken ends the check, and its reason is
 * handed back unchanged. Empty halves are refused before either checker runs.
 */
#include "common/address.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace quillmarsh::address {
namespace {

// These limits count bytes, not characters, so one non-ASCII letter uses up two to four of them.
constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxLocal = 64;
constexpr std::size_t kMaxDomain = 253;
constexpr std::size_t kMaxLabel = 63;

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at `i` (0 when malformed, overlong, a surrogate,
// beyond U+10FFFF or a C1 control character).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF, so none of them counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // ASCII ends up here too, so callers deal with bytes below 0x80 before asking for a sequence.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Two-byte forms need no overlong test, since the lead byte range already excludes them; E0 80
  // 80 decodes to 0 and is refused here.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return len;
}

bool is_atext(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// Needs a non-empty local part, because the first and last bytes are read at once.
Status check_dot_atom_local(std::string_view local) {
  if (local.front() == '.') return fail("the local part starts with a dot");
  if (local.back() == '.') return fail("the local part ends with a dot");
  for (std::size_t i = 0; i < local.size();) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      // Reading one byte ahead stays in range: the last byte is known not to be a dot.
      if (local[i + 1] == '.') return fail("the local part holds two dots in a row");
      ++i;
    } else if (c < 0x80) {
      if (!is_atext(c)) {
        // Split off so that the message below only ever quotes a visible character.
        if (c <= ' ' || c == 0x7F) return fail("the local part holds white space or a control character");
        return fail(std::string("the local part holds the character '") + static_cast<char>(c) +
                    "' outside quotes");
      }
      ++i;
    } else {
      const std::size_t n = utf8_sequence(local, i);
      if (n == 0) return fail("the local part is not valid UTF-8");
      i += n;
    }
  }
  return {};
}

bool is_control(unsigned char c) { return c < ' ' || c == 0x7F; }

// Inside quotes: printable ASCII and well-formed UTF-8; a backslash escapes printable ASCII only.
Status check_quoted_local(std::string_view local) {
  // The caller has seen the opening quote; the size test stops a lone quote from serving as both
  // the opening and the closing one.
  if (local.size() < 2 || local.back() != '"') return fail("the quoted local part is not closed");
  const std::string_view inner = local.substr(1, local.size() - 2);
  for (std::size_t i = 0; i < inner.size();) {
    const auto c = static_cast<unsigned char>(inner[i]);
    if (c == '\\') {
      // In "a\" the backslash escapes what looked like the closing quote, so the quoted text never
      // really ends.
      if (i + 1 >= inner.size()) return fail("the quoted local part ends with a backslash");
      const auto next = static_cast<unsigned char>(inner[i + 1]);
      if (is_control(next)) return fail("the local part holds a control character");
      if (next >= 0x80) return fail("the quoted local part escapes a character other than printable ASCII");
      // Both bytes are skipped together, otherwise an escaped quote would be met next and refused
      // as unescaped.
      i += 2;
    } else if (c == '"') {
      return fail("the quoted local part holds an unescaped quote");
    } else if (c < 0x80) {
      if (is_control(c)) return fail("the local part holds a control character");
      ++i;
    } else {
      const std::size_t n = utf8_sequence(inner, i);
      if (n == 0) return fail("the local part is not valid UTF-8");
      i += n;
    }
  }
  return {};
}

// "[" IPv4 "]" or "[IPv6:" IPv6 "]". Every byte is checked before the text reaches inet_pton,
// which would stop at a NUL and accept what precedes it.
Status check_literal(std::string_view domain) {
  if (domain.size() < 2 || domain.back() != ']') return fail("the address literal is not closed");
  const std::string_view inner = domain.substr(1, domain.size() - 2);
  for (const char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) return fail("the address literal holds a control character");
    if (c <= ' ' || c >= 0x80 || c == '[' || c == '\\' || c == ']') {
      return fail("the address literal holds a character other than printable ASCII");
    }
  }
  const std::string text(inner);
  // Room for the 16 bytes of an IPv6 address; the parsed bytes are dropped, as only the return
  // value matters.
  unsigned char buf[16];
  // The tag is matched with its exact case: "[IPv6:::1]" passes "::1" on, while "[ipv6:::1]" is
  // tried as IPv4 and refused.
  if (text.starts_with("IPv6:")) {
    if (inet_pton(AF_INET6, text.c_str() + 5, buf) == 1) return {};
    return fail("the address literal is not a valid IPv6 address");
  }
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {};
  return fail("the address literal is not a valid IPv4 or IPv6 address");
}

Status check_domain_name(std::string_view domain) {
  if (domain.size() > kMaxDomain) return fail("the domain is longer than 253 characters");
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading dot, a trailing dot and two dots in a row alike: "example.com." leaves an
    // empty last label.
    if (label.empty()) return fail("the domain holds an empty label");
    if (label.size() > kMaxLabel) return fail("a domain label is longer than 63 characters");
    if (label.front() == '-' || label.back() == '-') {
      return fail("a domain label starts or ends with a hyphen");
    }
    for (std::size_t i = 0; i < label.size();) {
      const auto c = static_cast<unsigned char>(label[i]);
      if (c < 0x80) {
        if (!is_alpha(c) && !is_digit(c) && c != '-') {
          if (c <= ' ' || c == 0x7F) return fail("the domain holds white space or a control character");
          return fail(std::string("the domain holds the character '") + static_cast<char>(c) + "'");
        }
        ++i;
      } else {
        // Cutting at dots cannot split a sequence, since every byte of a multi-byte character is
        // 0x80 or above.
        const std::size_t n = utf8_sequence(label, i);
        if (n == 0) return fail("the domain is not valid UTF-8");
        i += n;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

}  // namespace

Status check(std::string_view text) {
  if (text.empty()) return fail("the address is empty");
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return fail("the address holds a line break");
  }
  // The last "@" is the separator because a quoted local part may hold others: "a@b"@example.com,
  // quotes included, has the domain example.com. Without quotes, an earlier "@" stays in the local
  // part and is refused there.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return fail("the address is missing an at sign");
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty()) return fail("the local part is empty");
  if (domain.empty()) return fail("the domain is empty");
  if (text.size() > kMaxAddress) return fail("the address is longer than 254 characters");
  if (local.size() > kMaxLocal) return fail("the local part is longer than 64 characters");

  Status local_ok = local.front() == '"' ? check_quoted_local(local) : check_dot_atom_local(local);
  if (!local_ok) return local_ok;
  if (domain.front() == '[') return check_literal(domain);
  return check_domain_name(domain);
}

// Does no checking of its own, and the result is a view into the caller's text, valid only as long
// as that text is.
std::string_view domain_of(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {};
  return text.substr(at + 1);
}

}  // namespace quillmarsh::address
