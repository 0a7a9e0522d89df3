#pragma once
// Judges one e-mail address without contacting a mail server: syntax, then the MX records of
// its domain. Never fails; every problem becomes a status with one sentence for the user.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh::verification {

struct ResolverOptions {
  // "host" or "host:port" ("[::1]:53" for IPv6); empty means the system's resolver configuration.
  std::vector<std::string> servers;
  std::chrono::milliseconds timeout{3000};  // first try; c-ares doubles it on each further round
  int tries = 2;
};

// The system resolver, or the loopback servers named by QUILLMARSH_DNS_SERVERS (comma-separated
// "host:port"), read once. A variable that names any other address leaves `servers` holding it,
// and the resolver refuses to start with it.
const ResolverOptions& default_resolver_options();

// Blocking; run it on the blocking pool.
models::EmailVerificationResult verify_email_address(std::string_view address);
models::EmailVerificationResult verify_email_address(std::string_view address, const ResolverOptions& options);

// Whether one TXT record at `name` contains `expected`: a record's character strings are joined
// before the test, ill-formed UTF-8 reads as U+FFFD. Fails when the resolver cannot start, the name
// is no DNS name, or the lookup fails (a name without records may come back either way).
// Blocking; run it on the blocking pool.
Result<bool> txt_record_contains(std::string_view name, std::string_view expected);
Result<bool> txt_record_contains(std::string_view name, std::string_view expected, const ResolverOptions& options);

// Only loopback servers may be given: "127.0.0.1:5353", "[::1]:53", "127.0.0.2".
Status check_loopback_servers(const std::vector<std::string>& servers);

}  // namespace quillmarsh::verification
