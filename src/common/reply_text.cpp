#include "common/reply_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "common/text.hpp"
#include "common/text_fold.hpp"

namespace quillmarsh::reply {

namespace {

// What a line of the message is besides its words: the start of a quoted block, of an unquoted
// original or forwarded message, or of a signature (the last two come from HTML containers).
enum class Mark { none, quote, original, signature };

struct Line {
  std::string text;  // trimmed, quote prefixes removed
  int depth = 0;     // ">" levels
  Mark mark = Mark::none;
  bool attribution = false;  // inside a container that holds only the line introducing a quote
  bool markup = false;       // an empty line that only markup made, no blank line the sender wrote
  bool rule = false;         // where an HTML reply-header block begins (a rule, a bordered box)
};

constexpr std::string_view kFullwidthColon = "\xEF\xBC\x9A";
// Marks other scripts end an attribution with where Latin writes a colon: Khmer "៖", Mongolian
// "᠄", Ethiopic "፥" and "፡".
constexpr std::array<std::string_view, 3> kScriptColons = {"\xE1\x9F\x96", "\xE1\xA0\x84", "\xE1\x8D\xA5"};

// What the program knows about the message a reply answers, in the forms lines are compared in.
struct Known {
  std::vector<std::string> addresses;  // lower-cased
  std::vector<std::string> names;      // lower-cased, at least three bytes
  std::string subject;                 // folded, see subject_key
  std::vector<std::uint32_t> original;  // sorted, see original_text_hashes

  bool empty() const { return addresses.empty() && names.empty() && subject.empty(); }
  bool in_original(std::uint32_t hash) const { return std::ranges::binary_search(original, hash); }
  // Whether a lower-cased line names one of the senders.
  bool names_sender(std::string_view lower) const {
    auto in = [&](const std::string& known) { return lower.find(known) != std::string_view::npos; };
    return std::ranges::any_of(addresses, in) || std::ranges::any_of(names, in);
  }
};

// A subject as header blocks are compared: prefixes removed, compatibility-folded, spaces collapsed.
std::string subject_key(std::string_view subject);

void append_utf8(std::string& out, std::uint32_t c);

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || u_charType(c) == U_SPACE_SEPARATOR; }

// A line as it is read: format characters (direction marks, zero-width characters) dropped and
// every kind of space one space, so neither hides a name, an address or a line's last mark.
std::string readable(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  if (std::ranges::all_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : raw) out += c == '\t' || c == '\v' || c == '\f' ? ' ' : c;
    return out;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  const auto length = static_cast<std::int32_t>(raw.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Not UTF-8: kept as it came, for the readers after this one to judge.
      out.append(raw.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (u_charType(c) == U_FORMAT_CHAR) {
      continue;
    } else if (c != '\n' && c != '\r' && is_space(c)) {
      out += ' ';
    } else {
      append_utf8(out, static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

// Scripts written without spaces between words: each of their characters is a word.
bool is_unspaced(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) && (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_THAI ||
                               script == USCRIPT_LAO || script == USCRIPT_KHMER || script == USCRIPT_MYANMAR);
}

// The words of a line as the original's text is compared: compatibility-folded, of letters, marks
// and digits only, so quote marks, punctuation and rewrapping make no difference.
std::vector<std::string> words_of(std::string_view line) {
  const std::string folded = text::fold_compatibility(line);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded.data());
  const auto length = static_cast<std::int32_t>(folded.size());
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || is_space(c)) {
      end_word();
    } else if (u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) {
      if (is_unspaced(c)) end_word();
      append_utf8(word, static_cast<std::uint32_t>(c));
      if (is_unspaced(c)) end_word();
    }
  }
  end_word();
  return words;
}

// 24 bits of FNV-1a: three bytes a hash keep the store small, and a run of three words matching
// by chance is rare enough at a few hundred hashes a message.
std::uint32_t short_hash(std::initializer_list<std::string_view> parts, char kind) {
  std::uint32_t h = 2166136261u;
  const auto add = [&](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  add(static_cast<unsigned char>(kind));
  for (std::string_view part : parts) {
    for (char c : part) add(static_cast<unsigned char>(c));
    add(0x1f);
  }
  return (h ^ (h >> 24)) & 0xFFFFFF;
}

std::uint32_t run_hash(const std::vector<std::string>& words, std::size_t at) {
  return short_hash({words[at], words[at + 1], words[at + 2]}, 'r');
}

std::uint32_t short_line_hash(const std::vector<std::string>& words) {
  return words.size() == 1 ? short_hash({words[0]}, 'l') : short_hash({words[0], words[1]}, 'l');
}

Known known_of(const Senders& senders, std::string_view reply_subject) {
  Known known;
  for (const auto& address : senders.addresses) {
    std::string lower = text::ascii_lower(text::trim(readable(address)));
    if (!lower.empty() && std::ranges::find(known.addresses, lower) == known.addresses.end()) {
      known.addresses.push_back(std::move(lower));
    }
  }
  for (const auto& name : senders.names) {
    std::string lower = text::to_lower(text::trim(readable(name)));
    if (lower.size() >= 3 && std::ranges::find(known.names, lower) == known.names.end()) {
      known.names.push_back(std::move(lower));
    }
  }
  known.subject = subject_key(reply_subject);
  for (std::size_t i = 0; i + 3 <= senders.original.size(); i += 3) {
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(senders.original[at])); };
    known.original.push_back(byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2));
  }
  std::ranges::sort(known.original);
  return known;
}

bool has_digit(std::string_view text) { return std::ranges::any_of(text, text::is_ascii_digit); }

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

// The text before a final ":" (or full-width "："), trimmed; nothing when there is no such colon.
std::optional<std::string> before_final_colon(std::string_view lower) {
  if (lower.ends_with(':')) return text::trim(lower.substr(0, lower.size() - 1));
  if (lower.ends_with(kFullwidthColon)) return text::trim(lower.substr(0, lower.size() - kFullwidthColon.size()));
  for (std::string_view colon : kScriptColons) {
    if (lower.ends_with(colon)) return text::trim(lower.substr(0, lower.size() - colon.size()));
  }
  return std::nullopt;
}

