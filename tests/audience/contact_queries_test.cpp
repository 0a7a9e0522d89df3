/*
 * Checks contact listing, counting, lookup by id and the export's walk against a SQLite database
 * filled by each test. The fixture asks the code under test through emails(), which reads one
 * page, and walked(), which reads everything a query matches, while plain_search() runs a simple
 * LIKE query as the reference. The large tests fill the table with over ten thousand rows, so that
 * a search or filter can be common or rare, and then require the same rows in the same order from
 * both sides. Order is newest first with the higher id breaking ties, and every reference query
 * repeats it.
 */
#include "commands/audience/contact_queries.hpp"

#include <array>

#include "audience_fixture.hpp"
#include "common/text.hpp"
#include "test_support/expected.hpp"

namespace quillmarsh::commands {
namespace {

using test::error_of;

// Both readers fail the test through EXPECT and not ASSERT, because an ASSERT needs a function
// that returns void.
class ContactQueries : public test::AudienceTest {
 protected:
  // Emails of one page, in order.
  std::vector<std::string> emails(const models::ContactQuery& query) {
    auto listed = list_contacts(database(), query);
    EXPECT_TRUE(listed.has_value()) << error_of(listed);
    std::vector<std::string> out;
    for (const auto& c : *listed) out.push_back(c.email);
    return out;
  }
  // Emails of every contact the export's walk of `query` reads, in order.
  std::vector<std::string> walked(const models::ContactQuery& query) {
    auto connection = database().connect();
    EXPECT_TRUE(connection.has_value());
    std::vector<std::string> out;
    if (!connection) return out;
    // Returning a success Status for each contact lets the walk run on to its end.
    auto done = commands::for_each_contact(*connection, query, [&](const models::Contact& contact) -> Status {
      out.push_back(contact.email);
      return {};
    });
    EXPECT_TRUE(done.has_value()) << error_of(done);
    return out;
  }
  // The emails the plain pattern gives over every row of the table, in listing order.
  std::vector<std::string> plain_search(const std::string& text, bool archived) {
    std::vector<std::string> out;
    auto connection = database().connect();
    EXPECT_TRUE(connection.has_value());
    // The reference is written out by hand and shares no code with list_contacts. Its ORDER BY and
    // its conditions on deleted and archived rows must stay in step with the listing, or each
    // comparison built on it fails.
    auto statement = connection->prepare(
        std::string("SELECT email FROM contacts c WHERE c.status <> 'deleted' AND c.archived_at IS ") +
        (archived ? "NOT NULL" : "NULL") +
        " AND (c.email LIKE ?1 OR c.first_name LIKE ?1 OR c.last_name LIKE ?1 OR c.display_name LIKE ?1)"
        " ORDER BY c.created_at DESC, c.id DESC");
    EXPECT_TRUE(statement.has_value());
    // One binding serves all four columns, as they share ?1. The text is trimmed and lowered but
    // not escaped, so "  GRACE " becomes "%grace%" while a "%" or "_" typed by the user still acts
    // as a wildcard.
    statement->bind(1, "%" + text::to_lower(text::trim(text)) + "%");
    while (statement->step().value_or(false)) out.push_back(statement->get_text_at(0));
    return out;
  }
};

TEST_F(ContactQueries, DefaultPageLeavesOutDeletedAndArchivedNewestFirst) {
  auto list = make_list("Main");
  auto a = add_contact(list, "a@example.com");
  auto b = add_contact(list, "b@example.com");
  auto c = add_contact(list, "c@example.com");
  auto d = add_contact(list, "d@example.com");
  exec("UPDATE contacts SET status = 'deleted' WHERE id = " + std::to_string(b));
  exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(c));
  // Same second for all: the id settles the order.
  EXPECT_EQ(emails({}), (std::vector<std::string>{"d@example.com", "a@example.com"}));
  // A later creation time outranks the higher id, so a now comes before d.
  exec("UPDATE contacts SET created_at = '2030-01-01 00:00:00' WHERE id = " + std::to_string(a));
  EXPECT_EQ(emails({}), (std::vector<std::string>{"a@example.com", "d@example.com"}));

