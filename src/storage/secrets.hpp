#pragma once
// Passwords and keys live only in the operating system's credential store, never in the database.
// Each kind of secret has its own service and its own process-wide cache: after the first read the
// cache remembers the value or its absence, and every successful write or delete here updates it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "storage/secret_backend.hpp"

namespace quillmarsh::secrets {

inline constexpr std::string_view kSmtpService = "com.quillmarsh.desktop.smtp";
inline constexpr std::string_view kImapService = "com.quillmarsh.desktop.imap";
inline constexpr std::string_view kIntegrationService = "com.quillmarsh.desktop.integrations";

inline constexpr std::string_view kAiApiKey = "ai-api-key";
inline constexpr std::string_view kGoogleAnalyticsServiceAccount = "google-analytics-service-account";

// What one cache knows of one entry name.
struct CacheLookup {
  enum class Outcome { not_cached, absent, value };
  Outcome outcome = Outcome::not_cached;
  std::string value;
};

// Entry name -> secret text or known absence. The mutex is held for one lookup or one update only.
// An update that fails while holding it marks the cache broken; a broken cache is bypassed.
class SecretCache {
 public:
  CacheLookup lookup(const std::string& name) const;
  void remember(const std::string& name, std::optional<std::string> value);
  // Remembers an absence only when nothing is known of the name (a write meanwhile wins).
  void remember_absence(const std::string& name);
  bool broken() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> entries_;
  mutable bool broken_ = false;
};

CacheLookup cached_secret(const SecretCache& cache, const std::string& name);
void remember_secret(SecretCache& cache, const std::string& name, std::optional<std::string> value);

// Entry handles of the three kinds.
Entry entry(std::int64_t account_id);
Entry imap_entry(std::int64_t account_id);
Entry integration_entry(std::string_view name);

// The credential operations over one backend with its own three caches. The application has one,
// over libsecret (process_store); tests build their own over an in-memory backend.
class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<SecretBackend> backend);

  Result<std::string> get_smtp_password(std::int64_t account_id);
  Status set_smtp_password(std::int64_t account_id, std::string_view password);
  Status delete_smtp_password(std::int64_t account_id);

  Result<std::string> get_imap_password(std::int64_t account_id);
  Status set_imap_password(std::int64_t account_id, std::string_view password);
  Status delete_imap_password(std::int64_t account_id);

  Result<std::string> get_integration_secret(std::string_view name);
  Status set_integration_secret(std::string_view name, std::string_view secret);
  Status delete_integration_secret(std::string_view name);
  // Asks the store itself, bypassing the cache; any failure counts as absent.
  bool integration_secret_exists(std::string_view name);

  // Any entry of the three services by its handle, with that service's cache and texts.
  Result<std::string> get_entry(const Entry& entry);
  Status set_entry(const Entry& entry, std::string_view secret);
  Status delete_entry(const Entry& entry);
  // True when the store was asked and had no such entry; nothing is asked here.
  bool known_missing(const Entry& entry) const;
  // Asks the store itself whether the entry exists; a missing one is remembered as missing.
  void look_up(const Entry& entry);

  SecretCache SMTP_SECRET_CACHE;
  SecretCache IMAP_SECRET_CACHE;
  SecretCache INTEGRATION_SECRET_CACHE;

  struct Kind;

 private:
  Result<std::string> get(const Kind& kind, SecretCache& cache, const Entry& entry);
  Status set(const Kind& kind, SecretCache& cache, const Entry& entry, std::string_view secret);
  Status remove(const Kind& kind, SecretCache& cache, const Entry& entry);
  std::pair<const Kind*, SecretCache*> kind_of(const Entry& entry);

  std::shared_ptr<SecretBackend> backend_;
};

// The application's store, over libsecret, created on first use.
std::shared_ptr<CredentialStore> process_store();
// Lets tests of other modules run the free functions below against an in-memory backend, so
// parallel test programs never share keyring entries. The application never calls it.
void replace_process_store_for_tests(std::shared_ptr<SecretBackend> backend);

Result<std::string> get_smtp_password(std::int64_t account_id);
Status set_smtp_password(std::int64_t account_id, std::string_view password);
Status delete_smtp_password(std::int64_t account_id);
Result<std::string> get_imap_password(std::int64_t account_id);
Status set_imap_password(std::int64_t account_id, std::string_view password);
Status delete_imap_password(std::int64_t account_id);
Result<std::string> get_integration_secret(std::string_view name);
Status set_integration_secret(std::string_view name, std::string_view secret);
Status delete_integration_secret(std::string_view name);
bool integration_secret_exists(std::string_view name);

}  // namespace quillmarsh::secrets
