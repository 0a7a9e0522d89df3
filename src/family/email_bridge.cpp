/*
 * Switches an HTTP email bridge on and off and keeps its state in two places: identity, enabled
 * flag, selected accounts and grants in the database, secrets in a vault. Start-up builds the
 * bridge and starts it only if the database says it was enabled. Starting binds the port,
 * publishes the instance id with a fresh secret, stores the flag and then runs the server;
 * disabling revokes the grants and clears the flag before it stops the server and empties the
 * vault. The policy mutex is tried, not waited for, and is taken before the server mutex. Failures
 * of the database and the vault are reduced to short codes.
 */
#include "family/email_bridge.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "common/json_input.hpp"
#include "common/uuid.hpp"
#include "family/email_bridge_http.hpp"

namespace quillmarsh::email_bridge {

// Copies the code into an owned string. The bare unexpected converts to a failed Result of any
// value type, so functions with different results can all return it.
std::unexpected<std::string> failure(std::string_view code) { return std::unexpected<std::string>(std::string(code)); }

namespace detail {

// For queries that must give a row, such as COUNT(*): no row is a storage failure here, not a
// zero.
Result<std::int64_t> read_integer(db::Connection& connection, std::string_view sql) {
  auto read = connection.prepare_cached(sql);
  if (!read) return failure(code::storage);
  auto row = read->step();
  if (!row || !*row) return failure(code::storage);
  return read->get_int_at(0);
}

// Collects the first column of every row. No rows gives an empty list, and a failure midway drops
// what was read so far.
Result<std::vector<std::string>> read_texts(db::Connection& connection, std::string_view sql) {
  auto read = connection.prepare_cached(sql);
  if (!read) return failure(code::storage);
  std::vector<std::string> texts;
  for (;;) {
    auto row = read->step();
    if (!row) return failure(code::storage);
    if (!*row) return texts;
    texts.push_back(read->get_text_at(0));
  }
}

}  // namespace detail

// ---- Vault ----

secrets::Entry entry(std::string_view account) {
  return {std::string(kService), std::string(account), "Quillmarsh email bridge (" + std::string(account) + ")"};
}

Result<std::string> ProtectedVault::get(std::string_view account) {
  auto handle = entry(account);
  // The check comes before the read so that the two failures stay apart: credential when the check
  // fails, authorization when the check passes but the read does not.
  if (!backend_->check(handle)) return failure(code::credential);
  auto secret = backend_->read(handle);
  if (!secret) return failure(code::authorization);
  return std::move(*secret);
}

Status ProtectedVault::set(std::string_view account, std::string_view secret) {
  auto handle = entry(account);
  if (!backend_->check(handle)) return failure(code::credential);
  if (!backend_->write(handle, secret)) return failure(code::credential);
  return {};
}

Status ProtectedVault::remove(std::string_view account) {
  auto handle = entry(account);
  if (!backend_->check(handle)) return failure(code::credential);
  // An entry that is already gone counts as removed, so a removal that was cut short can be
  // repeated from the start.
  if (auto removed = backend_->remove(handle); !removed && !removed.error().not_found) return failure(code::credential);
  return {};
}

// ---- Port ----

Result<std::uint16_t> parse_port(std::string_view text) {
  // The length limit keeps the number at 99999 or less before the range test, and the leading-zero
  // test refuses both "0" and "080".
  if (text.empty() || text.size() > 5 || text.front() == '0') return failure(code::port);
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must use up the whole text: "80x" stops at the x and is refused, while "65536" parses
  // fully and fails on the range.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return failure(code::port);
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> port_from_environment() {
  const char* value = std::getenv(kPortVariable.data());
  // Only an unset variable gives the default. One that is set but empty goes through parse_port
  // and becomes a port error.
  if (value == nullptr) return kDefaultPort;
  return parse_port(value);
}

// ---- State ----

Bridge::Bridge(Database database, Options options)
    : database_(std::move(database)),
      vault_(std::move(options.vault)),
      runtime_(options.runtime),
      port_(std::move(options.port)),
      clock_(std::move(options.clock)),
      running_(std::make_shared<std::atomic<bool>>(false)) {
  // Runs after the initialisers because now() reads clock_, which must be in place by then.
  policy_.window_start = now();
}

Bridge::~Bridge() {
  if (server_) server_->stop();
}

std::chrono::steady_clock::time_point Bridge::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<db::Connection> Bridge::connect() {
  auto connection = database_.connect();
  // Whatever kept the connection from opening, callers see it as busy.
  if (!connection) return failure(code::busy);
  return std::move(*connection);
}

Result<std::string> Bridge::instance() {
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  return instance(*connection);
}

Result<std::string> Bridge::instance(db::Connection& connection) {
  // Read first: every request asks, and only the very first one may have to write.
  auto read = connection.prepare_cached("SELECT instance_id FROM email_bridge_state WHERE id=1");
  if (!read) return failure(code::storage);
  auto row = read->step();
  if (!row) return failure(code::storage);
  if (*row) return read->get_text_at(0);
  // The statement has run to its end without a row; it is reset so that it can run again after the
  // insert.
  read->reset();
  // If another connection stores the row between the read and this insert, OR IGNORE leaves that
  // row alone. The second read then returns the stored id, which need not be the one generated
  // here.
  auto insert = connection.prepare("INSERT OR IGNORE INTO email_bridge_state(id,instance_id) VALUES(1,?1)");
  if (!insert || !insert->bind(1, uuid::v4()).run()) return failure(code::storage);
  row = read->step();
  if (!row || !*row) return failure(code::storage);
  return read->get_text_at(0);
}

Status Bridge::publish_bootstrap() {
  auto id = instance();
  if (!id) return fail(std::move(id).error());
  // Written by hand so the member order is fixed: instanceId first.
  std::string text;
  try {
    // Each call makes a new secret, so a successful publish replaces the one from an earlier
    // start. Serialising throws on text that is not valid UTF-8, and the catch turns that into a
    // code.
    text = "{\"instanceId\":" + nlohmann::json(*id).dump() + ",\"secret\":" + nlohmann::json(fresh_secret()).dump() + "}";
  } catch (...) {
    return failure(code::credential);
  }
  return vault_->set(kBootstrapEntry, text);
}

namespace {

Result<Bootstrap> decode_bootstrap(std::string_view text) {
  // Duplicates must be refused while parsing: a repeated "secret" would otherwise collapse into
  // one member, and the object would still pass the test for exactly two.
  auto parsed = json_input::parse(text, {.refuse_duplicate_keys = true});
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return failure(code::credential);
  auto id = parsed->find("instanceId");
  auto secret = parsed->find("secret");
  if (id == parsed->end() || secret == parsed->end() || !id->is_string() || !secret->is_string()) {
    return failure(code::credential);
  }
  return Bootstrap{id->get<std::string>(), secret->get<std::string>()};
}

bool hex_secret(std::string_view secret) {
  if (secret.size() != 64) return false;
  // The unsigned type matters: isxdigit is undefined for negative values, which a plain char above
  // 0x7F can give.
  for (unsigned char c : secret) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

}  // namespace

Result<Bootstrap> Bridge::bootstrap(db::Connection& connection) {
  auto text = vault_->get(kBootstrapEntry);
  if (!text) return fail(std::move(text).error());
  auto record = decode_bootstrap(*text);
  if (!record) return record;
  auto id = instance(connection);
  if (!id) return fail(std::move(id).error());
  // The vault and the database are separate stores and can drift apart, for example when the
  // database is replaced. A record naming another instance is refused as an identity error,
  // whereas a malformed record is a credential error.
  if (record->instance_id != *id || !hex_secret(record->secret)) return failure(code::identity);
  return record;
}

Result<Bootstrap> Bridge::bootstrap() {
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  return bootstrap(*connection);
}

std::uint16_t Bridge::bound_port() {
  std::lock_guard lock(server_mutex_);
  return server_ ? server_->port() : 0;
}

bool Bridge::serving() {
  std::lock_guard lock(server_mutex_);
  // A server object alone is not enough, since it stays in place after its task has ended;
  // bound_port still reports its port then.
  return server_ && running_->load();
}

Status Bridge::start() {
  if (auto id = instance(); !id) return fail(std::move(id).error());
  std::lock_guard lock(server_mutex_);
  // Starting a bridge that already serves changes nothing, and the published secret stays valid.
  if (server_ && running_->load()) return {};
  if (!port_) return failure(code::port);
  if (runtime_ == nullptr) return failure(code::unavailable);
  // Binding comes before publishing, so a port that cannot be bound leaves the stored secret and
  // the enabled flag as they were.
  auto server = HttpServer::bind(*runtime_, *port_);
  if (!server) return fail(std::move(server).error());
  // From here on a failure closes the listener again, so the port is free.
  if (auto published = publish_bootstrap(); !published) {
    (*server)->stop();
    return published;
  }
  auto connection = connect();
  if (!connection) {
    (*server)->stop();
    return fail(std::move(connection).error());
  }
  auto update = connection->prepare("UPDATE email_bridge_state SET enabled=1 WHERE id=1");
  if (!update || !update->run()) {
    (*server)->stop();
    return failure(code::storage);
  }
  running_->store(true);
  if (server_) server_->stop();  // an ended task: its listener is closed already
  server_ = std::move(*server);
  // shared_from_this needs a Bridge owned by a shared_ptr, as initialize makes it; on any other
  // Bridge it throws.
  server_->run(shared_from_this(), running_);
  return {};
}

// ---- Management ----

Status Bridge::check_account_cap() {
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  // The inner limit bounds the work: with 5000 accounts the count stops at 101. It must stay above
  // kAccountCap, or the count could never exceed the cap.
  auto count = detail::read_integer(*connection, "SELECT COUNT(*) FROM (SELECT id FROM smtp_accounts LIMIT 101)");
  if (!count) return fail(std::move(count).error());
  if (static_cast<std::size_t>(*count) > kAccountCap) return failure(code::limit);
  return {};
}

Result<nlohmann::json> Bridge::status() {
  auto id = instance();
  if (!id) return fail(std::move(id).error());
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  auto grants = detail::read_integer(*connection, "SELECT COUNT(*) FROM email_bridge_grants WHERE revoked=0");
  if (!grants) return fail(std::move(grants).error());
  // Taken from the live server, while enabled comes from the database. The two differ when a start
  // at launch failed: enabled stays true and running is false.
  const bool running = serving();
  auto is_enabled = enabled(*connection);
  if (!is_enabled) return fail(std::move(is_enabled).error());
  auto listed = accounts(*connection);
  if (!listed) return fail(std::move(listed).error());
  auto chosen = selected(*connection);
  if (!chosen) return fail(std::move(chosen).error());

  nlohmann::json list = nlohmann::json::array();
  for (const auto& account : *listed) list.push_back(to_json(account));
  return nlohmann::json{{"accounts", std::move(list)}, {"enabled", *is_enabled}, {"grants", *grants},
                        {"instanceId", *id},           {"running", running},    {"selected", *chosen}};
}

Status Bridge::select(const std::vector<std::string>& stable_ids) {
  if (stable_ids.size() > kAccountCap) return failure(code::invalid);
  std::set<std::string> distinct(stable_ids.begin(), stable_ids.end());
  // A repeated id makes the set smaller than the list: two equal ids give 1 against 2. An empty
  // list passes and clears the selection.
  if (distinct.size() != stable_ids.size()) return failure(code::invalid);
  auto listed = accounts();
  if (!listed) return fail(std::move(listed).error());
  std::set<std::string> known;
  for (const auto& account : *listed) known.insert(account.id);
  for (const auto& id : stable_ids) {
    if (!known.contains(id)) return failure(code::invalid);
  }

  std::unique_lock policy(policy_mutex_, std::try_to_lock);
  if (!policy.owns_lock()) return failure(code::busy);
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return failure(code::storage);
  if (!connection->execute("DELETE FROM email_bridge_selected_accounts")) return failure(code::storage);
  auto insert = connection->prepare("INSERT INTO email_bridge_selected_accounts(stable_id) VALUES(?1)");
  if (!insert) return failure(code::storage);
  for (const auto& id : stable_ids) {
    // A statement that has run must be reset before it takes a new binding; on the first round
    // this does nothing.
    insert->reset();
    if (!insert->bind(1, id).run()) return failure(code::storage);
  }
  // Every grant still in force gets the same list in the same transaction, so grants and selection
  // change together. Revoked grants keep their old list.
  auto update = connection->prepare("UPDATE email_bridge_grants SET account_ids_json=?1 WHERE revoked=0");
  if (!update || !update->bind(1, nlohmann::json(stable_ids).dump()).run()) return failure(code::storage);
  if (!transaction->commit()) return failure(code::storage);
  return {};
}

Status Bridge::disable() {
  std::unique_lock policy(policy_mutex_, std::try_to_lock);
  if (!policy.owns_lock()) return failure(code::busy);
  request_connection_.reset();  // nothing of the service stays open
  auto connection = connect();
  if (!connection) return fail(std::move(connection).error());
  {
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return failure(code::storage);
    // The first update has no condition and revokes every grant; the WHERE belongs to the second.
    // This is committed before the server stops and the vault is emptied, so if a later step fails
    // the bridge still stays off at the next launch.
    if (!connection->execute("UPDATE email_bridge_grants SET revoked=1; UPDATE email_bridge_state SET enabled=0 WHERE id=1")) {
      return failure(code::storage);
    }
    if (!transaction->commit()) return failure(code::storage);
  }
  {
    std::lock_guard lock(server_mutex_);
    if (server_) {
      server_->stop();
      server_.reset();
    }
  }
  running_->store(false);
  if (auto removed = vault_->remove(kBootstrapEntry); !removed) return removed;
  // Revoked grants keep their rows, so this lists the ids of earlier grants too. The loop ends at
  // the first failed removal, and calling disable again goes through all of them once more.
  auto ids = detail::read_texts(*connection, "SELECT id FROM email_bridge_grants");
  if (!ids) return fail(std::move(ids).error());
  for (const auto& id : *ids) {
    if (auto removed = vault_->remove(id); !removed) return removed;
  }
  return {};
}

// ---- Start-up ----

namespace {

// No connection, no row or a failed read all leave the bridge stopped, without a word.
bool stored_enabled(const Database& database) {
  auto connection = database.connect();
  if (!connection) return false;
  auto read = connection->prepare("SELECT enabled FROM email_bridge_state WHERE id=1");
  if (!read) return false;
  auto row = read->step();
  return row && *row && read->get_int_at(0) == 1;
}

}  // namespace

std::shared_ptr<Bridge> initialize(const Database& database, Bridge::Options options) {
  auto bridge = std::make_shared<Bridge>(database, std::move(options));
  // A failed start still returns a usable bridge, and the stored flag stays set, so the next
  // launch tries again. The printed code is the same whatever the cause.
  if (stored_enabled(database) && !bridge->start()) std::cerr << code::unavailable << std::endl;
  return bridge;
}

std::shared_ptr<Bridge> initialize(const Database& database, runtime::Runtime& runtime) {
  Bridge::Options options;
  options.vault = std::make_shared<ProtectedVault>(secrets::make_libsecret_backend());
  options.runtime = &runtime;
  // A bad port setting does not fail here; the error is kept in the options and start() reports
  // it.
  options.port = port_from_environment();
  return initialize(database, std::move(options));
}

}  // namespace quillmarsh::email_bridge
