/*
 * Turns an account and its content into a MIME message and submits it by SMTP through libcurl.
 * prepare_message checks every address and attachment type before anything connects, and
 * send_prepared then sets up one curl handle, runs it and turns the outcome into a SendResult.
 * During the transfer a Session is shared by three libcurl callbacks: on_header follows the
 * server's replies, on_read hands out the message bytes, and on_progress switches the time limits.
 * What the Session recorded, more than libcurl's own result code, decides whether a send counts as
 * accepted, abandoned, unconfirmed or failed. The order of those checks after the transfer
 * matters, because a message the server may hold must not be reported as one to retry.
 */
#include "sending/mailer.hpp"

#include <curl/curl.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/address.hpp"
#include "common/text.hpp"

namespace quillmarsh::mailer {
namespace {

void ensure_curl() {
  // curl_global_init must run before other libcurl use and is not thread-safe everywhere, so
  // concurrent first senders wait here until one of them has finished it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// For failures that sending again cannot cure, such as a bad address or setting; unconfirmed keeps
// its default of false.
SendError permanent(std::string message) { return SendError{std::move(message), false}; }

// Checks the address and returns it exactly as given, with no trimming, so surrounding blanks are
// judged by the check and not quietly removed.
Result<std::string> bare_address(const std::string& address) {
  if (auto ok = address::check(address); !ok) {
    return fail("Invalid email address " + address + ": " + ok.error());
  }
  return address;
}

// StartTls connects in clear and must upgrade before login, ImplicitTls speaks TLS from the first
// byte, and None does not encrypt at all.
enum class Security { StartTls, ImplicitTls, None };

// Reads the server's replies as libcurl hands them over line by line. libcurl skips
// authentication silently when EHLO offers no AUTH; we stop the session there instead, before
// any MAIL command, because authentication is always required.
struct Session {
  Security security = Security::None;
  // Borrowed, like the two callbacks below: the message and the options must outlive the transfer.
  const std::string* data = nullptr;
  std::size_t offset = 0;
  const std::function<bool()>* release_data = nullptr;
  const std::function<void(const std::string&)>* on_accepted = nullptr;
  // Set on the first read, so release_data is asked once per session however many times libcurl
  // asks for bytes.
  bool released = false;
  bool abandoned = false;
  // The wait for the answer to the final dot is longer than any other: libcurl's reply and
  // low-speed limits are raised once the whole message is out, and lowered again for QUIT.
  CURL* curl = nullptr;
  long timeout_s = 30;
  long final_timeout_s = 600;
  bool body_handed = false;    // the message's last byte was given to libcurl
  bool final_wait = false;     // the longer limits are in force
  bool final_answered = false;  // a reply to the final dot came, whatever it said

  // Both limits move together: one bounds the wait for a server reply, the other a stalled
  // transfer, and whichever stayed short would cut off the long wait for the final answer.
  void set_limits(long seconds) {
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  }

  int replies = 0;
  // The code of the previous complete reply; on_line passes it on so that on_reply can recognise
  // the answer that follows a 354.
  int last_code = 0;
  std::string last_text;
  int accepted_code = 0;  // the reply to the message's final dot
  int failure_code = 0;   // the first refusal (libcurl quits after it)
  std::string failure_text;
  std::string pending_text;
  // The three expecting flags name the command that the next reply answers, since libcurl hands
  // over replies without saying what they belong to.
  bool expecting_ehlo = false;
  bool expecting_helo = false;
  bool expecting_starttls = false;
  bool tls_started = false;
  bool no_auth = false;

  // Returns false to stop the session.
  bool on_reply(int code, bool offers_auth, int previous) {
    ++replies;
    // 354 is the server's go-ahead for the message, so the reply after it answers the final dot.
    // With 354 and then 250, the 250 is recorded here; the later 221 to QUIT finds final_answered
    // set and is passed over.
    if (previous == 354 && !final_answered) {
      final_answered = true;
      if (final_wait) {
        final_wait = false;
        set_limits(timeout_s);
      }
      // Runs before the refusal is recorded below, so accepted_code holds the final answer even
      // when it is a 4xx or 5xx. Only a 2xx is announced through on_accepted.
      if (accepted_code == 0 && failure_code == 0) {
        accepted_code = code;
        // From here the send succeeds whatever the rest of the session does (see send_prepared).
        if (code / 100 == 2 && on_accepted && *on_accepted) (*on_accepted)(describe_reply_code(code));
      }
    }
    // Keeps the first refusal only, as later ones are consequences. A refused EHLO is left out
    // because HELO is tried next and the session can go on.
    if (code >= 400 && failure_code == 0 && !expecting_ehlo) {
      failure_code = code;
      failure_text = last_text;
    }
    // The first reply is the server's greeting; only a 2xx greeting is followed by EHLO.
    if (replies == 1) {
      expecting_ehlo = code / 100 == 2;
      return true;
    }
    // After a successful STARTTLS the client must greet again over the encrypted link, so the next
    // reply is read as an EHLO answer once more.
    if (expecting_starttls) {
      expecting_starttls = false;
      if (code / 100 == 2) {
        tls_started = true;
        expecting_ehlo = true;
      }
      return true;
    }
    if (expecting_ehlo) {
      expecting_ehlo = false;
      if (code / 100 != 2) {
        expecting_helo = true;  // libcurl falls back to HELO, which offers nothing
        return true;
      }
      // The offers made before encryption are not judged: many servers list AUTH only after
      // STARTTLS, so a missing AUTH counts only in the second EHLO answer.
      if (security == Security::StartTls && !tls_started) {
        expecting_starttls = true;
        return true;
      }
      if (!offers_auth) {
        // Returning false makes on_header report a short count, which libcurl sees only as a write
        // error; this flag lets classify name the real cause.
        no_auth = true;
        return false;
      }
      return true;
    }
    // An accepted HELO carries no extension list, so no login is possible and the session ends
    // here as well.
    if (expecting_helo) {
      expecting_helo = false;
      if (code / 100 == 2) {
        no_auth = true;
        return false;
      }
    }
    return true;
  }

  bool pending_auth = false;
  // Gathers the lines of one reply and calls on_reply at its last line. For "250-AUTH PLAIN" and
  // then "250 SIZE", the first line sets pending_auth and returns; the second calls on_reply with
  // code 250 and offers_auth true.
  bool on_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A line without a three-digit code is not part of a reply, so it is ignored and the session
    // continues.
    if (line.size() < 3 || !text::is_ascii_digit(line[0]) || !text::is_ascii_digit(line[1]) ||
        !text::is_ascii_digit(line[2])) {
      return true;
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // A hyphen after the code means that more lines of the same reply follow; a space or nothing
    // marks the last one.
    const bool more = line.size() > 3 && line[3] == '-';
    const std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view{};
    pending_text += rest;
    const std::string upper = text::ascii_upper(rest);
    // "AUTH=" is an older spelling that some servers still send. Matching the whole word keeps a
    // keyword that merely begins with those letters from counting as an offer.
    if (upper == "AUTH" || upper.starts_with("AUTH ") || upper.starts_with("AUTH=")) pending_auth = true;
    if (more) return true;
    // Saved before last_code is overwritten, and the pending fields are cleared before on_reply
    // runs, so nothing leaks into the next reply.
    const int previous = last_code;
    last_code = code;
    last_text = std::move(pending_text);
    pending_text.clear();
    const bool offers = pending_auth;
    pending_auth = false;
    return on_reply(code, offers, previous);
  }
};

size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  const size_t n = size * count;
  // libcurl takes any count other than n as an error and ends the transfer, which is how a false
  // from on_line stops the session.
  return session->on_line(std::string_view(buffer, n)) ? n : 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* session = static_cast<Session*>(user);
  // libcurl first asks for message bytes once the envelope is accepted, which makes this the last
  // moment at which the send can still be called off. An unset release_data counts as consent.
  if (!session->released) {
    session->released = true;
    if (session->release_data && *session->release_data && !(*session->release_data)()) {
      session->abandoned = true;
      return CURL_READFUNC_ABORT;  // no byte of the message was sent, so the server delivers nothing
    }
  }
  const size_t room = size * count;
  const size_t left = session->data->size() - session->offset;
  // Copies what fits and advances the offset. Once everything is handed out left is 0, so the
  // return value is 0, which libcurl reads as the end of the message.
  const size_t n = std::min(room, left);
  std::memcpy(buffer, session->data->data() + session->offset, n);
  session->offset += n;
  if (session->offset == session->data->size()) session->body_handed = true;
  return n;
}

// Called at least once a second while libcurl waits, also for the answer to the final dot. Once
// every byte of the message is written the final answer's limits take over.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* session = static_cast<Session*>(user);
  // body_handed alone is not enough, since libcurl may still hold bytes in its buffer; the
  // uploaded count shows when they have been written. The two final flags keep the limits from
  // being raised twice, or raised again after the answer came.
  if (session->body_handed && !session->final_wait && !session->final_answered &&
      uploaded >= static_cast<curl_off_t>(session->data->size())) {
    session->final_wait = true;
    session->set_limits(session->final_timeout_s);
  }
  // Any other value would make libcurl abort the transfer.
  return 0;
}

// One deleter with an overload for each libcurl type, so the matching cleanup function is chosen
// by the pointer's type.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Joins the parts with colons and leaves out an empty cause: "Connection error" with cause
// "refused" gives "SMTP delivery failed: Connection error: refused".
SendError delivery_failed(std::string description, std::string_view cause, bool transient) {
  std::string message = "SMTP delivery failed: " + std::move(description);
  if (!cause.empty()) message.append(": ").append(cause);
  return SendError{std::move(message), transient};
}

// Goes from the most specific evidence to the least: the missing login offer, a time-out, the
// server's own refusal, and only then libcurl's result code. The text is shown to users and the
// transient flag tells callers whether a retry makes sense, so a case moved up or down changes
// both.
SendError classify(CURLcode rc, const Session& session, const char* errbuf, bool tcp_connected) {
  // libcurl leaves the buffer empty when it has no details; its general text for the code is used
  // then.
  const std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (session.no_auth) {
    return delivery_failed("internal client error", "No compatible authentication mechanism was found",
                           false);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // libcurl's own text does not always say so ("Operation too slow"); the hints look for it.
    return delivery_failed(tcp_connected ? "network error (timed out)" : "Connection error (timed out)", cause, true);
  }
  // The server's words say more than libcurl's code. A 451 becomes "transient error (451)" and may
  // be retried; a 550 becomes "permanent error (550)" and may not.
  if (session.failure_code >= 400 && session.failure_code < 600) {
    const std::string code = std::to_string(session.failure_code);
    if (session.failure_code < 500) return delivery_failed("transient error (" + code + ")", session.failure_text, true);
    return delivery_failed("permanent error (" + code + ")", session.failure_text, false);
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return delivery_failed("Connection error", cause, true);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return delivery_failed("network error", cause, true);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return delivery_failed("tls error", cause, false);
    case CURLE_WEIRD_SERVER_REPLY:
      return delivery_failed("response error", cause, false);
    case CURLE_USE_SSL_FAILED:
      return delivery_failed("internal client error", "STARTTLS is required but the server does not offer it",
                             false);
    // Reached only when no 4xx or 5xx reply was recorded; a login the server refused with such a
    // code has already been reported above with the server's text.
    case CURLE_LOGIN_DENIED:
      return delivery_failed("internal client error", "No compatible authentication mechanism was found", false);
    default:
      return delivery_failed("internal client error", cause, false);
  }
}

// Letters, digits and hyphens in dot-separated labels, at least two of them.
bool is_qualified_domain(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  // Runs one step past the end and treats that position as a dot, so the last label is checked
  // like the others. For "ab.c" the checks fall at i = 2 with label 2 and at i = 4 with label 1.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '.';
    if (c == '.') {
      // The zero test must come first: for a name that starts with a dot, i is 0 and name[i - 1]
      // would lie before the text. It also refuses doubled and trailing dots.
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
    } else if (text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return true;
}

bool is_address_literal(std::string_view name) {
  if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
  for (char c : name.substr(1, name.size() - 2)) {
    if (!(text::is_ascii_digit(c) || text::is_ascii_letter(c) || c == '.' || c == ':')) return false;
  }
  return true;
}

}  // namespace

std::string machine_host_name() {
  // The extra zeroed byte keeps a name of the greatest length terminated. A failed lookup gives an
  // empty name, which greeting_name treats as not qualified.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return {};
  return buf;
}

std::string greeting_name(std::string_view machine_name, std::string_view from_address) {
  const std::string machine = text::ascii_lower(machine_name);
  // A qualified machine name wins. With machine "laptop" and a sender at Example.org the result is
  // "example.org"; if that domain does not qualify either, "laptop" is used as it is, and
  // "localhost" only when the machine has no name.
  if (is_qualified_domain(machine)) return machine;
  const std::string domain = text::ascii_lower(text::trim(address::domain_of(from_address)));
  if (is_qualified_domain(domain) || is_address_literal(domain)) return domain;
  return machine.empty() ? "localhost" : machine;
}

Result<mime::Mailbox> mailbox(std::string_view address, const std::optional<std::string>& name) {
  const std::string text(address);
  auto parsed = bare_address(text);
  if (!parsed) return std::unexpected(parsed.error());
  mime::Mailbox result{std::move(*parsed), std::nullopt};
  // A blank name is dropped so that the header shows the bare address; any other name is kept with
  // its spaces.
  if (name && !text::is_blank(*name)) result.name = *name;
  return result;
}

std::string describe_reply_code(int code) {
  static constexpr const char* kSeverity[] = {"", "", "PositiveCompletion", "PositiveIntermediate",
                                              "TransientNegativeCompletion", "PermanentNegativeCompletion"};
  static constexpr const char* kCategory[] = {"Syntax", "Information", "Connections", "Unspecified3",
                                              "Unspecified4", "MailSystem"};
  static constexpr const char* kDetail[] = {"Zero", "One", "Two", "Three", "Four",
                                            "Five", "Six", "Seven", "Eight", "Nine"};
  // 354 splits into 3, 5 and 4, giving PositiveIntermediate, MailSystem and Four. A code of 0
  // gives an unknown severity with Syntax and Zero.
  const int s = code / 100, c = (code / 10) % 10, d = code % 10;
  // The range test keeps the index inside the table, and its first two entries only fill the
  // places of codes below 200.
  const char* severity = (s >= 2 && s <= 5) ? kSeverity[s] : "Unknown";
  const char* category = (c >= 0 && c <= 5) ? kCategory[c] : "Unknown";
  // The remainder of a negative code is negative in C++, so it is replaced by 0 before it is used
  // as an index.
  return std::string("Code { severity: ") + severity + ", category: " + category +
         ", detail: " + kDetail[d < 0 ? 0 : d] + " }";
}

// Stops at the first invalid part and returns it as a permanent error, with no network use. The
// numbered steps also fix which error is reported when several parts are wrong.
std::expected<PreparedMessage, SendError> prepare_message(const models::SmtpAccount& account,
                                                          const models::MailContent& content) {
  mime::Message message;
  // 1. Message-ID.
  if (content.message_id) {
    const std::string id = text::trim(*content.message_id);
    // Angle brackets are added only where they are missing: both "a@b" and "<a@b>" give "<a@b>".
    message.message_id = (id.starts_with('<') && id.ends_with('>') && id.size() >= 2) ? id : "<" + id + ">";
  }
  // 2-3. From and To.
  auto from = mailbox(account.from_email, account.from_name.empty() ? std::nullopt
                                                                   : std::optional<std::string>(account.from_name));
  if (!from) return std::unexpected(permanent(from.error()));
  auto to = mailbox(content.to_email, content.to_name);
  if (!to) return std::unexpected(permanent(to.error()));
  message.from = std::move(*from);
  message.to = std::move(*to);
  // 4. Subject.
  message.subject = content.subject;
  message.in_reply_to = content.in_reply_to;
  message.references = content.references;
  message.auto_submitted = content.auto_submitted;
  PreparedMessage prepared;
  // Copied rather than moved, because mime::build still needs the addresses for the headers.
  prepared.envelope_from = message.from.address;
  prepared.recipients.push_back(message.to.address);
  // 5. Cc, then Bcc (envelope only).
  for (const std::string& cc : content.cc) {
    auto parsed = bare_address(cc);
    if (!parsed) return std::unexpected(permanent(parsed.error()));
    message.cc.push_back(*parsed);
    prepared.recipients.push_back(std::move(*parsed));
  }
  for (const std::string& bcc : content.bcc) {
    auto parsed = bare_address(bcc);
    if (!parsed) return std::unexpected(permanent(parsed.error()));
    // Blind copies go into the envelope alone; adding them to the message would show them to every
    // recipient.
    prepared.recipients.push_back(std::move(*parsed));
  }
  // 6. Reply-To, parsed untrimmed.
  if (!text::is_blank(account.reply_to_email)) {
    auto parsed = bare_address(account.reply_to_email);
    if (!parsed) return std::unexpected(permanent(parsed.error()));
    message.reply_to = std::move(*parsed);
  }
  // 7. Body.
  message.text_body = content.text_body;
  if (!text::is_blank(content.html_body)) message.html_body = content.html_body;
  // 8. Attachments.
  for (const models::MailAttachment& a : content.attachments) {
    auto type = mime::parse_content_type(a.content_type);
    if (!type) {
      return std::unexpected(
          permanent("Attachment " + a.file_name + " has an invalid content type: " + type.error()));
    }
    // The attachment only points to the bytes, so content must stay alive and unchanged until
    // mime::build has run.
    message.attachments.push_back(mime::Attachment{a.file_name, std::move(*type), &a.bytes});
  }
  // 9. Build.
  auto built = mime::build(message);
  if (!built) return std::unexpected(permanent("Unable to build the email: " + built.error()));
  prepared.data = std::move(*built);
  return prepared;
}

SendResult send_mail(const models::SmtpAccount& account, const std::string& password,
                     const models::MailContent& message) {
  return send_mail(account, password, message, TransportOptions{});
}

SendResult send_mail(const models::SmtpAccount& account, const std::string& password,
                     const models::MailContent& content, const TransportOptions& options) {
  auto prepared = prepare_message(account, content);
  // A preparation error is returned as it is, before any connection is made.
  if (!prepared) return std::unexpected(prepared.error());
  return send_prepared(account, password, *prepared, options);
}

// Configures a handle, runs one session and interprets it. It reads password, prepared and options
// by reference throughout, so they must stay unchanged until it returns.
SendResult send_prepared(const models::SmtpAccount& account, const std::string& password,
                         const PreparedMessage& prepared, const TransportOptions& options) {
  // 10. Transport.
  Security security;
  std::string configure_failure;
  // The mode is compared exactly, so "STARTTLS" in capitals is refused; "ssl" and "tls" both mean
  // TLS from the start. An unknown mode is an error rather than a fall back to an unencrypted
  // connection.
  if (account.security == "starttls") {
    security = Security::StartTls;
    configure_failure = "Unable to configure STARTTLS SMTP: ";
  } else if (account.security == "ssl" || account.security == "tls") {
    security = Security::ImplicitTls;
    configure_failure = "Unable to configure TLS SMTP: ";
  } else if (account.security == "none") {
    security = Security::None;
    configure_failure = "Unable to configure SMTP: ";
  } else {
    return std::unexpected(permanent("Unsupported SMTP security mode: " + account.security));
  }

  ensure_curl();
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!url || !curl) return std::unexpected(permanent(configure_failure + "out of memory"));
  // An IPv6 address needs brackets in a URL, so "::1" becomes "[::1]"; one already bracketed is
  // left alone.
  const std::string host = account.host.find(':') != std::string::npos && !account.host.starts_with('[')
                               ? "[" + account.host + "]"
                               : account.host;
  const std::string port = std::to_string(account.port);
  // The URL path is the name libcurl gives in EHLO.
  const std::string path = "/" + greeting_name(machine_host_name(), account.from_email);
  for (auto [part, value, flags] :
       {std::tuple{CURLUPART_SCHEME, security == Security::ImplicitTls ? "smtps" : "smtp", 0u},
        std::tuple{CURLUPART_HOST, host.c_str(), 0u}, std::tuple{CURLUPART_PORT, port.c_str(), 0u},
        std::tuple{CURLUPART_PATH, path.c_str(), static_cast<unsigned>(CURLU_URLENCODE)}}) {
    // Setting the parts one by one makes libcurl report a malformed host here, as a configuration
    // error, before any connection is tried.
    if (CURLUcode uc = curl_url_set(url.get(), part, value, flags); uc != CURLUE_OK) {
      return std::unexpected(permanent(configure_failure + curl_url_strerror(uc)));
    }
  }