// "On … wrote:" and the lines mail programs write in its place: Malay and Indonesian "Pada … menulis:",
// Chinese "… 于…写道：", German "Am … schrieb …:", French "Le … a écrit :", Spanish "El … escribió:",
// Portuguese "Em … escreveu:", Italian "Il … ha scritto:", Dutch "Op … schreef …:" or "… geschreven:".
// Every one of them but the English form carries the date, so a digit is required.
bool is_attribution(std::string_view line) {
  const std::string lower = text::to_lower(line);
  if (lower.starts_with("on ") && lower.ends_with("wrote:")) return true;
  if (!has_digit(lower)) return false;
  const auto head = before_final_colon(lower);
  if (!head) return false;
  static constexpr std::array<std::string_view, 10> kVerbsAtEnd = {
      "wrote", "menulis", "\xE5\x86\x99\xE9\x81\x93" /* 写道 */, "\xE5\xAF\xAB\xE9\x81\x93" /* 寫道 */,
      "a \xC3\xA9" "crit" /* a écrit */, "escribi\xC3\xB3" /* escribió */, "escreveu", "ha scritto", "schreef",
      "geschreven"};
  if (std::ranges::any_of(kVerbsAtEnd, [&](std::string_view verb) { return head->ends_with(verb); })) return true;
  // German and Dutch put the verb before the name.
  return (lower.starts_with("am ") && lower.find(" schrieb ") != std::string::npos) ||
         (lower.starts_with("op ") && lower.find(" schreef ") != std::string::npos);
}

// The characters separator lines are drawn with: dashes of any kind, underscores, equals signs and
// box drawing, in their full-width forms too.
bool is_drawing(UChar32 c) {
  return c == '_' || c == '=' || c == 0xFF3F || c == 0xFF1D || (c >= 0x2500 && c <= 0x259F) ||
         u_charType(c) == U_DASH_PUNCTUATION;
}

// A line drawn with those characters around a short text ("━━━ Original message ━━━", "——",
// "-----Original Message-----", Outlook's rule of underscores), or mostly drawn. A text between
// runs of at least three such characters may be of any length, as forward lines name the sender,
// the address and the date ("----- Forwarded message from Ann Example <ann@example.com> -----").
bool is_drawn_separator(std::string_view line) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  std::size_t drawn = 0, visible = 0;
  std::size_t leading = 0, trailing = 0;  // drawing characters in the first and the last run
  bool first_drawn = false, last_drawn = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || is_space(c)) continue;
    const bool drawing = is_drawing(c);
    if (visible == 0) first_drawn = drawing;
    if (first_drawn && drawing && leading == visible) ++leading;
    trailing = drawing ? trailing + 1 : 0;
    last_drawn = drawing;
    ++visible;
    if (drawing) ++drawn;
  }
  if (drawn < 2) return false;
  if (drawn == visible || (drawn >= 3 && drawn * 2 >= visible)) return true;
  if (!first_drawn || !last_drawn) return false;
  return visible - drawn <= 40 || (leading >= 3 && trailing >= 3 && visible <= 300);
}

// Separator lines and the forward openings of Apple Mail.
bool is_separator(std::string_view lower) {
  if (is_drawn_separator(lower)) return true;
  return starts_with_any(lower, {"begin forwarded message", "anfang der weitergeleiteten nachricht",
                                 "d\xC3\xA9" "but du message r\xC3\xA9" "exp\xC3\xA9" "di\xC3\xA9",  // début du message réexpédié
                                 "inicio del mensaje reenviado", "in\xC3\xAD" "cio da mensagem reencaminhada",
                                 "inizio messaggio inoltrato", "begin doorgestuurd bericht"});
}

// Signature openings: the bare "--" and the "Sent from my …" lines of mobile mail programs.
bool is_signature(std::string_view lower) {
  return lower == "--" ||
         starts_with_any(lower, {"sent from my ", "von meinem ", "gesendet von meinem ", "envoy\xC3\xA9 de mon ",
                                 "envoy\xC3\xA9 depuis mon ", "enviado desde mi ", "enviado do meu ", "enviado de meu ",
                                 "inviato da ", "verzonden met ", "verzonden vanaf ", "verstuurd vanaf ",
                                 "dikirim dari ", "dihantar dari ", "\xE5\x8F\x91\xE8\x87\xAA\xE6\x88\x91\xE7\x9A\x84" /* 发自我的 */,
                                 "\xE7\x99\xBC\xE8\x87\xAA\xE6\x88\x91\xE7\x9A\x84" /* 發自我的 */, "get outlook for "});
}

// The field name of a header-block line ("From: …", "De : …", "发件人：…"), lower-cased.
std::optional<std::string> header_label(std::string_view lower) {
  const std::size_t ascii = lower.find(':');
  const std::size_t wide = lower.find(kFullwidthColon);
  const std::size_t at = std::min(ascii, wide);
  if (at == std::string_view::npos || at == 0 || at > 40) return std::nullopt;
  return text::trim(lower.substr(0, at));
}

bool is_label(const std::string& label, std::initializer_list<std::string_view> labels) {
  return std::ranges::find(labels, std::string_view(label)) != labels.end();
}

