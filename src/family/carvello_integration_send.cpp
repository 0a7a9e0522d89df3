// The sending half of the invoicing-app integration: the accounts, the per-message rules, the
// SMTP hand-off and the delivery rows.
#include <openssl/sha.h>

#include <functional>
#include <future>
#include <mutex>
#include <system_error>

#include "common/address.hpp"
#include "common/text.hpp"
#include "family/carvello_integration.hpp"
#include "family/carvello_integration_files.hpp"
#include "sending/deliveries.hpp"
#include "storage/account_rows.hpp"
#include "storage/daily_sent_count.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::carvello {

namespace {

// An account that was never tested ranks by its creation time, and the lower id wins a tie. The
// list and the single pick share this order, so a pick without an id takes what the list would
// show first.
constexpr std::string_view kRanked = "ORDER BY COALESCE(a.last_tested_at, a.created_at) DESC, a.id ASC";
// Both fragments use the alias `a`, so a query that includes them must name smtp_accounts that
// way.
constexpr std::string_view kUsable = "a.is_active = 1 AND a.is_verified = 1";

// kMessageCount fails the whole send, while the sentences after it explain the failure of one
// message. The numbers in them repeat the limits held in constants, so a limit and its sentence
// have to change together.
constexpr std::string_view kMessageCount = "An integration send must contain between 1 and 100 messages.";
constexpr std::string_view kSourceKind = "Quillmarsh only accepts invoice, quote, or payment receipt requests from Carvello.";
constexpr std::string_view kSourceId = "The source document identity is invalid.";
constexpr std::string_view kContactEmail = "The contact email address is invalid.";
constexpr std::string_view kSubject = "The email subject must contain 1 to 200 characters.";
constexpr std::string_view kMessageTooLarge = "The email message is too large.";
constexpr std::string_view kEmpty = "The email message cannot be empty.";
constexpr std::string_view kNoAttachment = "The email must include the generated PDF attachment.";
constexpr std::string_view kPdfOnly = "Only generated PDF attachments are accepted from Carvello.";
constexpr std::string_view kPdfNotOpened = "A generated PDF attachment could not be opened.";
constexpr std::string_view kPdfOutside = "A generated PDF attachment is outside the approved temporary folder.";
constexpr std::string_view kPdfNotInspected = "A generated PDF attachment could not be inspected.";
constexpr std::string_view kPdfTooLarge = "A generated PDF attachment exceeds the 20 MB limit.";
constexpr std::string_view kPdfTotal = "The email attachments exceed the 25 MB total limit.";
constexpr std::string_view kPdfNotRead = "A generated PDF attachment could not be read.";
constexpr std::string_view kNotPdf = "A generated attachment is not a valid PDF file.";
constexpr std::string_view kPdfName = "The PDF attachment filename is invalid.";

// Names ending in Bytes limit the UTF-8 length and names ending in Chars limit Unicode scalars:
// "é" takes two of the first and one of the second.
constexpr std::size_t kMaxMessages = 100;
constexpr std::size_t kSourceIdBytes = 80;
constexpr std::size_t kSubjectChars = 200;
constexpr std::size_t kTextChars = 20'000;
constexpr std::size_t kHtmlChars = 100'000;
constexpr std::size_t kResponseChars = 1000;

// Requests of this process send one at a time, so two of them cannot both pass the daily limit.
std::mutex& send_lock() {
  static std::mutex lock;
  return lock;
}

// Unicode scalar values of valid UTF-8 (the request reader refuses anything else).
std::size_t scalar_count(std::string_view text) {
  // Counts the bytes that are not continuation bytes (binary 10xxxxxx). "é" is C3 A9, and only C3
  // counts, giving 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string first_scalars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Cuts just before the scalar that would exceed the limit, so no character is split. With
    // "aéb" and limit 2, `seen` reaches 2 at "é", its second byte is passed over, and the cut
    // falls before "b".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

bool ends_with_pdf(std::string_view name) {
  return name.size() >= 4 && text::ascii_lower(name.substr(name.size() - 4)) == ".pdf";
}

// `total` runs across the attachments of one message, and the caller starts it at zero. The
// declared type, the place and the reported size are checked before any content is loaded.
Result<models::MailAttachment> load_attachment(const std::filesystem::path& root, const IntegrationAttachment& given,
                                               std::int64_t& total) {
  if (given.content_type != "application/pdf") return fail(std::string(kPdfOnly));
  std::error_code error;
  // Resolves links and ".." so that the containment test sees where the file really lies. It fails
  // for a path that does not exist, which is answered as an attachment that could not be opened.
  auto canonical = std::filesystem::canonical(given.path, error);
  if (error) return fail(std::string(kPdfNotOpened));
  if (!lies_within(root, canonical)) return fail(std::string(kPdfOutside));
  auto file = RegularFile::open(canonical);
  if (!file) {
    switch (file.error()) {
      case FileFault::open: return fail(std::string(kPdfNotOpened));
      case FileFault::inspect: return fail(std::string(kPdfNotInspected));
      // A folder or FIFO arrives here as not_regular and gets the same sentence as a failed read.
      default: return fail(std::string(kPdfNotRead));
    }
  }
  if (file->size() > kAttachmentLimitBytes) return fail(std::string(kPdfTooLarge));
  total += file->size();
  // Files that pass singly can fail together: 15 MB and 12 MB are each under 20 MB but add up to
  // 27 MB, over the 25 MB total.
  if (total > kMessageAttachmentLimitBytes) return fail(std::string(kPdfTotal));
  auto bytes = file->read(kAttachmentLimitBytes);
  if (!bytes) return fail(std::string(bytes.error() == FileFault::too_large ? kPdfTooLarge : kPdfNotRead));
  // A file that grew since its status was read counts with its real size.
  total += static_cast<std::int64_t>(bytes->size()) - file->size();
  // Checked again with the corrected sum: a file reported as 10 MB that turns out to hold 12 MB
  // adds 2 MB more here.
  if (total > kMessageAttachmentLimitBytes) return fail(std::string(kPdfTotal));
  static constexpr unsigned char kMarker[] = {'%', 'P', 'D', 'F', '-'};
  // The length is tested first because the comparison reads five bytes. The marker must stand at
  // the very start, whatever type was declared.
  if (bytes->size() < 5 || !std::equal(std::begin(kMarker), std::end(kMarker), bytes->begin())) {
    return fail(std::string(kNotPdf));
  }
  // Only the last component is kept as the name shown in the mail: "a/b/x.pdf" becomes "x.pdf". A
  // name ending in a slash leaves nothing and is refused.
  const auto slash = given.file_name.rfind('/');
  std::string name = slash == std::string::npos ? given.file_name : given.file_name.substr(slash + 1);
  if (name.empty() || !ends_with_pdf(name)) return fail(std::string(kPdfName));
  return models::MailAttachment{std::move(name), "application/pdf", std::move(*bytes)};
}

// The content of one message, or the reason it may not be sent. The daily limit is checked first.
Result<models::MailContent> prepare(const IntegrationMessage& message, const Environment& environment) {
  const auto& kind = message.source_kind;
  if (kind != "invoice" && kind != "quote" && kind != "payment_receipt") return fail(std::string(kSourceKind));
  if (text::is_blank(message.source_id) || message.source_id.size() > kSourceIdBytes) return fail(std::string(kSourceId));
  models::MailContent content;
  // Only the mail gets the trimmed address. The delivery row, the earlier-send lookup and the
  // message id use the address as given in the request, so those three agree with each other.
  content.to_email = text::trim(message.to_email);
  if (!address::is_valid(content.to_email)) return fail(std::string(kContactEmail));
  content.subject = text::trim(message.subject);
  const auto subject_chars = scalar_count(content.subject);
  // Counted after trimming, so a subject of spaces alone has length 0 and is refused.
  if (subject_chars < 1 || subject_chars > kSubjectChars) return fail(std::string(kSubject));
  if (scalar_count(message.text_body) > kTextChars || scalar_count(message.html_body) > kHtmlChars) {
    return fail(std::string(kMessageTooLarge));
  }
  // One body is enough; the message is refused only when both are blank.
  if (text::is_blank(message.text_body) && text::is_blank(message.html_body)) return fail(std::string(kEmpty));
  if (message.attachments.empty()) return fail(std::string(kNoAttachment));
  // The containment test needs the folder in canonical form, since attachment paths are resolved
  // before they are compared with it.
  auto root = integration_root(environment);
  if (!root) return fail(root.error());
  std::int64_t total = 0;
  for (const auto& given : message.attachments) {
    auto attachment = load_attachment(*root, given, total);
    if (!attachment) return fail(attachment.error());
    content.attachments.push_back(std::move(*attachment));
  }
  content.text_body = message.text_body;
  content.html_body = message.html_body;
  return content;
}

// The same for every send of one document to one recipient for one request: a copy that went out
// just before a crash, and again when the request came back, is one message to the recipient.
std::string document_message_id(std::string_view request_id, const IntegrationMessage& message,
                                const models::SmtpAccount& account) {
  std::string identity;
  for (std::string_view part : {request_id, std::string_view(message.source_kind), std::string_view(message.source_id),
                                std::string_view(message.to_email)}) {
    // Each part carries its length, so shifting text between neighbours changes the result: "ab"
    // and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
    identity += std::to_string(part.size()) + ":" + std::string(part);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The first 16 of the 32 digest bytes become 32 hex digits, high half first: 0x4F is written as
  // "4f".
  for (std::size_t i = 0; i < 16; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  // The domain comes from the sending account, so a repeat through an account with another address
  // may carry a different id.
  return "quillmarsh.carvello." + hex + "@" + worker::message_id_domain(account.from_email);
}

Result<std::int64_t> sent_today(db::Connection& connection, std::int64_t account_id) {
  auto counts = count_sent_today(connection, account_id);
  if (!counts) return fail(counts.error());
  return counts->total();
}

}  // namespace

Result<std::vector<IntegrationSmtpAccount>> list_accounts(db::Connection& connection) {
  const std::string sql = "SELECT a.id AS id, a.name AS name, a.from_email AS from_email FROM smtp_accounts AS a WHERE " +
                          std::string(kUsable) + " " + std::string(kRanked);
  auto statement = connection.prepare(sql);
  if (!statement) return db::unable("prepare the integration SMTP account list", statement.error());
  std::vector<IntegrationSmtpAccount> accounts;
  // `first` only chooses the wording of an error: failing on the first step means the list could
  // not be read, failing later means one account could not.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read integration SMTP accounts" : "read an integration SMTP account", row.error());
    // A step has three outcomes: an error, a row, or the end of the rows, which is a successful
    // result holding false.
    if (!*row) break;
    accounts.push_back({statement->get_int("id"), statement->get_text("name"), statement->get_text("from_email")});
  }
  return accounts;
}

Result<std::optional<models::SmtpAccount>> select_account(db::Connection& connection,
                                                          std::optional<std::int64_t> account_id) {
  constexpr std::string_view kStep = "read the active SMTP account";
  // One statement serves both uses: with NULL in ?1 the id test passes for every row, and with an
  // id it keeps that account alone. An id whose account is inactive or unverified finds nothing.
  const std::string sql = "SELECT " + smtp_account_select_list() + " FROM smtp_accounts AS a WHERE " +
                          std::string(kUsable) + " AND (?1 IS NULL OR a.id = ?1) " + std::string(kRanked) + " LIMIT 1";
  auto statement = connection.prepare(sql);
  if (!statement) return db::unable(kStep, statement.error());
  statement->bind(1, account_id);
  auto row = statement->step();
  if (!row) return db::unable(kStep, row.error());
  if (!*row) return std::optional<models::SmtpAccount>();
  auto account = smtp_account_from_row(*statement);
  if (!account) {
    // The row reader words its own step; the cause after it is what this step reports.
    std::string_view cause = account.error();
    // Drops only the text up to the first ": ", so "step: cause: detail" becomes "cause: detail".
    // A text without that separator is kept whole.
    if (auto colon = cause.find(": "); colon != std::string_view::npos) cause.remove_prefix(colon + 2);
    return unable(kStep, cause);
  }
  return std::optional<models::SmtpAccount>(std::move(*account));
}

Status record_delivery(const Database& database, std::int64_t account_id, const IntegrationMessage& message,
                       std::string_view status, std::string_view response, std::string_view request_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  return record_delivery(*connection, account_id, message, status, response, request_id);
}

Status record_delivery(db::Connection& connection, std::int64_t account_id, const IntegrationMessage& message,
                       std::string_view status, std::string_view response, std::string_view request_id) {
  // The exact status 'successful' matters in two queries: here it sets sent_at, and already_sent
  // matches on it. With another status sent_at stays NULL and the document may still be sent by a
  // repeated request.
  auto statement = connection.prepare_cached(
      "INSERT INTO integration_deliveries (source_app, source_kind, source_id, display_number, smtp_account_id, "
      "recipient, status, provider_response, sent_at, request_id) VALUES ('carvello', ?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "CASE WHEN ?6 = 'successful' THEN CURRENT_TIMESTAMP END, ?8)");
  if (!statement) return db::unable("record the Carvello email delivery", statement.error());
  statement->bind(1, message.source_kind)
      .bind(2, message.source_id)
      .bind(3, message.display_number)
      .bind(4, account_id)
      .bind(5, message.to_email)
      .bind(6, status)
      .bind(7, first_scalars(response, kResponseChars))
      .bind(8, request_id);
  auto done = statement->run();
  if (!done) return db::unable("record the Carvello email delivery", done.error());
  return {};
}

Result<bool> already_sent(db::Connection& connection, std::string_view request_id, const IntegrationMessage& message) {
  // Requests without an id cannot be told apart, so a match would hold back a new, intended send
  // of the same document.
  if (request_id.empty()) return false;
  auto statement = connection.prepare_cached(
      "SELECT 1 FROM integration_deliveries WHERE request_id = ?1 AND source_kind = ?2 AND source_id = ?3 "
      "AND recipient = ?4 AND status = 'successful' AND source_app = 'carvello' LIMIT 1");
  if (!statement) return db::unable("read the earlier sends of the Carvello request", statement.error());
  // The values are compared exactly as record_delivery stored them. Trimming or lowercasing the
  // recipient in only one of the two places would make a repeat go out again.
  statement->bind(1, request_id).bind(2, message.source_kind).bind(3, message.source_id).bind(4, message.to_email);
  auto row = statement->step();
  if (!row) return db::unable("read the earlier sends of the Carvello request", row.error());
  return *row;
}

// Messages are handled in request order. A message that is refused or not accepted by the server
// goes into `failures` and the loop continues; a database error ends the loop through `stopped`,
// which still returns a response, not an error.
Result<IntegrationResponse> send_messages(const Database& database, const models::SmtpAccount& account,
                                          const IntegrationRequest& request,
                                          const std::vector<IntegrationSmtpAccount>& accounts,
                                          const Environment& environment) {
  if (request.messages.empty() || request.messages.size() > kMaxMessages) return fail(std::string(kMessageCount));
  // Fetched once and used for every message, before the lock is taken and before anything is sent.
  auto password = secrets::get_smtp_password(account.id);
  if (!password) return fail(password.error());

  auto response = IntegrationResponse::ready_to_send(request.request_id, account, accounts);
  std::int64_t sent = 0;
  // A failure after mail went out still answers what was sent, so the sibling does not send it again.
  auto stopped = [&](std::string message) {
    // Messages not yet reached appear in neither count: if the fourth of five hits a database
    // error after two sent and one failed, the answer says 2 and 1.
    response.ok = false;
    response.sent_count = sent;
    response.failed_count = static_cast<std::int64_t>(response.failures.size());
    response.message = std::move(message);
    return response;
  };

  // Held until this function returns, through every SMTP exchange, so another request of this
  // process waits for the whole batch.
  std::lock_guard one_request_at_a_time(send_lock());
  // One connection for the whole request: opening one costs about as much as building a message.
  auto connection = database.connect();
  if (!connection) return stopped(connection.error());
  // The next message is read and built on another thread while this one is sent: building a message
  // with its PDF costs about as long as handing it over. What is built is only bytes; whether it goes
  // out is decided, as before, when its turn comes. The build in flight ends before this returns.
  const auto build = [&](const IntegrationMessage& message) -> Result<mailer::PreparedMessage> {
    // This may run on another thread, so it works only from its const inputs and leaves the
    // connection, the response and the counters alone.
    auto content = prepare(message, environment);
    if (!content) return fail(content.error());
    if (!request.request_id.empty()) content->message_id = document_message_id(request.request_id, message, account);
    auto prepared = mailer::prepare_message(account, *content);
    if (!prepared) return fail(prepared.error().message);
    return std::move(*prepared);
  };
  // Destroying a future from std::async waits for its task. Being declared last among these
  // locals, it is destroyed first on every return, while the lock is still held and all that the
  // build refers to still exists.
  std::future<Result<mailer::PreparedMessage>> next;
  const auto built = [&](std::size_t index) {
    // get() empties the future, so if no thread starts afterwards the next call builds in line.
    // Message 0 is built here and message 1 is started; the call for index 1 then collects it.
    // Calls must therefore come once per index, in order, or a mail would be paired with the wrong
    // message.
    auto ready = next.valid() ? next.get() : build(request.messages[index]);
    if (index + 1 < request.messages.size()) {
      try {
        next = std::async(std::launch::async, build, std::cref(request.messages[index + 1]));
      } catch (const std::system_error&) {
        // No thread to spare: the next one is built when its turn comes.
      }
    }
    return ready;
  };
  for (std::size_t index = 0; index < request.messages.size(); ++index) {
    const auto& message = request.messages[index];
    // A request sent again after we stopped before answering: what went out then stays sent.
    auto earlier = already_sent(*connection, request.request_id, message);
    // Because rows are written as the loop goes, a document listed twice for the same recipient in
    // one request with an id is also sent once.
    if (!earlier) return stopped(earlier.error());
    // Counted again for every message: campaigns and other sends go on meanwhile.
    auto today = *earlier ? Result<std::int64_t>(0) : sent_today(*connection, account.id);
    // A document sent earlier skips the count, so a reached daily limit does not turn its repeat
    // into a failure.
    if (!today) return stopped(today.error());
    // Called even when the result will not be used, because it takes the waiting build out of the
    // future. Skipping it would hand this message's mail to the next one.
    auto prepared = built(index);
    if (*earlier) {
      ++sent;
      continue;
    }
    Result<std::string> outcome;
    // The limit comes before any preparation error, so a message over the limit reports the limit
    // even if its PDF was also refused. With a limit of 50, a count of 49 lets one more go and 50
    // does not.
    if (*today >= account.default_limit) {
      outcome = fail("The active SMTP account has reached its daily limit of " + std::to_string(account.default_limit) +
                     " messages.");
    } else if (!prepared) {
      outcome = fail(prepared.error());
    } else {
      auto reply = mailer::send_prepared(account, *password, *prepared, environment.transport);
      outcome = reply ? Result<std::string>(*reply) : fail(reply.error().message);
    }
    if (outcome) {
      // Counted before the row is written: the mail is already out, and the answer must include it
      // even if recording fails.
      ++sent;
      if (auto recorded = record_delivery(*connection, account.id, message, "successful", *outcome, request.request_id);
          !recorded) {
        return stopped(recorded.error());
      }
      continue;
    }
    // Added before recording, so that a stop on the next step still counts and names this failure.
    response.failures.push_back({message.source_id, message.display_number, outcome.error()});
    if (auto recorded = record_delivery(*connection, account.id, message, "failed", outcome.error(), request.request_id);
        !recorded) {
      return stopped(recorded.error());
    }
  }

  response.sent_count = sent;
  response.failed_count = static_cast<std::int64_t>(response.failures.size());
  // Documents sent by an earlier request count as sent, so a repeat with nothing left to do is a
  // success. With three messages and one refused, `ok` is false and the text reads "2 message(s)
  // sent and 1 failed."
  response.ok = response.failures.empty();
  response.message = response.ok ? std::to_string(sent) + " email message(s) sent through Quillmarsh."
                                 : std::to_string(sent) + " message(s) sent and " +
                                       std::to_string(response.failed_count) + " failed.";
  return response;
}

}  // namespace quillmarsh::carvello