  models::ContactQuery archived;
  // The flag switches between the two groups and does not add one to the other: only c is
  // returned, without a and d.
  archived.archived = true;
  EXPECT_EQ(emails(archived), (std::vector<std::string>{"c@example.com"}));
  models::ContactQuery deleted;
  // Asking for the deleted status outright still gives nothing, since deleted rows are left out
  // before the status filter counts.
  deleted.status = "deleted";
  EXPECT_TRUE(emails(deleted).empty());
  // Four contacts less one deleted and one archived.
  EXPECT_EQ(*count_contacts(database()), 2);
  (void)d;
}

TEST_F(ContactQueries, PagingClampsAndNeverRepeatsARow) {
  auto list = make_list("Main");
  for (int i = 0; i < 7; ++i) add_contact(list, "p" + std::to_string(i) + "@example.com");
  models::ContactQuery query;
  // Limits of 0 and -4 are both raised to one row, and a huge limit is accepted and returns all
  // seven.
  query.limit = 0;
  EXPECT_EQ(emails(query).size(), 1u);
  query.limit = -4;
  EXPECT_EQ(emails(query).size(), 1u);
  query.limit = 5'000'000;
  EXPECT_EQ(emails(query).size(), 7u);

  std::vector<std::string> seen;
  query.limit = 3;
  // Offsets 0, 3 and 6 give pages of 3, 3 and 1 rows. Joined, they must equal the unpaged list,
  // which rules out both a repeated and a skipped row.
  for (std::int64_t offset = 0; offset < 9; offset += 3) {
    query.offset = offset;
    for (auto& e : emails(query)) seen.push_back(e);
  }
  // A negative offset reads from the start, like 0.
  query.offset = -3;
  EXPECT_EQ(emails(query).front(), seen.front());
  std::vector<std::string> all = emails({});
  EXPECT_EQ(seen, all);
}

TEST_F(ContactQueries, SearchIsTrimmedCaseInsensitiveAndKeepsWildcards) {
  auto list = make_list("Main");
  auto input = form(list, "grace@navy.example");
  input.first_name = "Grace";
  input.last_name = "Hopper";
  ASSERT_TRUE(save(input).has_value());
  add_contact(list, "alan_t@example.com");
  add_contact(list, "zed@example.org");

  auto search = [&](std::string text) {
    models::ContactQuery query;
    query.search = std::move(text);
    return emails(query);
  };
  EXPECT_EQ(search("  GRACE ").size(), 1u);
  EXPECT_EQ(search("hOPPer"), (std::vector<std::string>{"grace@navy.example"}));
  EXPECT_EQ(search("   ").size(), 3u);  // blank adds no condition
  // The wildcard is passed through, so a lone "%" matches every contact.
  EXPECT_EQ(search("%").size(), 3u);
  EXPECT_EQ(search("n_t").size(), 1u);  // "_" matches one character: "alan_t"
  EXPECT_EQ(search(".org"), (std::vector<std::string>{"zed@example.org"}));
  EXPECT_TRUE(search("nobody").empty());
}

// Every search answers exactly the rows of the plain pattern over every row, whether the substring index
// narrows it (few candidates), leaves the listing walk to it (many), or cannot serve it (short pieces).
TEST_F(ContactQueries, SearchThroughTheSubstringIndexAnswersExactlyThePlainPattern) {
  auto list = make_list("Main");
  // Creation times repeat every 400 rows, so about 25 contacts share each minute and the id has to
  // settle their order. Last names run from "Row 0" to "Row 12", which makes "row 1" match four of
  // the thirteen names and "row 12" just one.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
       "INSERT INTO contacts (email, first_name, last_name, display_name, consent_source, created_at) "
       "SELECT 'bulk' || i || '@example.com', 'Bulk', 'Row ' || (i % 13), '', 'test', "
       "datetime('2025-01-01', '+' || (i % 400) || ' minutes') FROM n");
  // These rows hold what the bulk rows lack: accented letters in both cases, a dotted capital I,
  // Chinese names, quotes, an apostrophe and a literal percent sign.
  const std::vector<std::array<std::string, 4>> people = {
      {"Grace", "Hopper", "", "grace@navy.example"},
      {"ÉLODIE", "Dupré", "Élodie Dupré", "elodie@exemple.fr"},
      {"élodie", "dupré", "", "e.dupre@exemple.fr"},
      {"İpek", "Yılmaz", "", "ipek@ornek.com.tr"},
      {"Alan", "Turing", "Alan \"Prof\" Turing", "alan_t@example.com"},
      {"O'Brien", "Kate", "", "kate.o'brien@example.ie"},
      {"100%", "Sure", "", "percent@example.com"},
      {"Zed", "", "", "ZED@EXAMPLE.ORG"},
      {"李", "小龙", "李小龙", "bruce@example.cn"},
  };
  {
    auto connection = database().connect();
    ASSERT_TRUE(connection.has_value());
    // Values are bound and not pasted into the SQL because names such as O'Brien contain its quote
    // character. The statement is reset before each new set of values.
    auto insert = connection->prepare(
        "INSERT INTO contacts (first_name, last_name, display_name, email, consent_source) VALUES (?1, ?2, ?3, ?4, 'test')");
    ASSERT_TRUE(insert.has_value());
    for (const auto& [first, last, display, email] : people) {
      insert->reset();
      insert->bind(1, first).bind(2, last).bind(3, display).bind(4, email);
      ASSERT_TRUE(insert->run().has_value()) << email;
    }
  }
  // The index must follow changes as well as inserts. Afterwards "bulk7@" is found only among
  // archived contacts, "bulk8@" and "bulk10@" nowhere, and the former bulk9 only under its new
  // name and address.
  exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE email = 'bulk7@example.com';"
       "UPDATE contacts SET status = 'deleted' WHERE email = 'bulk8@example.com';"
       "UPDATE contacts SET first_name = 'Renamed', email = 'renamed@example.net' WHERE email = 'bulk9@example.com';"
       "DELETE FROM contacts WHERE email = 'bulk10@example.com'");

  for (const std::string search :
       {"bulk", "example", "EXAMPLE.COM", "bulk12@", "bulk12@example.com", "row 1", "ROW 12", "grace", "HOPPER",
        "navy.ex", "élodie", "ÉLODIE", "Élo", "dupré", "İpek", "ipek", "yılmaz", "alan_t@example.com", "n_t",
        "an\"pr", "\"Prof\"", "o'brien", "100%", "0%s", "%", "_", "__", "b_lk1", "zed@example.org", "李小龙", "小龙",
        "renamed", "bulk9@", "bulk10@", "bulk7@", "bulk8@", "  spaced  ", "nobody at all", "r%w 1", "bu%k9"}) {
    for (bool archived : {false, true}) {
      SCOPED_TRACE(search + (archived ? " (archived)" : ""));
      models::ContactQuery query;
      query.search = search;
      query.archived = archived;
      // The limit lies above the number of rows, so the whole answer is compared and not just its
      // first page.
      query.limit = 1'000'000;
      EXPECT_EQ(emails(query), plain_search(search, archived));
    }
  }
  // A page of a wide search is the same page of the plain pattern.
  models::ContactQuery page;
  // Nearly every row matches "example", so this page starts deep in a long result and must hold
  // matches 600 to 649.
  page.search = "example";
  page.offset = 600;
  page.limit = 50;
  const auto all = plain_search("example", false);
  EXPECT_EQ(emails(page), std::vector<std::string>(all.begin() + 600, all.begin() + 650));
  (void)list;
}