// Field names that follow the sender's in the header blocks mail programs put above an original.
bool is_header_field(const std::string& label) {
  return is_label(label, {"sent", "date", "to", "cc", "subject", "gesendet", "datum", "an", "betreff",
                          "envoy\xC3\xA9", "\xC3\xA0" /* à */, "objet", "enviado", "fecha", "para", "asunto",
                          "enviada em", "data", "assunto", "inviato", "a", "oggetto", "verzonden", "aan",
                          "onderwerp", "dikirim", "tanggal", "kepada", "perihal", "subjek", "dihantar", "tarikh",
                          "\xE5\x8F\x91\xE9\x80\x81\xE6\x97\xB6\xE9\x97\xB4" /* 发送时间 */,
                          "\xE6\x97\xB6\xE9\x97\xB4" /* 时间 */, "\xE6\x97\xA5\xE6\x9C\x9F" /* 日期 */,
                          "\xE6\x94\xB6\xE4\xBB\xB6\xE4\xBA\xBA" /* 收件人 */, "\xE6\x8A\x84\xE9\x80\x81" /* 抄送 */,
                          "\xE4\xB8\xBB\xE9\xA2\x98" /* 主题 */, "\xE5\xAF\x84\xE4\xBB\xB6\xE6\x97\xA5\xE6\x9C\x9F" /* 寄件日期 */,
                          "\xE6\x94\xB6\xE4\xBB\xB6\xE8\x80\x85" /* 收件者 */, "\xE4\xB8\xBB\xE6\x97\xA8" /* 主旨 */});
}

// The sender line of a header block. The English "from:" ends the reply on its own; a sender field
// in another language must name an address or be followed by another header field, since those
// words also open ordinary sentences.
bool starts_sender_field(const std::vector<Line>& lines, std::size_t at, std::string_view lower) {
  if (lower.starts_with("from:")) return true;
  const auto label = header_label(lower);
  if (!label || !is_label(*label, {"from", "von", "de", "da", "van", "dari", "daripada",
                                   "\xE5\x8F\x91\xE4\xBB\xB6\xE4\xBA\xBA" /* 发件人 */,
                                   "\xE5\xAF\x84\xE4\xBB\xB6\xE8\x80\x85" /* 寄件者 */,
                                   "\xE7\x99\xBC\xE4\xBB\xB6\xE4\xBA\xBA" /* 發件人 */})) {
    return false;
  }
  if (lower.find('@') != std::string_view::npos) return true;
  for (std::size_t next = at + 1, seen = 0; next < lines.size() && seen < 2; ++next) {
    if (lines[next].text.empty()) continue;
    ++seen;
    const auto field = header_label(text::to_lower(lines[next].text));
    if (field && is_header_field(*field)) return true;
  }
  return false;
}

// A header block begins at its sender line or at a field right above it ("Sent:" then "From:").
bool starts_header_block(const std::vector<Line>& lines, std::size_t at, std::string_view lower) {
  if (starts_sender_field(lines, at, lower)) return true;
  const auto label = header_label(lower);
  if (!label || !is_header_field(*label) || at + 1 >= lines.size() || lines[at + 1].depth > 0) return false;
  return starts_sender_field(lines, at + 1, text::to_lower(lines[at + 1].text));
}

// The "label: value" form of a header-block line: a label of at most four words without digits, in
// any script, before the first colon (ASCII or full-width); the value may be empty ("Cc:").
std::optional<std::string> field_value(std::string_view line) {
  const std::size_t ascii = line.find(':');
  const std::size_t wide = line.find(kFullwidthColon);
  const std::size_t at = std::min(ascii, wide);
  if (at == std::string_view::npos || at == 0 || at > 40) return std::nullopt;
  const std::string label = text::trim(line.substr(0, at));
  if (label.empty() || has_digit(label) || label.find_first_of("@<>/\"[]()") != std::string::npos) return std::nullopt;
  if (std::ranges::count(label, ' ') > 3) return std::nullopt;
  return text::trim(line.substr(at + (at == ascii ? 1 : kFullwidthColon.size())));
}

// A run of two or more header lines, right from `at`, one of whose values names a sender or is the
// original's subject: the header block of a quoted or forwarded original in any language.
bool starts_known_header_block(const std::vector<Line>& lines, std::size_t at, const Known& known) {
  std::size_t run = 0;
  bool anchored = false;
  for (std::size_t i = at; i < lines.size() && lines[i].depth == 0 && lines[i].mark == Mark::none; ++i) {
    const auto value = field_value(lines[i].text);
    if (!value) break;
    ++run;
    if (!anchored && !value->empty()) {
      anchored = known.names_sender(text::to_lower(*value)) ||
                 (!known.subject.empty() && subject_key(*value) == known.subject);
    }
    if (run >= 2 && anchored) return true;
  }
  return false;
}

// Whether a quoted block is the next thing after line `from` (blank lines aside).
bool quote_follows(const std::vector<Line>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].mark == Mark::quote || lines[i].depth > 0) return true;
    if (lines[i].mark != Mark::none || (!lines[i].text.empty() && !lines[i].attribution)) return false;
  }
  return false;
}

// A line that is only a date and a time, as the first line of a two-line attribution writes it
// ("15.12.2026 09:34", "El dt., 15 de des. 2026 09:34:00 +0100"): at least two of its at most
// twelve words hold digits, and it asks nothing.
bool is_date_line(std::string_view line) {
  std::size_t words = 0, numbers = 0;
  bool in_word = false, digit = false;
  for (char c : line) {
    if (c == ' ') {
      if (in_word) numbers += digit ? 1 : 0;
      in_word = digit = false;
      continue;
    }
    if (!in_word) ++words;
    in_word = true;
    digit = digit || text::is_ascii_digit(c);
  }
  if (in_word) numbers += digit ? 1 : 0;
  return numbers >= 2 && words <= 12 && !line.ends_with('?');
}

