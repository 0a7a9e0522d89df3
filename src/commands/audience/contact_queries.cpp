#include "commands/audience/contact_queries.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <functional>
#include <limits>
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
  void walk_listing() { source_ = "contacts c INDEXED BY idx_contacts_listing"; }
  // The rows are read by id from `ids` (a query of contact ids) and sorted.
  void read_by_id(const std::string& ids) {
    require("c.id IN (" + ids + ")");
    source_ = "contacts c NOT INDEXED";
  }
  // The index has shown that no row can match.
  void match_nothing() {
    require("0");
    nothing_ = true;
  }
  bool matches_nothing() const { return nothing_; }
  const std::string& source() const { return source_; }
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
  std::string source_ = "contacts c";
  bool nothing_ = false;
};

// A query of the ids of the contacts that can match one part of a search, as the substring index
// answers it; LIKE still decides, so a source may name more rows than match, never fewer.
struct Candidates {
  // A statement selecting contact ids, where "{1}", "{2}" … stand for its parameters.
  std::string ids;
  std::vector<std::string> parameters;

  // The statement with its parameters numbered by `number`, which adds each and names its placeholder.
  template <class Number>
  std::string numbered(Number&& number) const {
    std::string sql = ids;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const std::string mark = "{" + std::to_string(i + 1) + "}";
      const std::string placeholder = number(parameters[i]);
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at + placeholder.size())) {
        sql.replace(at, mark.size(), placeholder);
      }
    }
    return sql;
  }
  // The statement for a read whose other parameters are `conditions'`.
  std::string in(Conditions& conditions) const {
    return numbered([&](const std::string& value) { return conditions.add(value); });
  }
};

// The first term after every term that begins with `prefix`, in the index's (byte) order.
std::string after_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// How many times the index holds `term`, counted up to `cap`.
Result<std::int64_t> term_count(db::Connection& connection, const std::string& term, std::int64_t cap) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM " + std::string(schema::kContactSearchTerms) +
                                      " WHERE term = ?1 LIMIT ?2)");
  if (!statement) return db::unable("search contacts", statement.error());
  statement->bind(1, term).bind(2, cap);
  auto row = statement->step();
  if (!row) return db::unable("search contacts", row.error());
  return *row ? statement->get_int_at(0) : 0;
}

// Whether some term of the index begins with `prefix`.
Result<bool> begins_a_term(db::Connection& connection, const std::string& prefix, const std::string& after) {
  auto statement = connection.prepare("SELECT 1 FROM " + std::string(schema::kContactSearchTerms) + " WHERE term >= ?1" +
                                      (after.empty() ? std::string() : " AND term < ?2") + " LIMIT 1");
  if (!statement) return db::unable("search contacts", statement.error());
  statement->bind(1, prefix);
  if (!after.empty()) statement->bind(2, after);
  auto row = statement->step();
  if (!row) return db::unable("search contacts", row.error());
  return *row;
}

// The trigrams of the runs of three characters or more that are looked up: those with the fewest
// ASCII letters first (digits, marks and other scripts tend to be rarer in addresses and names).
constexpr std::size_t kTrigramsWeighed = 8;
// A search of many characters names the index's rows well enough by its first trigrams.
constexpr std::size_t kTrigramsRead = 256;
constexpr std::size_t kShortRunsRead = 16;
// The trigrams a search asks the index for: the rarest two, each counted up to this many places.
constexpr std::int64_t kTrigramCount = 256;
constexpr std::size_t kTrigramsAsked = 2;

struct Trigram {
  std::string text;
  std::size_t letters = 0;
  std::size_t place = 0;
  std::int64_t count = 0;
};

