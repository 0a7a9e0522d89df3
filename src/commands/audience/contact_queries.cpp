#include "commands/audience/contact_queries.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <functional>
#include <set>

#include "common/text.hpp"
#include "storage/schema.hpp"

namespace quillmarsh::commands {

namespace {

constexpr std::int64_t kDefaultPage = 500;
constexpr std::int64_t kLargestPage = 1'000'000;

// Conditions name their parameters by number, so each optional part binds where it was added.
class Conditions {
 public:
  std::string add(std::variant<std::int64_t, std::string> value) {
    parameters_.push_back(std::move(value));
    return "?" + std::to_string(parameters_.size());
  }
  void require(std::string condition) { conditions_.push_back(std::move(condition)); }
  // The rows are read along the listing index, in the order a page wants them.
  void walk_listing() { walk_listing_ = true; }
  std::string source() const {
    return walk_listing_ ? "contacts c INDEXED BY idx_contacts_listing" : "contacts c";
  }
  // The number the next added parameter gets.
  int next() const { return static_cast<int>(parameters_.size() + 1); }

  std::string where() const {
    std::string sql;
    for (const auto& condition : conditions_) sql += (sql.empty() ? " WHERE " : " AND ") + condition;
    return sql;
  }
  void bind(db::Statement& statement) const {
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      std::visit([&](const auto& value) { statement.bind(static_cast<int>(i + 1), value); }, parameters_[i]);
    }
  }

 private:
  std::vector<std::string> conditions_;
  std::vector<std::variant<std::int64_t, std::string>> parameters_;
  bool walk_listing_ = false;
};

// The trigram index's query for a LIKE pattern's text: every run of three or more characters between
// its wildcards must occur; none when no run is that long (the index cannot narrow such a search).
std::optional<std::string> search_index_query(std::string_view pattern) {
  std::string match;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t end = std::min(pattern.find_first_of("%_", start), pattern.size());
    const std::string_view piece = pattern.substr(start, end - start);
    const auto characters = std::count_if(piece.begin(), piece.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    if (characters >= 3) {
      std::string quoted = "\"";
      for (char c : piece) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
      }
      match += (match.empty() ? "" : " AND ") + quoted + "\"";
    }
    start = end + 1;
  }
  if (match.empty()) return std::nullopt;
  return match;
}

// Whether the index's query leaves few enough rows to read them by id and sort them. When it leaves
// many, the rows match densely, and walking the listing in order finds a page's worth sooner.
constexpr std::int64_t kNarrowSearch = 10'000;

Result<bool> narrows_search(db::Connection& connection, const std::string& match) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM " + std::string(schema::kContactSearchTable) +
                                      " WHERE " + std::string(schema::kContactSearchTable) + " MATCH ?1 LIMIT ?2)");
  if (!statement) return db::unable("search contacts", statement.error());
  statement->bind(1, match).bind(2, kNarrowSearch + 1);
  auto row = statement->step();
  if (!row) return db::unable("search contacts", row.error());
  return *row && statement->get_int_at(0) <= kNarrowSearch;
}

// Whether more than `kNarrowSearch` contacts meet the conditions. A filter's index would then leave that
// many rows to sort for one page, where walking the listing in order finds the page sooner.
Result<bool> matches_many(db::Connection& connection, const Conditions& conditions) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM contacts c" + conditions.where() +
                                      " LIMIT " + std::to_string(kNarrowSearch + 1) + ")");
  if (!statement) return db::unable("read contacts", statement.error());
  conditions.bind(*statement);
  auto row = statement->step();
  if (!row) return db::unable("read contacts", row.error());
  return *row && statement->get_int_at(0) > kNarrowSearch;
}

// The conditions of every contact read of a query: not deleted, archived or not, its list, search and filters.
Result<Conditions> conditions_of(db::Connection& connection, const models::ContactQuery& query) {
  Conditions conditions;
  conditions.require("c.status <> 'deleted'");
  conditions.require(query.archived.value_or(false) ? "c.archived_at IS NOT NULL" : "c.archived_at IS NULL");
  if (query.list_id) {
    conditions.require("EXISTS (SELECT 1 FROM list_contacts lc WHERE lc.contact_id = c.id AND lc.list_id = " +
                       conditions.add(*query.list_id) + ")");
  }
  bool narrowed = false;
  if (query.search && !text::is_blank(*query.search)) {
    // LIKE folds ASCII letters itself, exactly as lower() would; the pattern keeps its wildcards.
    const std::string lowered = text::to_lower(text::trim(*query.search));
    // The substring index answers which rows can match at all; LIKE still decides, so the rows are
    // exactly those of the pattern alone.
    auto match = search_index_query(lowered);
    auto narrow = match ? narrows_search(connection, *match) : Result<bool>(false);
    if (!narrow) return std::unexpected(narrow.error());
    narrowed = *narrow;
    if (*narrow) {
      conditions.require("c.id IN (SELECT rowid FROM " + std::string(schema::kContactSearchTable) + " WHERE " +
                         std::string(schema::kContactSearchTable) + " MATCH " + conditions.add(*match) + ")");
    }
    const std::string p = conditions.add("%" + lowered + "%");
    conditions.require("(c.email LIKE " + p + " OR c.first_name LIKE " + p + " OR c.last_name LIKE " + p +
                       " OR c.display_name LIKE " + p + ")");
  }
  const std::pair<std::string_view, const std::optional<std::string>*> filters[] = {
      {"country", &query.country},   {"company", &query.company},
      {"language", &query.language}, {"consent", &query.consent},
      {"lead_source", &query.lead_source}, {"product", &query.product},
      {"purpose", &query.purpose},   {"verification_status", &query.verification_status},
      {"status", &query.status},
  };
  bool filtered = false;
  for (const auto& [column, value] : filters) {
    if (!*value || text::is_blank(**value)) continue;
    conditions.require("c." + std::string(column) + " = " + conditions.add(**value));
    filtered = true;
  }
  if (filtered && !narrowed) {
    auto many = matches_many(connection, conditions);
    if (!many) return std::unexpected(many.error());
    if (*many) conditions.walk_listing();
  }
  return conditions;
}

}  // namespace

