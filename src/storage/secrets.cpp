/*
 * Reads, writes and deletes passwords in a backend store, with one in-memory cache for each of
 * three services. The id-based methods and the `*_entry` methods both end in the private `get`,
 * `set` and `remove`, which take the error texts and the cache as arguments; a read tries the
 * cache first, and a write or delete updates it only after the backend is done. The free functions
 * at the end forward to one process-wide store, created on first use and replaceable by tests.
 */
#include "storage/secrets.hpp"

#include <atomic>
#include <string>

namespace quillmarsh::secrets {

// An empty result means `not_cached`, so a broken cache sends its callers on to the store. Copying
// the secret out can run out of memory, which is caught here just as in an update.
CacheLookup SecretCache::lookup(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (broken_) return {};
  try {
    auto found = entries_.find(name);
    if (found == entries_.end()) return {};
    if (!found->second) return {CacheLookup::Outcome::absent, {}};
    return {CacheLookup::Outcome::value, *found->second};
  } catch (...) {
    broken_ = true;
    return {};
  }
}

// `std::nullopt` is kept as a known absence, not erased: after a delete the name stays in the map
// and the next lookup gives `absent` without asking the store.
void SecretCache::remember(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    entries_.insert_or_assign(name, std::move(value));
  } catch (...) {
    // A half-done update may leave a stale entry behind: stop trusting the cache at all.
    broken_ = true;
  }
}

// `try_emplace` leaves an existing name as it is. If `look_up` finds nothing, a write then stores
// and remembers a password, and only after that this runs, the password stays cached;
// `insert_or_assign` would turn it into an absence.
void SecretCache::remember_absence(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    entries_.try_emplace(name, std::nullopt);
  } catch (...) {
    broken_ = true;
  }
}

bool SecretCache::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

CacheLookup cached_secret(const SecretCache& cache, const std::string& name) { return cache.lookup(name); }

void remember_secret(SecretCache& cache, const std::string& name, std::optional<std::string> value) {
  cache.remember(name, std::move(value));
}

// The name is the cache key and is also saved in queued steps, so id 7 has to give
// `smtp-account-7` in every run.
Entry entry(std::int64_t account_id) {
  return {std::string(kSmtpService), "smtp-account-" + std::to_string(account_id),
          "Quillmarsh SMTP password (sending account " + std::to_string(account_id) + ")"};
}

Entry imap_entry(std::int64_t account_id) {
  return {std::string(kImapService), "imap-account-" + std::to_string(account_id),
          "Quillmarsh IMAP password (sending account " + std::to_string(account_id) + ")"};
}

Entry integration_entry(std::string_view name) {
  return {std::string(kIntegrationService), std::string(name),
          "Quillmarsh integration credential (" + std::string(name) + ")"};
}

// The user's texts of one kind of secret.
struct CredentialStore::Kind {
  std::string_view not_configured;
  // This text and the two below end in a colon and are completed with the backend's cause by
  // `failure`; `not_configured` is a whole sentence.
  std::string_view read_failed;
  std::string_view write_failed;
  std::string_view delete_failed;
};

