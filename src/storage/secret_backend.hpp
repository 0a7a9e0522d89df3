#pragma once
// The operating system's credential store, reduced to the four operations the credential module
// needs. Entries are addressed by the two attributes `service` and `account`, the same pair that
// `secret-tool lookup service … account …` and the sibling applications use.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::secrets {

struct Entry {
  std::string service;
  std::string account;
  // What a person sees in a keyring manager; never used to find the entry.
  std::string label;
};

// A failed store call. `not_found` is told apart from every other cause.
struct BackendError {
  bool not_found = false;
  std::string cause;
};

template <class T>
using BackendResult = std::expected<T, BackendError>;

// Causes shared by the backends, so every store reports the same failure in the same words.
inline constexpr std::string_view kLockedCause = "the keyring is locked";
inline constexpr std::string_view kDeniedCause = "access to the keyring was denied";
inline constexpr std::string_view kUnavailableCause = "the Secret Service is not available";

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // Whether the entry can be addressed at all (the handle of the store's own API).
  virtual BackendResult<void> check(const Entry& entry) = 0;
  // The entry's secret, or not_found.
  virtual BackendResult<std::string> read(const Entry& entry) = 0;
  // Creates the entry or replaces its secret.
  virtual BackendResult<void> write(const Entry& entry, std::string_view secret) = 0;
  // Deletes the entry; not_found when there was none.
  virtual BackendResult<void> remove(const Entry& entry) = 0;
};

// The cause when an entry's attributes cannot name a store entry (empty, or not UTF-8 text).
std::string entry_problem(const Entry& entry);

// How long one store call may wait, an unlock prompt included, before it is abandoned.
inline constexpr std::chrono::milliseconds kDefaultStoreTimeout = std::chrono::seconds(20);

// The freedesktop Secret Service through libsecret. Every call is bounded by `timeout`; a call
// that runs out is cancelled (which also dismisses a pending unlock prompt) and fails.
std::shared_ptr<SecretBackend> make_libsecret_backend(
    std::chrono::milliseconds timeout = kDefaultStoreTimeout);

}  // namespace quillmarsh::secrets