// Searches of every length and frequency (one or two characters, common, rare or found nowhere, the
// last characters of a value, wildcards) answer exactly the plain pattern's page, whatever the page's
// size and offset, whether the contacts were created in id order or at scattered times, and however
// they were written: by SQL, by the app's save, and by the sqlite3 shell.
TEST_F(ContactQueries, EverySearchAnswersThePlainPatternsPageHoweverTheRowsWereWritten) {
  auto list = make_list("Main");
  // Writes from a separate process, so the index has to be kept by the database itself and not by
  // the app's code. The SQL stands inside double quotes on the command line and may therefore
  // contain only single ones.
  const auto sqlite3_shell = [&](const std::string& sql) {
    const std::string command = "sqlite3 '" + database().path().string() + "' \"" + sql + "\"";
    // A failed ASSERT leaves only this lambda, and the test goes on after the call.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  // The first formula puts three rows in each second and rises with the id. The second scatters
  // them: row 1 lands at minute 7919 and row 2 at 15838 - 10007 = 5831, so the higher id is older.
  // Order by id and order by time agree in one round and differ in the other.
  for (const std::string created : {"datetime('2025-01-01', '+' || (i / 3) || ' seconds')",
                                    "datetime('2025-01-01', '+' || ((i * 7919) % 10007) || ' minutes')"}) {
    SCOPED_TRACE(created);
    // The second round starts from empty tables. The links to lists go before the contacts they
    // refer to.
    exec("DELETE FROM list_contacts; DELETE FROM contacts");
    // The first matching WHEN wins, so the rare names are tested before the common ones. "Bjørø"
    // falls on 13 of the 12000 rows (5, 1002 and so on up to 11969), "Zoë" on roughly one in a
    // hundred, and "Ann" takes what is left. This gives one-letter and accented searches both few
    // and many matches.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
         "INSERT INTO contacts (email, first_name, last_name, display_name, consent_source, created_at) "
         "SELECT 'bulk' || i || '@d' || (i % 7) || '.example', "
         "CASE WHEN i % 997 = 5 THEN 'Bjørø' WHEN i % 97 = 3 THEN 'Zoë' WHEN i % 13 = 4 THEN 'Jürgen' "
         "WHEN i % 11 = 2 THEN 'Li' WHEN i % 29 = 1 THEN '王' ELSE 'Ann' END, 'Row ' || (i % 13), "
         "CASE WHEN i % 5 = 0 THEN 'Ann Row' ELSE '' END, 'test', " + created + " FROM n");
    add_contact(list, "grace.hopper@navy.example");
    auto edited = form(list, "zed@example.org");
    edited.first_name = "Øyvind";
    edited.last_name = "Quist";
    ASSERT_TRUE(save(edited).has_value());
    // The domain number is the row number modulo 7, so bulk30 is at d2 and bulk31 at d3; a wrong
    // pair would update nothing without an error. The last pattern archives the ten contacts
    // bulk40 to bulk49, as "_" stands for exactly one character before the "@".
    sqlite3_shell("INSERT INTO contacts (email, first_name, consent_source) VALUES ('shell@example.net', 'Quirrell', 'test');"
                  "UPDATE contacts SET first_name = 'Jolene' WHERE email = 'bulk30@d2.example';"
                  "UPDATE contacts SET email = 'moved.qz@d9.example' WHERE email = 'bulk31@d3.example';"
                  "DELETE FROM contacts WHERE email = 'bulk32@d4.example';"
                  "UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE email LIKE 'bulk4_@%'");
    // More than 3000 characters long and matching nothing, this checks that a search text of
    // unusual length still gives an empty page and no error.
    const std::string long_text = "bulk1" + std::string(3000, '1') + "@";
    for (const std::string search : std::vector<std::string>{long_text, "b_l_k_1_@_3", "a", "A", "n", "ü", "Ü", "ø", "ë", "Ë", "q", "qz", "zq", "王", "li", "jo", "jol", "ro", "row 1", "row 12",
          "ann row", "bulk1", "bulk123@", "bulk32@", "bulk31@", "@d3.example", "shell", "navy", "øy", "%", "_", "b_lk",
          "o%w", "ë%", "%ø", "u_i", "nowhere at all", "x"}) {
      for (const bool archived : {false, true}) {
        const auto all = plain_search(search, archived);
        // The pages cover the start and the middle of a result, and for rare texts an offset far
        // past the end.
        for (const auto& [limit, offset] : {std::pair<std::int64_t, std::int64_t>{20, 0}, {20, 30}, {500, 0},
                                            {500, 700}}) {
          SCOPED_TRACE(search + " limit " + std::to_string(limit) + " offset " + std::to_string(offset) +
                       (archived ? " archived" : ""));
          models::ContactQuery query;
          query.search = search;
          query.archived = archived;
          query.limit = limit;
          query.offset = offset;
          // Both ends are held to the number of matches. For "bulk123@" with offset 700 there is
          // one match, so from and to are both 1 and the expected page is empty.
          const auto from = std::min<std::size_t>(all.size(), static_cast<std::size_t>(offset));
          const auto to = std::min<std::size_t>(all.size(), static_cast<std::size_t>(offset + limit));
          EXPECT_EQ(emails(query), std::vector<std::string>(all.begin() + from, all.begin() + to));
        }
      }
    }
    // The export's walk of a search reads the same rows.
    for (const std::string search : {"ø", "row 12", "a"}) {
      SCOPED_TRACE(search);
      models::ContactQuery query;
      query.search = search;
      // The walk is given no limit or offset and has to return every match.
      EXPECT_EQ(walked(query), plain_search(search, false));
    }
  }
}

