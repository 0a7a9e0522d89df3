#pragma once
// The email bridge: a loopback HTTP service through which paired sibling applications read the
// sending accounts the user chose to share. Every failure is a short code ("qlmr.busy", ...), passed
// up unchanged; the database's and the keyring's own messages are dropped.
//
// Locks are only tried, never waited for, except the start lock; their order is management lock,
// policy lock, start lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/secret_backend.hpp"

namespace quillmarsh::runtime {
class Runtime;
}

namespace quillmarsh::email_bridge {

namespace code {
inline constexpr std::string_view busy = "qlmr.busy";
inline constexpr std::string_view limit = "qlmr.limit";
inline constexpr std::string_view version = "qlmr.version";
inline constexpr std::string_view invalid = "qlmr.invalid";
inline constexpr std::string_view replay = "qlmr.replay";
inline constexpr std::string_view authorization = "qlmr.authorization";
inline constexpr std::string_view identity = "qlmr.identity";
inline constexpr std::string_view scope = "qlmr.scope";
inline constexpr std::string_view storage = "qlmr.storage";
inline constexpr std::string_view credential = "qlmr.credential";
inline constexpr std::string_view port = "qlmr.port";
inline constexpr std::string_view consent = "qlmr.consent";
inline constexpr std::string_view unavailable = "qlmr.unavailable";
}  // namespace code

inline constexpr std::string_view kService = "com.quillmarsh.desktop.email-bridge";
inline constexpr std::string_view kBootstrapEntry = "fcqetw-g3";
inline constexpr std::string_view kScope = "accounts.read";
// Shared with every sibling application that pairs with this one.
inline constexpr std::string_view kProofLabel = "tandrel-email-bridge-v2/";
inline constexpr std::uint16_t kDefaultPort = 41873;
inline constexpr std::string_view kPortVariable = "QUILLMARSH_EMAIL_BRIDGE_PORT";
inline constexpr std::size_t kAccountCap = 100;
inline constexpr std::size_t kWindowRequests = 60;
inline constexpr std::chrono::seconds kWindow{60};
inline constexpr std::ptrdiff_t kPermits = 4;

std::unexpected<std::string> failure(std::string_view code);

namespace detail {
// The first column of the first row, or of every row; qlmr.storage for any failure or no row.
Result<std::int64_t> read_integer(db::Connection& connection, std::string_view sql);
Result<std::vector<std::string>> read_texts(db::Connection& connection, std::string_view sql);
}  // namespace detail

// The bridge's entries in the credential store: the bootstrap record and one token per grant.
class Vault {
 public:
  virtual ~Vault() = default;
  // The entry's text; qlmr.authorization when it cannot be read or does not exist.
  virtual Result<std::string> get(std::string_view account) = 0;
  // Creates or replaces; qlmr.credential on failure.
  virtual Status set(std::string_view account, std::string_view secret) = 0;
  // A missing entry counts as deleted; qlmr.credential on any other failure.
  virtual Status remove(std::string_view account) = 0;
};

// Every call goes to the store: no cache, since sibling applications and the user change entries.
class ProtectedVault final : public Vault {
 public:
  explicit ProtectedVault(std::shared_ptr<secrets::SecretBackend> backend) : backend_(std::move(backend)) {}
  Result<std::string> get(std::string_view account) override;
  Status set(std::string_view account, std::string_view secret) override;
  Status remove(std::string_view account) override;

