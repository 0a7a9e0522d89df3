/*
 * Proves that an account can send before it counts as verified. Starting saves the settings as
 * unverified together with the digest and expiry of a fresh code, stores a typed password, mails
 * the code through the saved account and records the send; confirming compares the user's code
 * with that digest and marks the row verified. The table and the credential store are written
 * separately, so the password step is queued in the row's commit and carried out after it. A new
 * account is removed again when its password cannot be stored or the mailer reports a failure.
 */
#include "commands/accounts/smtp_verification.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "commands/accounts/smtp_accounts.hpp"
#include "common/address.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "storage/secret_rows.hpp"
#include "storage/secrets.hpp"
#include "storage/typed_row.hpp"

namespace quillmarsh::commands {

namespace {

// Ten minutes. A code drawn at 12:00:00 expires at 12:10:00 and is still accepted at that exact
// instant, because the confirmation refuses only an expiry earlier than now.
constexpr auto kCodeLifetime = std::chrono::seconds(600);

constexpr std::array<db::TypedColumn, 2> kPendingColumns{{
    {"verification_code_hash", db::Stored::text, false, ""},
    {"verification_expires_at", db::Stored::text, false, ""},
}};

// Both inputs are digests of one length, so the time taken says nothing about where they differ.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The created flag decides how the typed password is stored and whether a later failure may remove
// the row: an account that existed before this run is kept.
struct SavedRow {
  std::int64_t id = 0;
  bool created = false;
};

// The save of step 8: an UPDATE of the given account or an INSERT of a new one.
Result<SavedRow> save_account(const Database& database, const models::BeginSmtpVerificationInput& input,
                              const std::string& from, const std::string& reply_to, const std::string& recipient,
                              const std::string& digest, const std::string& expires_at) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // The same thirteen values in the same order, from ?2 for the update and from ?1 for the insert.
  const auto bind_values = [&](db::Statement& statement, int first) {
    // The order follows the column lists of both statements, so a new column goes into both texts
    // and in here at the same place. The addresses and the digest arrive ready for storage; the
    // other typed texts are trimmed here where blanks could slip in, and a limit below 1 is stored
    // as 1.
    statement.bind(first, text::trim(input.name))
        .bind(first + 1, input.provider)
        .bind(first + 2, text::trim(input.host))
        .bind(first + 3, input.port)
        .bind(first + 4, input.security)
        .bind(first + 5, text::trim(input.username))
        .bind(first + 6, from)
        .bind(first + 7, reply_to)
        .bind(first + 8, text::trim(input.from_name))
        .bind(first + 9, recipient)
        .bind(first + 10, std::max<std::int64_t>(input.default_limit, 1))
        .bind(first + 11, digest)
        .bind(first + 12, expires_at);
  };
  // A typed password was staged beside the one in use (`secret_rows`): the row that takes it into
  // use and the step that puts it in place are one commit.
  const bool typed = !input.password.empty();
  // Immediate takes SQLite's write lock at the start, so the row change and the queued password
  // step do not have to upgrade a read lock halfway.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(input.id ? "update the SMTP account" : "create the SMTP account", transaction.error());
  if (input.id) {
    // Each run makes the account unverified again, even when only its name changed, and replaces
    // the digest, so a code from an earlier mail no longer matches.
    auto statement = connection->prepare(
        "UPDATE smtp_accounts SET name = ?2, provider = ?3, host = ?4, port = ?5, security = ?6, username = ?7, "
        "from_email = ?8, reply_to_email = ?9, from_name = ?10, verification_recipient = ?11, default_limit = ?12, "
        "is_verified = 0, verification_code_hash = ?13, verification_expires_at = ?14, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!statement) return db::unable("update the SMTP account", statement.error());
    statement->bind(1, *input.id);
    bind_values(*statement, 2);
    auto changed = statement->run();
    if (!changed) return db::unable("update the SMTP account", changed.error());
    // Without this the password of a vanished account would be stored under its id.
    if (*changed == 0) return fail("The SMTP account no longer exists.");
    if (typed) {
      if (auto done = secret_rows::queue_promotion(*connection, secrets::entry(*input.id)); !done) {
        return std::unexpected(done.error());
      }
    }
    if (auto done = transaction->commit(); !done) return db::unable("update the SMTP account", done.error());
    return SavedRow{*input.id, false};
  }
  auto statement = connection->prepare(
      "INSERT INTO smtp_accounts (name, provider, host, port, security, username, from_email, reply_to_email, "
      "from_name, verification_recipient, default_limit, verification_code_hash, verification_expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!statement) return db::unable("create the SMTP account", statement.error());
  bind_values(*statement, 1);
  if (auto done = statement->run(); !done) return db::unable("create the SMTP account", done.error());
  const std::int64_t id = connection->last_insert_rowid();
  if (auto done = secret_rows::queue_new_account(*connection, secrets::entry(id), id); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = transaction->commit(); !done) return db::unable("create the SMTP account", done.error());
  return SavedRow{id, true};
}

// After the code e-mail left: the test time and one verification usage of the day.
Status record_sent(const Database& database, std::int64_t account_id, const std::string& recipient) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // The two statements are not one transaction: when the usage row fails, the test time stays. The
  // error texts first say that the mail was sent, because by then the recipient may already hold
  // the code.
  auto tested = connection->prepare(
      "UPDATE smtp_accounts SET last_tested_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
  if (!tested) return fail("The message was sent, but its test status could not be saved: " + tested.error().message);
  tested->bind(1, account_id);
  if (auto done = tested->run(); !done) {
    return fail("The message was sent, but its test status could not be saved: " + done.error().message);
  }
  auto usage = connection->prepare(
      "INSERT INTO smtp_usage_events (smtp_account_id, usage_type, recipient) VALUES (?1, 'verification', ?2)");
  if (!usage) return fail("The verification was sent, but usage could not be recorded: " + usage.error().message);
  usage->bind(1, account_id).bind(2, recipient);
  if (auto done = usage->run(); !done) {
    return fail("The verification was sent, but usage could not be recorded: " + done.error().message);
  }
  return {};
}

}  // namespace

// SHA-256 gives 32 bytes, written as 64 lower-case hex digits, high half of each byte first.
// Starting and confirming must both go through this function, since the row holds only the digest
// and the comparison is made on its text.
std::string hash_code(std::string_view code) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(code.data(), code.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string format_code(std::uint32_t value) {
  char text[16];
  // Zero-padded to six digits, so 42 becomes "000042". The modulo keeps that width even when a
  // replaced draw_code leaves the range: 1,234,567 becomes "234567".
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1'000'000));
  return text;
}

runtime::Task<Result<models::SmtpVerificationStarted>> begin_smtp_verification(
    AppState& state, models::BeginSmtpVerificationInput input) {
  return begin_smtp_verification(state.app_handle.runtime(), state.database, std::move(input), real_smtp_seams());
}

// The database and the input are taken by value because a coroutine keeps its own copies of such
// parameters across suspensions. The runtime and the seams are references, so the caller must keep
// both alive until the task has finished.
runtime::Task<Result<models::SmtpVerificationStarted>> begin_smtp_verification(
    runtime::Runtime& runtime, Database database, models::BeginSmtpVerificationInput input, const SmtpSeams& seams) {
  // 1-4: every check before anything is read or written.
  if ((!input.id && input.password.empty()) ||
      !valid_smtp_settings(input.host, input.username, input.port, input.security)) {
    co_return fail("Please enter a complete and valid SMTP configuration.");
  }
  const std::string from_trimmed = text::trim(input.from_email);
  if (!address::is_valid(from_trimmed)) co_return fail("Enter a valid From email address.");
  auto reply_to = normalize_reply_to_email(input.reply_to_email);
  if (!reply_to) co_return std::unexpected(std::move(reply_to.error()));
  // The address check's syntax verdict is all that counts here, so its MX lookup is not made.
  const std::string recipient = text::to_lower(text::trim(input.verification_recipient));
  if (!address::is_valid(recipient)) co_return fail("Enter a valid verification recipient email address.");

  // 5. The password of the send: the typed one, or the stored one of an existing account.
  std::string password = input.password;
  // Only an existing account gets here with an empty password, since the first check refuses a new
  // one without it; that is why input.id can be read without a test.
  if (password.empty()) {
    auto read = [id = *input.id] { return secrets::get_smtp_password(id); };
    auto stored = co_await runtime.blocking(std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    password = std::move(*stored);
  }

  // 6-8. The code, its expiry, and the row.
  const std::string code = format_code(seams.draw_code());
  const auto expires = std::chrono::time_point_cast<std::chrono::nanoseconds>(seams.now() + kCodeLifetime);
  const std::string expires_at = time::format_rfc3339(expires);
  // Only an existing account can stage a password at this point. A new one has no id yet, and its
  // entry is named after the id, so its password waits until the insert.
  if (input.id && !input.password.empty()) {
    // Nothing is written for an account that is gone (the row change would refuse it anyway).
    if (auto account = get_smtp(database, *input.id); !account) {
      // Recognised by the end of the error text, so this branch depends on the wording that
      // get_smtp gives for a missing row.
      if (account.error().ends_with("Query returned no rows")) co_return fail("The SMTP account no longer exists.");
      co_return std::unexpected(std::move(account.error()));
    }
    // The database can be captured by reference because the coroutine waits for this work, and its
    // frame, which holds the database, lives on meanwhile.
    auto stage = [&database, id = *input.id, typed = input.password] {
      return secret_rows::stage(database, secrets::entry(id), typed);
    };
    if (auto staged = co_await runtime.blocking(std::move(stage)); !staged) co_return std::unexpected(std::move(staged.error()));
  }
  auto saved = save_account(database, input, text::to_lower(from_trimmed), *reply_to, recipient, hash_code(code),
                            expires_at);
  if (!saved) {
    // The staged password goes again with the refused row change.
    if (input.id && !input.password.empty()) {
      // What settle does follows from what was committed: no promotion was queued here, so the
      // staged password is dropped, while after a successful save the same call puts it in place.
      auto forget = [&database, id = *input.id] { (void)secret_rows::settle(database, secrets::entry(id)); };
      co_await runtime.blocking(std::move(forget));
    }
    co_return std::unexpected(std::move(saved.error()));
  }
  const std::int64_t id = saved->id;

  // 9. The typed password goes to the credential store only: a new account's entry, or the staged
  // one put in place.
  if (!input.password.empty()) {
    auto store = [&database, id, created = saved->created, typed = input.password] {
      return created ? secret_rows::store_new(database, secrets::entry(id), typed)
                     : secret_rows::settle(database, secrets::entry(id));
    };
    auto stored = co_await runtime.blocking(std::move(store));
    if (!stored) {
      // An existing account keeps its changed row and stays unverified; only a row inserted by
      // this run is taken out.
      if (saved->created) {
        auto forget = [&database, id] { remove_account_row(database, id); };
        co_await runtime.blocking(std::move(forget));
      }
      co_return std::unexpected(std::move(stored.error()));
    }
  }

  // 10-11. The code e-mail through the account as stored.
  auto account = get_smtp(database, id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  // The account was read back from the table, so the mail goes out with the trimmed and
  // lower-cased values that were saved, not with the raw input.
  auto send = [account = *account, password, recipient, code, transport = seams.transport] {
    return send_code_mail(account, password, recipient, code, transport);
  };
  auto ran = co_await runtime.blocking(std::move(send));
  if (!ran) co_return fail("The SMTP test stopped unexpectedly: " + ran.error());
  if (!*ran) {
    // 13. A new account that could not be proven is not kept, nor is its password.
    if (saved->created) {
      auto forget = [&database, id] { remove_account_row(database, id); };
      co_await runtime.blocking(std::move(forget));
    }
    co_return fail(smtp_verification_error(ran->error().message, input.provider));
  }

  // 14.
  if (auto recorded = record_sent(database, id, recipient); !recorded) {
    // The mail is out and the row keeps its digest, so the code can still be confirmed although
    // this run reports an error.
    co_return std::unexpected(std::move(recorded.error()));
  }
  co_return models::SmtpVerificationStarted{id, expires_at, recipient, std::move(**ran)};
}

Result<models::SmtpAccount> confirm_smtp_verification(const Database& database,
                                                      const models::ConfirmSmtpVerificationInput& input) {
  return confirm_smtp_verification(database, input, real_smtp_seams());
}

// The checks run in a fixed order: account found, code pending, expiry readable, not expired,
// digest equal. A wrong code entered after the expiry is therefore reported as expired, and a
// failed check leaves the row as it was.
Result<models::SmtpAccount> confirm_smtp_verification(const Database& database,
                                                      const models::ConfirmSmtpVerificationInput& input,
                                                      const SmtpSeams& seams) {
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare("SELECT " + db::typed_select_list(kPendingColumns) +
                                         " FROM smtp_accounts WHERE id = ?1");
    if (!statement) return db::unable("read SMTP verification", statement.error());
    statement->bind(1, input.account_id);
    auto row = statement->step();
    if (!row) return db::unable("read SMTP verification", row.error());
    if (!*row) return fail("No SMTP verification is waiting for this account.");
    // A cleared code (already confirmed, or imported and never sent one) is no pending code.
    if (auto pending = db::check_typed_row(*statement, kPendingColumns, "read SMTP verification"); !pending) {
      return std::unexpected(pending.error());
    }
    const std::string stored_digest = statement->get_text("verification_code_hash");
    const auto expires = time::parse_rfc3339(statement->get_text("verification_expires_at"));
    if (!expires) return fail("The SMTP verification expiry is invalid.");
    if (*expires < seams.now()) return fail("The verification code has expired. Send a new code.");
    // Blanks around the code are dropped, but it is compared as text and not as a number: " 004217
    // " matches a mailed 004217, while "4217" does not.
    if (!same_digest(hash_code(text::trim(input.code)), stored_digest)) {
      return fail("The verification code is incorrect.");
    }
    // Setting both pending columns to NULL uses the code up: entering it a second time finds
    // nothing pending.
    auto confirm = connection->prepare(
        "UPDATE smtp_accounts SET is_verified = 1, verification_code_hash = NULL, verification_expires_at = NULL, "
        "last_tested_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!confirm) return db::unable("confirm SMTP verification", confirm.error());
    // Ends the read before the update runs, so the SELECT does not stay open across a write to the
    // same table. The digest and the expiry have been taken out of the row by now.
    statement->reset();
    confirm->bind(1, input.account_id);
    if (auto done = confirm->run(); !done) return db::unable("confirm SMTP verification", done.error());
  }
  return get_smtp(database, input.account_id);
}

}  // namespace quillmarsh::commands