// A store whose substring index is missing, or lost one of its triggers, gets it built afresh at start.
TEST_F(ContactQueries, TheSubstringIndexIsBuiltAgainFromTheRowsAtStart) {
  auto list = make_list("Main");
  add_contact(list, "grace@navy.example");
  // The first loss removes the table with its triggers. The second removes only the update
  // trigger, which leaves an index that looks present but no longer hears of changes.
  for (const std::string loss : {"DROP TRIGGER contacts_search_insert; DROP TRIGGER contacts_search_delete;"
                                  "DROP TRIGGER contacts_search_update; DROP TABLE contacts_search",
                                  "DROP TRIGGER contacts_search_update"}) {
    SCOPED_TRACE(loss);
    // With the update trigger gone, the next change of address does not reach the index, which in
    // the second round still holds the old one. Putting the trigger back would not be enough: the
    // entries must be read from the rows again.
    exec(loss);
    // Rows written meanwhile, as an older program would have, without the index knowing.
    exec("UPDATE contacts SET email = 'hopper@navy.example' WHERE email LIKE '%@navy.example'");
    // Initializing the same directory again stands for a program start on an existing store.
    ASSERT_TRUE(Database::initialize(database().path().parent_path()).has_value());
    // Asks the index directly, since a search through the listing could be right without it. The
    // inner double quotes make "hopper@" one phrase, as a bare "@" is not valid in a match
    // expression.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts_search WHERE contacts_search MATCH '\"hopper@\"'"), "1");
    // The type condition keeps out other schema objects whose names share the prefix.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'contacts_search_%' AND type = 'trigger'"), "3");
    models::ContactQuery query;
    query.search = "hopper@navy";
    EXPECT_EQ(emails(query), (std::vector<std::string>{"hopper@navy.example"}));
    // Restores the old address for the next round, this time with the triggers in place.
    exec("UPDATE contacts SET email = 'grace@navy.example'");
  }
}

