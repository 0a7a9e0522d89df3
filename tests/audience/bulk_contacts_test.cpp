/*
 * Runs the bulk delete, archive, move and update of contacts straight against a test database and
 * reads the rows back with SQL. Several tests queue deliveries first, because a change that makes
 * a contact unreachable must also suppress its pending and retrying mail. The returned counts
 * follow different rules: deleting and moving count a repeated contact once, while a field update
 * counts it as often as it is listed. One test makes a request fail half-way and expects nothing
 * changed, and the last checks which changes are published to a sibling.
 */
#include "commands/audience/bulk_contacts.hpp"

#include "audience_fixture.hpp"
#include "commands/audience/contact_queries.hpp"
#include "commands/audience/custom_fields.hpp"
#include "test_support/expected.hpp"

namespace quillmarsh::commands {
namespace {

using test::error_of;

// The contacts a_ and b_ start on list_, and c_ starts on other_. No mail is queued until a test
// does so.
class BulkContacts : public test::AudienceTest {
 protected:
  void SetUp() override {
    // The base set-up has to run before any list or contact is made.
    AudienceTest::SetUp();
    list_ = make_list("Main");
    other_ = make_list("Other");
    a_ = add_contact(list_, "a@example.com");
    b_ = add_contact(list_, "b@example.com");
    c_ = add_contact(other_, "c@example.com");
  }
  // The list ids of a contact in ascending order, such as "1,2". group_concat gives NULL when
  // there are no rows, so IFNULL turns a contact without lists into an empty string.
  std::string lists_of(std::int64_t id) {
    return scalar("SELECT IFNULL(group_concat(list_id, ','), '') FROM (SELECT list_id FROM list_contacts WHERE "
                  "contact_id = " + std::to_string(id) + " ORDER BY list_id)");
  }
  // The name goes into the SQL as it stands, so it must be a column of contacts. A NULL value
  // reads back as the text "NULL", as the archived_at checks show.
  std::string column(std::int64_t id, const std::string& name) {
    return scalar("SELECT " + name + " FROM contacts WHERE id = " + std::to_string(id));
  }
  std::int64_t list_ = 0, other_ = 0, a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(BulkContacts, DeleteCountsOnceDropsListsAndStopsOnlyQueuedMail) {
  // One delivery for each status, so the check below shows which ones a deletion touches and which
  // it leaves.
  for (const char* status : {"pending", "retrying", "sending", "successful", "failed"}) queue_delivery(a_, status, list_);
  EXPECT_EQ(error_of(delete_contacts(database(), {})), "Select at least one contact to delete.");
  // The repeated id finds its contact already deleted and 999 matches nothing, so the count is 1.
  EXPECT_EQ(*delete_contacts(database(), {a_, a_, 999}), 1u);
  EXPECT_EQ(column(a_, "status"), "deleted");
  EXPECT_EQ(lists_of(a_), "");
  // The pending and retrying deliveries are suppressed and end in "none" where the others still
  // show their time. Mail being sent or already finished keeps its state.
  EXPECT_EQ(deliveries(),
            "suppressed:Contact deleted before delivery:contact_deleted:none "
            "suppressed:Contact deleted before delivery:contact_deleted:none "
            "sending:::2030-01-01 00:00:00 successful:::2030-01-01 00:00:00 failed:::2030-01-01 00:00:00");
  // Deleting again changes nothing and is no error.
  EXPECT_EQ(*delete_contacts(database(), {a_}), 0u);
  EXPECT_EQ(column(a_, "email"), "a@example.com");  // the row and its fields stay
}

TEST_F(BulkContacts, ArchiveCountsChangesButStopsMailForEveryListedContact) {
  // Set by SQL, not by the command, so the mail queued for b_ next is still pending when the
  // archive request reaches it.
  exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(b_));
  queue_delivery(b_, "pending", list_);
  EXPECT_EQ(error_of(set_contacts_archived(database(), {{}, true})), "Select at least one contact.");
  // Only a_ changes, so the count is 1, yet the mail of b_, archived before, is suppressed as
  // well.
  EXPECT_EQ(*set_contacts_archived(database(), {{a_, b_}, true}), 1u);
  EXPECT_EQ(deliveries(), "suppressed:Contact archived before delivery:contact_archived:none");
  EXPECT_EQ(lists_of(a_), std::to_string(list_));  // archived contacts keep their lists

