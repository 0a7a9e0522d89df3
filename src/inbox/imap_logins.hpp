#pragma once
// One session at a time per server login (host, port, user name): servers limit the sessions of a
// login (Dovecot's mail_max_userip_connections, a provider's per-user cap), so two accounts that
// share one are read one after the other, and a connection test waits for a pass that reads it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "inbox/imap_client.hpp"

namespace quillmarsh::imap_client {

struct ImapLogin {
  std::string host;  // lower case: host names are
  std::int64_t port = 0;
  std::string username;
  auto operator<=>(const ImapLogin&) const = default;
};

ImapLogin login_of(const ImapConnectionSettings& settings);

// Holds one login until dropped; others who want it wait meanwhile.
class ImapLoginLease {
 public:
  // Waits until no one else holds the login; nullopt when `until` came first.
  static std::optional<ImapLoginLease> take(const ImapLogin& login,
                                            std::chrono::steady_clock::time_point until =
                                                std::chrono::steady_clock::time_point::max());
  ImapLoginLease(ImapLoginLease&& other) noexcept;
  ImapLoginLease& operator=(ImapLoginLease&&) = delete;
  ImapLoginLease(const ImapLoginLease&) = delete;
  ~ImapLoginLease();

 private:
  explicit ImapLoginLease(ImapLogin login) : login_(std::move(login)) {}
  std::optional<ImapLogin> login_;
};

}  // namespace quillmarsh::imap_client