// An attribution line that names a sender: it ends with a colon and carries a date or an address,
// as every mail program's does. Up to three wrapped lines; a later line that is such a line on its
// own starts it instead, unless the first names a sender too.
std::size_t known_attribution_length(const std::vector<Line>& lines, std::size_t at, const Known& known) {
  // Without a date or an address, the line must introduce a quote (blank lines between allowed),
  // as Horde's "សម្រង់ NAME ៖" does; a greeting such as "Dear NAME:" does not.
  auto attribution = [&](std::string_view joined, std::size_t last) {
    const std::string lower = text::to_lower(joined);
    if (!before_final_colon(lower) || !known.names_sender(lower)) return false;
    return has_digit(lower) || lower.find('@') != std::string::npos || quote_follows(lines, last + 1);
  };
  std::string joined;
  for (std::size_t next = at; next < lines.size() && next <= at + 2; ++next) {
    const Line& line = lines[next];
    if (line.mark != Mark::none || line.depth > 0 || line.text.empty() || line.text.size() > 300) return 0;
    if (next > at) joined += ' ';
    joined += line.text;
    if (!attribution(joined, next)) continue;
    // A date line above the sender's line is the first of a two-line attribution (Claws Mail's
    // "%d" then "%f wrote:"); another line above one is the sender's.
    if (next > at && !known.names_sender(text::to_lower(lines[at].text)) && !is_date_line(lines[at].text)) {
      std::string rest = lines[at + 1].text;
      for (std::size_t i = at + 2; i <= next; ++i) rest += ' ' + lines[i].text;
      if (attribution(rest, next)) return 0;
    }
    return next - at + 1;
  }
  return 0;
}

// A device or mail-app signature ("iPhoneから送信", "Отправлено с iPhone", "Sent from Yahoo Mail on
// Android"): a short line naming one, in any language.
bool is_device_signature(std::string_view line) {
  if (text::length_in_characters(line) > 50 || line.ends_with('?') || line.find('@') != std::string_view::npos ||
      line.find("://") != std::string_view::npos) {
    return false;
  }
  static constexpr std::array<std::string_view, 20> kDevices = {
      "iphone", "ipad", "android", "galaxy", "samsung", "outlook", "yahoo mail", "mail for windows", "windows mail",
      "blackberry", "huawei", "xiaomi", "gmail", "proton mail", "protonmail",
      "\xEA\xB0\xA4\xEB\x9F\xAD\xEC\x8B\x9C" /* 갤럭시 */, "\xEC\x82\xBC\xEC\x84\xB1" /* 삼성 */,
      "\xE5\xAE\x89\xE5\x8D\x93" /* 安卓 */, "\xE5\x8D\x8E\xE4\xB8\xBA" /* 华为 */,
      "\xE5\xB0\x8F\xE7\xB1\xB3" /* 小米 */};
  const std::string lower = text::to_lower(line);
  return std::ranges::any_of(kDevices, [&](std::string_view device) { return lower.find(device) != std::string::npos; });
}

// How many lines from `at` form an attribution line (mail programs wrap long ones); 0 for none.
std::size_t attribution_length(const std::vector<Line>& lines, std::size_t at) {
  if (is_attribution(lines[at].text)) return 1;
  // A wrapped attribution starts with its date or the sender's address.
  const std::string& first = lines[at].text;
  if (!has_digit(first) && first.find('@') == std::string::npos) return 0;
  std::string joined = first;
  for (std::size_t next = at + 1; next < lines.size() && next <= at + 2; ++next) {
    const Line& line = lines[next];
    // A line that is an attribution on its own starts it; the line before is the sender's.
    if (line.mark != Mark::none || line.depth > 0 || line.text.empty() || is_attribution(line.text)) return 0;
    joined += ' ';
    joined += line.text;
    if (is_attribution(joined)) return next - at + 1;
  }
  return 0;
}

// How a line compares with the original's text: at least half of its runs of three words are the
// original's, or it is one of the original's one- or two-word lines ("Hello Ann,").
enum class Match { none, short_line, text };

Match match_of(const Line& line, const Known& known) {
  if (line.text.empty()) return Match::none;
  const auto words = words_of(line.text);
  if (words.empty()) return Match::none;
  if (words.size() < 3) return known.in_original(short_line_hash(words)) ? Match::short_line : Match::none;
  std::size_t found = 0;
  for (std::size_t i = 0; i + 3 <= words.size(); ++i) found += known.in_original(run_hash(words, i)) ? 1 : 0;
  return found * 2 >= words.size() - 2 ? Match::text : Match::none;
}

// Whether a line the sender did not mark is the original's all the same: nearly all of its runs
// of three words are (a line of it pasted or left standing, wherever it stands).
bool is_original_line(const Line& line, const Known& known) {
  if (known.original.empty() || line.depth > 0 || line.text.empty()) return false;
  const auto words = words_of(line.text);
  if (words.size() < 3) return false;
  std::size_t found = 0;
  for (std::size_t i = 0; i + 3 <= words.size(); ++i) found += known.in_original(run_hash(words, i)) ? 1 : 0;
  return found * 4 >= (words.size() - 2) * 3;
}

// Whether an unmarked line continues the quoted line next to it: the runs of three words it makes
// with the last words above and the first words below are mostly the original's. So reads a quote
// the replier's editor rewrapped, whose continuation lines lost their ">" ("menu.").
bool continues_original(const std::vector<Line>& lines, std::size_t at, const Known& known) {
  if (known.original.empty() || lines[at].depth > 0 || lines[at].mark != Mark::none) return false;
  const bool quoted_above = at > 0 && lines[at - 1].depth > 0 && !lines[at - 1].text.empty();
  const bool quoted_below = at + 1 < lines.size() && lines[at + 1].depth > 0 && !lines[at + 1].text.empty();
  if (!quoted_above && !quoted_below) return false;
  const auto own = words_of(lines[at].text);
  if (own.empty()) return false;
  // The line with the words on one side of it: the rewrapped line went on from the line above, or
  // the one below goes on from it; its other neighbour may be the sender's own.
  const auto continues = [&](std::size_t neighbour, bool above) {
    if (lines[neighbour].text.empty()) return false;
    const auto side = words_of(lines[neighbour].text);
    const std::size_t take = std::min<std::size_t>(2, side.size());
    std::vector<std::string> run;
    if (above) run.insert(run.end(), side.end() - static_cast<std::ptrdiff_t>(take), side.end());
    run.insert(run.end(), own.begin(), own.end());
    if (!above) run.insert(run.end(), side.begin(), side.begin() + static_cast<std::ptrdiff_t>(take));
    std::size_t found = 0, runs = 0;
    for (std::size_t i = 0; i + 3 <= run.size(); ++i, ++runs) found += known.in_original(run_hash(run, i)) ? 1 : 0;
    return runs > 0 && found * 2 > runs;
  };
  return (at > 0 && continues(at - 1, true)) || (at + 1 < lines.size() && continues(at + 1, false));
}