  // Restoring counts only archived ones and brings no mail back.
  EXPECT_EQ(*set_contacts_archived(database(), {{a_, b_, c_}, false}), 2u);
  EXPECT_EQ(column(a_, "archived_at"), "NULL");
  EXPECT_EQ(deliveries(), "suppressed:Contact archived before delivery:contact_archived:none");

  ASSERT_TRUE(delete_contacts(database(), {c_}).has_value());
  EXPECT_EQ(*set_contacts_archived(database(), {{c_}, true}), 0u);  // deleted rows stay as they are
  EXPECT_EQ(column(c_, "archived_at"), "NULL");
}

TEST_F(BulkContacts, MoveSkipsArchivedAndDeletedAndLeavesExactlyOneList) {
  // Puts a_ on both lists, so the move has to drop one membership besides keeping the other.
  exec("INSERT INTO list_contacts (list_id, contact_id) VALUES (" + std::to_string(other_) + ", " + std::to_string(a_) + ")");
  exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(b_));
  ASSERT_TRUE(delete_contacts(database(), {c_}).has_value());
  queue_delivery(a_, "pending", list_);

  EXPECT_EQ(error_of(move_contacts_to_list(database(), {{}, other_})), "Select at least one contact to move.");
  EXPECT_EQ(error_of(move_contacts_to_list(database(), {{a_}, 4242})), "The destination email list no longer exists.");
  // The unknown destination must be noticed before any membership is removed, so both are still
  // there.
  EXPECT_EQ(lists_of(a_), std::to_string(list_) + "," + std::to_string(other_));

