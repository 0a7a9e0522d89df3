// The request protocol: the strict envelope, the request policy and the four actions.
#include <cctype>
#include <limits>

#include "common/json_input.hpp"
#include "family/email_bridge.hpp"

namespace quillmarsh::email_bridge {

namespace {

// The complete set of accepted keys. A new envelope field has to be added here as well, or
// decode_envelope refuses the requests that carry it.
constexpr std::string_view kKeys[] = {"version", "requestId", "clientInstanceId", "action", "targetInstanceId", "proof"};

// Does no bounds check: callers establish the size first, so that from + count stays within the
// text. Both letter cases count as hex digits.
bool hex_run(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Groups of 8, 4, 4, 4 and 12 digits with four hyphens make 36 characters, which puts the hyphens
// at 8, 13, 18 and 23. The size test comes first because the indexing below relies on it.
bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t at : {8u, 13u, 18u, 23u}) {
    if (text[at] != '-') return false;
  }
  return hex_run(text, 0, 8) && hex_run(text, 9, 4) && hex_run(text, 14, 4) && hex_run(text, 19, 4) &&
         hex_run(text, 24, 12);
}

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error, not an absence.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return failure(code::invalid);
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return failure(code::invalid);
  return found->get<std::string>();
}

}  // namespace

// Takes four spellings: 32 bare digits, 36 hyphenated, 38 in braces, and 45 with the
// nine-character urn prefix, which must be lower case. The version and variant digits are not
// examined.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) return hex_run(text, 0, 32);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
  if (text.starts_with("urn:uuid:")) return hyphenated(text.substr(9));
  return hyphenated(text);
}