std::vector<std::string> own_words(const std::vector<Line>& lines, const Known& known) {
  std::vector<std::string> kept;
  bool last_after_blank = false;  // whether the last kept line follows a blank line or a quote
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.mark == Mark::quote) {
      if (!kept.empty()) break;
      continue;
    }
    if (line.mark != Mark::none) break;
    if (line.depth > 0 || line.text.empty()) continue;
    if (is_original_line(line, known) || continues_original(lines, i, known)) continue;
    if (line.attribution) {
      // The container says what it holds, in whatever language; a forward header ends the reply.
      if (!kept.empty() || is_separator(text::to_lower(line.text)) || !quote_follows(lines, i + 1)) break;
      continue;
    }
    std::size_t length = attribution_length(lines, i);
    if (length == 0 && !known.empty()) length = known_attribution_length(lines, i, known);
    if (length != 0) {
      // Above the quote it introduces, the reply ends; with nothing above, the reply is below it.
      if (!kept.empty() || !quote_follows(lines, i + length)) break;
      i += length - 1;
      continue;
    }
    const std::string lower = text::to_lower(line.text);
    if (is_separator(lower) || is_signature(lower) || starts_header_block(lines, i, lower)) break;
    if (!known.empty() && starts_known_header_block(lines, i, known)) break;
    last_after_blank = i > 0 && (lines[i - 1].text.empty() || lines[i - 1].depth > 0);
    kept.push_back(line.text);
  }
  if (kept.size() >= 2 && last_after_blank && is_device_signature(kept.back())) kept.pop_back();
  return kept;
}

// Where a reply reproduces the original: [begin, end) is the quote (to the end for an unquoted
// original, which nothing of the sender's follows), [intro, begin) its attribution or header.
struct Quote {
  std::size_t intro = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_markup(const Line& line) { return line.text.empty() && (line.markup || (line.mark == Mark::quote && line.depth == 0)); }

// The sender's line: unquoted, outside the containers mail programs mark, with words in it.
bool is_written(const Line& line) { return line.depth == 0 && line.mark == Mark::none && !line.text.empty(); }

// The line above `at` with markup-only lines passed over; `at` itself when there is none.
std::size_t line_above(const std::vector<Line>& lines, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && is_markup(lines[i - 1])) --i;
  return i > 0 ? i - 1 : at;
}

// An attribution line names someone and says they wrote, so it holds two words or ends with a
// colon: a single word right above the quote ("STOP", "Thanks!") is the sender's.
bool may_introduce(const Line& line) {
  if (!is_written(line)) return false;
  const std::string lower = text::to_lower(line.text);
  return words_of(line.text).size() >= 2 || before_final_colon(lower) || is_separator(lower);
}

bool is_blank_line(const Line& line) {
  return line.text.empty() && line.depth == 0 && line.mark == Mark::none && !line.rule;
}

// A header block ("Von: …", "Enviado: …") ending right above `at`, blank lines between allowed: its
// first line, or `at` when there is none. A line right above the block, or one ending in a colon
// or drawn as a separator a blank line above it, is the forward's opening ("Beginn der
// weitergeleiteten Nachricht:").
std::size_t header_above(const std::vector<Line>& lines, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && (is_markup(lines[end - 1]) || is_blank_line(lines[end - 1]))) --end;
  std::size_t start = end;
  std::size_t fields = 0;
  for (std::size_t i = end; i > 0 && (is_markup(lines[i - 1]) || (is_written(lines[i - 1]) && field_value(lines[i - 1].text)));
       --i) {
    if (is_markup(lines[i - 1])) continue;
    ++fields;
    start = i - 1;
  }
  if (fields < 2) return at;
  std::size_t above = start;
  bool blank = false;
  while (above > 0 && start - above <= 6 && (is_markup(lines[above - 1]) || is_blank_line(lines[above - 1]))) {
    blank = blank || !is_markup(lines[above - 1]);
    --above;
  }
  if (above == 0 || !may_introduce(lines[above - 1])) return start;
  const std::string lower = text::to_lower(lines[above - 1].text);
  return !blank || before_final_colon(lower) || is_separator(lower) ? above - 1 : start;
}

// The runs of drawing characters a separator line opens and closes with ("-----"), or nothing.
std::optional<std::pair<std::string, std::string>> drawn_frame(std::string_view line) {
  if (!is_drawn_separator(line)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t open_end = 0;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_drawing(c)) break;
    open_end = i;
  }
  std::int32_t close_begin = length;
  for (std::int32_t i = length; i > 0;) {
    UChar32 c;
    U8_PREV(bytes, 0, i, c);
    if (c < 0 || !is_drawing(c)) break;
    close_begin = i;
  }
  if (open_end < 3 || length - close_begin < 3 || close_begin <= open_end) return std::nullopt;
  return std::pair{std::string(line.substr(0, static_cast<std::size_t>(open_end))),
                   std::string(line.substr(static_cast<std::size_t>(close_begin)))};
}

// A line that frames the quote a blank line below it: it names a sender, or carries a date or an
// address and ends with a colon (or the mark its script writes instead), and asks nothing. Claws
// Mail and Horde leave that blank line between their attribution and the quote.
bool frames_across_blank(const Line& line, const Known& known) {
  if (!is_written(line) || line.text.size() > 300 || line.text.ends_with('?')) return false;
  const std::string lower = text::to_lower(line.text);
  if (words_of(line.text).size() < 2 && !before_final_colon(lower)) return false;
  return known.names_sender(lower) ||
         (before_final_colon(lower) && (has_digit(lower) || lower.find('@') != std::string::npos));
}

