#pragma once
// What the IMAP session process and the program say to each other over their socket: frames of a
// type byte, a 32-bit big-endian length and that many bytes. The program reads every frame from the
// session process as hostile (the process reads what a server sent), so its reader checks each
// length against a cap of the frame's type before it keeps a byte.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "inbox/imap_client.hpp"
#include "inbox/parse.hpp"

namespace quillmarsh::imap_client::frames {

// To the session process.
inline constexpr char kConnect = 'C';  // a ConnectRequest
inline constexpr char kSelect = 'S';   // the mailbox name
inline constexpr char kSearch = 'A';   // one byte: 1 for UNSEEN, 0 for ALL
inline constexpr char kFetch = 'F';    // one byte (`FetchItems`), then the UIDs
inline constexpr char kLogout = 'L';
// From the session process; every command ends with exactly one of `kDone`, `kFailed` or (for
// SELECT and the searches) `kValidity` or `kUids`.
inline constexpr char kDone = 'K';
inline constexpr char kFailed = 'E';     // the error text
inline constexpr char kValidity = 'V';   // one byte (1: given), then the UIDVALIDITY
inline constexpr char kUids = 'U';       // the UIDs, 4 bytes each
inline constexpr char kMessage = 'M';    // UID, one byte of what follows: the size, the envelope, the message
inline constexpr char kParsed = 'P';     // a message parsed by the process: a ParsedIncomingMessage
inline constexpr char kRefused = 'R';    // UID, then the parser's error for a message it refused

// What a fetch command asks of the process: `FetchItems`' three, or the bodies parsed.
inline constexpr unsigned char kFetchParsed = 3;

inline constexpr std::size_t kHeaderSize = 5;
// More UIDs than any mailbox holds; a longer list is refused by the session process.
inline constexpr std::size_t kMostUids = std::size_t{1} << 22;
// An error text longer than this is cut (on a character boundary) before it is sent.
inline constexpr std::size_t kLongestError = 16 * 1024;

struct Frame {
  char type = 0;
  std::string payload;
};

// One frame as written on the socket, and its header alone (for a payload written after it).
std::string frame(char type, std::string_view payload = {});
std::string header(char type, std::size_t length);

// The largest payload the program accepts of each type from the session process, by the limits
// the session reads the server with; nullopt for a type it never sends.
std::optional<std::uint64_t> reply_cap(char type, const ResponseLimits& limits);

// Cuts the byte stream into frames. A header is checked as soon as it is whole: a length above the
// type's cap, or a type the cap refuses, ends the reading (and the refusal stays), so no more than
// one frame's cap and one read are ever held.
class FrameReader {
 public:
  // The largest payload of a type; nullopt when the type is refused.
  using Cap = std::optional<std::uint64_t> (*)(char type, const ResponseLimits& limits);
  FrameReader(Cap cap, ResponseLimits limits) : cap_(cap), limits_(limits) {}

  Status feed(std::string_view bytes);
  // The next whole frame, nullopt when it has not all arrived; the error is the refusal.
  Result<std::optional<Frame>> next();
  // Nothing held: the stream is between two frames.
  bool empty() const { return taken_ == buffer_.size(); }

 private:
  Cap cap_;
  ResponseLimits limits_;
  std::string buffer_;
  std::size_t taken_ = 0;  // bytes of `buffer_` already handed out as frames
  std::string refused_;
};

// Everything the session process needs to open the session; the password only ever travels here.
struct ConnectRequest {
  ImapConnectionSettings settings;
  std::string password;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{30000};
  std::optional<std::chrono::milliseconds> time_left;  // to the session's deadline
  ResponseLimits limits;
  SessionProcessLimits process;
  std::vector<Endpoint> endpoints;  // given instead of resolved (tests)
};

std::string encode(const ConnectRequest& request);
Result<ConnectRequest> decode_connect(std::string_view payload);

std::string encode_uids(const std::vector<std::uint32_t>& uids);
Result<std::vector<std::uint32_t>> decode_uids(std::string_view payload);

std::string encode_validity(std::optional<std::uint32_t> validity);
Result<std::optional<std::uint32_t>> decode_validity(std::string_view payload);

std::string encode_message(const FetchedMessage& message);
Result<FetchedMessage> decode_message(std::string_view payload);

// The fetch command's payload: what is asked for (a `FetchItems` or `kFetchParsed`), and the UIDs.
std::string encode_fetch(const std::vector<std::uint32_t>& uids, unsigned char asked);
Result<std::pair<std::vector<std::uint32_t>, unsigned char>> decode_fetch(std::string_view payload);

// A parsed message. Every text must be valid UTF-8 or the frame is refused: the process makes
// them so first (`make_texts_valid`), as the parser does for most.
void make_texts_valid(ParsedIncomingMessage& message);
std::string encode_parsed(const ParsedIncomingMessage& message);
Result<ParsedIncomingMessage> decode_parsed(std::string_view payload);

std::string encode_refused(std::uint32_t uid, std::string_view error);
Result<std::pair<std::uint32_t, std::string>> decode_refused(std::string_view payload);

// `text` cut to at most `kLongestError` bytes without splitting a UTF-8 sequence.
std::string error_payload(std::string_view text);

}  // namespace quillmarsh::imap_client::frames
