/*
 * Trims, measures, checks and case-maps UTF-8 text through ICU, and brings language tags into one
 * spelling. The scanning functions walk the bytes code point by code point, an ill-formed sequence
 * showing up as a negative value that each caller handles its own way. Case mapping takes a longer
 * path: UTF-8 to UTF-16, an ICU call to learn the size, a second to fill the buffer, then back to
 * UTF-8. When a step fails, folding falls back to lower-casing and lower-casing to the ASCII
 * letters alone, so callers get a text and not an error. No state is kept between calls.
 */
#include "common/text.hpp"
#include "common/text_fold.hpp"
#include "common/text_view.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <optional>
#include <vector>

namespace quillmarsh::text {

namespace {

// Byte offsets of the first and one-past-last code points that are not white space.
std::pair<std::size_t, std::size_t> content_span(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::int32_t begin = 0;
  while (begin < length) {
    // Reads ahead on a copy, so `begin` moves only once the code point is known to be white space.
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed sequence counts as content and ends the trimming, so broken bytes at the edges
    // are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Stopping at `begin` keeps the span valid for blank input: three spaces give begin = 3 and end
  // = 3, an empty span.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

}  // namespace

std::string trim(std::string_view value) {
  auto [begin, end] = content_span(value);
  return std::string(value.substr(begin, end - begin));
}

// Same span as `trim` without the copy: the result points into the caller's bytes and must not
// outlive them.
std::string_view trimmed(std::string_view value) {
  auto [begin, end] = content_span(value);
  return value.substr(begin, end - begin);
}

bool is_blank(std::string_view value) {
  auto [begin, end] = content_span(value);
  return begin == end;
}

std::size_t length_in_characters(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::size_t count = 0;
  // `U8_NEXT` advances `i`; an ill-formed sequence adds one to the count like any character.
  for (std::int32_t i = 0; i < length; ++count) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
  }
  return count;
}

bool longer_than(std::string_view value, std::size_t characters) {
  // A code point takes one to four bytes.
  if (value.size() <= characters) return false;
  // At least size / 4 code points must be present. With a limit of 10, 10 bytes are never longer
  // and 44 bytes always are (44 / 4 = 11); only the 11 to 43 in between need counting.
  if (value.size() / 4 > characters) return true;
  return length_in_characters(value) > characters;
}

bool has_space_or_control(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Ill-formed sequences are passed over here and do not make the answer true.
    if (c >= 0 && (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c))) return true;
  }
  return false;
}

std::string replace_invalid_utf8(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::string out;
  out.reserve(value.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // The UTF-8 bytes of U+FFFD. One bad byte can become three, so the result may outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

namespace {

// UTF-16 of a UTF-8 text, ill-formed sequences read as U+FFFD.
std::optional<std::vector<UChar>> to_utf16(std::string_view value) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  // Called without a buffer only to learn the length; ICU reports that as an overflow error, so
  // the status has to be reset before the real call.
  u_strFromUTF8WithSub(nullptr, 0, &length, value.data(), static_cast<std::int32_t>(value.size()), 0xFFFD, nullptr,
                       &status);
  status = U_ZERO_ERROR;
  // One unit more for the terminating zero, which the resize below takes off again.
  std::vector<UChar> out(static_cast<std::size_t>(length) + 1);
  u_strFromUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length, value.data(),
                       static_cast<std::int32_t>(value.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> to_utf8(const UChar* text, std::int32_t length) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf8_length = 0;
  u_strToUTF8(nullptr, 0, &utf8_length, text, length, &status);
  std::string result(static_cast<std::size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  // The extra unit of capacity is the string's own terminator, where ICU writes its zero.
  u_strToUTF8(result.data(), utf8_length + 1, &utf8_length, text, length, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return result;
}

}  // namespace

std::string to_lower(std::string_view value) {
  if (value.empty()) return {};
  const auto source = to_utf16(value);
  if (!source) return ascii_lower(value);
  const auto length = static_cast<std::int32_t>(source->size());
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not depend on the machine's language
  // settings. The length is asked for first because lower-casing can change it: "İ" becomes "i"
  // plus a combining dot.
  std::int32_t lower_length = u_strToLower(nullptr, 0, source->data(), length, "", &status);
  std::vector<UChar> lower(static_cast<std::size_t>(lower_length) + 1);
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), source->data(), length, "", &status);
  if (U_FAILURE(status)) return ascii_lower(value);
  return to_utf8(lower.data(), lower_length).value_or(ascii_lower(value));
}

// NFKC_Casefold maps full-width "ＳＴＯＰ" to "stop" and drops default-ignorable characters such as
// the soft hyphen, so input that is not empty can fold to an empty text.
std::string fold_compatibility(std::string_view value) {
  if (value.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // A shared instance owned by ICU; it must not be closed here.
  const UNormalizer2* folding = unorm2_getNFKCCasefoldInstance(&status);
  const auto source = to_utf16(value);
  if (U_FAILURE(status) || !source) return to_lower(value);
  const auto length = static_cast<std::int32_t>(source->size());
  std::int32_t folded_length = unorm2_normalize(folding, source->data(), length, nullptr, 0, &status);
  std::vector<UChar> folded(static_cast<std::size_t>(folded_length) + 1);
  status = U_ZERO_ERROR;
  folded_length = unorm2_normalize(folding, source->data(), length, folded.data(),
                                   static_cast<std::int32_t>(folded.size()), &status);
  if (U_FAILURE(status)) return to_lower(value);
  return to_utf8(folded.data(), folded_length).value_or(to_lower(value));
}

std::string ascii_lower(std::string_view value) {
  std::string result(value);
  for (char& c : result) {
    // Bytes of multi-byte UTF-8 sequences lie outside A-Z, so non-ASCII characters come through
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string ascii_upper(std::string_view value) {
  std::string result(value);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::optional<std::string> normalize_language_tag(std::string_view tag) {
  std::string value = trim(tag);
  for (char& c : value) {
    if (c == '_') c = '-';
  }
  // The limit is in bytes and applies after trimming.
  if (value.empty() || value.size() > 35) return std::nullopt;
  std::vector<std::string> subtags;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = value.find('-', start);
    // Empty pieces are kept so that the check below can reject them: "en-" splits into "en" and
    // "", and yields nothing.
    subtags.push_back(value.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  for (std::size_t i = 0; i < subtags.size(); ++i) {
    const std::string& s = subtags[i];
    if (i == 0) {
      if (s.size() < 2 || s.size() > 8) return std::nullopt;
      for (char c : s) {
        if (!is_ascii_letter(c)) return std::nullopt;
      }
    } else {
      if (s.empty() || s.size() > 8) return std::nullopt;
      for (char c : s) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return std::nullopt;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < subtags.size(); ++i) {
    std::string s = ascii_lower(subtags[i]);
    // Case is chosen by length and position among later subtags: two letters go upper, four
    // letters get a capital, the rest stay lower. A digit rules both out, so "ES_419" becomes
    // "es-419" and "DE-1996" becomes "de-1996".
    bool letters = true;
    for (char c : s) letters = letters && is_ascii_letter(c);
    if (i > 0 && s.size() == 2 && letters) {
      s = ascii_upper(s);
    } else if (i > 0 && s.size() == 4 && letters) {
      // The arithmetic relies on `s` being lower-cased and all letters by now.
      s[0] = static_cast<char>(s[0] - 'a' + 'A');
    }
    if (i > 0) out += '-';
    out += s;
  }
  return out;
}

}  // namespace quillmarsh::text