Result<std::vector<models::Contact>> list_contacts(const Database& database, const models::ContactQuery& query) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto built = conditions_of(*connection, query);
  if (!built) return std::unexpected(built.error());
  Conditions& conditions = *built;
  const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, kLargestPage) : kDefaultPage;
  const std::int64_t offset = query.offset && *query.offset > 0 ? *query.offset : 0;
  const std::string limit_parameter = conditions.add(limit);
  const std::string offset_parameter = conditions.add(offset);

  const std::string sql = "SELECT " + std::string(kContactColumns) + " FROM " + conditions.source() + conditions.where() +
                          " ORDER BY c.created_at DESC, c.id DESC LIMIT " + limit_parameter + " OFFSET " +
                          offset_parameter;
  auto statement = connection->prepare(sql);
  if (!statement) return db::unable("prepare contacts", statement.error());
  conditions.bind(*statement);
  std::vector<models::Contact> contacts;
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("read contacts", row.error());
    if (!*row) break;
    contacts.push_back(contact_from_row(*statement));
  }
  return contacts;
}

Status for_each_contact(db::Connection& connection, const models::ContactQuery& query,
                        const std::function<Status(const models::Contact&)>& visit) {
  // Each page starts after the last row of the one before in listing order, so a page costs the
  // same wherever it lies and no contact is read twice or passed over.
  constexpr std::int64_t kPage = 1000;
  auto built = conditions_of(connection, query);
  if (!built) return std::unexpected(built.error());
  Conditions& first = *built;
  const int created_at = first.next();
  const std::string after_created = first.add(std::string());
  const std::string after_id = first.add(std::int64_t{0});
  const std::string page = first.add(kPage);
  Conditions later = first;
  later.require("(c.created_at, c.id) < (" + after_created + ", " + after_id + ")");
  const std::string tail = " ORDER BY c.created_at DESC, c.id DESC LIMIT " + page;
  const std::string head = "SELECT " + std::string(kContactColumns) + ", c.id AS page_id FROM " + first.source();
  auto opening = connection.prepare(head + first.where() + tail);
  if (!opening) return db::unable("prepare contacts", opening.error());
  auto following = connection.prepare(head + later.where() + tail);
  if (!following) return db::unable("prepare contacts", following.error());
  first.bind(*opening);
  db::Statement* statement = &*opening;
  for (;;) {
    std::int64_t rows = 0;
    std::string last_created;
    std::int64_t last_id = 0;
    for (;;) {
      auto row = statement->step();
      if (!row) return db::unable("read contacts", row.error());
      if (!*row) break;
      ++rows;
      auto contact = contact_from_row(*statement);
      last_created = contact.created_at;
      last_id = statement->get_int("page_id");
      if (auto done = visit(contact); !done) return done;
    }
    if (rows < kPage) return {};
    // A reset clears every binding: the page's own come back with the row it starts after.
    following->reset();
    later.bind(*following);
    following->bind(created_at, last_created).bind(created_at + 1, last_id);
    statement = &*following;
  }
}

Result<std::set<std::string>> contact_custom_keys(db::Connection& connection, const models::ContactQuery& query) {
  auto built = conditions_of(connection, query);
  if (!built) return std::unexpected(built.error());
  Conditions& conditions = *built;
  // Values that are not a JSON object hold no keys, as the contact reader sees them.
  conditions.require("json_valid(c.custom_fields)");
  conditions.require("json_type(c.custom_fields) = 'object'");
  auto statement = connection.prepare("SELECT DISTINCT j.key AS key FROM contacts c, json_each(c.custom_fields) j" +
                                      conditions.where());
  if (!statement) return db::unable("read custom field keys", statement.error());
  conditions.bind(*statement);
  std::set<std::string> keys;
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("read custom field keys", row.error());
    if (!*row) break;
    keys.insert(statement->get_text("key"));
  }
  return keys;
}

Result<std::int64_t> count_contacts(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      connection->prepare("SELECT COUNT(*) AS total FROM contacts WHERE status <> 'deleted' AND archived_at IS NULL");
  if (!statement) return db::unable("count contacts", statement.error());
  auto row = statement->step();
  if (!row) return db::unable("count contacts", row.error());
  return *row ? statement->get_int("total") : 0;
}

Result<models::Contact> contact_by_id(const Database& database, std::int64_t id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      connection->prepare("SELECT " + std::string(kContactColumns) + " FROM contacts c WHERE c.id = ?1");
  if (!statement) return db::unable("read the contact", statement.error());
  statement->bind(1, id);
  auto row = statement->step();
  if (!row) return db::unable("read the contact", row.error());
  if (!*row) return unable("read the contact", "Query returned no rows");
  return contact_from_row(*statement);
}

}  // namespace quillmarsh::commands
