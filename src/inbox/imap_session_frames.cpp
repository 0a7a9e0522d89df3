/*
 * Turns the requests and answers of an IMAP session into bytes and back. `frame` puts a type and a
 * length before a payload, `FrameReader` cuts a received stream into frames again, and the encode
 * and decode functions work on the payload alone. Nothing in the bytes names a field, so each pair
 * depends on one shared order, and a change to one side needs the same change to the other. The
 * decoders of longer payloads read through `Cursor` and check once at the end whether a read ran
 * short. A payload of the wrong shape gives an error, not a partial value.
 */
#include "inbox/imap_session_frames.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace quillmarsh::imap_client::frames {

namespace {

// Most significant byte first: 258 goes out as 00 00 01 02. `u32_at` reads it back.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

// The length goes first, so a text may hold any byte, zero included. It has 32 bits, so a text
// must be shorter than 4 GiB.
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Checks no bounds: the caller makes sure that four bytes follow `at`. The cast to unsigned keeps
// a byte such as 0xFF from spreading its sign over the higher bits.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Reads a payload front to back; any read past its end marks it broken.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::size_t taken() const { return at_; }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    return u32_at(bytes_, at_ - 4);
  }
  unsigned char byte() {
    if (!take(1)) return 0;
    return static_cast<unsigned char>(bytes_[at_ - 1]);
  }
  std::uint64_t u64() {
    // The high half is read in a statement of its own because the order of two reads inside one
    // expression is not fixed.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  // A length that could not be read comes back as 0, and `take(0)` then fails as well because
  // `ok_` is already false. The size is checked before the string is built, so a false length
  // allocates nothing.
  std::string text() {
    const std::uint32_t size = u32();
    if (!take(size)) return {};
    return std::string(bytes_.substr(at_ - size, size));
  }

 private:
  bool take(std::size_t size) {
    // `at_` never passes the end, so the subtraction cannot wrap. The first failure is kept, which
    // is why a decoder may read many fields and ask `ok()` afterwards.
    if (!ok_ || bytes_.size() - at_ < size) return ok_ = false;
    at_ += size;
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::unexpected<std::string> malformed(std::string_view what) {
  return fail("the IMAP session process sent a malformed " + std::string(what));
}

// Stands for "no deadline" in the time-left field. Zero could not, since it says that the time is
// already up.
constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::string header(char type, std::size_t length) {
  std::string out(1, type);
  put_u32(out, static_cast<std::uint32_t>(length));
  return out;
}

std::string frame(char type, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(type);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// A new answer type needs a case here, or the reader refuses its first frame as unknown. A cap
// must also grow with its encoder, or honest frames are refused.
std::optional<std::uint64_t> reply_cap(char type, const ResponseLimits& limits) {
  switch (type) {
    case kDone:
      return 0;
    case kFailed:
      return kLongestError;
    case kValidity:
      return 5;
    case kUids:
      return 4 * kMostUids;
    case kMessage:
      // UID and flag byte take 5 bytes, the optional size 8, and sender and subject each a 4-byte
      // length and their text; the last term leaves room for the body.
      return 5 + 8 + 2 * (4 + kLongestEnvelopeText) + std::max<std::uint64_t>(limits.largest_literal, limits.longest_line);
    case kParsed:
      // Each decoded part is no larger than its encoded bytes, but a byte that is no UTF-8 becomes
      // three, and an HTML-only message carries its text beside it: a few times the message.
      return 4 * std::max<std::uint64_t>(limits.largest_literal, limits.longest_line) + (1u << 20);
    case kRefused:
      return 4 + kLongestError;
    default:
      return std::nullopt;
  }
}

Status FrameReader::feed(std::string_view bytes) {
  if (!refused_.empty()) return fail(refused_);
  // With everything handed out, the buffer is emptied without moving a byte. Otherwise the used
  // front is cut off only past 1 MiB, since each cut moves the remaining bytes forward and would
  // be costly after every small frame.
  if (taken_ == buffer_.size()) {
    buffer_.clear();
    taken_ = 0;
  } else if (taken_ > (1u << 20)) {
    buffer_.erase(0, taken_);
    taken_ = 0;
  }
  buffer_.append(bytes);
  return {};
}

Result<std::optional<Frame>> FrameReader::next() {
  if (!refused_.empty()) return fail(refused_);
  const std::string_view held = std::string_view(buffer_).substr(taken_);
  if (held.size() < kHeaderSize) return std::nullopt;
  const char type = held[0];
  const std::uint64_t length = u32_at(held, 1);
  const auto cap = cap_(type, limits_);
  if (!cap) {
    refused_ = "the IMAP session process sent a frame of an unknown kind";
    return fail(refused_);
  }
  if (length > *cap) {
    // Kept in `refused_`, because after a bad header there is no telling where the next frame
    // starts; later calls give the same error.
    refused_ = "the IMAP session process sent a frame larger than allowed";
    return fail(refused_);
  }
  if (held.size() - kHeaderSize < length) {
    // The length has passed the cap by now, so it may size the buffer: with 10 bytes taken and a
    // length of 1000, room is made for 1015 at once instead of growing read by read.
    if (buffer_.capacity() < taken_ + kHeaderSize + length) buffer_.reserve(taken_ + kHeaderSize + length);
    return std::nullopt;
  }
  Frame out{type, std::string(held.substr(kHeaderSize, static_cast<std::size_t>(length)))};
  // Only the position moves here; the bytes themselves go at a later `feed`. The payload was
  // copied out above, so the frame does not depend on the buffer.
  taken_ += kHeaderSize + static_cast<std::size_t>(length);
  return out;
}

std::string encode(const ConnectRequest& request) {
  std::string out;
  const auto& s = request.settings;
  put_u64(out, static_cast<std::uint64_t>(s.smtp_account_id));
  put_text(out, s.host);
  put_u64(out, static_cast<std::uint64_t>(s.port));
  put_text(out, s.security);
  put_text(out, s.username);
  put_text(out, s.mailbox);
  put_text(out, request.password);
  put_u64(out, static_cast<std::uint64_t>(request.connect_timeout.count()));
  put_u64(out, static_cast<std::uint64_t>(request.io_timeout.count()));
  // A deadline already passed is sent as 0. Without the clamp a negative count would turn into a
  // huge unsigned one, and -1 into `kNoDeadline` itself.
  put_u64(out, request.time_left ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, request.time_left->count()))
                                 : kNoDeadline);
  put_u64(out, request.limits.largest_literal);
  put_u64(out, request.limits.longest_line);
  put_u64(out, request.limits.untagged_per_command);
  put_u64(out, request.process.address_space);
  put_u64(out, request.process.cpu_seconds);
  put_u64(out, request.process.open_files);
  put_u32(out, static_cast<std::uint32_t>(request.endpoints.size()));
  for (const auto& endpoint : request.endpoints) {
    // The address travels as its raw bytes in memory, only `length` of them, which works because
    // both processes run on the same machine.
    put_text(out, std::string_view(reinterpret_cast<const char*>(&endpoint.address), endpoint.length));
  }
  return out;
}

Result<ConnectRequest> decode_connect(std::string_view payload) {
  Cursor in(payload);
  ConnectRequest request;
  auto& s = request.settings;
  s.smtp_account_id = static_cast<std::int64_t>(in.u64());
  s.host = in.text();
  s.port = static_cast<std::int64_t>(in.u64());
  s.security = in.text();
  s.username = in.text();
  s.mailbox = in.text();
  request.password = in.text();
  request.connect_timeout = std::chrono::milliseconds(in.u64());
  request.io_timeout = std::chrono::milliseconds(in.u64());
  if (const auto left = in.u64(); left != kNoDeadline) request.time_left = std::chrono::milliseconds(left);
  request.limits.largest_literal = in.u64();
  request.limits.longest_line = in.u64();
  request.limits.untagged_per_command = in.u64();
  request.process.address_space = in.u64();
  request.process.cpu_seconds = in.u64();
  request.process.open_files = in.u64();
  const std::uint32_t endpoints = in.u32();
  // `in.ok()` ends the loop at the first short read, so a count far above what was sent does not
  // keep it running.
  for (std::uint32_t i = 0; in.ok() && i < endpoints; ++i) {
    const std::string address = in.text();
    // Must come before the copy below, which has room for no more than a `sockaddr_storage`.
    if (address.size() > sizeof(sockaddr_storage)) return malformed("connection request");
    Endpoint endpoint;
    std::memcpy(&endpoint.address, address.data(), address.size());
    endpoint.length = static_cast<socklen_t>(address.size());
    request.endpoints.push_back(endpoint);
  }
  // Bytes left over are refused like missing ones: either way the two sides do not agree on the
  // fields.
  if (!in.ok() || !in.at_end()) return malformed("connection request");
  return request;
}

std::string encode_uids(const std::vector<std::uint32_t>& uids) {
  std::string out;
  out.reserve(4 * uids.size());
  for (std::uint32_t uid : uids) put_u32(out, uid);
  return out;
}

Result<std::vector<std::uint32_t>> decode_uids(std::string_view payload) {
  // A whole number of UIDs is what lets the loop below call `u32_at` without a check. An empty
  // payload is an empty list.
  if (payload.size() % 4 != 0) return malformed("list of UIDs");
  std::vector<std::uint32_t> uids;
  uids.reserve(payload.size() / 4);
  for (std::size_t at = 0; at < payload.size(); at += 4) uids.push_back(u32_at(payload, at));
  return uids;
}

// A missing value still takes five bytes, with a zero flag and a zero number, so that "none" and a
// given 0 stay distinct.
std::string encode_validity(std::optional<std::uint32_t> validity) {
  std::string out(1, validity ? '\1' : '\0');
  put_u32(out, validity.value_or(0));
  return out;
}

Result<std::optional<std::uint32_t>> decode_validity(std::string_view payload) {
  if (payload.size() != 5 || static_cast<unsigned char>(payload[0]) > 1) return malformed("UIDVALIDITY");
  if (payload[0] == '\0') return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{u32_at(payload, 1)};
}

namespace {
constexpr unsigned char kSeen = 1, kFlagged = 2, kHasBody = 4, kHasSize = 8, kHasEnvelope = 16;
}

std::string encode_message(const FetchedMessage& message) {
  std::string out;
  // An envelope with both texts empty is not sent at all; it decodes to the same two empty
  // strings.
  const bool envelope = !message.sender.empty() || !message.subject.empty();
  out.reserve(5 + 8 + (message.body ? message.body->size() : 0));
  put_u32(out, message.uid);
  // The bits say which optional fields follow: a seen message with a body and nothing else has 1 +
  // 4 = 5. The fields must then be written in the order `decode_message` reads them.
  out.push_back(static_cast<char>((message.seen ? kSeen : 0) | (message.flagged ? kFlagged : 0) |
                                  (message.body ? kHasBody : 0) | (message.size ? kHasSize : 0) |
                                  (envelope ? kHasEnvelope : 0)));
  if (message.size) put_u64(out, *message.size);
  if (envelope) {
    put_text(out, message.sender);
    put_text(out, message.subject);
  }
  if (message.body) out.append(*message.body);
  return out;
}

Result<FetchedMessage> decode_message(std::string_view payload) {
  if (payload.size() < 5) return malformed("message");
  const auto flags = static_cast<unsigned char>(payload[4]);
  // An unknown bit could announce a field this side would not read, so it is refused rather than
  // ignored.
  if ((flags & ~(kSeen | kFlagged | kHasBody | kHasSize | kHasEnvelope)) != 0) return malformed("message");
  FetchedMessage message;
  message.uid = u32_at(payload, 0);
  message.seen = (flags & kSeen) != 0;
  message.flagged = (flags & kFlagged) != 0;
  Cursor in(payload.substr(5));
  if (flags & kHasSize) message.size = in.u64();
  if (flags & kHasEnvelope) {
    message.sender = in.text();
    message.subject = in.text();
    if (message.sender.size() > kLongestEnvelopeText || message.subject.size() > kLongestEnvelopeText) {
      return malformed("message");
    }
  }
  if (!in.ok()) return malformed("message");
  // The body has no length of its own: it is what remains after the other fields. A payload of 100
  // bytes with a size but no envelope leaves 100 - 5 - 8 = 87. `kHasBody` tells an empty body from
  // none.
  const std::size_t rest = payload.size() - 5 - in.taken();
  if (flags & kHasBody) message.body.emplace(payload.substr(payload.size() - rest));
  else if (rest != 0) return malformed("message");
  return message;
}

std::string encode_fetch(const std::vector<std::uint32_t>& uids, unsigned char asked) {
  return std::string(1, static_cast<char>(asked)) + encode_uids(uids);
}

Result<std::pair<std::vector<std::uint32_t>, unsigned char>> decode_fetch(std::string_view payload) {
  if (payload.empty() || static_cast<unsigned char>(payload[0]) > kFetchParsed) return malformed("fetch command");
  auto uids = decode_uids(payload.substr(1));
  if (!uids) return fail(uids.error());
  return std::pair{std::move(*uids), static_cast<unsigned char>(payload[0])};
}

namespace {

constexpr unsigned char kPlainText = 1, kRead = 2, kStarred = 4, kInline = 1;

// The texts of a parsed message, in the frame's order.
template <class Message, class F>
void each_text(Message& m, F&& f) {
  // The encoder, the decoder and `make_texts_valid` all walk this list, so a text added or moved
  // here changes in all three together. The message type is a template parameter so that const and
  // mutable messages both fit.
  for (auto* text : {&m.message_id, &m.in_reply_to, &m.reference_ids, &m.auto_submitted, &m.precedence,
                     &m.sender_name, &m.sender_email, &m.to_line, &m.cc_line, &m.subject, &m.received_at,
                     &m.snippet, &m.text_body, &m.html_body}) {
    f(*text);
  }
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence. 0xC0 and 0xC1
    // are refused below because they could only encode ASCII in two bytes.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size() || (length == 2 && c < 0xC2)) return false;
    // Keeps the lead byte's value bits. For C3 A9 the mask is 0x1F, leaving 3, and the next byte
    // adds its six bits: (3 << 6) | 0x29 = 0xE9.
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Refuses code points written longer than needed, the surrogates and anything above 0x10FFFF.
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

void make_texts_valid(ParsedIncomingMessage& message) {
  const auto mend = [](std::string& text) {
    if (!valid_utf8(text)) text = text::replace_invalid_utf8(text);
  };
  each_text(message, mend);
  for (auto& a : message.attachments) {
    // `data` is left alone: it is the attachment's raw content and `decode_parsed` does not
    // require UTF-8 of it.
    mend(a.filename);
    mend(a.content_type);
    mend(a.content_id);
  }
}

std::string encode_parsed(const ParsedIncomingMessage& message) {
  std::size_t size = 64;
  each_text(message, [&](const std::string& text) { size += 4 + text.size(); });
  // 17 is four 4-byte lengths and the inline byte. The sum only sizes the reservation.
  for (const auto& a : message.attachments) size += 17 + a.filename.size() + a.content_type.size() + a.content_id.size() + a.data.size();
  std::string out;
  out.reserve(size);
  put_u32(out, message.uid);
  out.push_back(static_cast<char>((message.has_plain_text ? kPlainText : 0) | (message.is_read ? kRead : 0) |
                                  (message.is_starred ? kStarred : 0)));
  each_text(message, [&](const std::string& text) { put_text(out, text); });
  put_u32(out, static_cast<std::uint32_t>(message.attachments.size()));
  for (const auto& a : message.attachments) {
    put_text(out, a.filename);
    put_text(out, a.content_type);
    put_text(out, a.content_id);
    put_text(out, a.data);
    out.push_back(static_cast<char>(a.is_inline ? kInline : 0));
  }
  return out;
}

Result<ParsedIncomingMessage> decode_parsed(std::string_view payload) {
  Cursor in(payload);
  ParsedIncomingMessage message;
  message.uid = in.u32();
  const unsigned char flags = in.byte();
  if ((flags & ~(kPlainText | kRead | kStarred)) != 0) return malformed("parsed message");
  message.has_plain_text = (flags & kPlainText) != 0;
  message.is_read = (flags & kRead) != 0;
  message.is_starred = (flags & kStarred) != 0;
  // The callback cannot return from the decoder, so the verdict is gathered here and also keeps
  // the attachment loop from starting.
  bool texts_valid = true;
  each_text(message, [&](std::string& text) {
    text = in.text();
    texts_valid = texts_valid && valid_utf8(text);
  });
  const std::uint32_t attachments = in.u32();
  if (attachments > kMostAttachments) return malformed("parsed message");
  // Each takes at least 17 bytes: no count can make this side reserve what was not sent.
  for (std::uint32_t i = 0; in.ok() && texts_valid && i < attachments; ++i) {
    ParsedIncomingAttachment a;
    a.filename = in.text();
    a.content_type = in.text();
    a.content_id = in.text();
    a.data = in.text();
    const unsigned char inline_flag = in.byte();
    if (inline_flag > kInline || !valid_utf8(a.filename) || !valid_utf8(a.content_type) || !valid_utf8(a.content_id)) {
      return malformed("parsed message");
    }
    a.is_inline = inline_flag == kInline;
    message.attachments.push_back(std::move(a));
  }
  if (!in.ok() || !in.at_end() || !texts_valid || message.uid == 0) return malformed("parsed message");
  return message;
}

std::string encode_refused(std::uint32_t uid, std::string_view error) {
  std::string out;
  put_u32(out, uid);
  // Through `error_payload`, so that the whole stays within the `4 + kLongestError` of
  // `reply_cap`.
  out += error_payload(error);
  return out;
}

Result<std::pair<std::uint32_t, std::string>> decode_refused(std::string_view payload) {
  if (payload.size() < 4 || u32_at(payload, 0) == 0) return malformed("refusal");
  const std::string_view error = payload.substr(4);
  if (!valid_utf8(error)) return malformed("refusal");
  return std::pair{u32_at(payload, 0), std::string(error)};
}

std::string error_payload(std::string_view text) {
  if (text.size() <= kLongestError) return std::string(text);
  // `text[end]` is the first byte left out. If a three-byte character starts at 16383, byte 16384
  // is a continuation, so `end` steps back to 16383 and the whole character is dropped.
  std::size_t end = kLongestError;
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace quillmarsh::imap_client::frames
