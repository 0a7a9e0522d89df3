/*
 * Converts mailbox names between UTF-8 and modified UTF-7. encode reads code points, gathers those
 * that cannot stand for themselves as UTF-16 units, and writes each gathered run as Base64 between
 * "&" and "-". decode reverses this and refuses spellings encode would not produce, so a name has
 * a single encoded form. to_unicode relies on that strictness to tell an encoded name from a plain
 * one that happens to contain "&".
 */
#include "common/imap_utf7.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmarsh::imap_utf7 {

namespace {

// A letter's position is its six-bit value; alphabet_index is the inverse and must change together
// with this.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

constexpr bool is_direct(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// The next code point of well-formed UTF-8 at `at` (moved past it); nullopt when ill-formed.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // The caller must make sure that at is inside the text. On failure at stays where it was.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t point = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below the 0x80 a two-byte form must reach), values
  // past the Unicode range and surrogates written as UTF-8.
  if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
  at += length;
  return point;
}

void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// Packs the units as one bit stream, high bits first, six bits to a letter. The single unit 0x00E9
// splits into 000000, 001110 and 1001; the last is filled up to 100100, which gives "AOk".
void append_base64(std::string& out, const std::vector<std::uint16_t>& units) {
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint16_t unit : units) {
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3F];
    }
    // Forgets the bits already written. At most 4 remain, so the next unit makes 20 and fits in 32
    // bits.
    bits &= (1u << count) - 1;
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
}

}  // namespace

Result<std::string> encode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::vector<std::uint16_t> run;
  const auto end_run = [&] {
    if (run.empty()) return;
    out += '&';
    append_base64(out, run);
    out += '-';
    run.clear();
  };
  for (std::size_t at = 0; at < utf8.size();) {
    const auto point = next_code_point(utf8, at);
    if (!point) return fail("the mailbox name is not valid UTF-8");
    // The range is tested before the cast, since U+0141 cut to one byte would look like "A".
    if (*point < 0x80 && is_direct(static_cast<unsigned char>(*point))) {
      // A run is closed only before a direct character or at the end, so two runs never touch,
      // which decode depends on.
      end_run();
      out += static_cast<char>(*point);
      if (*point == '&') out += '-';
      continue;
    }
    if (*point >= 0x10000) {
      // Splits the point into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      const char32_t offset = *point - 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      run.push_back(static_cast<std::uint16_t>(*point));
    }
  }
  end_run();
  return out;
}

Result<std::string> decode(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  bool after_run = false;  // the last thing read was a Base64 run: another may not follow at once
  for (std::size_t at = 0; at < wire.size();) {
    const auto c = static_cast<unsigned char>(wire[at]);
    if (!is_direct(c)) return fail("the mailbox name holds a byte that is not printable ASCII");
    if (c != '&') {
      out += static_cast<char>(c);
      after_run = false;
      ++at;
      continue;
    }
    ++at;
    if (at < wire.size() && wire[at] == '-') {
      out += '&';
      after_run = false;
      ++at;
      continue;
    }
    // Tested after the "&-" case, because a literal "&" may directly follow a run.
    if (after_run) return fail("the mailbox name holds two encoded runs side by side");
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t units = 0;
    std::optional<std::uint16_t> high;  // a high surrogate waiting for its low one
    for (;; ++at) {
      if (at == wire.size()) return fail("the mailbox name holds an encoded run without its closing \"-\"");
      if (wire[at] == '-') break;
      const int index = alphabet_index(wire[at]);
      if (index < 0) return fail("the mailbox name holds an encoded run that is not modified Base64");
      bits = (bits << 6) | static_cast<std::uint32_t>(index);
      count += 6;
      if (count < 16) continue;
      count -= 16;
      // Takes the top 16 bits as a unit and keeps the rest: three letters hold 18 bits, so one
      // unit comes out and 2 bits stay.
      const auto unit = static_cast<std::uint16_t>(bits >> count);
      bits &= (1u << count) - 1;
      ++units;
      if (high) {
        if (unit < 0xDC00 || unit > 0xDFFF) return fail("the mailbox name holds an unpaired surrogate");
        // Undoes the split made in encode: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which
        // is U+1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(*high) - 0xD800) << 10) + (unit - 0xDC00));
        high.reset();
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return fail("the mailbox name holds an unpaired surrogate");
      } else if (unit < 0x80 && is_direct(static_cast<unsigned char>(unit))) {
        // Accepting this would give one name two spellings, "A" and its Base64 form.
        return fail("the mailbox name encodes a character that stands for itself");
      } else {
        append_utf8(out, unit);
      }
    }
    ++at;  // the "-"
    if (high) return fail("the mailbox name holds an unpaired surrogate");
    // What is left must be zero padding shorter than one letter. Six or more bits mean a surplus
    // letter, and no unit at all means an empty or too short run.
    if (units == 0 || count >= 6 || bits != 0) return fail("the mailbox name holds an encoded run with stray bits");
    after_run = true;
  }
  return out;
}

std::string to_unicode(std::string_view name) {
  if (name.find('&') == std::string_view::npos) return std::string(name);
  auto decoded = decode(name);
  // A failed decode means the name was plain text: "R&D" has no closing "-" and comes back
  // unchanged, while "R&-D" becomes "R&D".
  return decoded ? std::move(*decoded) : std::string(name);
}

}  // namespace quillmarsh::imap_utf7
