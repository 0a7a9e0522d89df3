// The contact export over more contacts than one page: every contact, in listing order, with the
// columns of every custom key wherever its contact lies.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audience_fixture.hpp"
#include "commands/audience/contact_exports.hpp"
#include "common/csv.hpp"

namespace quillmarsh::test {
namespace {

// Fills the database by SQL and compares the exported file with a listing read by a query of the
// test's own.
class ContactExport : public AudienceTest {
 protected:
  // `count` contacts on `list`, every third sharing one creation time so that ids break the ties.
  void fill(std::int64_t list, int count, const std::string& prefix) {
    // Numbers the contacts from 1 to count. The branches are tried in order, and the one for the
    // last contact must come first: 2,345 is divisible by 7 and would otherwise get the array
    // instead of its "late" key. Numbers divisible by 7 or 11 get custom fields that are not a
    // JSON object.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO contacts (email, first_name, consent_source, custom_fields, created_at) SELECT '" + prefix +
         "' || i || '@example.com', 'P' || i, 'test', CASE WHEN i = " + std::to_string(count) +
         " THEN '{\"late\":5}' WHEN i % 7 = 0 THEN '[1]' WHEN i % 11 = 0 THEN 'not json' ELSE '{\"tier\":\"Gold\"}' END,"
         " CASE WHEN i % 3 = 0 THEN '2026-01-01 00:00:00' ELSE datetime('2025-01-01', '+' || i || ' minutes') END"
         " FROM n;"
         "INSERT INTO list_contacts (list_id, contact_id) SELECT " + std::to_string(list) +
         ", id FROM contacts WHERE email LIKE '" + prefix + "%';");
  }

  std::vector<csv::Record> exported(std::optional<std::int64_t> list) {
    auto path = commands::export_contacts(database(), list, std::nullopt, std::nullopt);
    EXPECT_TRUE(path.has_value()) << path.error();
    // Returns no records, not even a header, so the caller stops at its check for an empty result.
    if (!path) return {};
    std::stringstream text;
    text << std::ifstream(*path).rdbuf();
    auto records = csv::read_all(text.str());
    EXPECT_TRUE(records.has_value());
    return records ? *records : std::vector<csv::Record>{};
  }

  // The addresses in listing order, as the store holds them.
  std::vector<std::string> listed(const std::string& where) {
    std::vector<std::string> emails;
    auto connection = database().connect();
    EXPECT_TRUE(connection.has_value());
    if (!connection) return emails;
    // Newest first, then the higher id first. The third of the contacts sharing one creation time
    // depends on the id alone.
    auto statement = connection->prepare("SELECT email FROM contacts " + where + " ORDER BY created_at DESC, id DESC");
    EXPECT_TRUE(statement.has_value());
    if (!statement) return emails;
    while (statement->step().value_or(false)) emails.push_back(statement->get_text_at(0));
    return emails;
  }
};

TEST_F(ContactExport, EveryContactOfEveryPageInListingOrderWithTheKeysOfAll) {
  const auto everyone = make_list("Everyone");
  const auto other = make_list("Other");
  fill(everyone, 2'345, "a");
  fill(other, 1'000, "b");
  // Both must be missing from the exports that cover the "a" contacts.
  exec("UPDATE contacts SET status = 'deleted' WHERE email = 'a5@example.com';"
       "UPDATE contacts SET archived_at = '2026-02-01 00:00:00' WHERE email = 'a8@example.com'");

  struct Case {
    std::optional<std::int64_t> list;
    std::string where;
  };
  // No "b" contact was deleted or archived, so the last condition needs no filter for either.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "WHERE status <> 'deleted' AND archived_at IS NULL"},
           {everyone, "WHERE status <> 'deleted' AND archived_at IS NULL AND email LIKE 'a%'"},
           {other, "WHERE email LIKE 'b%'"},
       }) {
    SCOPED_TRACE(c.where);
    const auto records = exported(c.list);
    ASSERT_FALSE(records.empty());
    const auto& header = records.front();
    // Columns are found by name, since the place of the custom columns depends on the keys in the
    // data.
    const auto email = std::find(header.begin(), header.end(), "email") - header.begin();
    const auto late = std::find(header.begin(), header.end(), "custom.late") - header.begin();
    const auto tier = std::find(header.begin(), header.end(), "custom.tier") - header.begin();
    // The last contact of the fill, on the last page, still names its own column.
    ASSERT_LT(late, static_cast<long>(header.size()));
    ASSERT_LT(tier, static_cast<long>(header.size()));
    std::vector<std::string> emails;
    for (std::size_t i = 1; i < records.size(); ++i) {
      // Every record must be as wide as the header, also when its contact lacks the custom keys.
      ASSERT_EQ(records[i].size(), header.size()) << i;
      emails.push_back(records[i][email]);
      const auto& address = records[i][email];
      const int number = std::stoi(address.substr(1));
      const bool last = number == (address[0] == 'a' ? 2'345 : 1'000);
      EXPECT_EQ(records[i][late], last ? "5" : "") << address;
      // Number 14 has an array and number 22 has unreadable text, so both cells are empty, while
      // number 15 has "Gold". The last contact has only its "late" value.
      EXPECT_EQ(records[i][tier], !last && number % 7 != 0 && number % 11 != 0 ? "Gold" : "") << address;
    }
    // Comparing the whole sequence finds a contact lost, repeated or misplaced where two pages
    // meet.
    EXPECT_EQ(emails, listed(c.where));
  }
}

}  // namespace
}  // namespace quillmarsh::test