  Session session;
  session.security = security;
  session.data = &prepared.data;
  session.release_data = &options.release_data;
  session.on_accepted = &options.on_accepted;
  session.curl = curl.get();
  std::unique_ptr<curl_slist, CurlDeleter> recipients;
  for (const std::string& r : prepared.recipients) {
    curl_slist* next = curl_slist_append(recipients.get(), ("<" + r + ">").c_str());
    if (!next) return std::unexpected(permanent(configure_failure + "out of memory"));
    // On success curl_slist_append returns the head of the list, which is the old pointer once the
    // list has an entry. The owner must therefore let go first, or reset would free the list it is
    // about to hold. On failure the old list is still owned and is freed on return.
    recipients.release();
    recipients.reset(next);
  }
  const std::string mail_from = "<" + prepared.envelope_from + ">";
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // Never CURLOPT_VERBOSE: the AUTH exchange carries the password.
  const long timeout_ms = static_cast<long>(options.timeout.count());
  // Rounded up to whole seconds and at least 1: 1500 ms gives 2 and 0 gives 1. Zero must be
  // avoided because libcurl reads it as no low-speed limit.
  const long timeout_s = std::max<long>(1, (timeout_ms + 999) / 1000);
  session.timeout_s = timeout_s;
  session.final_timeout_s = std::max<long>(1, static_cast<long>((options.final_reply_timeout.count() + 999) / 1000));
  // The chain stops at the first option libcurl refuses. libcurl copies the plain strings, but the
  // URL handle, recipient list, error buffer and session are used in place and must live through
  // the transfer. Progress reporting has to be switched on for on_progress to run, and a limit of
  // 1 byte per second turns the low-speed time into a stall detector.
  bool ok = curl_easy_setopt(c, CURLOPT_CURLU, url.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USE_SSL,
                             security == Security::StartTls ? static_cast<long>(CURLUSESSL_ALL)
                                                            : static_cast<long>(CURLUSESSL_NONE)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERNAME, account.username.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_READDATA, &session) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(prepared.data.size())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &session) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &session) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout_s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
  if (ok && !options.ca_file.empty()) ok = curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
  if (!ok) {
    return std::unexpected(permanent(configure_failure + (errbuf[0] ? errbuf : "option refused")));
  }

  // 11. Send.
  const CURLcode rc = curl_easy_perform(c);
  // accepted_code is 0 if no answer to the final dot was recorded; the last reply seen is named
  // instead.
  if (rc == CURLE_OK) return describe_reply_code(session.accepted_code ? session.accepted_code : session.last_code);
  // Tested before classify, which would report the deliberate abort as an internal client error.
  if (session.abandoned) return std::unexpected(permanent(std::string(kAbandonedBeforeData)));
  // The server took the message; what failed came after (QUIT), and sending again would copy it.
  if (session.final_answered && session.accepted_code / 100 == 2) return describe_reply_code(session.accepted_code);
  // Silence or a broken connection once the message is out tells nothing about its fate.
  if (session.body_handed && !session.final_answered) {
    // Neither transient nor a plain failure: the third value marks it unconfirmed, so callers can
    // tell it from a refusal.
    return std::unexpected(SendError{std::string(kUnconfirmedDelivery), false, true});
  }
  // Stays 0 if the TCP connection was not completed, which lets classify tell a time-out while
  // connecting from one during the session.
  curl_off_t connect_time = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  return std::unexpected(classify(rc, session, errbuf, connect_time > 0));
}

