/*
 * Checks how a contact form is cleaned, refused or stored, reading results from the returned
 * contact and from the tables. A save has two steps: check_contact_save turns the form into a
 * checked value, and store_contact writes that value with a verification outcome. Most tests go
 * through save(); two call the steps themselves, to race several writers or to choose the outcome.
 * Setting id on the input turns a save into an edit of that contact.
 */
#include "commands/audience/save_contact.hpp"

#include <thread>

#include "audience_fixture.hpp"
#include "commands/audience/contact_queries.hpp"
#include "commands/audience/custom_fields.hpp"
#include "test_support/expected.hpp"

namespace quillmarsh::commands {
namespace {

using test::error_of;

// GoogleTest builds a new fixture object for each test, so list_ names a list made for that test
// alone.
class SaveContact : public test::AudienceTest {
 protected:
  void SetUp() override {
    AudienceTest::SetUp();
    list_ = make_list("Main");
  }
  std::int64_t list_ = 0;
};

TEST_F(SaveContact, StoresEveryFieldTrimmedAndCanonical) {
  auto input = form(list_, "  Ada.LOVELACE@Example.COM ");
  input.first_name = " Ada ";
  input.last_name = " Lovelace ";
  // Only the plus and the digits survive: the brackets, spaces and hyphen go, leaving
  // +442079460958. The duplicate check relies on this one spelling.
  input.phone = "+44 (20) 7946-0958";
  input.address = " 12 St James's Square ";
  input.postcode = " SW1Y 4JH ";
  input.country = " United Kingdom ";
  // Codes are trimmed and given a fixed case: country "gb " becomes GB and currency " gbp "
  // becomes GBP, while language " EN " becomes en.
  input.country_code = "gb ";
  input.company = " Analytical Engines ";
  input.job_title = " Programmer ";
  input.birthday = " 1815-12-10 ";
  input.language = " English ";
  input.language_code = " EN ";
  input.currency = " gbp ";
  input.tax_number = " GB123 ";
  input.lead_source = " Fair ";
  // Capitals and the hyphen are accepted and stored as opt_in, but "optin" without a separator is
  // refused in the next test.
  input.consent = " Opt-In ";
  input.notes = " First programmer ";
  input.product = " Engine ";
  input.purpose = " Newsletter ";
  input.consent_source = " Form ";
  auto saved = save(input);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->email, "ada.lovelace@example.com");
  EXPECT_EQ(saved->display_name, "Ada Lovelace");
  EXPECT_FALSE(saved->display_name_custom);
  EXPECT_EQ(saved->phone, "+442079460958");
  EXPECT_EQ(saved->address, "12 St James's Square");
  EXPECT_EQ(saved->postcode, "SW1Y 4JH");
  EXPECT_EQ(saved->country, "United Kingdom");
  EXPECT_EQ(saved->country_code, "GB");
  EXPECT_EQ(saved->birthday, "1815-12-10");
  EXPECT_EQ(saved->language, "English");
  EXPECT_EQ(saved->language_code, "en");
  EXPECT_EQ(saved->currency, "GBP");
  EXPECT_EQ(saved->consent, "opt_in");
  EXPECT_EQ(saved->consent_source, "Form");
  EXPECT_EQ(saved->tax_number, "GB123");
  EXPECT_EQ(saved->lead_source, "Fair");
  EXPECT_EQ(saved->notes, "First programmer");
  EXPECT_EQ(saved->product, "Engine");
  EXPECT_EQ(saved->purpose, "Newsletter");
  EXPECT_EQ(saved->custom_fields.dump(), "{}");
  EXPECT_EQ(saved->verification_status, "unknown");
  EXPECT_EQ(saved->verification_detail, "Verification was disabled when the contact was saved.");
  EXPECT_EQ(saved->status, "subscribed");
  EXPECT_EQ(scalar("SELECT list_id FROM list_contacts WHERE contact_id = " + std::to_string(saved->id)),
            std::to_string(list_));
}

TEST_F(SaveContact, RefusalsInTheOrderTheFormMeetsThem) {
  struct Case {
    std::function<void(models::SaveContactInput&)> change;
    std::string error;
  };
  // The first case has a blank name and a bad address and expects the name message, so names are
  // checked first. Status must match exactly, capitals included. 2001-02-29 fails as a date
  // because 2001 was no leap year, while 2999-01-01 is a real date and fails against the clock. A
  // country code or a language name alone is refused, since name and code go together. Null custom
  // fields are refused just like an array.
  const Case cases[] = {
      {[](auto& i) { i.first_name = "  "; i.email = "bad"; }, "First name is required when adding or editing a contact."},
      {[](auto& i) { i.last_name = ""; }, "Last name is required when adding or editing a contact."},
      {[](auto& i) { i.email = "Ada <ada@example.com>"; }, "Enter a valid contact email address."},
      {[](auto& i) { i.email = "ada@"; }, "Enter a valid contact email address."},
      {[](auto& i) { i.consent_source = " "; }, "Record the contact consent source."},
      {[](auto& i) { i.status = "Subscribed"; }, "The contact status must be subscribed or unsubscribed."},
      {[](auto& i) { i.status = "deleted"; }, "The contact status must be subscribed or unsubscribed."},
      {[](auto& i) { i.phone = "12345678"; }, "Phone numbers must include a country code and start with +."},
      {[](auto& i) { i.country_code = "SG"; }, "Country must include its full name and two-letter code."},
      {[](auto& i) { i.language = "English"; }, "Language must include its full name and two-letter code."},
      {[](auto& i) { i.currency = "US$"; }, "Currency must be a three-letter code such as SGD or USD."},
      {[](auto& i) { i.consent = "optin"; }, "Consent must be Unknown, Opt-in, or Opt-out."},
      {[](auto& i) { i.birthday = "2001-02-29"; }, "Birthday must use YYYY-MM-DD format."},
      {[](auto& i) { i.birthday = "2999-01-01"; }, "Birthday cannot be in the future."},
      {[](auto& i) { i.custom_fields = nlohmann::json::array(); }, "Custom personalization values must be an object."},
      {[](auto& i) { i.custom_fields = nullptr; }, "Custom personalization values must be an object."},
      {[](auto& i) { i.custom_fields = {{"1st", 1}}; },
       "Custom field \"1st\" must start with a letter and contain only letters, numbers, or underscores."},
      {[](auto& i) { i.custom_fields = {{"shoe-size", 1}}; },
       "Custom field \"shoe-size\" must start with a letter and contain only letters, numbers, or underscores."},
      {[](auto& i) { i.custom_fields = {{"my key", 1}}; },
       "Custom field \"my key\" must start with a letter and contain only letters, numbers, or underscores."},
      {[](auto& i) { i.list_id = 4242; }, "The selected email list no longer exists."},
  };
  for (const auto& c : cases) {
    // A fresh form keeps one case's damage out of the next. The address can stay the same because
    // a refused save stores nothing that would count as a duplicate.
    auto input = form(list_, "ada@example.com");
    c.change(input);
    EXPECT_EQ(error_of(save(input)), c.error);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), "0");
}