std::optional<Quote> find_quote(const std::vector<Line>& lines, const Known& known) {
  if (known.original.empty()) return std::nullopt;
  std::vector<Match> matches;
  matches.reserve(lines.size());
  std::size_t first = lines.size();
  for (std::size_t i = 0; i < lines.size() && first == lines.size(); ++i) {
    matches.push_back(match_of(lines[i], known));
    if (matches.back() == Match::text) first = i;
  }
  if (first == lines.size()) return std::nullopt;
  Quote quote;
  quote.begin = first;
  // A line of the original's that lost its quote mark in a rewrapped quote stands in the quote.
  const auto in_quote = [&](std::size_t i) {
    return lines[i].depth > 0 || (is_written(lines[i]) && continues_original(lines, i, known));
  };
  const bool quoted = lines[first].depth > 0 || (first > 0 && lines[first - 1].depth > 0) ||
                      (first + 1 < lines.size() && lines[first + 1].depth > 0);
  if (quoted) {
    // The quoted block it stands in, with its quote marks, blank quoted lines and the lines of the
    // original's between them, marked or not.
    while (quote.begin > 0 && (in_quote(quote.begin - 1) || is_markup(lines[quote.begin - 1]))) --quote.begin;
    while (quote.begin < first && is_markup(lines[quote.begin])) ++quote.begin;
    quote.end = first + 1;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (in_quote(i) || (lines[i].mark == Mark::quote && lines[i].text.empty()) ||
          (is_written(lines[i]) && match_of(lines[i], known) == Match::text)) {
        quote.end = i + 1;
      } else if (!lines[i].text.empty() || lines[i].mark != Mark::none) {
        break;
      }
    }
  } else {
    // An unquoted original, from its first line ("Hello Ann,") on.
    for (std::size_t i = first; i > 0; --i) {
      const Line& line = lines[i - 1];
      if (line.depth > 0 || line.mark != Mark::none || (!line.text.empty() && matches[i - 1] == Match::none)) break;
      if (!line.text.empty()) quote.begin = i - 1;
    }
    quote.end = lines.size();
  }
  quote.intro = header_above(lines, quote.begin);
  if (quote.intro == quote.begin) {
    // The attribution: the line right above, and up to two more above it that carry a date, an
    // address or a sender's name, as a wrapped or two-line attribution does. One blank line may
    // stand between it and the quote when it names the sender or ends like an attribution.
    std::size_t above = line_above(lines, quote.begin);
    if (above != quote.begin && is_blank_line(lines[above])) {
      const std::size_t over = line_above(lines, above);
      if (over != above && frames_across_blank(lines[over], known)) above = over;
    }
    if (above != quote.begin && may_introduce(lines[above])) {
      quote.intro = above;
      for (int more = 0; more < 2; ++more) {
        above = line_above(lines, quote.intro);
        if (above == quote.intro || !may_introduce(lines[above])) break;
        const std::string lower = text::to_lower(lines[above].text);
        if (!has_digit(lower) && lower.find('@') == std::string::npos && !known.names_sender(lower)) break;
        quote.intro = above;
      }
    }
  }
  // A separator closes the quote below it (Mutt's "----- End forwarded message -----"): the next
  // line after a quoted block, or the first line drawn like the forward's opening line below an
  // unquoted original, whatever its words.
  if (quoted) {
    std::size_t next = quote.end;
    while (next < lines.size() && (is_blank_line(lines[next]) || is_markup(lines[next]))) ++next;
    if (next < lines.size() && is_written(lines[next]) && drawn_frame(lines[next].text)) quote.end = next + 1;
  } else {
    for (std::size_t i = quote.intro; i < quote.begin; ++i) {
      const auto opening = is_written(lines[i]) ? drawn_frame(lines[i].text) : std::nullopt;
      if (!opening) continue;
      for (std::size_t j = quote.begin; j < lines.size(); ++j) {
        if (is_written(lines[j]) && drawn_frame(lines[j].text) == opening) {
          quote.end = j + 1;
          break;
        }
      }
      break;
    }
  }
  return quote;
}

