/*
 * Checks creating and listing email lists against a database. Creation trims its input and refuses
 * blank or repeated names; listing reports, for each list, how many contacts it has and how many
 * count as active.
 */
#include "commands/audience/email_lists.hpp"

#include <regex>

#include "audience_fixture.hpp"
#include "test_support/expected.hpp"

namespace quillmarsh::commands {
namespace {

using test::error_of;

class EmailLists : public test::AudienceTest {};

TEST_F(EmailLists, CreateTrimsAndAnswersTheNewList) {
  auto created = create_email_list(database(), {"  Customers ", "  Monthly news  "});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->name, "Customers");
  EXPECT_EQ(created->purpose, "Monthly news");
  EXPECT_EQ(created->contact_count, 0);
  EXPECT_EQ(created->active_count, 0);
  // The returned time must be in UTC with a "T" and a +00:00 offset, with no fraction or one of
  // exactly 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(created->created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << created->created_at;
  EXPECT_EQ(scalar("SELECT name || '|' || purpose FROM email_lists"), "Customers|Monthly news");
}

TEST_F(EmailLists, CreateRefusesBlankAndCaseInsensitiveDuplicateNames) {
  EXPECT_EQ(error_of(create_email_list(database(), {"   ", "x"})), "List name is required.");
  ASSERT_TRUE(create_email_list(database(), {"Customers", ""}).has_value());
  // Names that differ just in case collide. The refusal carries the database's constraint text, so
  // the start alone is compared.
  EXPECT_TRUE(error_of(create_email_list(database(), {"CUSTOMERS", ""})).starts_with("Unable to create the email list: UNIQUE"))
      << error_of(create_email_list(database(), {"CUSTOMERS", ""}));
}

TEST_F(EmailLists, CountsMembersAndReachableMembersNewestFirst) {
  // Creation order matters: "Main" is made second and must therefore be listed first.
  auto empty = make_list("Empty");
  auto list = make_list("Main");
  struct Member {
    std::string email, change;
    bool active;
  };
  // Each inactive row breaks a single condition, so a dropped condition would raise the active
  // count above 2. Unknown consent and a risky verification do not exclude a contact.
  const Member members[] = {
      {"plain@example.com", "", true},
      {"unknown@example.com", "consent = 'unknown', verification_status = 'risky'", true},
      {"archived@example.com", "archived_at = CURRENT_TIMESTAMP", false},
      {"unsub@example.com", "status = 'unsubscribed'", false},
      {"optout@example.com", "consent = 'opt_out'", false},
      {"invalid@example.com", "verification_status = 'invalid'", false},
      {"incomplete@example.com", "verification_status = 'incomplete'", false},
      {"empty@example.com", "email = ''", false},
  };
  for (const auto& m : members) {
    auto id = add_contact(list, m.email);
    // An empty change leaves the contact as add_contact made it, the baseline that must count as
    // active.
    if (!m.change.empty()) exec("UPDATE contacts SET " + m.change + " WHERE id = " + std::to_string(id));
  }
  auto listed = list_email_lists(database());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, list);  // same second: the later id first
  EXPECT_EQ((*listed)[0].contact_count, 8);
  EXPECT_EQ((*listed)[0].active_count, 2);
  EXPECT_EQ((*listed)[1].id, empty);
  EXPECT_EQ((*listed)[1].contact_count, 0);
  EXPECT_EQ((*listed)[1].active_count, 0);
  // Nineteen characters fit a form like "2000-01-01 00:00:00", without the offset that creation
  // returns.
  EXPECT_EQ((*listed)[1].created_at.size(), 19u);  // as stored
}

}  // namespace
}  // namespace quillmarsh::commands