  // c_ is deleted, b_ is archived, and a_ is named twice but counted once, which leaves 1.
  EXPECT_EQ(*move_contacts_to_list(database(), {{c_, b_, a_, a_}, other_}), 1u);
  EXPECT_EQ(lists_of(a_), std::to_string(other_));
  EXPECT_EQ(lists_of(b_), std::to_string(list_));
  EXPECT_EQ(lists_of(c_), "");  // a deleted contact never comes back on a list
  // Unlike deleting or archiving, a move leaves queued mail pending, even mail queued for the list
  // the contact has left.
  EXPECT_EQ(deliveries(), "pending:::2030-01-01 00:00:00");
  EXPECT_EQ(*move_contacts_to_list(database(), {{a_}, other_}), 1u);  // already there: counted all the same
}

TEST_F(BulkContacts, UpdateChecksComeBeforeTheDatabase) {
  // Starts from an input with one contact and nothing to change, so each case below shows only
  // what it alters.
  auto input = [](auto change) {
    models::BulkUpdateContactsInput in;
    in.contact_ids = {1};
    change(in);
    return in;
  };
  // Pairs an input with the exact message it must be refused with.
  struct Case {
    models::BulkUpdateContactsInput input;
    std::string error;
  };
  // The first case is wrong in two ways and shows that the empty selection is reported before the
  // status. The status must match in lower case. A null for the custom fields counts as not given,
  // while an empty object is refused with its own message. JSON objects keep their keys sorted, so
  // "9lives" is met before "bad key". Lengths of 16,385 are one over the limit.
  const Case cases[] = {
      {input([](auto& i) { i.contact_ids.clear(); i.status = "x"; }), "Select at least one contact to update."},
      {input([](auto& i) { i.status = "Unsubscribed"; }), "The contact status must be subscribed or unsubscribed."},
      {input([](auto&) {}), "Choose at least one contact field to update."},
      {input([](auto& i) { i.custom_fields = nlohmann::json(nullptr); }), "Choose at least one contact field to update."},
      {input([](auto& i) { i.custom_fields = nlohmann::json::array(); }), "Custom personalization values must be an object."},
      {input([](auto& i) { i.custom_fields = nlohmann::json("x"); }), "Custom personalization values must be an object."},
      {input([](auto& i) { i.custom_fields = nlohmann::json::object(); }), "Add at least one custom personalization value."},
      {input([](auto& i) { i.custom_fields = nlohmann::json::object({{"ok", 1}, {"9lives", 2}, {"bad key", 3}}); }),
       "Custom field \"9lives\" must start with a letter and contain only letters, numbers, or underscores."},
      {input([](auto& i) { i.custom_fields = nlohmann::json::object({{" padded", 1}}); }),
       "Custom field \" padded\" must start with a letter and contain only letters, numbers, or underscores."},
      {input([](auto& i) { i.company = std::string(16'385, 'c'); }), "Company must be at most 16,384 characters."},
      {input([](auto& i) { i.consent_source = std::string(16'385, 's'); }),
       "Consent source must be at most 16,384 characters."},
      {input([](auto& i) { i.custom_fields = nlohmann::json::object({{"tier", std::string(16'385, 't')}}); }),
       "Custom field \"tier\" must be at most 16,384 characters."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(bulk_update_contacts(database(), c.input)), c.error);
}

TEST_F(BulkContacts, UpdateWritesGivenColumnsOnlyAndMergesCustomValues) {
  // Gives a_ one key the update leaves out and one it replaces.
  exec("UPDATE contacts SET custom_fields = '{\"keep\":1,\"tier\":\"Gold\"}', company = 'Old' WHERE id = " +
       std::to_string(a_));
  // Custom fields that do not parse are treated as an empty object, so the update of b_ succeeds
  // and stores only the new values.
  exec("UPDATE contacts SET custom_fields = 'not json' WHERE id = " + std::to_string(b_));
  exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(b_));
  ASSERT_TRUE(delete_contacts(database(), {c_}).has_value());

  models::BulkUpdateContactsInput custom;
  custom.contact_ids = {a_, b_, c_, 999};
  // A null is stored as the value of its key and does not remove the key.
  custom.custom_fields = nlohmann::json{{"tier", "Silver"}, {"count", 3}, {"a", nullptr}};
  EXPECT_EQ(*bulk_update_contacts(database(), custom), 2u);  // archived ones too; deleted and missing skipped
  EXPECT_EQ(column(a_, "custom_fields"), R"({"a":null,"count":3,"keep":1,"tier":"Silver"})");
  EXPECT_EQ(column(b_, "custom_fields"), R"({"a":null,"count":3,"tier":"Silver"})");
  EXPECT_EQ(column(c_, "custom_fields"), "{}");
  EXPECT_EQ(column(a_, "company"), "Old");

  models::BulkUpdateContactsInput fields;
  // The same contact twice: each mention counts here, unlike in a deletion or a move.
  fields.contact_ids = {a_, a_};
  // A value of blanks only is still a given value, and it is stored trimmed to an empty string.
  fields.country = "   ";
  fields.company = "  New Co ";
  fields.consent = " maybe ";  // stored as given: the field rules are not applied here
  EXPECT_EQ(*bulk_update_contacts(database(), fields), 2u);  // listed twice, counted twice
  EXPECT_EQ(column(a_, "country") + "|" + column(a_, "company") + "|" + column(a_, "consent"), "|New Co|maybe");
}

TEST_F(BulkContacts, UnsubscribingOrOptingOutStopsQueuedMail) {
  queue_delivery(a_, "pending", list_);
  queue_delivery(b_, "retrying", list_);
  // Subscribing is run first to show that a status change alone does not stop mail.
  models::BulkUpdateContactsInput subscribe;
  subscribe.contact_ids = {a_, b_};
  subscribe.status = "subscribed";
  ASSERT_TRUE(bulk_update_contacts(database(), subscribe).has_value());
  EXPECT_EQ(deliveries(), "pending:::2030-01-01 00:00:00 retrying:::2030-01-01 00:00:00");

  models::BulkUpdateContactsInput opt_out;
  opt_out.contact_ids = {a_};
  // The blanks around the value must not hide the opt-out: it is trimmed before it decides about
  // the mail.
  opt_out.consent = " opt_out ";
  ASSERT_TRUE(bulk_update_contacts(database(), opt_out).has_value());
  // The other way to lose eligibility. Both end with the same reason on the delivery.
  models::BulkUpdateContactsInput unsubscribe;
  unsubscribe.contact_ids = {b_};
  unsubscribe.status = "unsubscribed";
  ASSERT_TRUE(bulk_update_contacts(database(), unsubscribe).has_value());
  EXPECT_EQ(deliveries(),
            "suppressed:Contact became ineligible before delivery:contact_ineligible:none "
            "suppressed:Contact became ineligible before delivery:contact_ineligible:none");
}

TEST_F(BulkContacts, AFailureLeavesEverythingAsItWas) {
  // A trigger makes the second contact's update fail half-way through the request.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON contacts WHEN NEW.id = " + std::to_string(b_) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // This mail belongs to a_, whose update succeeds before b_ is refused, so it shows whether the
  // suppression is undone too.
  queue_delivery(a_, "pending", list_);
  models::BulkUpdateContactsInput input;
  input.contact_ids = {a_, b_};
  input.status = "unsubscribed";
  EXPECT_EQ(error_of(bulk_update_contacts(database(), input)), "Unable to update contact " + std::to_string(b_) + ": refused");
  // ABORT in the trigger undoes only the failing statement. The change already made to a_
  // disappears only because the whole request is one transaction.
  EXPECT_EQ(column(a_, "status"), "subscribed");
  EXPECT_EQ(deliveries(), "pending:::2030-01-01 00:00:00");
  // Deleting updates the row and does not remove it, so the same update trigger refuses it.
  EXPECT_EQ(error_of(delete_contacts(database(), {a_, b_})), "Unable to delete contact " + std::to_string(b_) + ": refused");
  EXPECT_EQ(column(a_, "status"), "subscribed");
  EXPECT_EQ(lists_of(a_), std::to_string(list_));
}

}  // namespace
}  // namespace quillmarsh::commands

namespace quillmarsh::commands {
namespace {

// Every contact change but a move between lists ends with a contact-sync pass; a failed change runs none.
TEST_F(BulkContacts, ChangesPublishToTheSiblingsAndMovesDoNot) {
  // change returns true when the step went as planned. The refused steps therefore negate the
  // result, and their success is the refusal.
  struct Step {
    const char* what;
    std::function<bool()> change;
    bool publishes;
  };
  models::BulkUpdateContactsInput edit;
  edit.contact_ids = {a_};
  edit.company = "Acme";
  // Filled by the "field save" step and read by the field steps after it. The lambdas capture it
  // by reference, so they see the id although they are created earlier.
  std::int64_t field_id = 0;
  // The order matters: the refused save needs the address stored by the save before it, and the
  // last field delete is refused because the one before it removed the field.
  const Step steps[] = {
      {"save", [&] { return save(form(list_, "new@example.com")).has_value(); }, true},
      {"refused save", [&] { return !save(form(list_, "new@example.com")).has_value(); }, false},
      {"bulk update", [&] { return bulk_update_contacts(database(), edit).has_value(); }, true},
      {"archive", [&] { return set_contacts_archived(database(), {{b_}, true}).has_value(); }, true},
      {"move", [&] { return move_contacts_to_list(database(), {{a_}, other_}).has_value(); }, false},
      {"delete", [&] { return delete_contacts(database(), {c_}).has_value(); }, true},
      {"refused delete", [&] { return !delete_contacts(database(), {}).has_value(); }, false},
      {"field save",
       [&] {
         auto saved = save_contact_custom_field(database(), {std::nullopt, "Tier", "tier", "text", {}});
         // A failed save leaves the id at 0, and the step itself then fails.
         field_id = saved ? saved->id : 0;
         return saved.has_value();
       },
       true},
      {"field archive", [&] { return set_contact_custom_field_archived(database(), field_id, true).has_value(); }, true},
      {"field delete", [&] { return delete_contact_custom_field(database(), field_id).has_value(); }, true},
      {"refused field delete", [&] { return !delete_contact_custom_field(database(), field_id).has_value(); }, false},
  };
  connect_sibling();
  for (const auto& step : steps) {
    // Clears what the step before left behind, so published() speaks for this step alone.
    forget_published();
    EXPECT_TRUE(step.change()) << step.what;
    EXPECT_EQ(published(), step.publishes) << step.what;
  }
}

}  // namespace
}  // namespace quillmarsh::commands