std::vector<Line> part_of(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The own words: above the quote of the original when the reply has one, or below it when nothing
// of the sender's stands above; the nets of `own_words` read the rest.
std::vector<std::string> read_lines(const std::vector<Line>& lines, const Known& known) {
  const auto quote = find_quote(lines, known);
  if (!quote) return own_words(lines, known);
  auto above = own_words(part_of(lines, 0, quote->intro), known);
  if (!above.empty() || quote->end >= lines.size()) return above;
  return own_words(part_of(lines, quote->end, lines.size()), known);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// A trimmed line with its ">" prefixes counted and removed.
Line quoted_line(std::string_view raw) {
  Line line;
  line.text = text::trim(readable(raw));
  while (line.text.starts_with('>')) {
    ++line.depth;
    line.text = text::trim(std::string_view(line.text).substr(1));
  }
  return line;
}

std::vector<Line> plain_lines(std::string_view body) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] != '\r' && body[i] != '\n') continue;
    lines.push_back(quoted_line(body.substr(start, i - start)));
    if (i + 1 < body.size() && body[i] == '\r' && body[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One pass over the entities mail programs write; an unknown entity stays as written.
std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamed = {{
      {"nbsp", " "}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"shy", ""}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (end == std::string_view::npos || end - i > 10) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        const int d = text::is_ascii_digit(c)            ? c - '0'
                      : hex && c >= 'a' && c <= 'f'      ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F'      ? c - 'A' + 10
                                                         : -1;
        if (d < 0) ok = false;
        if (ok) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (ok) {
        // A no-break space separates words like any other.
        if (value == 0xA0) value = ' ';
        append_utf8(out, value);
        i = end;
        continue;
      }
    }
    const auto named = std::ranges::find(kNamed, text::ascii_lower(name), [](const auto& e) { return std::string(e.first); });
    if (named != kNamed.end()) {
      out += named->second;
      i = end;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool is_block_element(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kBlocks = {
      "br", "p", "div", "tr", "li", "ul", "ol", "table", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "blockquote",
      "pre", "section", "article", "header", "footer", "center", "dd", "dt"};
  return std::ranges::find(kBlocks, name) != kBlocks.end();
}

// Containers that mail programs put around what the sender did not write, found in the opening tag.
Mark container_mark(std::string_view lower_tag) {
  auto has = [&](std::string_view marker) { return lower_tag.find(marker) != std::string_view::npos; };
  if (has("gmail_signature") || has("moz-signature")) return Mark::signature;
  if (has("divrplyfwdmsg") || has("appendonsend") || has("moz-forward-container") ||
      has("mail-editor-reference-message-container") || has("outlookmessageheader")) {
    return Mark::original;
  }
  if (has("gmail_quote") || has("yahoo_quoted") || has("protonmail_quote") || has("moz-cite-prefix") ||
      has("gmail_attr") || has("reply-intro")) {
    return Mark::quote;
  }
  return Mark::none;
}

// Containers whose text is only the attribution line of the quote after them.
bool is_attribution_container(std::string_view lower_tag) {
  return lower_tag.find("gmail_attr") != std::string_view::npos ||
         lower_tag.find("moz-cite-prefix") != std::string_view::npos ||
         lower_tag.find("reply-intro") != std::string_view::npos;
}

// An opening tag whose style draws a visible border ("border-top:solid #E1E1E1 1.0pt").
bool is_bordered(std::string_view lower_tag) {
  const std::size_t at = lower_tag.find("border");
  if (at == std::string_view::npos) return false;
  const std::string_view rest = lower_tag.substr(at);
  return std::ranges::any_of(std::array<std::string_view, 6>{"solid", "dotted", "dashed", "double", "groove", "ridge"},
                             [&](std::string_view style) { return rest.find(style) != std::string_view::npos; });
}

class HtmlLines {
 public:
  explicit HtmlLines(std::string_view html) : html_(html), lower_(text::ascii_lower(html)) {}

  std::vector<Line> read() {
    std::size_t i = 0;
    while (i < html_.size()) {
      if (lower_.compare(i, 4, "<!--") == 0) {
        const std::size_t end = lower_.find("-->", i + 4);
        i = end == std::string::npos ? html_.size() : end + 3;
      } else if (html_[i] == '<') {
        i = tag(i);
      } else if (pre_ > 0 && (html_[i] == '\n' || html_[i] == '\r')) {
        // Preformatted text keeps its lines, and with them its "> " quote marks.
        if (html_[i] == '\n' || html_.substr(i, 2) != "\r\n") flush(true);
        ++i;
      } else {
        // A ">" outside a tag separates words, except in preformatted text.
        current_ += html_[i] == '>' && pre_ == 0 ? ' ' : html_[i];
        ++i;
      }
    }
    flush();
    return std::move(lines_);
  }

 private:
  // Handles the tag that starts at `at`; returns where reading goes on.
  std::size_t tag(std::size_t at) {
    const std::size_t end = html_.find('>', at);
    // An unclosed tag swallows the rest as markup.
    if (end == std::string_view::npos) return html_.size();
    const std::string_view whole = std::string_view(lower_).substr(at, end - at + 1);
    const bool closing = whole.size() > 1 && whole[1] == '/';
    std::size_t name_end = closing ? 2 : 1;
    while (name_end < whole.size() && (text::is_ascii_letter(whole[name_end]) || text::is_ascii_digit(whole[name_end]))) {
      ++name_end;
    }
    const std::string name(whole.substr(closing ? 2 : 1, name_end - (closing ? 2 : 1)));
    if (!closing && (name == "style" || name == "script" || name == "head" || name == "title")) {
      // Their text is not the message's: rules, code, the document's title.
      const std::size_t close = lower_.find("</" + name, end);
      if (close == std::string::npos) return html_.size();
      const std::size_t after = html_.find('>', close);
      return after == std::string_view::npos ? html_.size() : after + 1;
    }
    if (is_block_element(name)) flush(name == "br" && !closing);
    // A rule or a bordered box opens a reply-header block (FairEmail's "<hr>", Outlook's header
    // box): nothing above it introduces what follows.
    if (!closing && (name == "hr" || (name == "div" && is_bordered(whole)))) {
      Line rule{"", depth_, Mark::none};
      rule.rule = true;
      lines_.push_back(std::move(rule));
    }
    if (attribution_open_ > 0 && name == attribution_tag_ && !whole.ends_with("/>")) {
      if (!closing) {
        ++attribution_open_;
      } else if (--attribution_open_ == 0) {
        flush();
      }
    }
    if (name == "pre" && !whole.ends_with("/>")) pre_ = closing ? std::max(0, pre_ - 1) : pre_ + 1;
    if (name == "blockquote") {
      if (closing) {
        depth_ = std::max(0, depth_ - 1);
      } else {
        mark(Mark::quote);
        ++depth_;
      }
    } else if (!closing) {
      if (const Mark found = container_mark(whole); found != Mark::none) {
        mark(found);
        if (attribution_open_ == 0 && is_attribution_container(whole) && !name.empty()) {
          attribution_tag_ = name;
          attribution_open_ = 1;
        }
      }
    }
    return end + 1;
  }

  void mark(Mark m) {
    flush();
    lines_.push_back(Line{"", depth_, m});
  }

  // `written`: a line break the sender made, so an empty line is a blank line of theirs.
  void flush(bool written = false) {
    Line line = quoted_line(collapse_spaces(decode_entities(current_)));
    line.depth += depth_;
    line.attribution = attribution_open_ > 0;
    line.markup = current_.empty() && !written;
    current_.clear();
    lines_.push_back(std::move(line));
  }

  std::string_view html_;
  std::string lower_;
  std::string current_;
  std::vector<Line> lines_;
  int depth_ = 0;
  int pre_ = 0;
  std::string attribution_tag_;
  int attribution_open_ = 0;
};

std::string subject_key(std::string_view subject) {
  return collapse_spaces(text::fold_compatibility(original_subject(subject)));
}

}  // namespace

std::vector<std::string> compared_words(std::string_view text) { return words_of(readable(text)); }

std::string original_subject(std::string_view reply_subject) {
  std::string subject = text::trim(reply_subject);
  for (;;) {
    const std::size_t ascii = subject.find(':');
    const std::size_t wide = subject.find(kFullwidthColon);
    const std::size_t at = std::min(ascii, wide);
    if (at == std::string::npos || at == 0) return subject;
    // Letters and marks of any script ("ਜਵਾਬ"), then "." or a count ("Re[2]", "Odp.", "Re (3)"),
    // then spaces or no-break spaces ("Re :").
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(subject.data());
    const auto end = static_cast<std::int32_t>(at);
    std::int32_t i = 0;
    while (i < end) {
      std::int32_t next = i;
      UChar32 c;
      U8_NEXT(bytes, next, end, c);
      if (c < 0 || !(u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0)) break;
      i = next;
    }
    if (i == 0) return subject;
    std::string_view tail = std::string_view(subject).substr(static_cast<std::size_t>(i), at - static_cast<std::size_t>(i));
    if (tail.starts_with('.')) {
      tail.remove_prefix(1);
    } else if (tail.starts_with('[') || tail.starts_with('(')) {
      const char close = tail.front() == '[' ? ']' : ')';
      const std::size_t shut = tail.find(close);
      if (shut == std::string_view::npos || shut == 1 ||
          !std::all_of(tail.begin() + 1, tail.begin() + static_cast<std::ptrdiff_t>(shut), text::is_ascii_digit)) {
        return subject;
      }
      tail.remove_prefix(shut + 1);
    }
    for (;;) {
      if (tail.starts_with(' ')) {
        tail.remove_prefix(1);
      } else if (tail.starts_with("\xC2\xA0")) {
        tail.remove_prefix(2);
      } else {
        break;
      }
    }
    if (!tail.empty()) return subject;
    subject = text::trim(std::string_view(subject).substr(at + (at == ascii ? 1 : kFullwidthColon.size())));
  }
}

std::string original_text_hashes(std::string_view text_body, std::string_view html_body) {
  // Both bodies' hashes in turn, so a long message keeps the opening of each, which quotes start with.
  constexpr std::size_t kMostHashes = 200;
  std::vector<std::vector<std::uint32_t>> bodies;
  for (const auto& lines : {plain_lines(text_body), html_body.empty() ? std::vector<Line>() : HtmlLines(html_body).read()}) {
    std::vector<std::uint32_t>& hashes = bodies.emplace_back();
    std::vector<std::string> run;
    for (const Line& line : lines) {
      auto words = words_of(line.text);
      if (!words.empty() && words.size() < 3) hashes.push_back(short_line_hash(words));
      for (auto& word : words) {
        run.push_back(std::move(word));
        if (run.size() == 3) {
          hashes.push_back(run_hash(run, 0));
          run.erase(run.begin());
        }
        if (hashes.size() >= kMostHashes) break;
      }
      if (hashes.size() >= kMostHashes) break;
    }
  }
  std::vector<std::uint32_t> kept;
  for (std::size_t i = 0; kept.size() < kMostHashes && (i < bodies[0].size() || i < bodies[1].size()); ++i) {
    for (const auto& hashes : bodies) {
      if (i < hashes.size() && kept.size() < kMostHashes && std::ranges::find(kept, hashes[i]) == kept.end()) {
        kept.push_back(hashes[i]);
      }
    }
  }
  std::string out;
  out.reserve(kept.size() * 3);
  for (std::uint32_t hash : kept) {
    out += static_cast<char>(hash >> 16 & 0xFF);
    out += static_cast<char>(hash >> 8 & 0xFF);
    out += static_cast<char>(hash & 0xFF);
  }
  return out;
}

std::string from_plain(std::string_view body, const Senders& senders, std::string_view reply_subject) {
  return joined(read_lines(plain_lines(body), known_of(senders, reply_subject)));
}

std::string from_html(std::string_view body, const Senders& senders, std::string_view reply_subject) {
  return joined(read_lines(HtmlLines(body).read(), known_of(senders, reply_subject)));
}

bool reads_plain_text(std::string_view text_body, std::string_view html_body) {
  if (text::is_blank(text_body)) return false;
  return text::is_blank(html_body) || text_body.find_first_of("\r\n") != std::string_view::npos;
}

std::vector<std::string> own_lines(std::string_view text_body, std::string_view html_body, const Senders& senders,
                                   std::string_view reply_subject) {
  const Known known = known_of(senders, reply_subject);
  return read_lines(reads_plain_text(text_body, html_body) ? plain_lines(text_body) : HtmlLines(html_body).read(), known);
}

std::string own_text(std::string_view text_body, std::string_view html_body, const Senders& senders,
                     std::string_view reply_subject) {
  return joined(own_lines(text_body, html_body, senders, reply_subject));
}

bool says_stop(std::string_view own_text) {
  // Folding turns "ＳＴＯＰ" into "stop" and the full-width "．", "，" and "！" into ".", "," and "!".
  std::string word = text::trim(text::fold_compatibility(own_text));
  constexpr std::string_view kIdeographicStop = "\xE3\x80\x82";  // 。
  for (;;) {
    if (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == '!')) {
      word.pop_back();
    } else if (word.ends_with(kIdeographicStop)) {
      word.resize(word.size() - kIdeographicStop.size());
    } else {
      break;
    }
  }
  return text::trim(word) == "stop";
}

bool asks_to_stop(std::string_view text_body, std::string_view html_body, const Senders& senders,
                  std::string_view reply_subject) {
  const auto lines = own_lines(text_body, html_body, senders, reply_subject);
  return says_stop(joined(lines)) || std::ranges::any_of(lines, [](const std::string& line) { return says_stop(line); });
}

}  // namespace quillmarsh::reply
