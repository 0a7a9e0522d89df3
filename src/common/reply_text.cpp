#include "common/reply_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <unicode/uchar.h>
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
};

constexpr std::string_view kFullwidthColon = "\xEF\xBC\x9A";

// What the program knows about the message a reply answers, in the forms lines are compared in.
struct Known {
  std::vector<std::string> addresses;  // lower-cased
  std::vector<std::string> names;      // lower-cased, at least three bytes
  std::string subject;                 // folded, see subject_key

  bool empty() const { return addresses.empty() && names.empty() && subject.empty(); }
  // Whether a lower-cased line names one of the senders.
  bool names_sender(std::string_view lower) const {
    auto in = [&](const std::string& known) { return lower.find(known) != std::string_view::npos; };
    return std::ranges::any_of(addresses, in) || std::ranges::any_of(names, in);
  }
};

// A subject as header blocks are compared: prefixes removed, compatibility-folded, spaces collapsed.
std::string subject_key(std::string_view subject);

Known known_of(const Senders& senders, std::string_view reply_subject) {
  Known known;
  for (const auto& address : senders.addresses) {
    std::string lower = text::ascii_lower(text::trim(address));
    if (!lower.empty() && std::ranges::find(known.addresses, lower) == known.addresses.end()) {
      known.addresses.push_back(std::move(lower));
    }
  }
  for (const auto& name : senders.names) {
    std::string lower = text::to_lower(text::trim(name));
    if (lower.size() >= 3 && std::ranges::find(known.names, lower) == known.names.end()) {
      known.names.push_back(std::move(lower));
    }
  }
  known.subject = subject_key(reply_subject);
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

// Separator lines: "-----Original Message-----", "---------- Forwarded message ---------",
// "------------------ 原始邮件 ------------------" and the like in any language, Outlook's rule of
// underscores, and the forward openings of Apple Mail.
bool is_separator(std::string_view lower) {
  if (lower.starts_with("-----original message-----")) return true;
  if (lower.size() >= 6 && lower.starts_with("---") && lower.ends_with("---")) return true;
  if (lower.size() >= 10 && std::ranges::all_of(lower, [](char c) { return c == '_'; })) return true;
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

// An attribution line that names a sender: it ends with a colon and carries a date or an address,
// as every mail program's does. Up to three wrapped lines; a later line that is such a line on its
// own starts it instead, unless the first names a sender too.
std::size_t known_attribution_length(const std::vector<Line>& lines, std::size_t at, const Known& known) {
  auto attribution = [&](std::string_view joined) {
    const std::string lower = text::to_lower(joined);
    return before_final_colon(lower) && (has_digit(lower) || lower.find('@') != std::string::npos) &&
           known.names_sender(lower);
  };
  std::string joined;
  for (std::size_t next = at; next < lines.size() && next <= at + 2; ++next) {
    const Line& line = lines[next];
    if (line.mark != Mark::none || line.depth > 0 || line.text.empty() || line.text.size() > 300) return 0;
    if (next > at) joined += ' ';
    joined += line.text;
    if (!attribution(joined)) continue;
    if (next > at && !known.names_sender(text::to_lower(lines[at].text))) {
      std::string rest = lines[at + 1].text;
      for (std::size_t i = at + 2; i <= next; ++i) rest += ' ' + lines[i].text;
      if (attribution(rest)) return 0;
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

// Whether a quoted block is the next thing after line `from` (blank lines aside).
bool quote_follows(const std::vector<Line>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].mark == Mark::quote || lines[i].depth > 0) return true;
    if (lines[i].mark != Mark::none || (!lines[i].text.empty() && !lines[i].attribution)) return false;
  }
  return false;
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
  line.text = text::trim(raw);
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
      has("gmail_attr")) {
    return Mark::quote;
  }
  return Mark::none;
}

// Containers whose text is only the attribution line of the quote after them.
bool is_attribution_container(std::string_view lower_tag) {
  return lower_tag.find("gmail_attr") != std::string_view::npos ||
         lower_tag.find("moz-cite-prefix") != std::string_view::npos;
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
        if (html_[i] == '\n' || html_.substr(i, 2) != "\r\n") flush();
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
    if (is_block_element(name)) flush();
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

  void flush() {
    Line line = quoted_line(collapse_spaces(decode_entities(current_)));
    line.depth += depth_;
    line.attribution = attribution_open_ > 0;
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

std::string original_subject(std::string_view reply_subject) {
  std::string subject = text::trim(reply_subject);
  for (;;) {
    const std::size_t ascii = subject.find(':');
    const std::size_t wide = subject.find(kFullwidthColon);
    const std::size_t at = std::min(ascii, wide);
    if (at == std::string::npos || at == 0 || at > 40) return subject;
    // One word of letters (any script), a count such as "Re[2]" allowed after them.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(subject.data());
    const auto end = static_cast<std::int32_t>(at);
    std::int32_t i = 0;
    std::size_t characters = 0;
    bool prefix = true;
    while (i < end && prefix) {
      UChar32 c;
      U8_NEXT(bytes, i, end, c);
      ++characters;
      const bool count = c >= 0 && c < 0x80 && std::string_view("[]()0123456789").find(static_cast<char>(c)) !=
                                                      std::string_view::npos;
      prefix = c >= 0 && (u_isalpha(c) || (count && characters > 1));
    }
    if (!prefix || characters > 10) return subject;
    subject = text::trim(std::string_view(subject).substr(at + (at == ascii ? 1 : kFullwidthColon.size())));
  }
}

std::string from_plain(std::string_view body, const Senders& senders, std::string_view reply_subject) {
  return joined(own_words(plain_lines(body), known_of(senders, reply_subject)));
}

std::string from_html(std::string_view body, const Senders& senders, std::string_view reply_subject) {
  return joined(own_words(HtmlLines(body).read(), known_of(senders, reply_subject)));
}

bool reads_plain_text(std::string_view text_body, std::string_view html_body) {
  if (text::is_blank(text_body)) return false;
  return text::is_blank(html_body) || text_body.find_first_of("\r\n") != std::string_view::npos;
}

std::vector<std::string> own_lines(std::string_view text_body, std::string_view html_body, const Senders& senders,
                                   std::string_view reply_subject) {
  const Known known = known_of(senders, reply_subject);
  return own_words(reads_plain_text(text_body, html_body) ? plain_lines(text_body) : HtmlLines(html_body).read(), known);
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
