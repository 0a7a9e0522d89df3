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
  // The rows are read from the top of the substring index, whose keys follow the listing order.
  void walk_search_index() { walk_search_index_ = true; }
  bool walks_search_index() const { return walk_search_index_; }
  std::string source() const {
    if (walk_search_index_) {
      // The index's rows are read first and in key order; keys at zero or above (the only ones read
      // this way) map to their id with one remainder.
      return std::string(schema::kContactSearchTable) + " CROSS JOIN contacts c ON c.id = 2147483647 - " +
             std::string(schema::kContactSearchTable) + ".rowid % " + std::to_string(schema::kContactSearchKeyStep);
    }
    return walk_listing_ ? "contacts c INDEXED BY idx_contacts_listing" : "contacts c";
  }
  std::string order() const {
    return walk_search_index_ ? std::string(schema::kContactSearchTable) + ".rowid" : "c.created_at DESC, c.id DESC";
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
  bool walk_search_index_ = false;
};

// A term or phrase of the index's query language.
std::string index_phrase(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A short search that begins more terms than this is common enough that walking the listing in order
// finds a page soon; the terms of a rarer one are read one seek each.
constexpr std::size_t kShortTerms = 256;

// Every term of the substring index that begins with `prefix` (one or two characters), at most
// `kShortTerms`; nullopt when there are more.
Result<std::optional<std::vector<std::string>>> terms_beginning(db::Connection& connection, const std::string& prefix) {
  auto next = connection.prepare("SELECT term FROM " + std::string(schema::kContactSearchTerms) +
                                 " WHERE term >= ?1 LIMIT 1");
  if (!next) return db::unable("search contacts", next.error());
  std::vector<std::string> terms;
  std::string from = prefix;
  for (;;) {
    next->reset();
    next->bind(1, from);
    auto row = next->step();
    if (!row) return db::unable("search contacts", row.error());
    if (!*row) break;
    std::string term = next->get_text_at(0);
    if (!term.starts_with(prefix)) break;
    if (terms.size() == kShortTerms) return std::optional<std::vector<std::string>>();
    // Every term is three characters, so none lies between this one and its last byte raised.
    from = term;
    from.back() = static_cast<char>(static_cast<unsigned char>(from.back()) + 1);
    terms.push_back(std::move(term));
  }
  return std::optional<std::vector<std::string>>(std::move(terms));
}

// The runs of a LIKE pattern's text between its wildcards.
std::vector<std::string_view> runs_of(std::string_view pattern) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t end = std::min(pattern.find_first_of("%_", start), pattern.size());
    runs.push_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return runs;
}

// The substring index's query for a LIKE pattern's text, or nullopt when the index cannot narrow it.
// Every run of three or more characters between its wildcards must occur (its trigrams must).
// Failing such a run, its longest run (one or two characters) must begin one of the index's terms:
// each indexed value ends in two marks, so a character begins a trigram at every place it occurs.
// An empty query: no row can match.
Result<std::optional<std::string>> search_index_query(db::Connection& connection, std::string_view pattern) {
  std::string match;
  std::string_view longest_short_run;
  for (const std::string_view run : runs_of(pattern)) {
    const std::size_t length = characters(run);
    if (length >= 3) {
      // Trigrams side by side over the run (the last one ending with it): each must occur. Fewer
      // terms to step through than the whole phrase, and LIKE decides anyway.
      std::vector<std::size_t> starts;  // byte offset of each character
      for (std::size_t at = 0; at < run.size(); ++at) {
        if ((static_cast<unsigned char>(run[at]) & 0xC0) != 0x80) starts.push_back(at);
      }
      starts.push_back(run.size());
      for (std::size_t i = 0;; i += 3) {
        const std::size_t first = std::min(i, length - 3);
        match += (match.empty() ? "" : " AND ") + index_phrase(run.substr(starts[first], starts[first + 3] - starts[first]));
        if (first + 3 >= length) break;
      }
    } else if (length > characters(longest_short_run)) {
      longest_short_run = run;
    }
  }
  if (!match.empty()) return std::optional<std::string>(match);
  if (longest_short_run.empty()) return std::optional<std::string>();
  auto terms = terms_beginning(connection, std::string(longest_short_run));
  if (!terms) return std::unexpected(terms.error());
  if (!*terms) return std::optional<std::string>();
  for (const auto& term : **terms) match += (match.empty() ? "" : " OR ") + index_phrase(term);
  return std::optional<std::string>(match);
}

