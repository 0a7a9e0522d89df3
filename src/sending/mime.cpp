#include "sending/mime.hpp"

#include <gmime/gmime.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/text.hpp"
#include "sending/deliveries.hpp"

namespace quillmarsh::mime {
namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

constexpr std::size_t kFoldAt = 78;

bool is_printable_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t char_length(std::string_view s, std::size_t i) {
  std::size_t end = i + 1;
  while (end < s.size() && !is_char_boundary(s, end)) ++end;
  return end - i;
}

// Encoded text of one word at most: 56 characters keep "Subject: " and the word within a line.
constexpr std::size_t kWordText = 56;
constexpr std::size_t kWordBytes = kWordText / 4 * 3;  // Base64

std::string q_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (text::is_ascii_letter(static_cast<char>(c)) || text::is_ascii_digit(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// RFC 2047 encoded words, each of whole characters. Decoders such as GMime's join the Base64 of
// adjacent words before decoding it, so only the last Base64 word may end in padding: every other
// one holds a multiple of three bytes. Where no character boundary allows that (one ASCII
// character among three-byte ones), a Q-encoded word takes the characters up to the next chance.
std::vector<std::string> encoded_words(std::string_view text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  std::size_t pos = 0;
  do {
    std::size_t end = 0;
    if (text.size() - pos <= kWordBytes) {
      end = text.size();
    } else {
      for (std::size_t candidate = pos + kWordBytes; candidate > pos; candidate -= 3) {
        if (is_char_boundary(text, candidate)) {
          end = candidate;
          break;
        }
      }
    }
    if (end > pos) {
      std::unique_ptr<gchar, GFree> b64(
          g_base64_encode(reinterpret_cast<const guchar*>(text.data() + pos), end - pos));
      words.push_back(std::string("=?utf-8?B?") + b64.get() + "?=");
    } else {
      std::string encoded;
      end = pos;
      while (end < text.size()) {
        const std::size_t n = char_length(text, end);
        std::string next = q_encoded(text.substr(end, n));
        if (end > pos && encoded.size() + next.size() > kWordText) break;
        encoded += next;
        end += n;
      }
      words.push_back("=?utf-8?Q?" + encoded + "?=");
    }
    pos = end;
  } while (pos < text.size());
  return words;
}

// One unit of a header value and the separator written before it; folding replaces the
// separator's space by CRLF + space, so unfolding restores the value exactly.
struct Piece {
  std::string text;
  std::string sep;  // "", " " or ", "
};

std::string header(std::string_view name, const std::vector<Piece>& pieces) {
  std::string out(name);
  out += ":";
  std::size_t line = out.size();
  bool first = true;
  for (const Piece& p : pieces) {
    std::string sep = first ? std::string(" ") : p.sep;
    const bool can_fold = !first && !p.text.empty() && sep.ends_with(' ');
    if (can_fold && line + sep.size() + p.text.size() > kFoldAt) {
      sep.pop_back();
      out += sep;
      out += "\r\n ";
      line = 1;
    } else {
      out += sep;
      line += sep.size();
    }
    out += p.text;
    line += p.text.size();
    first = false;
  }
  out += "\r\n";
  return out;
}

bool is_phrase_of_atoms(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  if (name.find("  ") != std::string_view::npos || name.find("=?") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c != ' ' && !is_atext(c)) return false;
  }
  return true;
}

std::vector<Piece> mailbox_pieces(const Mailbox& mailbox, const std::string& sep) {
  std::vector<Piece> pieces;
  if (!mailbox.name) {
    pieces.push_back({mailbox.address, sep});
    return pieces;
  }
  const std::string& name = *mailbox.name;
  if (is_printable_ascii(name) && name.size() <= 200) {
    if (is_phrase_of_atoms(name)) {
      pieces.push_back({name, sep});
    } else {
      std::string quoted = "\"";
      for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += '"';
      pieces.push_back({quoted, sep});
    }
  } else {
    bool first = true;
    for (std::string& word : encoded_words(name)) {
      pieces.push_back({std::move(word), first ? sep : std::string(" ")});
      first = false;
    }
  }
  pieces.push_back({"<" + mailbox.address + ">", " "});
  return pieces;
}

std::vector<Piece> subject_pieces(std::string_view subject) {
  std::vector<Piece> pieces;
  bool raw = is_printable_ascii(subject) && subject.find("=?") == std::string_view::npos &&
             !subject.starts_with(' ') && !subject.ends_with(' ');
  if (raw) {
    std::size_t start = 0;
    while (true) {
      const std::size_t space = subject.find(' ', start);
      const std::string_view word = subject.substr(start, space == std::string_view::npos ? space : space - start);
      if (word.size() > 70) raw = false;
      pieces.push_back({std::string(word), " "});
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
  }
  if (!raw) {
    pieces.clear();
    if (subject.empty()) return pieces;
    for (std::string& word : encoded_words(subject)) pieces.push_back({std::move(word), " "});
  }
  return pieces;
}

// A line break or other control character in a parameter would be written into the header as it
// stands (GMime encodes only non-ASCII and long values); no file system name needs one.
std::string parameter_safe(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  return out;
}

// The file name as GMime encodes parameters: plain or quoted when short ASCII, otherwise RFC 2231
// with its charset and continuations. Content-Type carries it as "name" too, unless the given type
// names the file itself.
void set_file_name(GMimeObject* object, const ContentType& type, std::string_view file_name) {
  const std::string name = parameter_safe(file_name);
  const bool named = std::ranges::any_of(type.parameters, [](const auto& p) { return p.first == "name"; });
  if (!named) {
    g_mime_object_set_content_type_parameter(object, "name", name.c_str());
    GMimeParamList* params = g_mime_content_type_get_parameters(g_mime_object_get_content_type(object));
    g_mime_param_set_charset(g_mime_param_list_get_parameter(params, "name"), "utf-8");
  }
  g_mime_object_set_disposition(object, GMIME_DISPOSITION_ATTACHMENT);
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  g_mime_content_disposition_set_parameter(disposition, "filename", name.c_str());
  GMimeParamList* params = g_mime_content_disposition_get_parameters(disposition);
  g_mime_param_set_charset(g_mime_param_list_get_parameter(params, "filename"), "utf-8");
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// SMTP allows CR and LF only together, and a relay that reads a lone one as a line end may end the DATA
// early. Text is brought to one line end first: CRLF, a lone CR and a lone LF each become `line_end`.
std::string with_line_ends(std::string_view text, std::string_view line_end) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    out.append(text.substr(i, end - i));
    if (end == text.size()) break;
    out.append(line_end);
    i = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

void set_content(GMimePart* part, const std::string& text) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// Text with LF line ends, which the DOS newline format writes as CRLF in 7bit and quoted-printable
// bodies. Base64 carries the bytes as they are, so there the text is encoded in its CRLF form.
GPtr<GMimePart> text_part_of(const char* subtype, std::string_view text) {
  GPtr<GMimePart> part(g_mime_part_new_with_type("text", subtype));
  set_content(part.get(), with_line_ends(text, "\n"));
  const GMimeContentEncoding encoding =
      g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) set_content(part.get(), with_line_ends(text, "\r\n"));
  g_mime_part_set_content_encoding(part.get(), encoding);
  return part;
}

// The encoding GMime's part would choose for text with LF line ends: its filter, run as
// g_mime_part_get_best_content_encoding runs it.
GMimeContentEncoding best_encoding(std::string_view lf_text) {
  GPtr<GMimeFilter> filter(g_mime_filter_best_new(GMIME_FILTER_BEST_ENCODING));
  char* in = const_cast<char*>(lf_text.data());  // the filter only reads it
  char* out = nullptr;
  std::size_t out_length = 0, out_prespace = 0;
  g_mime_filter_filter(filter.get(), in, lf_text.size(), 0, &out, &out_length, &out_prespace);
  g_mime_filter_complete(filter.get(), in + lf_text.size(), 0, 0, &out, &out_length, &out_prespace);
  return g_mime_filter_best_encoding(GMIME_FILTER_BEST(filter.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
}

std::string encoded(GMimeContentEncoding encoding, std::string_view text) {
  GMimeEncoding state;
  g_mime_encoding_init_encode(&state, encoding);
  std::string out;
  out.resize_and_overwrite(g_mime_encoding_outlen(&state, text.size()), [&](char* buffer, std::size_t) {
    return g_mime_encoding_flush(&state, text.data(), text.size(), buffer);
  });
  return out;
}

}  // namespace

std::string fold_quoted_printable(std::string_view encoded, std::string_view eol) {
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 64);
  while (!encoded.empty()) {
    const std::size_t end = std::min(encoded.find(eol), encoded.size());
    std::string_view line = encoded.substr(0, end);
    const bool has_eol = end < encoded.size();
    encoded.remove_prefix(has_eol ? end + eol.size() : end);
    // A literal "=" is always written "=3D", so one that ends a line is a soft break.
    const bool soft = line.ends_with('=');
    if (soft) line.remove_suffix(1);
    while (line.size() + (soft ? 1 : 0) > kQuotedPrintableLineLimit) {
      std::size_t cut = kQuotedPrintableLineLimit - 1;  // room for the soft break's "="
      if (line[cut - 1] == '=') cut -= 1;
      else if (line[cut - 2] == '=') cut -= 2;
      out.append(line.substr(0, cut));
      out += '=';
      out.append(eol);
      line.remove_prefix(cut);
    }
    out.append(line);
    if (soft) out += '=';
    if (has_eol) out.append(eol);
  }
  return out;
}

namespace {

// Appends text whose only line end is LF with each one made CRLF.
void append_crlf(std::string& out, std::string_view lf_text) {
  while (!lf_text.empty()) {
    const void* found = std::memchr(lf_text.data(), '\n', lf_text.size());
    const std::size_t end = found ? static_cast<const char*>(found) - lf_text.data() : lf_text.size();
    out.append(lf_text.substr(0, end));
    if (!found) break;
    out += "\r\n";
    lf_text.remove_prefix(end + 1);
  }
}

// A body part written as GMime writes a text part in DOS line ends (the same encoding choice, encoder
// and headers), without the objects and streams that cost more than the encoding itself.
void append_text_part(std::string& out, std::string_view subtype, std::string_view text) {
  std::string normalised;
  std::string_view lf = text;
  if (!text.empty() && std::memchr(text.data(), '\r', text.size())) {
    normalised = with_line_ends(text, "\n");
    lf = normalised;
  }
  const GMimeContentEncoding encoding = best_encoding(lf);
  out += "Content-Type: text/";
  out += subtype;
  out += "; charset=utf-8\r\n";
  if (const char* name = g_mime_content_encoding_to_string(encoding)) {
    out += "Content-Transfer-Encoding: ";
    out += name;
    out += "\r\n";
  }
  out += "\r\n";
  // The encoders end their lines in LF and leave no CR in what they write.
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
    append_crlf(out, encoded(encoding, with_line_ends(text, "\r\n")));
  } else if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
    append_crlf(out, fold_quoted_printable(encoded(encoding, lf), "\n"));
  } else {
    append_crlf(out, lf);
  }
}

std::string take(char* text) {
  std::unique_ptr<char, GFree> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

std::size_t base64_size(std::size_t bytes) {
  constexpr std::size_t kLineBytes = 57;
  return 4 * ((bytes + 2) / 3) + 2 * ((bytes + kLineBytes - 1) / kLineBytes);
}

// Base64 in lines of 76 characters, each ended by CRLF, written straight after `out`'s end: one
// pass over the file, no intermediate copy.
void append_base64_lines(std::string& out, const std::vector<unsigned char>& data) {
  constexpr std::size_t kLineBytes = 57;
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + base64_size(data.size()), [&](char* buffer, std::size_t size) {
    auto* at = reinterpret_cast<unsigned char*>(buffer + start);
    for (std::size_t offset = 0; offset < data.size(); offset += kLineBytes) {
      const std::size_t n = std::min(kLineBytes, data.size() - offset);
      // The terminating NUL the encoder writes is overwritten by the line end.
      at += EVP_EncodeBlock(at, data.data() + offset, static_cast<int>(n));
      *at++ = '\r';
      *at++ = '\n';
    }
    return size;
  });
}

// "Thu, 17 Dec 2026 09:05:01 +0800", as GMime writes it, in the local time zone. GLib's local zone
// is read from disk again for every message; the C library keeps it once read.
std::string date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

// A multipart boundary of GMime's form ("=-" and 16 random bytes in Base64), from OpenSSL's
// generator, since GMime opens /dev/urandom for each one it makes.
std::string new_boundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    GPtr<GMimeMultipart> multipart(g_mime_multipart_new());
    g_mime_multipart_set_boundary(multipart.get(), nullptr);  // GMime makes one
    return g_mime_multipart_get_boundary(multipart.get());
  }
  unsigned char encoded[32];
  const int length = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  std::string boundary = "=-";
  boundary.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  while (boundary.back() == '=') boundary.pop_back();
  return boundary;
}

