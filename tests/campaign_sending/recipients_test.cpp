/*
 * Checks which contacts of a campaign count as recipients and which get a delivery row. Each test
 * builds a CampaignStore, then calls campaign_recipients on a connection from that store, so the
 * fixture's rows and the code under test meet in the same database. eligible_count and
 * insert_deliveries are compared with each other: they agree for plain eligibility and differ on
 * suppressed contacts, which get a row but are not counted. The filter validation test needs no
 * store.
 */
#include <gtest/gtest.h>

#include "campaign_sending/campaign_fixture.hpp"
#include "sending/campaign_recipients.hpp"

using namespace quillmarsh;
using quillmarsh::test::CampaignStore;

namespace {

// One row of the eligibility table. The two maps hold only the columns that differ from the
// fixture's defaults, so an empty map means an ordinary contact or campaign.
struct EligibilityCase {
  std::string name;
  std::map<std::string, std::string> contact;  // columns of the contact
  std::map<std::string, std::string> filters;  // columns of the campaign
  // Expected for both calls: true means a count of 1 and one inserted row, false means 0 for each.
  bool queued;
};

}  // namespace

// Each case has a single contact, so a wrong rule shows as 0 against 1. The unsubscribed cases
// show that the status filter can admit such a contact, while a deleted one stays out even with
// the filter set to all. For consent, unknown goes with opt_in and not with opt_out.
TEST(CampaignRecipients, EligibilityFollowsTheFiltersAndTheContactState) {
  const std::vector<EligibilityCase> cases = {
      {"plain subscribed contact", {}, {}, true},
      {"archived", {{"archived_at", "2026-01-01 00:00:00"}}, {}, false},
      {"empty address", {{"email", ""}}, {}, false},
      {"blank address is an address", {{"email", " "}}, {}, true},
      {"invalid", {{"verification_status", "invalid"}}, {}, false},
      {"incomplete", {{"verification_status", "incomplete"}}, {}, false},
      {"risky", {{"verification_status", "risky"}}, {}, true},
      {"deleted, status filter all", {{"status", "deleted"}}, {{"recipient_status_filter", "all"}}, false},
      {"unsubscribed, default filter", {{"status", "unsubscribed"}}, {}, false},
      {"unsubscribed, status filter all", {{"status", "unsubscribed"}}, {{"recipient_status_filter", "all"}}, true},
      {"unsubscribed filter", {{"status", "unsubscribed"}}, {{"recipient_status_filter", "unsubscribed"}}, true},
      {"opt_in takes unknown", {{"consent", "unknown"}}, {{"recipient_consent_filter", "opt_in"}}, true},
      {"opt_in takes opt_in", {{"consent", "opt_in"}}, {{"recipient_consent_filter", "opt_in"}}, true},
      {"opt_in refuses opt_out", {{"consent", "opt_out"}}, {{"recipient_consent_filter", "opt_in"}}, false},
      {"opt_out refuses unknown", {{"consent", "unknown"}}, {{"recipient_consent_filter", "opt_out"}}, false},
      {"opt_out takes opt_out", {{"consent", "opt_out"}}, {{"recipient_consent_filter", "opt_out"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps contacts and deliveries of earlier cases out of the counts.
    CampaignStore store;
    auto list = store.list();
    auto contact = c.contact;
    std::string email = "a@example.com";
    // The address is a separate argument of store.contact, so an email entry is taken out of the
    // column map and replaces the default. The lookup tests for presence, not content: the case
    // with an empty address must pass "" on instead of falling back to the default.
    if (auto found = contact.find("email"); found != contact.end()) {
      email = found->second;
      contact.erase(found);
    }
    store.contact(email, list, contact);
    auto campaign = store.campaign(list, c.filters);
    auto connection = store.connection();
    auto count = campaign_recipients::eligible_count(connection, campaign);
    ASSERT_TRUE(count);
    // The count is taken before the insert, while the campaign has no deliveries yet.
    EXPECT_EQ(*count, c.queued ? 1 : 0);
    auto inserted = campaign_recipients::insert_deliveries(connection, campaign);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(*inserted, c.queued ? 1 : 0);
  }
}

// Four contacts cover a global suppression, one for a list the campaign uses, one for a list it
// doesn't use, and membership in two of its lists. Two remain eligible, yet four rows are written,
// because a suppressed recipient is recorded with its own status instead of being left out.
TEST(CampaignRecipients, SuppressedContactsAreQueuedAsSuppressedAndNotCounted) {
  CampaignStore store;
  auto used = store.list("Used");
  auto other = store.list("Other");
  auto second = store.list("Second");
  store.contact("global@example.com", used);
  store.contact("listed@example.com", used);
  store.contact("elsewhere@example.com", used);
  store.contact("twice@example.com", used);
  // Puts the same contact on a second list. Once the campaign uses both lists, a plain join would
  // yield this contact twice, so the expected 2 and 4 also prove that recipients are distinct.
  store.exec("INSERT INTO list_contacts (list_id, contact_id) SELECT ?1, id FROM contacts WHERE email = 'twice@example.com'",
             {std::to_string(second)});
  // The upper-case part differs from the stored contact address, so the match must ignore case.
  store.exec("INSERT INTO suppressions (email, scope, reason) VALUES ('GLOBAL@example.com', 'global', 'x')");
  store.exec("INSERT INTO suppressions (email, scope, list_id, reason) VALUES ('listed@example.com', 'list', ?1, 'x')",
             {std::to_string(used)});
  // This suppression belongs to a list outside the campaign, so the contact must still be pending.
  store.exec("INSERT INTO suppressions (email, scope, list_id, reason) VALUES ('elsewhere@example.com', 'list', ?1, 'x')",
             {std::to_string(other)});
  auto campaign = store.campaign(used);
  store.exec("INSERT INTO campaign_lists (campaign_id, list_id) VALUES (?1, ?2)", {std::to_string(campaign), std::to_string(second)});
  auto connection = store.connection();
  // An error becomes -1, which no expected count equals, so a failed query can't pass as a result.
  EXPECT_EQ(campaign_recipients::eligible_count(connection, campaign).value_or(-1), 2);
  EXPECT_EQ(campaign_recipients::insert_deliveries(connection, campaign).value_or(-1), 4);
  EXPECT_EQ(store.column("SELECT c.email, d.status FROM deliveries d JOIN contacts c ON c.id = d.contact_id ORDER BY c.id"),
            (std::vector<std::string>{"global@example.com|suppressed", "listed@example.com|suppressed",
                                      "elsewhere@example.com|pending", "twice@example.com|pending"}));
  // Queued again: nothing new, and existing rows (any status) are left as they are.
  store.exec("UPDATE deliveries SET status = 'failed'");
  EXPECT_EQ(campaign_recipients::insert_deliveries(connection, campaign).value_or(-1), 0);
  // All four rows still being failed shows that the second insert neither duplicated a delivery
  // nor reset it to pending or suppressed.
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'failed'"), "4");
}

// Values must match exactly: "OPT_IN" fails on case and "subscribe" fails because the accepted
// word is "subscribed". When both values are wrong, as in the bogus pair, the consent message is
// the one returned.
TEST(CampaignRecipients, FilterValidationIsExactAndConsentFirst) {
  struct Case {
    std::string consent, status;
    // No value means that the pair of filters is accepted.
    std::optional<std::string> message;
  };
  const std::string consent_message = "Choose All, Opt-in (including Unknown), or Opt-out for consent.";
  const std::string status_message = "Choose All, Subscribe, or Unsubscribe for contact status.";
  for (const auto& c : std::vector<Case>{{"all", "subscribed", std::nullopt},
                                         {"opt_out", "unsubscribed", std::nullopt},
                                         {"OPT_IN", "all", consent_message},
                                         {"bogus", "bogus", consent_message},
                                         {"opt_in", "subscribe", status_message}}) {
    EXPECT_EQ(campaign_recipients::validate_filters(c.consent, c.status), c.message) << c.consent << "/" << c.status;
  }
}