// What the substring index can narrow a search's pattern to, each run of text between its wildcards
// apart: for runs of three characters or more, the contacts holding their rarest trigrams; for each
// run of one or two characters, the contacts where a term begins with it (every place it occurs, since
// each value's indexed text ends in two marks). None when a run occurs nowhere: no row can match.
Result<std::optional<std::vector<Candidates>>> search_candidates(db::Connection& connection, std::string_view pattern) {
  std::vector<Candidates> sources;
  std::vector<Trigram> trigrams;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t end = std::min(pattern.find_first_of("%_", start), pattern.size());
    const std::string_view piece = pattern.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Where each character of the run begins.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if ((static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80) at.push_back(i);
    }
    if (at.size() >= 3) {
      at.push_back(piece.size());
      for (std::size_t i = 0; i + 3 < at.size() && trigrams.size() < kTrigramsRead; ++i) {
        std::string text(piece.substr(at[i], at[i + 3] - at[i]));
        if (std::ranges::any_of(trigrams, [&](const Trigram& t) { return t.text == text; })) continue;
        const auto letters = static_cast<std::size_t>(std::ranges::count_if(
            text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }));
        trigrams.push_back({std::move(text), letters, trigrams.size(), 0});
      }
      continue;
    }
    if (sources.size() >= kShortRunsRead) continue;
    const std::string prefix(piece);
    const std::string after = after_prefix(prefix);
    auto found = begins_a_term(connection, prefix, after);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::vector<Candidates>>{};
    sources.push_back({"SELECT doc FROM " + std::string(schema::kContactSearchTerms) + " WHERE term >= {1}" +
                           (after.empty() ? std::string() : " AND term < {2}"),
                       after.empty() ? std::vector<std::string>{prefix} : std::vector<std::string>{prefix, after}});
  }
  if (!trigrams.empty()) {
    std::ranges::stable_sort(trigrams, {}, &Trigram::letters);
    if (trigrams.size() > kTrigramsWeighed) trigrams.resize(kTrigramsWeighed);
    for (auto& trigram : trigrams) {
      auto count = term_count(connection, trigram.text, kTrigramCount);
      if (!count) return std::unexpected(count.error());
      if (*count == 0) return std::optional<std::vector<Candidates>>{};
      trigram.count = *count;
    }
    std::ranges::stable_sort(trigrams, {}, &Trigram::count);
    std::string match;
    for (std::size_t i = 0; i < std::min(trigrams.size(), kTrigramsAsked); ++i) {
      std::string quoted = "\"";
      for (char c : trigrams[i].text) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
      }
      match += (match.empty() ? "" : " AND ") + quoted + "\"";
    }
    const std::string index(schema::kContactSearchTable);
    sources.insert(sources.begin(), {"SELECT rowid FROM " + index + " WHERE " + index + " MATCH {1}", {match}});
  }
  return std::optional<std::vector<Candidates>>{std::move(sources)};
}

// How many index entries `source` names, counted up to `cap` + 1.
Result<std::int64_t> count_up_to(db::Connection& connection, const Candidates& source, std::int64_t cap) {
  int parameters = 0;
  const std::string ids = source.numbered([&](const std::string&) { return "?" + std::to_string(++parameters); });
  auto statement = connection.prepare("SELECT COUNT(*) FROM (" + ids + " LIMIT " + std::to_string(cap + 1) + ")");
  if (!statement) return db::unable("search contacts", statement.error());
  for (std::size_t i = 0; i < source.parameters.size(); ++i) statement->bind(static_cast<int>(i + 1), source.parameters[i]);
  auto row = statement->step();
  if (!row) return db::unable("search contacts", row.error());
  return *row ? statement->get_int_at(0) : 0;
}

// The source naming the fewest rows and their count (at most `cap` + 1); none when there is no source.
struct Narrowest {
  const Candidates* source = nullptr;
  std::int64_t count = 0;
};

Result<Narrowest> narrowest(db::Connection& connection, const std::vector<Candidates>& sources, std::int64_t cap) {
  Narrowest best;
  for (const auto& source : sources) {
    auto count = count_up_to(connection, source, best.source ? std::min(cap, best.count) : cap);
    if (!count) return std::unexpected(count.error());
    if (!best.source || *count < best.count) best = {&source, *count};
    if (best.count == 0) break;
  }
  return best;
}