 private:
  std::shared_ptr<secrets::SecretBackend> backend_;
};

secrets::Entry entry(std::string_view account);

struct Bootstrap {
  std::string instance_id;
  std::string secret;
};

// The request body, decoded strictly: exactly the six known keys, `version` an unsigned 32-bit
// integer literal, optional members null or text.
struct Envelope {
  std::uint32_t version = 0;
  std::string request_id;
  std::string client_instance_id;
  std::string action;
  std::optional<std::string> target_instance_id;
  std::optional<std::string> proof;
};
Result<Envelope> decode_envelope(std::string_view body);

// One of the four usual written forms of a UUID (plain hex, hyphenated, braced, urn:uuid:).
bool is_uuid(std::string_view text);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The fixed-window request policy, shared by every client of the process.
struct Policy {
  std::chrono::steady_clock::time_point window_start;
  std::uint64_t request_count = 0;
  std::set<std::string> seen_request_ids;
};

struct Account {
  std::string id;  // the stable id; the numeric id never leaves the application
  std::string name;
  std::string email;
  bool active = false;
  bool verified = false;
  bool incoming = false;
};
nlohmann::json to_json(const Account& account);

struct Grant {
  std::string id;
  std::string client_instance_id;
  std::string account_ids_json;
  std::string scope;
  bool revoked = false;
};

struct IssuedGrant {
  std::string id;
  std::string token;
};

// Proofs: HMAC-SHA256 keyed by the secret's 64 characters, padded standard Base64.
std::string proof(std::string_view secret, std::string_view role, std::string_view request_id,
                  std::string_view client_instance_id, std::string_view instance_id);
Status verify_proof(std::string_view secret, std::string_view presented, std::string_view request_id,
                    std::string_view client_instance_id, std::string_view target_instance_id);
// Hashes the presented bytes and compares the two digests without stopping at a difference.
bool equal(std::string_view presented, const unsigned char (&digest)[32]);
// 64 lower-case hex characters from two fresh random UUIDs.
std::string fresh_secret();

class HttpServer;

// The port the listener binds: QUILLMARSH_EMAIL_BRIDGE_PORT when it is a decimal port, the default
// without it; any other value makes every start fail with qlmr.port.
Result<std::uint16_t> port_from_environment();
Result<std::uint16_t> parse_port(std::string_view text);

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  struct Options {
    std::shared_ptr<Vault> vault;
    runtime::Runtime* runtime = nullptr;  // where the server task runs
    Result<std::uint16_t> port = kDefaultPort;  // 0 binds any free port (tests only)
    Clock clock;                                // the steady clock when empty
  };

  Bridge(Database database, Options options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const Database& database() const { return database_; }
  Vault& vault() { return *vault_; }

  // Instance id, created on first use; `connection` reuses the caller's.
  Result<std::string> instance();
  Result<std::string> instance(db::Connection& connection);
  Status publish_bootstrap();
  Result<Bootstrap> bootstrap(db::Connection& connection);
  Result<Bootstrap> bootstrap();
  // Starts the service unless it serves already.
  Status start();

  // The request protocol; `bearer` is what followed "Bearer " in the Authorization header.
  Result<nlohmann::json> handle(Envelope envelope, std::optional<std::string> bearer);

  Result<bool> enabled(db::Connection& connection);
  Result<bool> enabled();
  Result<std::vector<std::string>> selected(db::Connection& connection);
  Result<std::vector<std::string>> selected();
  Result<std::vector<Account>> accounts(db::Connection& connection);
  Result<std::vector<Account>> accounts();
  Result<IssuedGrant> issue_grant(db::Connection& connection, std::string_view client_instance_id,
                                  const std::vector<std::string>& selected);
  Result<Grant> authorize_bearer(db::Connection& connection, const std::optional<std::string>& bearer,
                                 std::string_view client_instance_id);
  Status revoke_grant(db::Connection& connection, std::string_view grant_id);

  // Management.
  Result<nlohmann::json> status();
  Status select(const std::vector<std::string>& stable_ids);
  Status disable();
  // qlmr.limit when the store holds more than 100 SMTP accounts.
  Status check_account_cap();
  bool serving();
  // The bound port while serving, else 0.
  std::uint16_t bound_port();

  std::mutex& management_lock() { return management_; }
  std::mutex& policy_lock() { return policy_mutex_; }
  std::counting_semaphore<kPermits>& permits() { return permits_; }
  runtime::Runtime& runtime() { return *runtime_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  Result<db::Connection> connect();
  Result<nlohmann::json> handle_locked(Envelope& envelope, const std::optional<std::string>& bearer);
  Result<nlohmann::json> answer_request(const Envelope& envelope, const std::optional<std::string>& bearer,
                                        db::Connection& connection);

  Database database_;
  std::shared_ptr<Vault> vault_;
  runtime::Runtime* runtime_;
  Result<std::uint16_t> port_;
  Clock clock_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::counting_semaphore<kPermits> permits_{kPermits};
  std::mutex policy_mutex_;
  Policy policy_;
  std::optional<db::Connection> request_connection_;  // the requests' own; under the policy lock
  std::mutex server_mutex_;  // the start lock
  std::shared_ptr<HttpServer> server_;
  std::mutex management_;
};

// Builds the bridge over the process keyring and starts it when it was enabled before; a failed
// start writes "qlmr.unavailable" on standard error and start-up goes on.
std::shared_ptr<Bridge> initialize(const Database& database, runtime::Runtime& runtime);
// The same with the caller's options (tests, benchmarks).
std::shared_ptr<Bridge> initialize(const Database& database, Bridge::Options options);

}  // namespace quillmarsh::email_bridge
