// Contact search over 2,000,000 contacts (or the count given as the first argument) in two stores:
// contacts created three to a second in the order they were written, as the app stamps them, and
// contacts created at times scattered over a year in no relation to that order, as an import of older
// data or hand-written SQL may leave them ("ordered" or "scattered" as the second argument measures
// one). A fixed set of varied searches (one, two and more characters; common, rare and matching
// nothing; Latin, accented, Cyrillic and Chinese) goes through list_contacts as the app asks it: the
// default page of 500 and the compose dialog's 20 suggestions. Each search's time is the median of
// several runs; the rows are the p95 over the set and the slowest search, each held to 50 ms, beside
// the bare LIKE statement of the same page (which also checks that every search answers exactly its
// rows, in its order).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/audience/contact_queries.hpp"
#include "common/text.hpp"
#include "storage/db.hpp"

using namespace quillmarsh;

namespace {

int contact_count = 2'000'000;  // bench_contact_search [contacts]

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_contact_search: %s\n", what.c_str());
  std::exit(1);
}

// Names of several scripts, a few rare ones every 50,000th contact, addresses of one shape per
// contact, created over a year three to a second as imports write them, or at scattered times.
void fill(const Database& database, bool scattered) {
  auto connection = database.connect();
  if (!connection) die(connection.error());
  const std::string firsts =
      "'[\"Ada\",\"Grace\",\"Alan\",\"Barbara\",\"Donald\",\"Frances\",\"Niklaus\",\"Joan\",\"Jürgen\",\"Siti\","
      "\"Ahmad\",\"Mei\",\"Wei\",\"王\",\"李\",\"Олег\",\"Анна\",\"Nguyễn\",\"Priya\",\"José\",\"Zoë\",\"Kenji\","
      "\"Aisyah\",\"Farid\",\"Hiroshi\",\"Lena\",\"Marta\",\"Omar\",\"Ravi\",\"Tomás\",\"Yuki\",\"Zainab\"]'";
  const std::string lasts =
      "'[\"Lovelace\",\"Hopper\",\"Turing\",\"Liskov\",\"Knuth\",\"Allen\",\"Wirth\",\"O''Brien\",\"Müller\","
      "\"Rahman\",\"Tan\",\"Lim\",\"伟\",\"芳\",\"Иванов\",\"Петрова\",\"Trần\",\"Sharma\",\"García\",\"Dubois\","
      "\"Sato\",\"Hassan\",\"Abdullah\",\"Suzuki\",\"Schmidt\",\"Rossi\",\"Kowalski\",\"Haddad\",\"Nair\",\"Ng\","
      "\"Chong\",\"Wong\",\"Yamamoto\"]'";
  const std::string domains =
      "'[\"example.com\",\"mail.example.org\",\"post.example.net\",\"inbox.example.my\",\"example.co.jp\","
      "\"correo.example.es\",\"example.de\",\"example.cn\"]'";
  const std::string pick = "(SELECT value FROM json_each(%s) WHERE key = %s)";
  auto at = [&](const std::string& array, const std::string& index) {
    char text[512];
    std::snprintf(text, sizeof text, pick.c_str(), array.c_str(), index.c_str());
    return std::string(text);
  };
  const std::string n = std::to_string(contact_count);
  const bool ok =
      bench::run(*connection, "BEGIN") &&
      bench::run(*connection,
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + " - 1), "
                 "p(i, f, l) AS (SELECT i, " + at(firsts, "i % 32") + ", " + at(lasts, "(i / 32) % 33") + " FROM n) "
                 "INSERT INTO contacts (email, first_name, last_name, display_name, consent, consent_source, created_at) "
                 "SELECT CASE WHEN i % 50000 = 7 THEN 'øystein.' || i || '@fjord.example.no' "
                 "ELSE 'contact' || i || '.' || lower(substr(f, 1, 3)) || '@' || " + at(domains, "i % 8") + " END, "
                 "CASE WHEN i % 50000 = 7 THEN 'Øystein' ELSE f END, CASE WHEN i % 50000 = 7 THEN 'Ødegård' ELSE l END, "
                 "CASE WHEN i % 50000 = 7 THEN 'Øystein Ødegård' ELSE f || ' ' || l END, 'opt_in', 'bench', "
                 "datetime('2026-01-01', '+' || " + (scattered ? "(((i * 37) % 525600) * 60)" : "((i / 3) * 47)") +
                 " || ' seconds') FROM p") &&
      bench::run(*connection, "COMMIT") && bench::run(*connection, "ANALYZE");
  if (!ok) die("cannot fill the contacts");
}

struct Search {
  const char* text;
  const char* kind;
};

