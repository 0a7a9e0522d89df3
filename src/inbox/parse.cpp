/*
 * Turns the raw bytes of one fetched message into a ParsedIncomingMessage, with GMime reading the
 * MIME structure and ICU the code points. parse_message takes the headers first, then has
 * collect_parts walk the part tree and gather the two body texts and the attachments in one
 * Buffers. If no plain text was found, it is made from the HTML, and the snippet is cut from
 * whichever text results. Header values and body texts pass through valid_utf8 on their way out of
 * GMime. Nothing changeable is kept between calls except GMime's one-time set-up, which must
 * precede any other use of that library.
 */
#include "inbox/parse.hpp"

#include <gmime/gmime.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/address.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quillmarsh::imap_client {

namespace {

// Gives back one reference instead of destroying the object outright, so an object that something
// else still references lives on.
struct GObjectFree {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
// Takes over a reference the caller owns, as the GMime "new" functions return. A pointer GMime
// merely lends, such as a part of a multipart, must not go in here, or its count drops once too
// often.
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

// For memory that GLib allocated, which has to go back through g_free and not through delete.
struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

// Parsing may start on several threads at once: call_once lets one of them initialise GMime while
// the others wait until it is done.
void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Bad bytes become U+FFFD, so nothing out of the parser can break a JSON writer or a database column.
std::string valid_utf8(std::string_view text) {
  // With an explicit length GLib also counts a NUL byte as invalid. It becomes U+FFFD like other
  // bad bytes, so reading the repaired copy as a C string below cuts nothing off.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  GText fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed ? std::string(fixed.get()) : std::string();
}

// A missing header and an empty one both give an empty string, so callers cannot tell them apart.
std::string header(GMimeObject* object, const char* name) {
  const char* value = g_mime_object_get_header(object, name);
  return value ? valid_utf8(value) : std::string();
}

std::string lower_ascii_trimmed(std::string_view value) { return text::ascii_lower(text::trim(value)); }

// Writes a data wrapper's decoded bytes (transfer encoding removed), optionally through a filter.
std::string decoded_bytes(GMimeDataWrapper* wrapper, GMimeFilter* filter = nullptr) {
  if (!wrapper) return {};
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  GMimeStream* target = memory.get();
  GPtr<GMimeStream> filtered;
  if (filter) {
    // The filter stream sits in front of the memory stream: what is written to it is converted and
    // then lands in `memory`, which is where the result is read in both cases.
    filtered.reset(g_mime_stream_filter_new(memory.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
    target = filtered.get();
  }
  // A failed write gives an empty result, not the part that was already written.
  if (g_mime_data_wrapper_write_to_stream(wrapper, target) < 0) return {};
  // A filter may hold back its last bytes until it is flushed; without this the end of the text
  // could be missing.
  if (filtered) g_mime_stream_flush(filtered.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  if (!bytes) return {};
  // The array belongs to the stream and goes with it, so it is copied here, by length because
  // attachment data may contain NUL bytes.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The part's body as UTF-8 text: its charset applied (UTF-8 assumed when none is named).
std::string decoded_text(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  std::string raw;
  // ASCII is a subset of UTF-8, so both names need no conversion. Text labelled us-ascii that
  // really holds UTF-8 thus keeps its letters.
  if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
    GMimeFilter* convert = g_mime_filter_charset_new(charset, "UTF-8");
    if (convert) {
      raw = decoded_bytes(wrapper, convert);
      // The filter stream took its own reference, so the one from creation is still ours to give
      // back.
      g_object_unref(convert);
    } else {
      raw = decoded_bytes(wrapper);  // an unknown charset: the bytes, repaired below
    }
  } else {
    raw = decoded_bytes(wrapper);
  }
  return valid_utf8(raw);
}

// Writes the object out whole, headers included and transfer encodings left in place, unlike
// decoded_bytes. Empty on failure.
std::string serialized(GMimeObject* object) {
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(object, nullptr, memory.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// Filled across the whole recursion of collect_parts: one plain text, one HTML text and the
// attachments in the order they were met.
struct Buffers {
  std::string text;
  std::string html;
  std::vector<ParsedIncomingAttachment> attachments;
};

// What decides whether a leaf is a body text or an attachment, and how the attachment is labelled.
struct LeafFacts {
  std::string type;
  std::string filename;
  std::string content_id;
  bool is_inline = false;
};

LeafFacts leaf_facts(GMimeObject* object) {
  LeafFacts facts;
  if (GMimeContentType* type = g_mime_object_get_content_type(object)) {
    GText mime(g_mime_content_type_get_mime_type(type));
    if (mime) facts.type = text::ascii_lower(mime.get());
  }
  // A part without a type counts as plain text, the MIME default, so it can still become the body.
  if (facts.type.empty()) facts.type = "text/plain";
  // The disposition's filename goes before the content type's name parameter, which serves only
  // when the first is absent.
  if (const char* name = g_mime_object_get_content_disposition_parameter(object, "filename")) {
    facts.filename = valid_utf8(name);
  } else if (const char* name = g_mime_object_get_content_type_parameter(object, "name")) {
    facts.filename = valid_utf8(name);
  }
  // The brackets are not part of the identifier: "<logo7>" is kept as "logo7".
  std::string id = text::trim(header(object, "Content-ID"));
  std::string_view view(id);
  while (!view.empty() && view.front() == '<') view.remove_prefix(1);
  while (!view.empty() && view.back() == '>') view.remove_suffix(1);
  facts.content_id = std::string(view);
  // The prefix test lets parameters follow, as in "inline; filename=a.png". A content id alone is
  // enough too, because an HTML body can refer to the part by it.
  facts.is_inline = lower_ascii_trimmed(header(object, "Content-Disposition")).starts_with("inline") ||
                    !facts.content_id.empty();
  return facts;
}

void add_attachment(Buffers& buffers, LeafFacts facts, std::string data) {
  ParsedIncomingAttachment attachment;
  // The content id is copied here, not moved, because it is still needed for its own field below.
  attachment.filename = !facts.filename.empty()     ? std::move(facts.filename)
                        : !facts.content_id.empty() ? facts.content_id
                                                    : std::string("Attachment");
  attachment.content_type = std::move(facts.type);
  attachment.content_id = std::move(facts.content_id);
  attachment.data = std::move(data);
  attachment.is_inline = facts.is_inline;
  buffers.attachments.push_back(std::move(attachment));
}

// Depth first in document order; a container's own body is ignored.
void collect_parts(GMimeObject* object, Buffers& buffers) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    // Alternative and mixed containers are walked alike; the choice between their texts is made at
    // the leaves.
    for (int i = 0; i < count; ++i) collect_parts(g_mime_multipart_get_part(multipart, i), buffers);
    return;
  }
  // Once the list is full, leaves that could still be a body text are examined all the same;
  // others are dropped before their data is decoded.
  const bool room = buffers.attachments.size() < kMostAttachments;
  if (!room && !GMIME_IS_PART(object)) return;
  LeafFacts facts = leaf_facts(object);
  if (GMIME_IS_MESSAGE_PART(object)) {
    // A forwarded message is one attachment holding the whole inner message.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    // The inner message is not walked, so its text never becomes the body of the outer one. If
    // there is no inner message, an attachment without data still marks its place.
    add_attachment(buffers, std::move(facts), inner ? serialized(GMIME_OBJECT(inner)) : std::string());
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  // A name or a content id makes even a text part an attachment: a text/plain part named
  // "notes.txt" is not taken as the body.
  const bool body_candidate =
      (facts.type == "text/plain" || facts.type == "text/html") && facts.filename.empty() && facts.content_id.empty();
  if (body_candidate) {
    std::string& buffer = facts.type == "text/plain" ? buffers.text : buffers.html;
    // The first non-empty text of each kind wins. An empty part leaves the place to the next one,
    // while later texts of the same kind are neither appended nor attached.
    if (buffer.empty()) buffer = decoded_text(part);
    return;
  }
  if (!room) return;
  add_attachment(buffers, std::move(facts), decoded_bytes(g_mime_part_get_content(part)));
}

// Three outcomes: a bracketed form fills name and address, a bare valid address fills only the
// address, and anything else is kept as the name with the address empty. The bracketed address is
// not validated.
void split_sender(std::string_view from, ParsedIncomingMessage& message) {
  const std::string value = text::trim(from);
  // The last brackets count, so a display name may hold some itself: "A <b> <X>" gives the name "A
  // <b>" and the address "x".
  const auto open = value.rfind('<');
  const auto close = value.rfind('>');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    message.sender_email = text::ascii_lower(text::trim(std::string_view(value).substr(open + 1, close - open - 1)));
    std::string name = text::trim(std::string_view(value).substr(0, open));
    std::string_view quoted(name);
    while (!quoted.empty() && quoted.front() == '"') quoted.remove_prefix(1);
    while (!quoted.empty() && quoted.back() == '"') quoted.remove_suffix(1);
    message.sender_name = std::string(quoted);
    return;
  }
  if (address::is_valid(value)) {
    message.sender_email = text::ascii_lower(value);
    return;
  }
  message.sender_name = value;
}

// The time comes from the sender's Date header; the current time stands in when that is missing,
// unreadable or out of range.
std::string receive_time(const std::string& date) {
  if (!date.empty()) {
    if (GDateTime* parsed = g_mime_utils_header_decode_date(date.c_str())) {
      const gint64 seconds = g_date_time_to_unix(parsed);
      g_date_time_unref(parsed);
      // Only the years 1678 to 2262 fit the time in nanoseconds; any other date is unreadable.
      using Seconds = std::chrono::duration<std::int64_t>;
      // Flooring the earliest instant, about -9223372036.85 s, gives -9223372037, which no longer
      // fits, hence the + 1. The latest, 9223372036.85 s, floors to 9223372036, which does fit.
      constexpr auto kEarliest = std::chrono::floor<Seconds>(time::Instant::min().time_since_epoch()).count() + 1;
      constexpr auto kLatest = std::chrono::floor<Seconds>(time::Instant::max().time_since_epoch()).count();
      if (seconds >= kEarliest && seconds <= kLatest) {
        // The range check has to come first, because this conversion to nanoseconds would overflow
        // for a date outside it.
        return time::format_rfc3339(time::Instant(std::chrono::seconds(seconds)));
      }
    }
  }
  return time::rfc3339_now();
}

// Code points of valid UTF-8; `emit` gets (start, length, code point).
template <class F>
void for_each_code_point(std::string_view text, F&& emit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past the whole sequence, which is why `start` was saved, and sets `c` negative for
    // an ill-formed one.
    U8_NEXT(bytes, i, length, c);
    emit(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start), c);
  }
}

// Splits at runs of Unicode White_Space and joins the pieces with single spaces; at most `limit`
// characters are kept.
std::string collapse_white_space(std::string_view text, std::size_t limit = std::string::npos) {
  std::string out;
  std::size_t characters = 0;
  bool pending_space = false;
  for_each_code_point(text, [&](std::size_t start, std::size_t length, UChar32 c) {
    // The walk cannot be stopped from here, so the code points after the limit are just passed
    // over.
    if (characters >= limit) return;
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A space is only noted here and written before the next visible character. Leading and
      // trailing blanks therefore vanish: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      return;
    }
    if (pending_space) {
      out.push_back(' ');
      // The joining space counts towards the limit, so it may take the last place, and the
      // character after it is then left out.
      ++characters;
      pending_space = false;
      if (characters >= limit) return;
    }
    out.append(text.substr(start, length));
    ++characters;
  });
  return out;
}

std::size_t find_ascii_nocase(std::string_view text, std::string_view pattern, std::size_t from) {
  if (pattern.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + pattern.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < pattern.size() && same; ++j) {
      // Folds ASCII letters only and ignores the locale; bytes of multi-byte characters must match
      // exactly.
      same = g_ascii_tolower(text[i + j]) == g_ascii_tolower(pattern[j]);
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// Every occurrence, left to right, none of them inside a replacement: one pass over the text.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  // `from` must not be empty: it would match at `position` without moving it, and the loop would
  // not end.
  for (std::size_t at; (at = text.find(from, position)) != std::string_view::npos; position = at + from.size()) {
    out.append(text.substr(position, at - position));
    out.append(to);
  }
  out.append(text.substr(position));
  return out;
}

// Takes what stands between "&#" and ";": "39" and "x27" both give 39. An empty, non-numeric or
// too large value gives nothing.
std::optional<std::uint32_t> read_reference_number(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // from_chars does not accept a leading plus sign, so it is removed beforehand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Requiring the end of the digits rejects input such as "12a", of which from_chars would accept
  // the first two characters.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Four bytes hold the longest UTF-8 sequence. A value that cannot be encoded gives an empty
// string, which the caller takes as a sign to leave the reference alone.
std::string encode_utf8(std::uint32_t c) {
  char buffer[4];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
  return error ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

// Each reference is read once and the search goes on after it (never inside what it became), so
// the text is walked once.
std::string replace_numeric_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (;;) {
    const std::size_t start = text.find("&#", position);
    const std::size_t end = start == std::string_view::npos ? start : text.find(';', start + 2);
    // With no semicolon after this point no later reference can be complete either, so the rest is
    // copied as it stands.
    if (end == std::string_view::npos) break;
    out.append(text.substr(position, start - position));
    auto number = read_reference_number(text.substr(start + 2, end - start - 2));
    std::string character;
    // Values past the last code point and surrogates are ruled out before the cast to a signed
    // type. Zero passes as a NUL byte, which valid_utf8 in plain_from_html then turns into U+FFFD.
    if (number && *number <= 0x10FFFF && !(*number >= 0xD800 && *number <= 0xDFFF)) character = encode_utf8(*number);
    if (!character.empty()) {
      out.append(character);
    } else {
      // What cannot be read stays as written, semicolon included: "&#zz;" remains "&#zz;".
      out.append(text.substr(start, end - start + 1));
    }
    position = end + 1;
  }
  out.append(text.substr(position));
  return out;
}

}  // namespace

std::string strip_html_element(std::string_view text, std::string_view element) {
  // The pattern stops before ">" so that tags with attributes are found: stripping "script" from
  // "a<SCRIPT x>b</script>c" gives "a c".
  const std::string opening = "<" + std::string(element);
  const std::string closing = "</" + std::string(element) + ">";
  // Each removed range becomes one blank, which no opening pattern can hold: the next element
  // therefore starts after the range, and the text is walked once instead of again from its start.
  const bool single_walk = opening.find(' ') == std::string::npos;
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  std::size_t no_closing_from = std::string_view::npos;  // no closing pattern at or after this
  for (;;) {
    const std::size_t start = find_ascii_nocase(text, opening, position);
    if (start == std::string_view::npos) break;
    // Once a search for the closing tag has failed, later openings skip it. Otherwise many
    // unclosed tags would each cost a scan to the end of the text.
    std::size_t end = start >= no_closing_from ? std::string_view::npos : find_ascii_nocase(text, closing, start);
    if (end != std::string_view::npos) {
      end += closing.size();
    } else {
      no_closing_from = std::min(no_closing_from, start);
      // Without a closing tag only the opening tag goes and what follows it stays. If even its ">"
      // is missing, the rest of the text is removed.
      end = text.find('>', start);
      end = end == std::string_view::npos ? text.size() : end + 1;
    }
    out.append(text.substr(position, start - position));
    out.push_back(' ');
    position = end;
    if (!single_walk) {
      out.append(text.substr(position));
      // If the element name holds a blank, the inserted blank may complete a new opening, so the
      // joined text is searched again from its start. This ends because each removed range is
      // longer than the one blank replacing it.
      return strip_html_element(out, element);
    }
  }
  out.append(text.substr(position));
  return out;
}

std::string plain_from_html(std::string_view html) {
  if (html.empty()) return {};
  // Scripts and styles go first: their content stands between tags, so the tag removal below would
  // leave it in the text.
  const std::string stripped = strip_html_element(strip_html_element(html, "script"), "style");
  std::string text;
  text.reserve(stripped.size());
  bool inside = false;
  for (char c : stripped) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      // The blank keeps neighbouring blocks apart: "<p>one</p><p>two</p>" ends as "one two", not
      // "onetwo".
      text.push_back(' ');
      inside = false;
    } else if (!inside) {
      text.push_back(c);
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
  };
  // Entities are decoded only after the tags are gone, so "&lt;b&gt;" survives as the visible text
  // "<b>".
  for (const auto& [entity, replacement] : kEntities) {
    if (text.find(entity) != std::string::npos) text = replace_all(text, entity, replacement);
  }
  // White space is collapsed last so that decoded blanks are covered too: "a&#160;b" becomes "a
  // b".
  return collapse_white_space(valid_utf8(replace_numeric_references(text)));
}

// The limit counts code points, not bytes, so a multi-byte character is never cut in half.
std::string snippet_of(std::string_view text) { return collapse_white_space(text, 180); }

Result<ParsedIncomingMessage> parse_message(std::string_view raw, std::uint32_t uid, bool seen, bool flagged) {
  init_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  // This is the one failure reported; absent headers or undecodable parts just leave their fields
  // empty.
  if (!message) return fail("Unable to parse an incoming message: the message has no readable header section.");
  GMimeObject* top = GMIME_OBJECT(message.get());

  ParsedIncomingMessage parsed;
  parsed.subject = header(top, "Subject");
  parsed.to_line = header(top, "To");
  parsed.cc_line = header(top, "Cc");
  parsed.message_id = header(top, "Message-ID");
  parsed.in_reply_to = header(top, "In-Reply-To");
  parsed.reference_ids = header(top, "References");
  parsed.auto_submitted = header(top, "Auto-Submitted");
  parsed.precedence = header(top, "Precedence");
  split_sender(header(top, "From"), parsed);
  parsed.received_at = receive_time(header(top, "Date"));

  Buffers buffers;
  // The body is lent by `message`, which must outlive the walk, so it is not wrapped in a GPtr.
  if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) collect_parts(body, buffers);
  // Must be set before the next line, or text made from the HTML would count as the sender's own
  // plain text.
  parsed.has_plain_text = !text::is_blank(buffers.text);
  if (buffers.text.empty() && !buffers.html.empty()) buffers.text = plain_from_html(buffers.html);
  parsed.text_body = std::move(buffers.text);
  parsed.html_body = std::move(buffers.html);
  parsed.attachments = std::move(buffers.attachments);
  parsed.snippet = snippet_of(parsed.text_body);
  parsed.uid = uid;
  parsed.is_read = seen;
  parsed.is_starred = flagged;
  return parsed;
}

// Describes an attachment by its size without copying its data. It counts as available exactly
// when a row id is given.
models::IncomingAttachment attachment_metadata(const ParsedIncomingAttachment& attachment,
                                               std::optional<std::int64_t> row_id) {
  models::IncomingAttachment described;
  described.id = row_id;
  described.filename = attachment.filename;
  described.content_type = attachment.content_type;
  described.size_bytes = static_cast<std::int64_t>(attachment.data.size());
  described.content_id = attachment.content_id;
  described.is_inline = attachment.is_inline;
  described.is_available = row_id.has_value();
  return described;
}

}  // namespace quillmarsh::imap_client