// Whether any row the index's query finds has a key out of the listing order (a hand-written
// creation time of another form): the index's order then cannot stand for the listing's.
Result<bool> finds_unordered(db::Connection& connection, const std::string& match) {
  const std::string table(schema::kContactSearchTable);
  auto statement =
      connection.prepare("SELECT 1 FROM " + table + " WHERE " + table + " MATCH ?1 AND rowid < 0 LIMIT 1");
  if (!statement) return db::unable("search contacts", statement.error());
  statement->bind(1, match);
  auto row = statement->step();
  if (!row) return db::unable("search contacts", row.error());
  return *row;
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

// How a read may take its rows: from the top of the substring index (a page or a walk in listing
// order over `contacts c` joined to it), or only through `contacts c`.
// Or only by the LIKE conditions, the substring index left aside.
enum class Reading { search_index_order, contacts_only, like_only };

// The conditions of every contact read of a query: not deleted, archived or not, its list, search and filters.
Result<Conditions> conditions_of(db::Connection& connection, const models::ContactQuery& query,
                                 Reading reading = Reading::contacts_only) {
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
    auto match = reading == Reading::like_only ? Result<std::optional<std::string>>(std::nullopt)
                                                : search_index_query(connection, lowered);
    if (!match) return std::unexpected(match.error());
    const std::string table(schema::kContactSearchTable);
    if (*match && (*match)->empty()) {
      conditions.require("0");
      narrowed = true;
    } else if (*match) {
      auto unordered = reading == Reading::search_index_order ? finds_unordered(connection, **match) : Result<bool>(true);
      if (!unordered) return std::unexpected(unordered.error());
      if (!*unordered) {
        // Every row it finds is in listing order: a page is read from the top and stops when full.
        conditions.walk_search_index();
        conditions.require(table + " MATCH " + conditions.add(**match));
        conditions.require(table + ".rowid >= 0");
        narrowed = true;
      } else {
        auto narrow = narrows_search(connection, **match);
        if (!narrow) return std::unexpected(narrow.error());
        narrowed = *narrow;
        if (*narrow) {
          conditions.require("c.id IN (SELECT " + schema::contact_search_id("rowid") + " FROM " + table + " WHERE " +
                             table + " MATCH " + conditions.add(**match) + ")");
        }
      }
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
  if (filtered && !narrowed && reading != Reading::like_only) {
    auto many = matches_many(connection, conditions);
    if (!many) return std::unexpected(many.error());
    if (*many) conditions.walk_listing();
  }
  return conditions;
}

// Every row of a page's statement as a contact, in order.
Result<std::vector<models::Contact>> read_page(db::Statement& statement) {
  std::vector<models::Contact> contacts;
  for (;;) {
    auto row = statement.step();
    if (!row) return db::unable("read contacts", row.error());
    if (!*row) break;
    contacts.push_back(contact_from_row(statement));
  }
  return contacts;
}

// Whether the search has no run of three characters between its wildcards.
bool short_search(const models::ContactQuery& query) {
  if (!query.search || text::is_blank(*query.search)) return false;
  const std::string lowered = text::to_lower(text::trim(*query.search));
  return std::ranges::none_of(runs_of(lowered), [](std::string_view run) { return characters(run) >= 3; });
}

// A short search that many contacts meet fills its page from the newest few thousand contacts: the
// page read from them alone, or nullopt when they hold fewer matches than the page needs.
Result<std::optional<std::vector<models::Contact>>> page_from_newest(db::Connection& connection,
                                                                     const models::ContactQuery& query,
                                                                     std::int64_t limit, std::int64_t offset) {
  constexpr std::int64_t kNewest = 4000;
  if (offset + limit > kNewest / 4) return std::optional<std::vector<models::Contact>>();
  auto built = conditions_of(connection, query, Reading::like_only);
  if (!built) return std::unexpected(built.error());
  Conditions& conditions = *built;
  const std::string newest = conditions.add(kNewest);
  const std::string limit_parameter = conditions.add(limit);
  const std::string offset_parameter = conditions.add(offset);
  auto statement = connection.prepare(
      "SELECT " + std::string(kContactColumns) +
      " FROM (SELECT * FROM contacts INDEXED BY idx_contacts_listing ORDER BY created_at DESC, id DESC LIMIT " + newest +
      ") AS c" + conditions.where() + " ORDER BY c.created_at DESC, c.id DESC LIMIT " + limit_parameter + " OFFSET " +
      offset_parameter);
  if (!statement) return db::unable("prepare contacts", statement.error());
  conditions.bind(*statement);
  auto contacts = read_page(*statement);
  if (!contacts) return std::unexpected(contacts.error());
  if (static_cast<std::int64_t>(contacts->size()) < limit) return std::optional<std::vector<models::Contact>>();
  return std::optional<std::vector<models::Contact>>(std::move(*contacts));
}

}  // namespace

Result<std::vector<models::Contact>> list_contacts(const Database& database, const models::ContactQuery& query) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, kLargestPage) : kDefaultPage;
  const std::int64_t offset = query.offset && *query.offset > 0 ? *query.offset : 0;
  if (short_search(query)) {
    auto page = page_from_newest(*connection, query, limit, offset);
    if (!page) return std::unexpected(page.error());
    if (*page) return std::move(**page);
  }
  auto built = conditions_of(*connection, query, Reading::search_index_order);
  if (!built) return std::unexpected(built.error());
  Conditions& conditions = *built;
  const std::string limit_parameter = conditions.add(limit);
  const std::string offset_parameter = conditions.add(offset);

  const std::string sql = "SELECT " + std::string(kContactColumns) + " FROM " + conditions.source() + conditions.where() +
                          " ORDER BY " + conditions.order() + " LIMIT " + limit_parameter + " OFFSET " +
                          offset_parameter;
  auto statement = connection->prepare(sql);
  if (!statement) return db::unable("prepare contacts", statement.error());
  conditions.bind(*statement);
  return read_page(*statement);
}