// At most this many rows are read by id and sorted for a read of every row a query selects (an export)
// or a filter's page; more are walked in listing order.
constexpr std::int64_t kNarrowSearch = 10'000;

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

// The conditions of every contact read of a query: not deleted, archived or not, its list, search and
// filters; `sources` receives what the substring index can narrow the search to.
Result<Conditions> conditions_of(db::Connection& connection, const models::ContactQuery& query,
                                 std::vector<Candidates>& sources) {
  Conditions conditions;
  conditions.require("c.status <> 'deleted'");
  conditions.require(query.archived.value_or(false) ? "c.archived_at IS NOT NULL" : "c.archived_at IS NULL");
  if (query.list_id) {
    conditions.require("EXISTS (SELECT 1 FROM list_contacts lc WHERE lc.contact_id = c.id AND lc.list_id = " +
                       conditions.add(*query.list_id) + ")");
  }
  const bool searched = query.search && !text::is_blank(*query.search);
  if (searched) {
    // LIKE folds ASCII letters itself, exactly as lower() would; the pattern keeps its wildcards.
    const std::string lowered = text::to_lower(text::trim(*query.search));
    auto found = search_candidates(connection, lowered);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      sources = std::move(**found);
    } else {
      conditions.match_nothing();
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
  if (filtered && !searched) {
    auto many = matches_many(connection, conditions);
    if (!many) return std::unexpected(many.error());
    if (*many) conditions.walk_listing();
  }
  return conditions;
}

// The conditions of a read of every row a query selects: a search that its index narrows to few rows
// reads them by id, one that leaves many walks the listing.
Result<Conditions> conditions_of(db::Connection& connection, const models::ContactQuery& query) {
  std::vector<Candidates> sources;
  auto conditions = conditions_of(connection, query, sources);
  if (!conditions || sources.empty()) return conditions;
  auto best = narrowest(connection, sources, kNarrowSearch);
  if (!best) return std::unexpected(best.error());
  if (best->count <= kNarrowSearch) {
    conditions->read_by_id(best->source->in(*conditions));
  } else {
    conditions->walk_listing();
  }
  return conditions;
}

// One page of the rows `conditions` select, in listing order.
Result<std::vector<models::Contact>> read_page(db::Connection& connection, Conditions conditions, std::int64_t limit,
                                               std::int64_t offset) {
  const std::string limit_parameter = conditions.add(limit);
  const std::string offset_parameter = conditions.add(offset);
  const std::string sql = "SELECT " + std::string(kContactColumns) + " FROM " + conditions.source() + conditions.where() +
                          " ORDER BY c.created_at DESC, c.id DESC LIMIT " + limit_parameter + " OFFSET " +
                          offset_parameter;
  auto statement = connection.prepare(sql);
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

// A search's page is first looked for among the newest contacts: a search that many contacts meet
// finds it there, and how many it finds there tells how far a walk of the listing would go.
constexpr std::int64_t kFewestNewest = 1'000;
constexpr std::int64_t kMostNewest = 4'000;
// A walk of the listing tests each row from the listing index, in order; a row the substring index
// names is read by id from the table, at a place of its own, which costs several times more. A walk
// this short is taken without asking the substring index; past it, whichever costs less.
constexpr std::int64_t kShortWalk = 20'000;
constexpr double kReadByIdCost = 8;
constexpr std::int64_t kFewCandidates = 15'000;

// The place in the listing of the `rank`-th newest contact (from 1); none when there are fewer.
struct ListingPlace {
  std::string created_at;
  std::int64_t id = 0;
};

Result<std::optional<ListingPlace>> listing_place(db::Connection& connection, std::int64_t rank) {
  auto statement = connection.prepare(
      "SELECT created_at, id FROM contacts INDEXED BY idx_contacts_listing ORDER BY created_at DESC, id DESC "
      "LIMIT 1 OFFSET ?1");
  if (!statement) return db::unable("read contacts", statement.error());
  statement->bind(1, rank - 1);
  auto row = statement->step();
  if (!row) return db::unable("read contacts", row.error());
  if (!*row || statement->is_null_at(0)) return std::optional<ListingPlace>{};
  return std::optional<ListingPlace>{ListingPlace{statement->get_text_at(0), statement->get_int_at(1)}};
}

// A search's page: from the newest contacts when they hold it; else by id from what the substring index
// names, when that is fewer rows than a walk of the listing would test to fill the page; else that walk,
// which goes on past the newest contacts already tested.
Result<std::vector<models::Contact>> search_page(db::Connection& connection, const Conditions& conditions,
                                                 const std::vector<Candidates>& sources, std::int64_t limit,
                                                 std::int64_t offset) {
  const std::int64_t wanted = limit + offset;
  const std::int64_t newest = std::clamp<std::int64_t>(8 * wanted, kFewestNewest, kMostNewest);
  std::optional<ListingPlace> place;
  std::vector<models::Contact> found;
  double walk = std::numeric_limits<double>::infinity();
  if (wanted <= newest) {
    auto at = listing_place(connection, newest);
    if (!at) return std::unexpected(at.error());
    place = std::move(*at);
    Conditions recent = conditions;
    recent.walk_listing();
    if (place) {
      recent.require("(c.created_at, c.id) >= (" + recent.add(place->created_at) + ", " + recent.add(place->id) + ")");
    }
    auto page = read_page(connection, recent, wanted, 0);
    if (!page) return std::unexpected(page.error());
    found = std::move(*page);
    const auto met = static_cast<std::int64_t>(found.size());
    if (!place || met >= wanted) {
      found.erase(found.begin(), found.begin() + std::min(offset, met));
      return found;
    }
    if (met > 0) walk = static_cast<double>(wanted) * static_cast<double>(newest) / static_cast<double>(met);
  }
  if (walk > static_cast<double>(kShortWalk) && !sources.empty()) {
    const auto cap = static_cast<std::int64_t>(std::min(walk / kReadByIdCost, static_cast<double>(kFewCandidates)));
    auto best = narrowest(connection, sources, cap);
    if (!best) return std::unexpected(best.error());
    if (best->count <= cap) {
      Conditions chosen = conditions;
      chosen.read_by_id(best->source->in(chosen));
      return read_page(connection, chosen, limit, offset);
    }
  }
  Conditions rest = conditions;
  rest.walk_listing();
  if (!place) return read_page(connection, rest, limit, offset);
  // The newest contacts held `found`, all of the page's first rows there are; the walk goes on below them.
  rest.require("(c.created_at, c.id) < (" + rest.add(place->created_at) + ", " + rest.add(place->id) + ")");
  const auto met = static_cast<std::int64_t>(found.size());
  found.erase(found.begin(), found.begin() + std::min(offset, met));
  auto older = read_page(connection, rest, limit - static_cast<std::int64_t>(found.size()), std::max<std::int64_t>(offset - met, 0));
  if (!older) return std::unexpected(older.error());
  found.insert(found.end(), std::make_move_iterator(older->begin()), std::make_move_iterator(older->end()));
  return found;
}

}  // namespace

Result<std::vector<models::Contact>> list_contacts(const Database& database, const models::ContactQuery& query) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, kLargestPage) : kDefaultPage;
  const std::int64_t offset = query.offset && *query.offset > 0 ? *query.offset : 0;
  std::vector<Candidates> sources;
  auto conditions = conditions_of(*connection, query, sources);
  if (!conditions) return std::unexpected(conditions.error());
  if (conditions->matches_nothing()) return std::vector<models::Contact>{};
  if (query.search && !text::is_blank(*query.search)) return search_page(*connection, *conditions, sources, limit, offset);
  return read_page(*connection, *conditions, limit, offset);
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
