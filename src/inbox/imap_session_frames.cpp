#include "inbox/imap_session_frames.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillmarsh::imap_client::frames {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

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
  std::uint32_t u32() {
    if (!take(4)) return 0;
    return u32_at(bytes_, at_ - 4);
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string text() {
    const std::uint32_t size = u32();
    if (!take(size)) return {};
    return std::string(bytes_.substr(at_ - size, size));
  }

 private:
  bool take(std::size_t size) {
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

constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::string frame(char type, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(type);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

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
      return 5 + std::max<std::uint64_t>(limits.largest_literal, limits.longest_line);
    default:
      return std::nullopt;
  }
}

Status FrameReader::feed(std::string_view bytes) {
  if (!refused_.empty()) return fail(refused_);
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
    refused_ = "the IMAP session process sent a frame larger than allowed";
    return fail(refused_);
  }
  if (held.size() - kHeaderSize < length) {
    if (buffer_.capacity() < taken_ + kHeaderSize + length) buffer_.reserve(taken_ + kHeaderSize + length);
    return std::nullopt;
  }
  Frame out{type, std::string(held.substr(kHeaderSize, static_cast<std::size_t>(length)))};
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
  for (std::uint32_t i = 0; in.ok() && i < endpoints; ++i) {
    const std::string address = in.text();
    if (address.size() > sizeof(sockaddr_storage)) return malformed("connection request");
    Endpoint endpoint;
    std::memcpy(&endpoint.address, address.data(), address.size());
    endpoint.length = static_cast<socklen_t>(address.size());
    request.endpoints.push_back(endpoint);
  }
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
  if (payload.size() % 4 != 0) return malformed("list of UIDs");
  std::vector<std::uint32_t> uids;
  uids.reserve(payload.size() / 4);
  for (std::size_t at = 0; at < payload.size(); at += 4) uids.push_back(u32_at(payload, at));
  return uids;
}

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
constexpr unsigned char kSeen = 1, kFlagged = 2, kHasBody = 4;
}

std::string encode_message(const FetchedMessage& message) {
  std::string out;
  out.reserve(5 + (message.body ? message.body->size() : 0));
  put_u32(out, message.uid);
  out.push_back(static_cast<char>((message.seen ? kSeen : 0) | (message.flagged ? kFlagged : 0) |
                                  (message.body ? kHasBody : 0)));
  if (message.body) out.append(*message.body);
  return out;
}

Result<FetchedMessage> decode_message(std::string_view payload) {
  if (payload.size() < 5) return malformed("message");
  const auto flags = static_cast<unsigned char>(payload[4]);
  if ((flags & ~(kSeen | kFlagged | kHasBody)) != 0) return malformed("message");
  if (!(flags & kHasBody) && payload.size() != 5) return malformed("message");
  FetchedMessage message;
  message.uid = u32_at(payload, 0);
  message.seen = (flags & kSeen) != 0;
  message.flagged = (flags & kFlagged) != 0;
  if (flags & kHasBody) message.body.emplace(payload.substr(5));
  return message;
}

std::string encode_fetch(const std::vector<std::uint32_t>& uids, bool with_bodies) {
  return std::string(1, with_bodies ? '\1' : '\0') + encode_uids(uids);
}

Result<std::pair<std::vector<std::uint32_t>, bool>> decode_fetch(std::string_view payload) {
  if (payload.empty() || static_cast<unsigned char>(payload[0]) > 1) return malformed("fetch command");
  auto uids = decode_uids(payload.substr(1));
  if (!uids) return fail(uids.error());
  return std::pair{std::move(*uids), payload[0] == '\1'};
}

std::string error_payload(std::string_view text) {
  if (text.size() <= kLongestError) return std::string(text);
  std::size_t end = kLongestError;
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace quillmarsh::imap_client::frames