// The header as GMime writes it; the boundary's "=" makes it quoted.
std::string multipart_header(std::string_view subtype, std::string_view boundary) {
  std::string out = "Content-Type: multipart/";
  out += subtype;
  out += "; boundary=\"";
  out += boundary;
  out += "\"\r\n";
  return out;
}

}  // namespace

Result<ContentType> parse_content_type(std::string_view text) {
  if (text.empty()) return fail("the content type is empty");
  for (unsigned char c : text) {
    if (c >= 0x80) return fail("the content type holds a non-ASCII character");
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("the content type holds a control character");
  }
  std::size_t i = 0;
  auto token = [&](std::string_view what) -> Result<std::string> {
    const std::size_t start = i;
    while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) {
      if (i >= text.size()) return fail("the " + std::string(what) + " is missing");
      return fail("the " + std::string(what) + " holds the character '" + text[i] + "'");
    }
    return std::string(text.substr(start, i - start));
  };
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };

  ContentType result;
  auto type = token("type");
  if (!type) return std::unexpected(type.error());
  if (i >= text.size() || text[i] != '/') return fail("the content type has no \"/\" after its type");
  ++i;
  auto subtype = token("subtype");
  if (!subtype) return std::unexpected(subtype.error());
  result.type = lower(*type);
  result.subtype = lower(*subtype);
  skip_space();
  while (i < text.size()) {
    if (text[i] != ';') return fail(std::string("the content type holds the character '") + text[i] + "'");
    ++i;
    skip_space();
    if (i >= text.size()) break;  // a trailing ";" adds nothing
    auto name = token("parameter name");
    if (!name) return std::unexpected(name.error());
    if (i >= text.size() || text[i] != '=') return fail("the parameter " + *name + " has no value");
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= text.size()) break;
          value += text[i++];
        } else {
          value += c;
        }
      }
      if (!closed) return fail("the quoted value of the parameter " + *name + " is not closed");
    } else {
      auto v = token("value of the parameter " + *name);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    result.parameters.emplace_back(lower(*name), std::move(value));
    skip_space();
  }
  return result;
}