namespace {

constexpr std::string_view kHandleFailed = "Unable to access the operating-system credential store: ";

const CredentialStore::Kind kSmtp{
    "The SMTP password has not been configured.",
    "Unable to read the protected SMTP password: ",
    "Unable to protect the SMTP password: ",
    "Unable to remove the protected SMTP password: ",
};
const CredentialStore::Kind kImap{
    "The IMAP password has not been configured.",
    "Unable to read the protected IMAP password: ",
    "Unable to protect the IMAP password: ",
    "Unable to remove the protected IMAP password: ",
};
const CredentialStore::Kind kIntegration{
    "The integration credential has not been configured.",
    "Unable to read the protected integration credential: ",
    "Unable to protect the integration credential: ",
    "Unable to remove the protected integration credential: ",
};

std::unexpected<std::string> failure(std::string_view text, std::string_view cause) {
  std::string message(text);
  message.append(cause);
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

// Only a value or a definite absence is remembered. A failed `check`, or a read that fails for
// another reason, leaves the cache alone, so the next call asks the store again.
Result<std::string> CredentialStore::get(const Kind& kind, SecretCache& cache, const Entry& entry) {
  auto known = cached_secret(cache, entry.account);
  if (known.outcome == CacheLookup::Outcome::value) return std::move(known.value);
  if (known.outcome == CacheLookup::Outcome::absent) return fail(std::string(kind.not_configured));

  if (auto checked = backend_->check(entry); !checked) return failure(kHandleFailed, checked.error().cause);
  auto secret = backend_->read(entry);
  if (!secret) {
    if (secret.error().not_found) {
      remember_secret(cache, entry.account, std::nullopt);
      return fail(std::string(kind.not_configured));
    }
    return failure(kind.read_failed, secret.error().cause);
  }
  remember_secret(cache, entry.account, *secret);
  return secret.value();
}

Status CredentialStore::set(const Kind& kind, SecretCache& cache, const Entry& entry, std::string_view secret) {
  if (auto checked = backend_->check(entry); !checked) return failure(kHandleFailed, checked.error().cause);
  if (auto written = backend_->write(entry, secret); !written) return failure(kind.write_failed, written.error().cause);
  // Reached only once the backend has accepted the value; a failed write leaves the cache as it
  // was.
  remember_secret(cache, entry.account, std::string(secret));
  return {};
}

Status CredentialStore::remove(const Kind& kind, SecretCache& cache, const Entry& entry) {
  if (auto checked = backend_->check(entry); !checked) return failure(kHandleFailed, checked.error().cause);
  // An entry already gone counts as removed, which lets a removal step be repeated after a kill.
  if (auto removed = backend_->remove(entry); !removed && !removed.error().not_found) {
    return failure(kind.delete_failed, removed.error().cause);
  }
  remember_secret(cache, entry.account, std::nullopt);
  return {};
}

// The entry, cache and texts passed here and in the methods below must belong to the same kind;
// `get`, `set` and `remove` do not compare them.
Result<std::string> CredentialStore::get_smtp_password(std::int64_t account_id) {
  return get(kSmtp, SMTP_SECRET_CACHE, entry(account_id));
}
Status CredentialStore::set_smtp_password(std::int64_t account_id, std::string_view password) {
  return set(kSmtp, SMTP_SECRET_CACHE, entry(account_id), password);
}
Status CredentialStore::delete_smtp_password(std::int64_t account_id) {
  return remove(kSmtp, SMTP_SECRET_CACHE, entry(account_id));
}

Result<std::string> CredentialStore::get_imap_password(std::int64_t account_id) {
  return get(kImap, IMAP_SECRET_CACHE, imap_entry(account_id));
}
Status CredentialStore::set_imap_password(std::int64_t account_id, std::string_view password) {
  return set(kImap, IMAP_SECRET_CACHE, imap_entry(account_id), password);
}
Status CredentialStore::delete_imap_password(std::int64_t account_id) {
  return remove(kImap, IMAP_SECRET_CACHE, imap_entry(account_id));
}

Result<std::string> CredentialStore::get_integration_secret(std::string_view name) {
  return get(kIntegration, INTEGRATION_SECRET_CACHE, integration_entry(name));
}
Status CredentialStore::set_integration_secret(std::string_view name, std::string_view secret) {
  return set(kIntegration, INTEGRATION_SECRET_CACHE, integration_entry(name), secret);
}
Status CredentialStore::delete_integration_secret(std::string_view name) {
  return remove(kIntegration, INTEGRATION_SECRET_CACHE, integration_entry(name));
}

// A service that is neither IMAP nor integrations falls to SMTP. The cache pointer points into
// this store and is valid only as long as the store is.
std::pair<const CredentialStore::Kind*, SecretCache*> CredentialStore::kind_of(const Entry& entry) {
  if (entry.service == kImapService) return {&kImap, &IMAP_SECRET_CACHE};
  if (entry.service == kIntegrationService) return {&kIntegration, &INTEGRATION_SECRET_CACHE};
  return {&kSmtp, &SMTP_SECRET_CACHE};
}

// Works on the name as given, which is how staged names such as `smtp-account-7.staged` are
// reached; the id-based methods cannot form them.
Result<std::string> CredentialStore::get_entry(const Entry& entry) {
  auto [kind, cache] = kind_of(entry);
  return get(*kind, *cache, entry);
}
Status CredentialStore::set_entry(const Entry& entry, std::string_view secret) {
  auto [kind, cache] = kind_of(entry);
  return set(*kind, *cache, entry, secret);
}
Status CredentialStore::delete_entry(const Entry& entry) {
  auto [kind, cache] = kind_of(entry);
  return remove(*kind, *cache, entry);
}
bool CredentialStore::known_missing(const Entry& entry) const {
  // Repeats the choice made in `kind_of`, which is not const, so a new service has to be added in
  // both. False also covers a name never asked for and a broken cache, so it does not prove that
  // the entry exists.
  const SecretCache& cache = entry.service == kImapService         ? IMAP_SECRET_CACHE
                             : entry.service == kIntegrationService ? INTEGRATION_SECRET_CACHE
                                                                    : SMTP_SECRET_CACHE;
  return cached_secret(cache, entry.account).outcome == CacheLookup::Outcome::absent;
}

// A found value is not cached, and a failed check or another read error changes nothing, so an
// unreachable store is not taken for a missing password.
void CredentialStore::look_up(const Entry& entry) {
  if (!backend_->check(entry)) return;
  auto read = backend_->read(entry);
  if (!read && read.error().not_found) kind_of(entry).second->remember_absence(entry.account);
}

bool CredentialStore::integration_secret_exists(std::string_view name) {
  auto handle = integration_entry(name);
  if (!backend_->check(handle)) return false;
  return backend_->read(handle).has_value();
}

namespace {

std::atomic<std::shared_ptr<CredentialStore>>& process_slot() {
  static std::atomic<std::shared_ptr<CredentialStore>> slot;
  return slot;
}

}  // namespace

// Hands out a shared pointer, so a caller keeps its store alive even if the slot is replaced
// meanwhile.
std::shared_ptr<CredentialStore> process_store() {
  auto& slot = process_slot();
  if (auto current = slot.load()) return current;
  auto fresh = std::make_shared<CredentialStore>(make_libsecret_backend());
  std::shared_ptr<CredentialStore> expected;
  // Two first callers race: one store wins and both use it.
  if (slot.compare_exchange_strong(expected, fresh)) return fresh;
  // The failed exchange has loaded the winner's pointer into `expected`; `fresh` is dropped
  // unused.
  return expected;
}

void replace_process_store_for_tests(std::shared_ptr<SecretBackend> backend) {
  // The new store starts with empty caches, so nothing remembered from the earlier backend is
  // served.
  process_slot().store(std::make_shared<CredentialStore>(std::move(backend)));
}

// These wrappers fetch the store on each call, so a replaced one takes effect at the next call.
Result<std::string> get_smtp_password(std::int64_t account_id) { return process_store()->get_smtp_password(account_id); }
Status set_smtp_password(std::int64_t account_id, std::string_view password) {
  return process_store()->set_smtp_password(account_id, password);
}
Status delete_smtp_password(std::int64_t account_id) { return process_store()->delete_smtp_password(account_id); }
Result<std::string> get_imap_password(std::int64_t account_id) { return process_store()->get_imap_password(account_id); }
Status set_imap_password(std::int64_t account_id, std::string_view password) {
  return process_store()->set_imap_password(account_id, password);
}
Status delete_imap_password(std::int64_t account_id) { return process_store()->delete_imap_password(account_id); }
Result<std::string> get_integration_secret(std::string_view name) {
  return process_store()->get_integration_secret(name);
}
Status set_integration_secret(std::string_view name, std::string_view secret) {
  return process_store()->set_integration_secret(name, secret);
}
Status delete_integration_secret(std::string_view name) { return process_store()->delete_integration_secret(name); }
bool integration_secret_exists(std::string_view name) { return process_store()->integration_secret_exists(name); }

}  // namespace quillmarsh::secrets
