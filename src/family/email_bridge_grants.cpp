// Pairing proofs, grants with their bearer check, and the shared account list.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/json_input.hpp"
#include "common/uuid.hpp"
#include "family/email_bridge.hpp"
#include "storage/secret_rows.hpp"

namespace quillmarsh::email_bridge {

namespace {

// Role "client" gives "tandrel-email-bridge-v2/client/<request>/<client>/<instance>". Both ends
// must build the same bytes; having the role inside keeps a proof made for one role from passing
// as one for another.
std::string proof_text(std::string_view role, std::string_view request_id, std::string_view client_instance_id,
                       std::string_view instance_id) {
  std::string text(kProofLabel);
  text.append(role).append("/").append(request_id).append("/").append(client_instance_id).append("/").append(instance_id);
  return text;
}

// The secret's characters are the key as they stand, not decoded from hex. SHA-256 fixes the
// output at 32 bytes, so the reported length is not needed.
void mac(std::string_view secret, std::string_view text, unsigned char (&out)[32]) {
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &length);
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  // Four characters for each group of three bytes begun: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

// authorize_bearer refuses a token of any other length than these 64 characters, so the two must
// change together.
std::string fresh_secret() { return uuid::v4_hex() + uuid::v4_hex(); }

std::string proof(std::string_view secret, std::string_view role, std::string_view request_id,
                  std::string_view client_instance_id, std::string_view instance_id) {
  unsigned char digest[32];
  mac(secret, proof_text(role, request_id, client_instance_id, instance_id), digest);
  return base64(digest, sizeof digest);
}

Status verify_proof(std::string_view secret, std::string_view presented, std::string_view request_id,
                    std::string_view client_instance_id, std::string_view target_instance_id) {
  // The length is settled first because the decode below reads 44 characters and writes 33 bytes
  // into a buffer of just that size.
  if (presented.size() != 44) return failure(code::authorization);
  unsigned char decoded[33];
  // EVP_DecodeBlock counts padding as zero bytes, so a well-formed text with one "=" also reports
  // 33, not 32; the padding has to be checked separately.
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(presented.data()), 44) != 33) {
    return failure(code::authorization);
  }
  // 44 characters spell 33 bytes; 32 need exactly one "=" of padding. Encoding the 32 bytes again
  // must give the same text, which also refuses set bits left over in the last character.
  if (presented[43] != '=' || presented[42] == '=') return failure(code::authorization);
  if (base64(decoded, 32) != presented) return failure(code::authorization);
  unsigned char expected[32];
  // The role is fixed here, so a proof computed under another role fails even when the secret and
  // all the ids match.
  mac(secret, proof_text("client", request_id, client_instance_id, target_instance_id), expected);
  if (CRYPTO_memcmp(decoded, expected, 32) != 0) return failure(code::authorization);
  return {};
}

// Hashing first makes both sides 32 bytes, so a presented text of any length can go through the
// fixed-size comparison.
bool equal(std::string_view presented, const unsigned char (&digest)[32]) {
  unsigned char hashed[32];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), hashed);
  return CRYPTO_memcmp(hashed, digest, 32) == 0;
}

nlohmann::json to_json(const Account& account) {
  return nlohmann::json{{"active", account.active},     {"email", account.email},
                        {"id", account.id},             {"incoming", account.incoming},
                        {"name", account.name},         {"verified", account.verified}};
}

Result<bool> Bridge::enabled(db::Connection& connection) {
  auto flag = detail::read_integer(connection, "SELECT enabled FROM email_bridge_state WHERE id=1");
  if (!flag) return fail(std::move(flag).error());
  // Any stored value other than 1 reads as disabled.
  return *flag == 1;
}

Result<bool> Bridge::enabled() {
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  return enabled(*connection);
}

Result<std::vector<std::string>> Bridge::selected(db::Connection& connection) {
  return detail::read_texts(connection, "SELECT stable_id FROM email_bridge_selected_accounts ORDER BY stable_id");
}

Result<std::vector<std::string>> Bridge::selected() {
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  return selected(*connection);
}