// The bounds a contact file's import applies: an address of more than 254 bytes is no address, any other
// value (custom ones included) at most 16,384 characters, however many bytes they take.
TEST_F(SaveContact, ValuesAreBoundedAsAnImportBoundsThem) {
  const std::string limit(models::kContactFieldLimit, 'n');
  std::string wide;  // 16,384 characters of three bytes each
  for (std::size_t i = 0; i < models::kContactFieldLimit; ++i) wide += "\xE6\x96\x87";
  const std::string local(64, 'a'), label63(63, 'b');
  // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254. The local part and the labels stay within their own usual
  // limits of 64 and 63, so the extra "c" of the 255-byte case breaks the total alone.
  const std::string address254 = local + "@" + label63 + "." + label63 + "." + std::string(61, 'c');
  struct Case {
    std::string name;
    std::function<void(models::SaveContactInput&)> change;
    std::string error;  // empty: saved
  };
  // Values are trimmed before they are measured: the first case is 16,386 characters with its two
  // spaces and is saved. The custom list holds 2,000 short strings, but their text alone comes to
  // 20,000 characters, so the bound covers the value as a whole. The lambdas refer to the strings
  // above, which must outlive the loop.
  const Case cases[] = {
      {"notes at the limit", [&](auto& i) { i.notes = " " + limit + " "; }, ""},
      {"wide notes at the limit", [&](auto& i) { i.notes = wide; }, ""},
      {"address of 254 bytes", [&](auto& i) { i.email = address254; }, ""},
      {"address of 255 bytes", [&](auto& i) { i.email = address254 + "c"; }, "Enter a valid contact email address."},
      {"address of a mebibyte", [&](auto& i) { i.email = std::string(1 << 20, 'a') + "@example.com"; },
       "Enter a valid contact email address."},
      {"notes", [&](auto& i) { i.notes = limit + "n"; }, "Notes must be at most 16,384 characters."},
      {"wide notes", [&](auto& i) { i.notes = wide + "\xE6\x96\x87"; }, "Notes must be at most 16,384 characters."},
      {"first name", [&](auto& i) { i.first_name = limit + "x"; }, "First name must be at most 16,384 characters."},
      {"display name", [&](auto& i) { i.display_name = limit + "x"; },
       "Display name must be at most 16,384 characters."},
      {"address", [&](auto& i) { i.address = limit + "x"; }, "Address must be at most 16,384 characters."},
      {"job title", [&](auto& i) { i.job_title = limit + "x"; }, "Job title must be at most 16,384 characters."},
      {"tax number", [&](auto& i) { i.tax_number = limit + "x"; }, "Tax number must be at most 16,384 characters."},
      {"purpose", [&](auto& i) { i.purpose = limit + "x"; }, "Purpose must be at most 16,384 characters."},
      {"consent source", [&](auto& i) { i.consent_source = limit + "x"; },
       "Consent source must be at most 16,384 characters."},
      {"custom value at the limit", [&](auto& i) { i.custom_fields = {{"tier", limit}}; }, ""},
      {"custom value", [&](auto& i) { i.custom_fields = {{"tier", limit + "x"}}; },
       "Custom field \"tier\" must be at most 16,384 characters."},
      {"custom list", [&](auto& i) { i.custom_fields = {{"tags", std::vector<std::string>(2'000, "tag-number")}}; },
       "Custom field \"tags\" must be at most 16,384 characters."},
      {"custom key", [&](auto& i) { i.custom_fields = {{"k" + limit, 1}}; },
       "Custom field keys must be at most 16,384 characters."},
  };
  // Doubles as the number in the next address. It moves on after a successful save, so accepted
  // forms do not collide as duplicates, and it ends as the expected row count.
  int saved = 0;
  for (const auto& c : cases) {
    auto input = form(list_, "ada" + std::to_string(saved) + "@example.com");
    c.change(input);
    auto result = save(input);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
      ++saved;
    } else {
      EXPECT_EQ(error_of(result), c.error) << c.name;
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), std::to_string(saved));
  // length() counts characters here: the wide notes take 49,152 bytes but give 16,384. The result
  // also shows that the two padding spaces were dropped.
  EXPECT_EQ(scalar("SELECT MAX(length(notes)) FROM contacts"), std::to_string(models::kContactFieldLimit));
}

TEST_F(SaveContact, CustomValuesFollowTheActiveDefinitions) {
  models::SaveContactCustomFieldInput size{std::nullopt, "Shoe size", "shoe_size", "number", {}};
  models::SaveContactCustomFieldInput tier{std::nullopt, "Tier", "tier", "single_select", {"Gold", "Silver"}};
  ASSERT_TRUE(save_contact_custom_field(database(), size).has_value());
  auto tier_field = save_contact_custom_field(database(), tier);
  ASSERT_TRUE(tier_field.has_value());

  auto input = form(list_, "ada@example.com");
  // A defined field converts its value: the text "42" becomes the number 42.0 and " Gold " is
  // trimmed to a listed choice. The key zzz has no definition, so its value keeps its spaces.
  input.custom_fields = {{"shoe_size", "42"}, {"tier", " Gold "}, {"zzz", " kept "}};
  auto saved = save(input);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(scalar("SELECT custom_fields FROM contacts"), R"({"shoe_size":42.0,"tier":"Gold","zzz":" kept "})");

  input.email = "bob@example.com";
  input.custom_fields = {{"tier", "Bronze"}};
  EXPECT_EQ(error_of(save(input)), "Tier must use one of its configured choices.");
  // Archived definitions no longer govern values.
  ASSERT_TRUE(set_contact_custom_field_archived(database(), tier_field->id, true).has_value());
  // The same input passes once tier is archived. It also shows that the refused save left no
  // contact for bob, which would now be a duplicate.
  EXPECT_TRUE(save(input).has_value());
}

TEST_F(SaveContact, DisplayNameIsTheUsersOnlyWhenCustomAndNotBlank) {
  auto input = form(list_, "ada@example.com");
  // The flag display_name_custom is still false here, so "Countess" is ignored in favour of the
  // first and last names. Further down, a blank custom name falls back the same way, yet the flag
  // stays true.
  input.display_name = "Countess";
  EXPECT_EQ(save(input)->display_name, "Ada Lovelace");
  input.email = "b@example.com";
  input.display_name_custom = true;
  input.display_name = "  ";
  auto blank = save(input);
  EXPECT_EQ(blank->display_name, "Ada Lovelace");
  EXPECT_TRUE(blank->display_name_custom);
  input.email = "c@example.com";
  input.display_name = " The Countess ";
  EXPECT_EQ(save(input)->display_name, "The Countess");
}

TEST_F(SaveContact, DuplicatesByAddressOrPhoneAmongLiveContacts) {
  constexpr const char* kDuplicate = "Another contact already uses this email address or phone number.";
  auto first = form(list_, "ada@example.com");
  first.phone = "+6591234567";
  auto saved = save(first);
  ASSERT_TRUE(saved.has_value());

  EXPECT_EQ(error_of(save(form(list_, " ADA@Example.com "))), kDuplicate);
  auto same_phone = form(list_, "other@example.com");
  same_phone.phone = "+65 9123 4567";
  EXPECT_EQ(error_of(save(same_phone)), kDuplicate);
  // Empty phones are shared freely.
  EXPECT_TRUE(save(form(list_, "nophone1@example.com")).has_value());
  EXPECT_TRUE(save(form(list_, "nophone2@example.com")).has_value());

  // An edit keeps its own address and phone out of the check.
  first.id = saved->id;
  // Address and phone are unchanged, so unless the check leaves out the contact's own id, this
  // edit would be refused as a duplicate of itself.
  first.notes = "edited";
  EXPECT_TRUE(save(first).has_value());

  // Archived contacts count, deleted ones do not.
  exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(saved->id));
  EXPECT_EQ(error_of(save(form(list_, "ada@example.com"))), kDuplicate);
  // archived_at is still set, so it is the deleted status alone that frees the address.
  exec("UPDATE contacts SET status = 'deleted' WHERE id = " + std::to_string(saved->id));
  EXPECT_TRUE(save(form(list_, "ada@example.com")).has_value());
}

// Checking first and storing later leaves a gap in which another thread can store the same
// address. The check has to pass even for a thread that comes after the winner, so store_contact
// must settle duplicates itself, as one step with its write.
TEST_F(SaveContact, TwoQuickSavesOfOneAddressMakeOneContact) {
  constexpr int kSavers = 8;
  std::vector<std::string> errors(kSavers);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    // i is copied because the loop goes on changing it. Each thread writes its own slot of a
    // vector sized beforehand, so errors needs no lock as long as it is read after the joins.
    savers.emplace_back([&, i] {
      auto input = form(list_, "race@example.com");
      auto checked = check_contact_save(database(), input);
      ASSERT_TRUE(checked.has_value());
      errors[i] = error_of(store_contact(database(), *checked, verification_disabled()));
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts WHERE email = 'race@example.com'"), "1");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), ""), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Another contact already uses this email address or phone number."),
            kSavers - 1);
}

TEST_F(SaveContact, VerificationOutcomeIsStoredAndInvalidIsRefused) {
  auto checked = check_contact_save(database(), form(list_, "ada@example.com"));
  ASSERT_TRUE(checked.has_value());
  // An "invalid" outcome stops the write, with its detail added to the message, whereas "risky" is
  // let through and recorded. The same checked value serves both calls, since the refused one
  // stored nothing.
  EXPECT_EQ(error_of(store_contact(database(), *checked, {"invalid", "The domain has no MX record."})),
            "This contact could not be added: The domain has no MX record.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), "0");
  auto risky = store_contact(database(), *checked, {"risky", "DNS did not answer."});
  ASSERT_TRUE(risky.has_value());
  EXPECT_EQ(risky->verification_status, "risky");
  EXPECT_EQ(risky->verification_detail, "DNS did not answer.");
}

TEST_F(SaveContact, EditKeepsTimesAddsListsAndSuppressesQueuedMailWhenIneligible) {
  auto other = make_list("Other");
  auto input = form(list_, "ada@example.com");
  auto saved = save(input);
  ASSERT_TRUE(saved.has_value());
  const std::string id = std::to_string(saved->id);
  // Old dates are written straight to the row, so an edit that renewed one of them would show up
  // as a different value below.
  exec("UPDATE contacts SET consent_at = '2001-01-01 00:00:00', created_at = '2001-01-01 00:00:00', "
       "archived_at = '2002-02-02 00:00:00' WHERE id = " + id);
  for (const char* status : {"pending", "retrying", "sending", "successful", "failed"}) {
    queue_delivery(saved->id, status, list_);
  }

  // Subscribed with other consent: nothing stops.
  input.id = saved->id;
  input.list_id = other;
  input.consent = "unknown";
  ASSERT_TRUE(save(input).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'suppressed'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts WHERE contact_id = " + id), "2");
  EXPECT_EQ(scalar("SELECT consent_at || '|' || created_at || '|' || archived_at FROM contacts WHERE id = " + id),
            "2001-01-01 00:00:00|2001-01-01 00:00:00|2002-02-02 00:00:00");

  input.status = "unsubscribed";
  ASSERT_TRUE(save(input).has_value());
  // Deliveries that have yet to go out, pending and retrying, are suppressed and lose their time.
  // One in the middle of sending is left alone, as are the successful and failed ones, which keep
  // their empty error and their time.
  EXPECT_EQ(deliveries(),
            "suppressed:Contact became ineligible before delivery:contact_ineligible:none "
            "suppressed:Contact became ineligible before delivery:contact_ineligible:none "
            "sending:::2030-01-01 00:00:00 successful:::2030-01-01 00:00:00 failed:::2030-01-01 00:00:00");
}

TEST_F(SaveContact, OptOutSuppressesAndAnEditOfAMissingIdRollsBack) {
  auto input = form(list_, "ada@example.com");
  auto saved = save(input);
  queue_delivery(saved->id, "pending", list_);
  input.id = saved->id;
  // Status stays subscribed, so the opt-out by itself is enough to make the contact ineligible.
  input.consent = "opt-out";
  ASSERT_TRUE(save(input).has_value());
  EXPECT_EQ(scalar("SELECT error_category FROM deliveries"), "contact_ineligible");

  auto missing = form(list_, "new@example.com");
  // No contact has id 9999. The save fails as the contact is added to the list, and the count of 1
  // afterwards shows that nothing of it was kept. Only the start of the message is compared.
  missing.id = 9999;
  EXPECT_TRUE(error_of(save(missing)).starts_with("Unable to add the contact to the list: ")) << error_of(save(missing));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), "1");
}

}  // namespace
}  // namespace quillmarsh::commands