Result<Envelope> decode_envelope(std::string_view body) {
  auto parsed = json_input::parse(body, {.refuse_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return failure(code::invalid);
  for (const auto& [key, value] : parsed->items()) {
    if (std::ranges::find(kKeys, std::string_view(key)) == std::end(kKeys)) return failure(code::invalid);
  }
  // An integer literal only: 2.0, "2", -2 and anything above 32 bits are other kinds to the reader.
  auto version = parsed->find("version");
  if (version == parsed->end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return failure(code::invalid);
  }
  Envelope envelope;
  // The range was tested on the 64-bit value first, since this cast alone would turn 4294967298
  // into 2 and let it pass as the supported version.
  envelope.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  auto request_id = required_text(*parsed, "requestId");
  auto client = required_text(*parsed, "clientInstanceId");
  auto action = required_text(*parsed, "action");
  auto target = optional_text(*parsed, "targetInstanceId");
  auto proof = optional_text(*parsed, "proof");
  // The fields are read before any is judged, so no result may be dereferenced above this line. A
  // missing and a mistyped field give the same code.
  if (!request_id || !client || !action || !target || !proof) return failure(code::invalid);
  envelope.request_id = std::move(*request_id);
  envelope.client_instance_id = std::move(*client);
  envelope.action = std::move(*action);
  envelope.target_instance_id = std::move(*target);
  envelope.proof = std::move(*proof);
  return envelope;
}

// Does not wait for the lock: a request that arrives while another is being handled gets the busy
// code. The policy counters and the shared database connection rely on this lock.
Result<nlohmann::json> Bridge::handle(Envelope envelope, std::optional<std::string> bearer) {
  std::unique_lock lock(policy_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return failure(code::busy);
  return handle_locked(envelope, bearer);
}

Result<nlohmann::json> Bridge::handle_locked(Envelope& envelope, const std::optional<std::string>& bearer) {
  // Steps in memory first: a refusal here costs no database or keyring access.
  const auto arrived = now();
  // A fixed window, not a sliding one: the first request at or after its end starts a new one at
  // its own arrival time and clears the count and the remembered ids together.
  if (arrived - policy_.window_start >= kWindow) {
    policy_.window_start = arrived;
    policy_.request_count = 0;
    policy_.seen_request_ids.clear();
  }
  // Raised before the comparison, so exactly kWindowRequests requests pass per window and the next
  // is refused. Requests refused further down have been counted too.
  if (++policy_.request_count > kWindowRequests) return failure(code::limit);
  if (envelope.version != 2) return failure(code::version);
  if (!is_uuid(envelope.request_id) || !is_uuid(envelope.client_instance_id)) return failure(code::invalid);
  // The id is recorded before the work is done, so a request that fails later has still used it
  // up; a retry within the window needs a new id.
  if (!policy_.seen_request_ids.insert(envelope.request_id).second) return failure(code::replay);

  // Requests come one at a time under the policy lock, so they share one connection: opening one
  // and reading the schema again would cost more than the whole request.
  if (!request_connection_) {
    auto opened = connect();
    if (!opened) return fail(std::move(opened).error());
    request_connection_.emplace(std::move(*opened));
  }
  auto answer = answer_request(envelope, bearer, *request_connection_);
  // A failed statement may mean a broken connection: the next request opens a fresh one.
  if ((!answer && answer.error() == code::storage) || request_connection_->in_transaction()) {
    // Also done when a transaction was left open, which the next request would otherwise find
    // itself inside.
    request_connection_.reset();
  }
  return answer;
}

// Expects handle_locked to have checked version, ids and replay. Being enabled and the target id
// are settled for every action; after that, capabilities needs no credential, connect needs a
// proof, and the rest need a bearer token.
Result<nlohmann::json> Bridge::answer_request(const Envelope& envelope, const std::optional<std::string>& bearer,
                                              db::Connection& connection) {
  auto id = instance(connection);
  if (!id) return fail(std::move(id).error());
  auto is_enabled = enabled(connection);
  if (!is_enabled) return fail(std::move(is_enabled).error());
  if (!*is_enabled) return failure(code::authorization);
  // An absent target compares unequal and is refused here as well, which is what allows the plain
  // dereference of it under connect.
  if (envelope.target_instance_id != *id) return failure(code::identity);

  if (envelope.action == "capabilities") {
    auto record = bootstrap(connection);
    if (!record) return fail(std::move(record).error());
    // The proof is computed from the bootstrap secret over this request's own ids, so it belongs
    // to this one exchange.
    return nlohmann::json{
        {"app", "quillmarsh"},
        {"capabilities", {std::string(kScope)}},
        {"instanceId", *id},
        {"proof", proof(record->secret, "server", envelope.request_id, envelope.client_instance_id, *id)},
        {"requestId", envelope.request_id},
        {"version", 2}};
  }

  if (envelope.action == "connect") {
    auto record = bootstrap(connection);
    if (!record) return fail(std::move(record).error());
    if (auto proven = verify_proof(record->secret, envelope.proof.value_or(""), envelope.request_id,
                                   envelope.client_instance_id, *envelope.target_instance_id);
        !proven) {
      return fail(std::move(proven).error());
    }
    auto chosen = selected(connection);
    if (!chosen) return fail(std::move(chosen).error());
    // The grant records the accounts selected at this moment; later changes to the selection do
    // not alter that record but are applied when accounts are listed.
    auto grant = issue_grant(connection, envelope.client_instance_id, *chosen);
    if (!grant) return fail(std::move(grant).error());
    return nlohmann::json{{"grantId", grant->id},
                          {"instanceId", *id},
                          {"scope", std::string(kScope)},
                          {"token", grant->token},
                          {"version", 2}};
  }

  // An unknown action reaches this point too, so without a valid token it fails on the token and
  // not on its name.
  auto grant = authorize_bearer(connection, bearer, envelope.client_instance_id);
  if (!grant) return fail(std::move(grant).error());
  // Placed before the scope test, so a client can give up a grant whatever scope it carries.
  if (envelope.action == "revoke") {
    if (auto revoked = revoke_grant(connection, grant->id); !revoked) return fail(std::move(revoked).error());
    return nlohmann::json{{"revoked", true}};
  }
  if (grant->scope != kScope || envelope.action != "accounts") return failure(code::scope);

  std::set<std::string> granted;
  auto list = json_input::parse(grant->account_ids_json);
  // A stored list that is not an array of strings is reported as a storage failure, which also
  // makes handle_locked drop the connection.
  if (!list || !list->is_array()) return failure(code::storage);
  for (const auto& item : *list) {
    if (!item.is_string()) return failure(code::storage);
    granted.insert(item.get<std::string>());
  }
  auto chosen = selected(connection);
  if (!chosen) return fail(std::move(chosen).error());
  std::set<std::string> shared(chosen->begin(), chosen->end());
  auto listed = accounts(connection);
  if (!listed) return fail(std::move(listed).error());
  nlohmann::json visible = nlohmann::json::array();
  for (const auto& account : *listed) {
    // An account must be in the grant and still be selected now. With a and b granted and b and c
    // selected, b alone is listed: deselecting a hides it at once, and c needs a new grant.
    if (granted.contains(account.id) && shared.contains(account.id)) visible.push_back(to_json(account));
  }
  return nlohmann::json{{"accounts", std::move(visible)}, {"instanceId", *id}, {"version", 2}};
}

}  // namespace quillmarsh::email_bridge