Status for_each_contact(db::Connection& connection, const models::ContactQuery& query,
                        const std::function<Status(const models::Contact&)>& visit) {
  // Each page starts after the last row of the one before in listing order, so a page costs the
  // same wherever it lies and no contact is read twice or passed over.
  constexpr std::int64_t kPage = 1000;
  auto built = conditions_of(connection, query, Reading::search_index_order);
  if (!built) return std::unexpected(built.error());
  Conditions& first = *built;
  const bool by_key = first.walks_search_index();
  const std::string table(schema::kContactSearchTable);
  // Along the substring index a page starts after the last key; along the listing, after its
  // creation time and id.
  const int after = first.next();
  const std::string after_created = by_key ? std::string() : first.add(std::string());
  const std::string after_id = first.add(std::int64_t{0});
  const std::string page = first.add(kPage);
  Conditions later = first;
  later.require(by_key ? table + ".rowid > " + after_id
                       : "(c.created_at, c.id) < (" + after_created + ", " + after_id + ")");
  const std::string tail = " ORDER BY " + first.order() + " LIMIT " + page;
  const std::string head = "SELECT " + std::string(kContactColumns) + ", " + (by_key ? table + ".rowid" : "c.id") +
                           " AS page_id FROM " + first.source();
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
    if (by_key) {
      following->bind(after, last_id);
    } else {
      following->bind(after, last_created).bind(after + 1, last_id);
    }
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
