// A quick reader of a snapshot's entry keys for files in the form the family's writers give them:
// the keys in their fixed order, scalar-only or shallow values, plain numbers. It checks every
// byte the strict reader would and answers only when that reader would accept the same text with
// the same keys; for anything else (other key orders, unknown keys, array forms, exponents, deep
// values, any fault) it gives up and the strict reader decides, with its own errors.
#include <array>
#include <charconv>
#include <cstring>

#include "family/contact_sync_records.hpp"

namespace quillmarsh::contact_sync {

namespace {

// A quarter megabyte: a larger buffer is more fresh memory to fault in, for no fewer steps.
constexpr std::size_t kChunk = 1 << 18;
// Zero bytes after the data: every loop stops there, and look-aheads stay inside the buffer.
constexpr std::size_t kPad = 64;
// Values nested deeper than this are left to the strict reader (its limit lies far beyond).
constexpr int kValueDepth = 32;
// Integer digits of a value that surely reads as a finite number.
constexpr std::ptrdiff_t kValueDigits = 300;

// Bytes that stand for themselves inside a JSON string.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

constexpr auto kSpace = [] {
  std::array<bool, 256> space{};
  for (unsigned char c : {' ', '\n', '\r', '\t'}) space[c] = true;
  return space;
}();
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }
bool continuation(char c) { return in(static_cast<unsigned char>(c), 0x80, 0xBF); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p, or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at p (the ranges JSON readers accept), or 0.
int utf8_length(const char* p) {
  const auto b = [&](int i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char c = b(0);
  if (in(c, 0xC2, 0xDF)) return continuation(p[1]) ? 2 : 0;
  if (c == 0xE0) return in(b(1), 0xA0, 0xBF) && continuation(p[2]) ? 3 : 0;
  if (in(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF) return continuation(p[1]) && continuation(p[2]) ? 3 : 0;
  if (c == 0xED) return in(b(1), 0x80, 0x9F) && continuation(p[2]) ? 3 : 0;
  if (c == 0xF0) return in(b(1), 0x90, 0xBF) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  if (in(c, 0xF1, 0xF3)) return continuation(p[1]) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  if (c == 0xF4) return in(b(1), 0x80, 0x8F) && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  return 0;
}

// The text is read in chunks; each step (the head, one entry, the end) is parsed from its start
// again when the chunk ended inside it.
class LayoutScanner {
 public:
  explicit LayoutScanner(const ChunkSource& source) : source_(source) {
    // Only the pad after the bytes read must be zero; the rest is written by reading.
    buffer_.resize_and_overwrite(kChunk + kPad, [](char* data, std::size_t size) {
      std::memset(data, 0, kPad);
      return size;
    });
  }

  std::optional<Snapshot> run(const std::function<void(const EntryKeys&)>& on_entry) {
    Snapshot snapshot{};
    if (!step([&](const char*& p) { return head(p, snapshot); })) return std::nullopt;
    for (bool first = true;; first = false) {
      bool ended = false;
      if (!step([&](const char*& p) { return item(p, first, ended); })) return std::nullopt;
      if (ended) break;
      on_entry(keys_);
    }
    if (!step([&](const char*& p) { return tail(p); })) return std::nullopt;
    return snapshot;
  }

 private:
  template <class Step>
  bool step(Step&& parse) {
    for (;;) {
      const char* p = buffer_.data() + position_;
      limit_ = buffer_.data() + end_;
      short_ = false;
      if (parse(p)) {
        position_ = static_cast<std::size_t>(p - buffer_.data());
        return true;
      }
      if (!short_ || !refill()) return false;
    }
  }

  // Keeps the unread bytes and reads more; a step that needs more than the buffer holds gets a
  // larger one. False on a read error (the strict reader meets it again and reports it).
  bool refill() {
    std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
    end_ -= position_;
    position_ = 0;
    if (buffer_.size() - kPad - end_ < kChunk / 2) buffer_.resize(buffer_.size() * 2, '\0');
    const std::size_t room = buffer_.size() - kPad;
    while (end_ < room) {
      auto got = source_(buffer_.data() + end_, room - end_);
      if (!got) return false;
      if (*got == 0) {
        eof_ = true;
        break;
      }
      end_ += *got;
    }
    std::memset(buffer_.data() + end_, 0, kPad);
    return true;
  }

  // Not in the layout, or (near the end of the bytes read so far) perhaps only cut short.
  bool fail(const char* p) {
    short_ = !eof_ && p + kPad >= limit_;
    return false;
  }

  static void space(const char*& p) {
    while (kSpace[static_cast<unsigned char>(*p)]) ++p;
  }

  bool expect(const char*& p, char c) {
    space(p);
    if (*p != c) return fail(p);
    ++p;
    return true;
  }

  // `"key":` with the comma before it unless first; keys are plain ASCII, so the bytes decide.
  // The key's length is fixed at compile time, so the comparison is a few loads in line.
  template <std::size_t N>
  bool member(const char*& p, const char (&quoted_key)[N], bool first = false) {
    if (!first && !expect(p, ',')) return false;
    space(p);
    if (std::memcmp(p, quoted_key, N - 1) != 0) return fail(p);
    p += N - 1;
    return expect(p, ':');
  }

  bool literal(const char*& p, std::string_view text) {
    if (std::memcmp(p, text.data(), text.size()) != 0) return fail(p);
    p += text.size();
    return true;
  }

  // A string, decoded into `out` when given.
  bool string(const char*& p, std::string* out) {
    space(p);
    if (*p != '"') return fail(p);
    ++p;
    const char* run = p;
    bool decoding = false;
    for (;;) {
      while (kPlain[static_cast<unsigned char>(*p)]) ++p;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (out) {
          if (decoding) out->append(run, p);
          else out->assign(run, p);
        }
        ++p;
        return true;
      }
      if (c == '\\') {
        if (out) {
          if (decoding) out->append(run, p);
          else out->assign(run, p);
          decoding = true;
        }
        if (!escape(p, out)) return false;
        run = p;
        continue;
      }
      if (c >= 0x80) {
        const int length = utf8_length(p);
        if (length == 0) return fail(p);
        p += length;
        continue;
      }
      return fail(p);  // a control character, or the end of the bytes read
    }
  }

  bool escape(const char*& p, std::string* out) {
    char plain = 0;
    switch (p[1]) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        const int unit = hex4(p + 2);
        if (unit < 0) return fail(p);
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        std::size_t length = 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(p);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p[6] != '\\' || p[7] != 'u') return fail(p);
          const int low = hex4(p + 8);
          if (low < 0xDC00 || low > 0xDFFF) return fail(p);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          length = 12;
        }
        if (out) put_utf8(*out, cp);
        p += length;
        return true;
      }
      default: return fail(p);
    }
    if (out) out->push_back(plain);
    p += 2;
    return true;
  }

  // An integer without fraction or exponent that fits the signed 64-bit range.
  bool integer(const char*& p, std::int64_t& value) {
    space(p);
    const char* start = p;
    if (*p == '-') ++p;
    if (*p == '0') ++p;
    else if (in(static_cast<unsigned char>(*p), '1', '9')) while (is_digit(*p)) ++p;
    else return fail(p);
    if (*p == '.' || *p == 'e' || *p == 'E' || p - start > 20) return fail(p);
    const auto [end, error] = std::from_chars(start, p, value);
    if (error != std::errc() || end != p) return fail(p);
    return true;
  }

  bool flag(const char*& p) {
    space(p);
    return *p == 't' ? literal(p, "true") : literal(p, "false");
  }

  // Any value the strict reader skips: nested arrays and objects of bounded depth, plain numbers.
  bool value(const char*& p, int depth) {
    space(p);
    switch (*p) {
      case '"': return string(p, nullptr);
      case 't': return literal(p, "true");
      case 'f': return literal(p, "false");
      case 'n': return literal(p, "null");
      case '[':
      case '{': {
        if (depth >= kValueDepth) return fail(p);
        const bool object = *p == '{';
        const char close = object ? '}' : ']';
        ++p;
        space(p);
        if (*p == close) {
          ++p;
          return true;
        }
        for (;;) {
          if (object && !(string(p, nullptr) && expect(p, ':'))) return false;
          if (!value(p, depth + 1)) return false;
          space(p);
          if (*p == close) {
            ++p;
            return true;
          }
          if (*p != ',') return fail(p);
          ++p;
        }
      }
      default: return number(p);
    }
  }

  bool number(const char*& p) {
    if (*p == '-') ++p;
    const char* digits = p;
    if (*p == '0') ++p;
    else if (in(static_cast<unsigned char>(*p), '1', '9')) while (is_digit(*p)) ++p;
    else return fail(p);
    if (p - digits > kValueDigits) return fail(p);
    if (*p == '.') {
      ++p;
      if (!is_digit(*p)) return fail(p);
      while (is_digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') return fail(p);
    return true;
  }

  bool head(const char*& p, Snapshot& snapshot) {
    std::int64_t version = 0;
    if (!expect(p, '{') || !member(p, "\"version\"", true) || !integer(p, version)) return false;
    if (version < 0 || version > 255) return fail(p);
    snapshot.version = static_cast<std::uint8_t>(version);
    return member(p, "\"appId\"") && string(p, &snapshot.app_id) && member(p, "\"entries\"") && expect(p, '[');
  }

  bool item(const char*& p, bool first, bool& ended) {
    ended = false;
    space(p);
    if (*p == ']') {
      ++p;
      ended = true;
      return expect(p, '}');
    }
    if (!first && !expect(p, ',')) return false;
    return entry(p);
  }

  bool tail(const char*& p) {
    space(p);
    if (p != limit_ || !eof_) return fail(p);
    return true;
  }

  bool state(const char*& p) {
    space(p);
    if (std::memcmp(p, "\"active\"", 8) == 0) keys_.state = ContactState::active, p += 8;
    else if (std::memcmp(p, "\"archived\"", 10) == 0) keys_.state = ContactState::archived, p += 10;
    else if (std::memcmp(p, "\"deleted\"", 9) == 0) keys_.state = ContactState::deleted, p += 9;
    else return fail(p);
    return true;
  }

  bool entry(const char*& p) {
    return expect(p, '{') && member(p, "\"localId\"", true) && string(p, nullptr) && member(p, "\"syncId\"") &&
           string(p, &keys_.sync_id) && member(p, "\"sourceApp\"") && string(p, &keys_.source_app) &&
           member(p, "\"updatedAt\"") && integer(p, keys_.updated_at) && member(p, "\"state\"") && state(p) &&
           member(p, "\"contact\"") && contact(p) && expect(p, '}');
  }

  bool contact(const char*& p) {
    std::int64_t days = 0;
    return expect(p, '{') && member(p, "\"firstName\"", true) && string(p, nullptr) &&
           member(p, "\"lastName\"") && string(p, nullptr) && member(p, "\"displayName\"") && string(p, nullptr) &&
           member(p, "\"displayNameCustom\"") && flag(p) && member(p, "\"email\"") && string(p, &keys_.email) &&
           member(p, "\"phone\"") && string(p, &keys_.phone) && member(p, "\"address\"") && string(p, nullptr) &&
           member(p, "\"postalCode\"") && string(p, nullptr) && member(p, "\"countryName\"") && string(p, nullptr) &&
           member(p, "\"countryCode\"") && string(p, nullptr) && member(p, "\"company\"") && string(p, nullptr) &&
           member(p, "\"jobTitle\"") && string(p, nullptr) && member(p, "\"birthday\"") && string(p, nullptr) &&
           member(p, "\"language\"") && string(p, nullptr) && member(p, "\"languageCode\"") && string(p, nullptr) &&
           member(p, "\"currencyCode\"") && string(p, nullptr) && member(p, "\"taxNumber\"") && string(p, nullptr) &&
           member(p, "\"leadSource\"") && string(p, nullptr) && member(p, "\"consent\"") && string(p, nullptr) &&
           member(p, "\"notes\"") && string(p, nullptr) && member(p, "\"telegramUsername\"") && string(p, nullptr) &&
           member(p, "\"telegramUserId\"") && string(p, &keys_.telegram_user_id) &&
           member(p, "\"contactType\"") && string(p, nullptr) && member(p, "\"paymentTermsDays\"") &&
           (space(p), *p == 'n' ? literal(p, "null") : integer(p, days)) && member(p, "\"isIncomplete\"") &&
           flag(p) && member(p, "\"variables\"") && variables(p) && expect(p, '}');
  }

  bool variables(const char*& p) {
    if (!expect(p, '{')) return false;
    space(p);
    if (*p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      if (!string(p, nullptr) || !expect(p, ':') || !variable(p)) return false;
      space(p);
      if (*p == '}') {
        ++p;
        return true;
      }
      if (*p != ',') return fail(p);
      ++p;
    }
  }

  bool variable(const char*& p) {
    if (!expect(p, '{') || !member(p, "\"label\"", true) || !string(p, nullptr) ||
        !member(p, "\"variableType\"") || !string(p, nullptr) || !member(p, "\"options\"") || !expect(p, '['))
      return false;
    space(p);
    if (*p != ']') {
      for (;;) {
        if (!string(p, nullptr)) return false;
        space(p);
        if (*p == ']') break;
        if (*p != ',') return fail(p);
        ++p;
      }
    }
    ++p;
    return member(p, "\"value\"") && value(p, 0) && expect(p, '}');
  }

  const ChunkSource& source_;
  std::string buffer_;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
  const char* limit_ = nullptr;
  bool eof_ = false;
  bool short_ = false;
  EntryKeys keys_;
};

}  // namespace

std::optional<Snapshot> scan_snapshot_keys(const ChunkSource& source,
                                           const std::function<void(const EntryKeys&)>& on_entry) {
  return LayoutScanner(source).run(on_entry);
}

}  // namespace quillmarsh::contact_sync