SendResult send_verification_code(const models::SmtpAccount& account, const std::string& password,
                                  const std::string& recipient, const std::string& code) {
  return send_verification_code(account, password, recipient, code, TransportOptions{});
}

// Sends the same code in a plain and an HTML body through the normal send path. Nothing here
// enforces the ten minutes, so both texts must agree with the code that checks expiry.
SendResult send_verification_code(const models::SmtpAccount& account, const std::string& password,
                                  const std::string& recipient, const std::string& code,
                                  const TransportOptions& options) {
  models::MailContent message;
  message.to_email = recipient;
  message.subject = "Your Quillmarsh SMTP verification code";
  message.text_body = "Your Quillmarsh SMTP verification code is " + code + ". It expires in 10 minutes.";
  message.html_body =
      "<div style=\"font-family:Arial,sans-serif;color:#20163d\">"
      "<h2 style=\"color:#563a9c\">Verify this sending account</h2>"
      "<p>Your Quillmarsh verification code is:</p>"
      "<p style=\"font-size:28px;font-weight:700;letter-spacing:6px;color:#8b5dff\">" +
      code +
      "</p>"
      "<p>This code expires in 10 minutes.</p>"
      "</div>";
  return send_mail(account, password, message, options);
}

}  // namespace quillmarsh::mailer
