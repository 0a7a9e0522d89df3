/*
 * Keeps one process-wide set of the logins in use, under one mutex: take() waits until a login is
 * absent and adds it, and the lease's destructor removes it and wakes the waiters.
 */
#include "inbox/imap_logins.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "common/text.hpp"

namespace quillmarsh::imap_client {

namespace {

struct HeldLogins {
  std::mutex mutex;
  std::condition_variable released;
  std::set<ImapLogin> held;
};

HeldLogins& held_logins() {
  static HeldLogins logins;
  return logins;
}

}  // namespace

ImapLogin login_of(const ImapConnectionSettings& settings) {
  return ImapLogin{text::ascii_lower(settings.host), settings.port, settings.username};
}

std::optional<ImapLoginLease> ImapLoginLease::take(const ImapLogin& login, std::chrono::steady_clock::time_point until) {
  auto& logins = held_logins();
  std::unique_lock lock(logins.mutex);
  const auto free = [&] { return !logins.held.contains(login); };
  if (until == std::chrono::steady_clock::time_point::max()) {
    logins.released.wait(lock, free);
  } else if (!logins.released.wait_until(lock, until, free)) {
    return std::nullopt;
  }
  logins.held.insert(login);
  return ImapLoginLease(login);
}

// Emptying the source makes its destructor return early, so a login is given back once.
ImapLoginLease::ImapLoginLease(ImapLoginLease&& other) noexcept : login_(std::exchange(other.login_, std::nullopt)) {}

ImapLoginLease::~ImapLoginLease() {
  if (!login_) return;
  auto& logins = held_logins();
  {
    std::lock_guard lock(logins.mutex);
    logins.held.erase(*login_);
  }
  // Waiters for different logins share this condition variable, so waking just one could wake the
  // wrong one.
  logins.released.notify_all();
}

}  // namespace quillmarsh::imap_client