// A filter that many contacts meet (their rows are then walked in listing order) and one that few meet
// (read through the filter's index) both give the pages of the plain query; so does the export's walk.
TEST_F(ContactQueries, FiltersManyOrFewContactsMeetGiveThePagesOfThePlainQuery) {
  // Only ids 1000, 2000 and so on to 10000 get Japan, so ten contacts meet that filter and 10090
  // meet the other. Consent is opt_in for every third row.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10100) "
       "INSERT INTO contacts (email, country, consent, consent_source, created_at) "
       "SELECT 'bulk' || i || '@example.com', CASE WHEN i % 1000 = 0 THEN 'Japan' ELSE 'Malaysia' END, "
       "CASE WHEN i % 3 = 0 THEN 'opt_in' ELSE 'unknown' END, 'test', "
       "datetime('2025-01-01', '+' || (i % 400) || ' minutes') FROM n");
  exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE email = 'bulk7@example.com'");
  // The condition is pasted in as SQL text, so each case below states its filter twice: once as
  // query fields and once as the equivalent SQL.
  const auto plain = [&](const std::string& where) {
    std::vector<std::string> out;
    auto connection = database().connect();
    EXPECT_TRUE(connection.has_value());
    auto statement = connection->prepare("SELECT email FROM contacts c WHERE c.status <> 'deleted' AND "
                                         "c.archived_at IS NULL AND " + where + " ORDER BY c.created_at DESC, c.id DESC");
    EXPECT_TRUE(statement.has_value());
    while (statement->step().value_or(false)) out.push_back(statement->get_text_at(0));
    return out;
  };
  const struct {
    std::string country, consent, where;
    std::int64_t offset;
  } cases[] = {
      {"Malaysia", "", "c.country = 'Malaysia'", 600},
      {"Malaysia", "opt_in", "c.country = 'Malaysia' AND c.consent = 'opt_in'", 0},
      {"Japan", "", "c.country = 'Japan'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    models::ContactQuery query;
    query.country = c.country;
    // The consent filter stays unset when the case has none.
    if (!c.consent.empty()) query.consent = c.consent;
    query.offset = c.offset;
    query.limit = 50;
    const auto all = plain(c.where);
    // The Japan case has ten matches, so its page ends at 10 and not at 50.
    const auto end = std::min<std::size_t>(all.size(), static_cast<std::size_t>(c.offset) + 50);
    EXPECT_EQ(emails(query), std::vector<std::string>(all.begin() + c.offset, all.begin() + end));
    // With both bounds removed, the same query must walk every match and not just the page.
    query.offset.reset();
    query.limit.reset();
    EXPECT_EQ(walked(query), all);
  }
}