// Lists the accounts under their stable ids in one immediate transaction: count, add the missing
// ids, then read. Taking the write lock at the start keeps another writer from adding or removing
// accounts between these steps.
Result<std::vector<Account>> Bridge::accounts(db::Connection& connection) {
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return failure(code::storage);
  // Stable ids are made for the accounts that have none yet; usually there is nothing to write.
  auto ids = connection.prepare_cached(
      "SELECT a.id, m.stable_id IS NULL FROM smtp_accounts a LEFT JOIN email_bridge_account_ids m "
      "ON m.account_id = a.id ORDER BY a.id LIMIT 101");
  if (!ids) return failure(code::storage);
  std::size_t account_count = 0;
  std::vector<std::int64_t> unmapped;
  for (;;) {
    auto row = ids->step();
    if (!row) return failure(code::storage);
    if (!*row) break;
    ++account_count;
    // Column 1 is the IS NULL test on the left join: 1 for an account without a stable id.
    if (ids->get_int_at(1) != 0) unmapped.push_back(ids->get_int_at(0));
  }
  // The query stops at 101 rows, one past the cap, which is enough to tell: 100 accounts pass,
  // while 101 and 5000 both count as 101 and are refused before any id is written.
  if (account_count > kAccountCap) return failure(code::limit);
  if (!unmapped.empty()) {
    auto map = connection.prepare("INSERT OR IGNORE INTO email_bridge_account_ids(account_id, stable_id) VALUES(?1, ?2)");
    if (!map) return failure(code::storage);
    for (auto id : unmapped) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // round starts with a reset.
      map->reset();
      if (!map->bind(1, id).bind(2, uuid::v4()).run()) return failure(code::storage);
    }
  }
  // Runs after the inserts so that the inner join also finds the accounts mapped just now. An
  // account without an imap_accounts row gets 0 from COALESCE and is listed with incoming false.
  auto read = connection.prepare_cached(
      "SELECT m.stable_id, a.name, a.from_email, a.is_active, a.is_verified, "
      "COALESCE((SELECT i.enabled FROM imap_accounts i WHERE i.smtp_account_id = a.id), 0) "
      "FROM smtp_accounts a JOIN email_bridge_account_ids m ON m.account_id = a.id ORDER BY a.id");
  if (!read) return failure(code::storage);
  std::vector<Account> list;
  for (;;) {
    auto row = read->step();
    if (!row) return failure(code::storage);
    if (!*row) break;
    // Account is filled by position, so the column order of the query must follow the order of its
    // members.
    list.push_back(Account{read->get_text_at(0), read->get_text_at(1), read->get_text_at(2), read->get_int_at(3) != 0,
                           read->get_int_at(4) != 0, read->get_int_at(5) != 0});
  }
  // The list is handed out only once the new ids are committed; otherwise a caller could hold an
  // id that the next call replaces with a different one.
  if (!transaction->commit()) return failure(code::storage);
  return list;
}

Result<std::vector<Account>> Bridge::accounts() {
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  return accounts(*connection);
}