// The set: its p95 is the figure.
const Search kSearches[] = {
    {"a", "one character, common"},
    {"7", "one digit, common"},
    {"ü", "one character, common accented"},
    {"ø", "one character, rare"},
    {"q", "one character, none"},
    {"王", "one Chinese character"},
    {"ж", "one Cyrillic character, none"},
    {"jo", "two characters, common"},
    {"zq", "two characters, none"},
    {"øy", "two characters, rare"},
    {"王 ", "two characters, Chinese and a space"},
    {"ada", "three characters, common"},
    {"hopper", "a last name"},
    {"müller", "an accented last name"},
    {"иванов", "a Cyrillic last name"},
    {"王 伟", "a Chinese display name"},
    {"o'brien", "a name with an apostrophe"},
    {"contact4242.", "one contact's address"},
    {"contact1234567.mar@example.de", "a whole address"},
    {"øystein.", "a rare address"},
    {"@example.co.jp", "a domain"},
    {"nomatchatall", "nothing"},
    {"xyzzy@nowhere.invalid", "an address of nobody"},
    {"jo%an", "a wildcard"},
};

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double p95(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// The ids of a search's page by the plain statement: every row in listing order, LIKE on each field.
std::vector<std::int64_t> bare_page(db::Connection& connection, const std::string& search, std::int64_t limit) {
  const std::string lowered = text::to_lower(search);
  auto statement = connection.prepare(
      "SELECT id FROM contacts c WHERE c.status <> 'deleted' AND c.archived_at IS NULL AND (lower(c.email) LIKE ?1 OR lower(c.first_name) LIKE ?1 OR lower(c.last_name) LIKE ?1 OR "
      "lower(c.display_name) LIKE ?1) ORDER BY c.created_at DESC, c.id DESC LIMIT ?2");
  if (!statement) die(statement.error().message);
  statement->bind(1, "%" + lowered + "%").bind(2, limit);
  std::vector<std::int64_t> ids;
  while (statement->step().value_or(false)) ids.push_back(statement->get_int_at(0));
  return ids;
}

struct Shape {
  const char* name;
  std::optional<std::int64_t> limit;
  std::optional<bool> archived;
};

// The searches of one store, as both shapes; false when a row misses its target.
bool measure(bool scattered) {
  bench::BenchStore store;
  if (!store.ok()) die("cannot make the store");
  const auto fill_start = std::chrono::steady_clock::now();
  fill(store.database(), scattered);
  std::printf("filled %d contacts%s in %.1f s\n", contact_count, scattered ? " at scattered times" : "",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count());
  auto connection = store.database().connect();
  if (!connection) die(connection.error());

  const Shape shapes[] = {{"the default page of 500", std::nullopt, std::nullopt},
                          {"the compose dialog's 20", 20, false}};
  bool met = true;
  for (const auto& shape : shapes) {
    std::vector<double> ours;
    std::vector<double> bare;
    const Search* slowest = nullptr;
    for (const auto& search : kSearches) {
      models::ContactQuery query;
      query.search = search.text;
      query.limit = shape.limit;
      query.archived = shape.archived;
      std::vector<std::int64_t> ids;
      const double ms = median_ms(5, [&] {
        auto listed = commands::list_contacts(store.database(), query);
        if (!listed) die(listed.error());
        ids.clear();
        for (const auto& contact : *listed) ids.push_back(contact.id);
      });
      std::vector<std::int64_t> expected;
      const double floor = median_ms(1, [&] { expected = bare_page(*connection, search.text, shape.limit.value_or(500)); });
      if (ids != expected) {
        die(std::string("\"") + search.text + "\": " + std::to_string(ids.size()) + " rows, the bare statement " +
            std::to_string(expected.size()) + (ids.size() == expected.size() ? " (in another order)" : ""));
      }
      std::printf("%-28s %-36s %8.1f ms  rows=%-4zu bare %8.1f ms\n", search.text, search.kind, ms, ids.size(), floor);
      std::fflush(stdout);
      if (ours.empty() || ms > *std::max_element(ours.begin(), ours.end())) slowest = &search;
      ours.push_back(ms);
      bare.push_back(floor);
    }
    const std::string store_name = std::to_string(contact_count) + " contacts" +
                                   (scattered ? " created at scattered times" : " created in id order");
    const double figure = p95(ours);
    const double yardstick = p95(bare);
    met = bench::row(std::string("list_contacts: p95 of ") + std::to_string(std::size(kSearches)) + " searches, " +
                         shape.name + ", " + store_name,
                     bench::ms(figure), bench::ms(yardstick) + " bare LIKE statement", figure / yardstick,
                     "at most 50 ms", figure <= 50) &&
          met;
    const double worst = *std::max_element(ours.begin(), ours.end());
    met = bench::row(std::string("list_contacts: slowest search (\"") + slowest->text + "\"), " + shape.name + ", " +
                         store_name,
                     bench::ms(worst), bench::ms(*std::max_element(bare.begin(), bare.end())) + " slowest bare statement",
                     worst / *std::max_element(bare.begin(), bare.end()), "at most 50 ms", worst <= 50) &&
          met;
  }
  return met;
}

}  // namespace

// bench_contact_search [contacts] [ordered|scattered]: both stores unless one is named.
int main(int argc, char** argv) {
  if (argc > 1) contact_count = std::max(1000, std::atoi(argv[1]));
  const std::string mode = argc > 2 ? argv[2] : "";
  bool met = true;
  if (mode != "scattered") met = measure(false) && met;
  if (mode != "ordered") met = measure(true) && met;
  return met ? 0 : 2;
}