TEST_F(ContactQueries, FiltersCompareExactlyAndSkipBlankValues) {
  auto list = make_list("Main");
  auto other = make_list("Other");
  auto input = form(list, "sg@example.com");
  input.country = "Singapore";
  input.country_code = "sg";
  input.company = "Acme";
  ASSERT_TRUE(save(input).has_value());
  auto moved = form(other, "my@example.com");
  moved.country = "Malaysia";
  moved.country_code = "MY";
  ASSERT_TRUE(save(moved).has_value());

  models::ContactQuery query;
  query.country = "Singapore";
  EXPECT_EQ(emails(query), (std::vector<std::string>{"sg@example.com"}));
  // A trailing blank or a different case is enough to match nothing, because the value is compared
  // as given. A value of blanks alone counts as no filter and brings both contacts back.
  query.country = "Singapore ";
  EXPECT_TRUE(emails(query).empty());
  query.country = "singapore";
  EXPECT_TRUE(emails(query).empty());
  query.country = "  ";
  EXPECT_EQ(emails(query).size(), 2u);
  query.country.reset();
  query.list_id = other;
  EXPECT_EQ(emails(query), (std::vector<std::string>{"my@example.com"}));
  // A list that does not exist gives an empty page and no error.
  query.list_id = 999;
  EXPECT_TRUE(emails(query).empty());
  query.list_id.reset();
  // Four filters are set together, and the page holds the one contact that meets them all.
  query.company = "Acme";
  query.consent = "opt_in";
  query.verification_status = "unknown";
  query.status = "subscribed";
  EXPECT_EQ(emails(query), (std::vector<std::string>{"sg@example.com"}));
}

TEST_F(ContactQueries, UnreadableCustomValuesReadAsNull) {
  auto list = make_list("Main");
  auto id = add_contact(list, "x@example.com");
  // Written by SQL because the text is not valid JSON. The contact must still be listed, with null
  // in place of the value it cannot read.
  exec("UPDATE contacts SET custom_fields = '{broken' WHERE id = " + std::to_string(id));
  auto listed = list_contacts(database(), {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->front().custom_fields.is_null());
  // Valid JSON that is not an object is handed back unchanged.
  exec("UPDATE contacts SET custom_fields = '[1,2]' WHERE id = " + std::to_string(id));
  EXPECT_EQ(contact_by_id(database(), id)->custom_fields.dump(), "[1,2]");
}

// A value stored nested far too deep (by an older version) reads as unreadable, not as a crash
// when the answer is copied or written.
TEST_F(ContactQueries, CustomValuesStoredTooDeepReadAsNull) {
  auto list = make_list("Main");
  auto id = add_contact(list, "x@example.com");
  // Two hundred thousand nested arrays are well-formed JSON, so the depth alone makes the value
  // unreadable. Code that copies, writes or destroys such a tree by recursion could run out of
  // stack.
  exec("UPDATE contacts SET custom_fields = '{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') +
       "}' WHERE id = " + std::to_string(id));
  auto listed = list_contacts(database(), {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->front().custom_fields.is_null());
  // The null must also survive writing, so the text sent out is checked as well as the value in
  // memory.
  EXPECT_NE(models::to_json_text(*listed).find("\"customFields\":null"), std::string::npos);
}

TEST_F(ContactQueries, ContactByIdReadsEveryStateAndNamesAMissingRow) {
  auto list = make_list("Main");
  auto id = add_contact(list, "x@example.com");
  exec("UPDATE contacts SET status = 'deleted' WHERE id = " + std::to_string(id));
  // Lookup by id applies no filter on state, unlike the listing, which leaves a deleted contact
  // out.
  EXPECT_EQ(contact_by_id(database(), id)->status, "deleted");
  EXPECT_EQ(error_of(contact_by_id(database(), id + 100)), "Unable to read the contact: Query returned no rows");
}

TEST_F(ContactQueries, CountIgnoresListsStatusAndConsent) {
  auto list = make_list("Main");
  auto a = add_contact(list, "a@example.com");
  auto b = add_contact(list, "b@example.com");
  // One contact has opted out and the other is on no list, yet both count. What takes a contact
  // out of the count is being deleted or archived.
  exec("UPDATE contacts SET status = 'unsubscribed', consent = 'opt_out' WHERE id = " + std::to_string(a));
  exec("DELETE FROM list_contacts WHERE contact_id = " + std::to_string(b));
  EXPECT_EQ(*count_contacts(database()), 2);
}

}  // namespace
}  // namespace quillmarsh::commands