// Returns the client's newest unrevoked grant with its stored token, or makes a new one. Asking
// again therefore yields the same id and token, and `selected` is recorded only when a new row is
// written.
Result<IssuedGrant> Bridge::issue_grant(db::Connection& connection, std::string_view client_instance_id,
                                        const std::vector<std::string>& selected) {
  auto existing = connection.prepare_cached(
      "SELECT id FROM email_bridge_grants WHERE client_instance_id=?1 AND revoked=0 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!existing) return failure(code::storage);
  existing->bind(1, client_instance_id);
  auto row = existing->step();
  if (!row) return failure(code::storage);
  if (*row) {
    std::string id = existing->get_text_at(0);
    // When the token of an existing grant cannot be read, the vault's code goes back to the caller
    // and no second grant is made.
    auto token = vault_->get(id);
    if (!token) return fail(std::move(token).error());
    return IssuedGrant{std::move(id), std::move(*token)};
  }
  IssuedGrant grant{uuid::v4(), fresh_secret()};
  // No row without its token, and no token without its row: the token is written under a committed
  // step that removes it, and the row and the end of that step are one commit (a kill between
  // leaves the removal to the next start).
  const auto handle = entry(grant.id);
  if (!secret_rows::queue_removal(connection, handle)) return failure(code::storage);
  // If the store reports a failure, the queued removal stays in place, so an entry that was
  // written after all is still cleared later.
  if (auto stored = vault_->set(grant.id, grant.token); !stored) return fail(std::move(stored).error());
  // Every failure inside comes out as false, so the cleanup stands in one place, and the
  // transaction object is gone before that cleanup uses the connection again.
  auto named = [&]() -> bool {
    auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
    if (!transaction) return false;
    auto insert = connection.prepare(
        "INSERT INTO email_bridge_grants(id, client_instance_id, account_ids_json, scope) VALUES(?1, ?2, ?3, ?4)");
    if (!insert ||
        !insert->bind(1, grant.id).bind(2, client_instance_id).bind(3, nlohmann::json(selected).dump()).bind(4, kScope).run()) {
      return false;
    }
    return secret_rows::forget(connection, handle) && transaction->commit();
  }();
  if (!named) {
    // The token goes first and the queued step is dropped after it. If the removal fails, the step
    // remains and the caller gets the vault's code instead of qlmr.storage.
    if (auto removed = vault_->remove(grant.id); !removed) return fail(std::move(removed).error());
    (void)secret_rows::forget(connection, handle);
    return failure(code::storage);
  }
  return grant;
}

// The bearer has the form "<grant id>:<token>". A malformed bearer, an unknown, revoked or foreign
// grant and a wrong token all give the same qlmr.authorization, so the answer does not tell the
// caller which check failed.
Result<Grant> Bridge::authorize_bearer(db::Connection& connection, const std::optional<std::string>& bearer,
                                       std::string_view client_instance_id) {
  if (!bearer) return failure(code::authorization);
  // The split is at the first colon, so an id written as "urn:uuid:..." is cut to "urn" and
  // refused by the check below.
  const auto colon = bearer->find(':');
  if (colon == std::string::npos) return failure(code::authorization);
  std::string_view grant_id = std::string_view(*bearer).substr(0, colon);
  std::string_view token = std::string_view(*bearer).substr(colon + 1);
  // The shape is checked before the database or the credential store is asked anything.
  if (!is_uuid(grant_id) || token.size() != 64) return failure(code::authorization);

  auto read = connection.prepare_cached(
      "SELECT client_instance_id, account_ids_json, scope, revoked FROM email_bridge_grants WHERE id=?1");
  if (!read) return failure(code::storage);
  read->bind(1, grant_id);
  auto row = read->step();
  if (!row) return failure(code::storage);
  if (!*row) return failure(code::authorization);
  Grant grant{std::string(grant_id), read->get_text_at(0), read->get_text_at(1), read->get_text_at(2),
              read->get_int_at(3) != 0};
  // The row's own client must match the one named in the request, so a token issued to one client
  // does not work under another's id.
  if (grant.revoked || grant.client_instance_id != client_instance_id) return failure(code::authorization);
  auto stored = vault_->get(grant.id);
  if (!stored) return fail(std::move(stored).error());
  unsigned char digest[32];
  // `equal` hashes the presented token itself, so the stored one is hashed here to give it a
  // digest to compare with.
  SHA256(reinterpret_cast<const unsigned char*>(stored->data()), stored->size(), digest);
  if (!equal(token, digest)) return failure(code::authorization);
  return grant;
}

Status Bridge::revoke_grant(db::Connection& connection, std::string_view grant_id) {
  // The revocation and the step that removes the token in one commit, the token after it.
  const auto handle = entry(grant_id);
  {
    // The block ends the transaction before the credential store is called. From the commit on,
    // authorize_bearer refuses the grant by its revoked flag, whether or not the token still
    // exists.
    auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
    if (!transaction) return failure(code::storage);
    auto update = connection.prepare("UPDATE email_bridge_grants SET revoked=1 WHERE id=?1");
    if (!update || !update->bind(1, grant_id).run()) return failure(code::storage);
    if (!secret_rows::queue_removal(connection, handle) || !transaction->commit()) return failure(code::storage);
  }
  // A failure here is reported although the revocation already stands; the queued step is kept, so
  // the token can still be removed later.
  if (auto removed = vault_->remove(grant_id); !removed) return removed;
  (void)secret_rows::forget(connection, handle);
  return {};
}

}  // namespace quillmarsh::email_bridge