std::string format_mailbox(const Mailbox& mailbox) {
  std::string out;
  for (const Piece& p : mailbox_pieces(mailbox, "")) {
    if (!out.empty()) out += p.sep;
    out += p.text;
  }
  return out;
}

Result<std::string> build(const Message& message) {
  ensure_gmime();
  std::string message_id;
  if (message.message_id) {
    message_id = *message.message_id;
    for (unsigned char c : message_id) {
      if (c < 0x20 || c == 0x7F) return fail("the Message-ID holds a line break or control character");
    }
  } else {
    std::unique_ptr<char, GFree> generated(g_mime_utils_generate_message_id(worker::message_id_domain(message.from.address).c_str()));
    message_id = std::string("<") + generated.get() + ">";
  }

  std::string out;
  out += header("From", mailbox_pieces(message.from, ""));
  if (message.reply_to) out += header("Reply-To", {{*message.reply_to, ""}});
  out += header("To", mailbox_pieces(message.to, ""));
  if (!message.cc.empty()) {
    std::vector<Piece> cc;
    for (const std::string& address : message.cc) cc.push_back({address, ", "});
    out += header("Cc", cc);
  }
  out += header("Subject", subject_pieces(message.subject));
  out += header("Date", {{date_now(), ""}});
  out += header("Message-ID", {{message_id, ""}});
  for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"In-Reply-To", &message.in_reply_to},
                             std::pair<std::string_view, const std::string*>{"References", &message.references}}) {
    if (value->empty()) continue;
    std::vector<Piece> ids;
    std::string id;
    for (unsigned char c : *value) {
      if (c == ' ' || c == '\t') {
        if (!id.empty()) ids.push_back({std::move(id), " "});
        id.clear();
      } else if (c < 0x20 || c == 0x7F) {
        return fail("the " + std::string(name) + " value holds a line break or control character");
      } else {
        id += static_cast<char>(c);
      }
    }
    if (!id.empty()) ids.push_back({std::move(id), " "});
    if (!ids.empty()) out += header(name, ids);
  }
  if (message.auto_submitted) out += "Auto-Submitted: auto-replied\r\n";
  out += "MIME-Version: 1.0\r\n";

  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  std::unique_ptr<GMimeFormatOptions, decltype(&g_mime_format_options_free)> options_owner(
      options, &g_mime_format_options_free);
  // Both multiparts are laid out here as GMime would write them: a file is Base64-encoded once,
  // straight into the message, and the body parts skip GMime's objects and stream filters.
  const std::string mixed = new_boundary(), alternative = new_boundary();
  const std::string delimiter = "--" + mixed, alternative_delimiter = "--" + alternative;
  std::size_t expected =
      out.size() + 512 + 2 * (message.text_body.size() + (message.html_body ? message.html_body->size() : 0));
  for (const Attachment& a : message.attachments) expected += 512 + (a.data ? base64_size(a.data->size()) : 0);
  out.reserve(expected);
  out += multipart_header("mixed", mixed);
  out += "\r\n";
  out += delimiter;
  out += "\r\n";
  out += multipart_header("alternative", alternative);
  out += "\r\n";
  out += alternative_delimiter;
  out += "\r\n";
  append_text_part(out, "plain", message.text_body);
  if (message.html_body) {
    out += "\r\n";
    out += alternative_delimiter;
    out += "\r\n";
    append_text_part(out, "html", *message.html_body);
  }
  out += "\r\n";
  out += alternative_delimiter;
  out += "--\r\n";
  for (const Attachment& a : message.attachments) {
    static const std::vector<unsigned char> kEmpty;
    const std::vector<unsigned char>& data = a.data ? *a.data : kEmpty;
    // Only text may have its line ends made CRLF on the way; any other file keeps its exact bytes
    // (a PDF's offsets count them), whatever characters it happens to hold.
    const bool is_text = a.content_type.type == "text";
    GPtr<GMimePart> part = is_text ? text_part_of(a.content_type.subtype.c_str(),
                                                  std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
                                : GPtr<GMimePart>(g_mime_part_new_with_type(a.content_type.type.c_str(),
                                                                            a.content_type.subtype.c_str()));
    if (!is_text) g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    GMimeObject* object = GMIME_OBJECT(part.get());
    for (const auto& [name, value] : a.content_type.parameters) {
      g_mime_object_set_content_type_parameter(object, name.c_str(), value.c_str());
    }
    // Without a charset a reader takes text as US-ASCII; UTF-8 is the one that can be told from the bytes.
    const bool has_charset =
        std::ranges::any_of(a.content_type.parameters, [](const auto& p) { return lower(p.first) == "charset"; });
    if (is_text && !has_charset && g_utf8_validate(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<gssize>(data.size()), nullptr)) {
      g_mime_object_set_content_type_parameter(object, "charset", "utf-8");
    }
    set_file_name(object, a.content_type, a.filename);
    out += "\r\n";
    out += delimiter;
    out += "\r\n";
    if (is_text) {
      std::string written = take(g_mime_object_to_string(object, options));
      if (written.empty()) return fail("the MIME body could not be written");
      if (g_mime_part_get_content_encoding(part.get()) == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
        const std::size_t body = written.find("\r\n\r\n");
        if (body != std::string::npos) {
          written = written.substr(0, body + 4) + fold_quoted_printable(std::string_view(written).substr(body + 4), "\r\n");
        }
      }
      out += written;
    } else {
      out += take(g_mime_object_get_headers(object, options));
      out += "\r\n";
      append_base64_lines(out, data);
    }
  }
  out += "\r\n";
  out += delimiter;
  out += "--\r\n";
  return out;
}

}  // namespace quillmarsh::mime
