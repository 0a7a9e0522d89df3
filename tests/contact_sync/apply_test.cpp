/*
 * Tests how an entry from a sibling's snapshot becomes a local contact. The text rules are called
 * directly with tables of inputs; the ApplyContact fixture then sends whole entries through
 * apply_contact into a database and reads the result back with SQL. An entry finds its row by
 * local id first and by address or phone otherwise, and a new row is made when an active entry
 * finds none. The entry's state and consent then decide what happens to queued deliveries and list
 * memberships.
 */
#include <gtest/gtest.h>

#include "contact_sync/sync_support.hpp"
#include "family/contact_sync_apply.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh::contact_sync {
namespace {

using namespace std::chrono;
using test::entry;
using test::person;

TEST(ContactSyncTextRules, TableOfCases) {
  struct Case {
    std::string (*rule)(std::string_view);
    std::string input;
    std::string expected;
  };
  // The function pointer lets rules of one signature share the loop. Refused input differs by
  // rule: valid_two_letter and valid_currency give empty text, while canonical_consent gives
  // "unknown", for an empty input too.
  const Case cases[] = {
      {valid_two_letter, " us ", "US"},     {valid_two_letter, "USA", ""},        {valid_two_letter, "u1", ""},
      {valid_two_letter, "", ""},           {valid_currency, "eur", "EUR"},       {valid_currency, "EURO", ""},
      {canonical_consent, " Opted_In ", "opt_in"}, {canonical_consent, "yes", "unknown"},
      {canonical_consent, "UNSUBSCRIBED", "opt_out"}, {canonical_consent, "consented", "opt_in"},
      {canonical_consent, "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.input), c.expected) << c.input;
}

TEST(ContactSyncTextRules, BirthdayIsARealPastDate) {
  // Today is passed in, which fixes the boundary: a birthday on the 15th itself passes and the
  // 16th is refused. Single-digit months and days are accepted but come back padded, as
  // 1990-02-03.
  const year_month_day today{year{2026}, month{12}, day{15}};
  EXPECT_EQ(valid_birthday(" 2026-12-15 ", today), "2026-12-15");
  EXPECT_EQ(valid_birthday("1990-2-3", today), "1990-02-03");
  EXPECT_EQ(valid_birthday("2026-12-16", today), "");
  EXPECT_EQ(valid_birthday("2023-02-30", today), "");
  EXPECT_EQ(valid_birthday("15.12.1990", today), "");
  EXPECT_EQ(valid_birthday("1990-12-", today), "");
  EXPECT_EQ(valid_birthday("", today), "");
}

TEST(ContactSyncTextRules, LimitsCountCharactersAfterTrimming) {
  EXPECT_EQ(limited(std::string(130, 'a'), 120), std::string(120, 'a'));
  std::string emoji;
  for (int i = 0; i < 5; ++i) emoji += "\xF0\x9F\x98\x80";
  // Each emoji takes four bytes, so three characters are 12 bytes; a limit counted in bytes would
  // cut inside one. The blanks go first and use up none of the limit.
  EXPECT_EQ(limited("  " + emoji + "  ", 3), emoji.substr(0, 12));
  EXPECT_EQ(limited("\u00A0x\u3000", 10), "x");
}

TEST(ContactSyncTextRules, FieldKeys) {
  // A run of other characters becomes one underscore and underscores at the ends are dropped, so
  // "__a--b__" gives a_b. A key can end up empty, and CustomValuesAreStoredUnderTheDefinitionsKey
  // below shows what is done with its value.
  EXPECT_EQ(normalized_field_key("  Favourite Colour!  "), "favourite_colour");
  EXPECT_EQ(normalized_field_key("__a--b__"), "a_b");
  EXPECT_EQ(normalized_field_key("!!!"), "");
  EXPECT_EQ(normalized_field_key(std::string(70, 'x')), std::string(64, 'x'));
}

class ApplyContact : public test::SyncDatabase {
 protected:
  // Returns the id of the local contact as text, empty when a deleted entry matched nothing. A
  // failure is recorded and gives "error", so the test goes on to its own checks.
  std::string apply(const SnapshotEntry& e, std::optional<std::string> local_id = std::nullopt) {
    auto applied = apply_contact(*database_, local_id, e);
    EXPECT_TRUE(applied) << applied.error();
    return applied.value_or("error");
  }
  // The name is pasted into the SELECT, so an expression such as length(notes) works as well as a
  // column. A null column reads as the text "NULL".
  std::string column(std::int64_t id, const std::string& name) {
    return scalar("SELECT " + name + " FROM contacts WHERE id=" + std::to_string(id));
  }
  std::string column(const std::string& id, const std::string& name) {
    return scalar("SELECT " + name + " FROM contacts WHERE id=" + id);
  }
};

TEST_F(ApplyContact, LocalIdWinsOverAddressMatchAndRevivesADeletedRow) {
  const auto other = add_contact("grace@example.org", "Grace", "Hopper");
  // The last two arguments add a column and its value to the INSERT, so this row starts out
  // deleted.
  const auto mine = add_contact("old@example.org", "Old", "Name", ",status", ",'deleted'");
  const auto id = apply(entry("s", "lumbrook", 1, person("grace@example.org")), std::to_string(mine));
  EXPECT_EQ(id, std::to_string(mine));
  EXPECT_EQ(column(mine, "email"), "grace@example.org");
  EXPECT_EQ(column(mine, "status"), "subscribed");
  // The row that already had this address is neither merged nor overwritten, although both rows
  // now hold the same address.
  EXPECT_EQ(column(other, "first_name"), "Grace");
}

TEST_F(ApplyContact, UnusableLocalIdsFallBackToTheMatch) {
  const auto existing = add_contact("ada@example.org");
  // None of these is a row id: empty, letters, a number past 64 bits, a leading blank, a sign
  // alone. Each falls through to the address match, which ignores case and outer blanks, so all
  // five rounds reach the one existing row.
  for (const char* local : {"", "abc", "99999999999999999999", " 1", "+"}) {
    EXPECT_EQ(apply(entry("s", "lumbrook", 1, person(" ADA@example.org ")), std::string(local)),
              std::to_string(existing))
        << local;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), "1");
}

TEST_F(ApplyContact, PhoneMatchIgnoresSpacesHyphensAndParentheses) {
  const auto existing = add_contact("", "Ada", "Lovelace", ",phone", ",'+44207946'");
  SyncContact c = person("");
  // Without its blanks, hyphen and parentheses this is +44207946, the number stored above.
  c.phone = "+44 (20) 79-46";
  EXPECT_EQ(apply(entry("s", "lumbrook", 1, c)), std::to_string(existing));
}

TEST_F(ApplyContact, EmptyAddressAndPhoneNeverMatch) {
  add_contact("", "Blank", "Person");
  // Both values come down to empty text, and the stored row has an empty address as well. If empty
  // matched empty, two unrelated people would be merged into one row.
  SyncContact c = person("   ");
  c.phone = " -() ";
  const auto id = apply(entry("s", "lumbrook", 1, c));
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), "2");
  EXPECT_EQ(column(id, "consent_source"), "Contact Sync");
  EXPECT_EQ(column(id, "verification_status"), "incomplete");
  EXPECT_EQ(column(id, "verification_detail"), "This synchronized contact is incomplete for Quillmarsh.");
}

TEST_F(ApplyContact, DeletedEntrySuppressesQueuedDeliveriesAndDropsMemberships) {
  const auto id = add_contact("ada@example.org");
  add_deliveries(id, {"pending", "retrying", "successful"});
  exec("INSERT INTO list_contacts(list_id,contact_id) VALUES(1," + std::to_string(id) + ")");
  EXPECT_EQ(apply(entry("s", "lumbrook", 1, person("ada@example.org"), ContactState::deleted)), std::to_string(id));
  EXPECT_EQ(column(id, "status"), "deleted");
  // The pending and retrying deliveries are suppressed with a reason; the successful one has
  // already gone out and keeps its empty response and category. The subquery sorts by campaign so
  // that the joined text has a fixed order.
  EXPECT_EQ(scalar("SELECT group_concat(status||':'||provider_response||':'||error_category, ';') FROM "
                   "(SELECT * FROM deliveries ORDER BY campaign_id)"),
            "suppressed:Contact deleted before delivery:contact_deleted;"
            "suppressed:Contact deleted before delivery:contact_deleted;successful::");
  EXPECT_EQ(scalar("SELECT count(*) FROM list_contacts"), "0");
}

TEST_F(ApplyContact, DeletedEntryWithoutLocalContactWritesNothing) {
  // A deletion must not create a row just to mark it deleted. With no local id and no match the
  // answer is empty; an id that names no row, 77, comes back as given.
  EXPECT_EQ(apply(entry("s", "lumbrook", 1, person("nobody@example.org"), ContactState::deleted)), "");
  EXPECT_EQ(apply(entry("s", "lumbrook", 1, person("nobody@example.org"), ContactState::deleted), "77"), "77");
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), "0");
}

TEST_F(ApplyContact, ArchivedEntryArchivesAndLaterActiveRestores) {
  const auto id = add_contact("ada@example.org");
  add_deliveries(id, {"pending"});
  apply(entry("s", "lumbrook", 1, person("ada@example.org"), ContactState::archived));
  EXPECT_NE(column(id, "archived_at"), "NULL");
  EXPECT_EQ(scalar("SELECT error_category FROM deliveries"), "contact_ineligible");
  apply(entry("s", "lumbrook", 2, person("ada@example.org")));
  EXPECT_EQ(column(id, "archived_at"), "NULL");
  // Restoring the contact does not put its delivery back in the queue: what archiving suppressed
  // stays suppressed.
  EXPECT_EQ(scalar("SELECT status FROM deliveries"), "suppressed");
}

TEST_F(ApplyContact, ValuesPassTheirRules) {
  SyncContact c = person("ada@example.org", std::string(130, 'f'));
  c.notes = std::string(12000, 'n');
  c.country_code = " us ";
  c.currency_code = "eur";
  c.language_code = "eng";
  c.consent = " Opted_In ";
  c.birthday = "2020-02-30";
  c.display_name = " ";
  const auto id = apply(entry("s", "lumbrook", 1, c));
  EXPECT_EQ(column(id, "length(first_name)"), "120");
  EXPECT_EQ(column(id, "length(notes)"), "10000");
  EXPECT_EQ(column(id, "country_code"), "US");
  EXPECT_EQ(column(id, "currency"), "EUR");
  EXPECT_EQ(column(id, "language_code"), "");
  EXPECT_EQ(column(id, "consent"), "opt_in");
  EXPECT_EQ(column(id, "birthday"), "");
  // A blank display name is built from the first and last names after they have passed their own
  // limits, hence 120 letters here and not 130.
  EXPECT_EQ(column(id, "display_name"), std::string(120, 'f') + " Lovelace");
}

TEST_F(ApplyContact, DisplayNameFallsBackToPhoneThenPlaceholder) {
  SyncContact c;
  c.phone = "+1 555";
  // With no display name and no first or last name, the phone is next in line, kept as it was
  // typed; the placeholder comes after that.
  EXPECT_EQ(column(apply(entry("a", "lumbrook", 1, c)), "display_name"), "+1 555");
  const auto id = apply(entry("b", "lumbrook", 1, SyncContact{}));
  EXPECT_EQ(column(id, "display_name"), "Unnamed contact");
  EXPECT_EQ(column(id, "verification_status"), "incomplete");
}

TEST_F(ApplyContact, CompleteContactLeavesIncomplete) {
  const auto id = add_contact("ada@example.org", "Ada", "Lovelace", ",verification_status,verification_detail",
                              ",'incomplete','old detail'");
  apply(entry("s", "lumbrook", 1, person("ada@example.org")));
  // The entry supplies what was lacking, so the row goes back to unknown. The detail is cleared
  // with it, or it would go on explaining a state that no longer holds.
  EXPECT_EQ(column(id, "verification_status"), "unknown");
  EXPECT_EQ(column(id, "verification_detail"), "");
}

TEST_F(ApplyContact, OptOutSuppressesQueuedDeliveries) {
  const auto id = add_contact("ada@example.org");
  add_deliveries(id, {"pending"});
  SyncContact c = person("ada@example.org");
  // The contact is neither archived nor deleted here; withdrawn consent is enough to stop what is
  // queued, under the same category that archiving gives.
  c.consent = "opted_out";
  apply(entry("s", "lumbrook", 1, c));
  EXPECT_EQ(scalar("SELECT status||':'||error_category FROM deliveries"), "suppressed:contact_ineligible");
}

// The value and its field definition share the normalised key; storing the value under the
// received key would leave a field with no value and a value with no field.
TEST_F(ApplyContact, CustomValuesAreStoredUnderTheDefinitionsKey) {
  SyncContact c = person("ada@example.org");
  c.variables[" Favourite Colour! "] = SyncVariable{"", "single_select", {"red", "blue"}, "red"};
  c.variables["!!!"] = SyncVariable{"Odd", "text", {}, 3};
  c.variables["Score"] = SyncVariable{"Score", "Number", {}, 7};
  const auto id = apply(entry("s", "lumbrook", 1, c));
  // "!!!" normalises to nothing, so its value keeps the received key and gets no definition: three
  // values here, two definitions below.
  EXPECT_EQ(column(id, "custom_fields"), R"({"!!!":3,"favourite_colour":"red","score":7})");
  // An empty label falls back to the key, as for favourite_colour. The type "Number" with a
  // capital is stored as text, while the value itself stays the number 7.
  EXPECT_EQ(scalar("SELECT group_concat(field_key||':'||label||':'||field_type||':'||options_json, ';') FROM "
                   "(SELECT * FROM contact_custom_fields ORDER BY field_key)"),
            R"(favourite_colour:favourite_colour:single_select:["red","blue"];score:Score:text:[])");
}

// A sibling is held to the bounds of a contact file: what no contact field may hold is left empty (a
// key left out), counted for the run to name, and the rest of the contact is stored.
TEST_F(ApplyContact, CustomValuesLongerThanAnyFieldAreLeftEmpty) {
  const std::string limit(models::kContactFieldLimit, 'v');
  struct Case {
    std::string key;
    SyncVariable variable;
    std::string stored;  // the value under the key in custom_fields; "absent" for none
    std::string options;  // options_json of its definition
  };
  // Four rows lose something: too_long and long_list their value, many_choices its options but not
  // the chosen "a", and the last key but one its whole entry. In the two lists each choice is
  // short; it is the list of 2,000 that is refused.
  const Case cases[] = {
      {"at_limit", {"", "text", {}, limit}, "\"" + limit + "\"", "[]"},
      {"too_long", {"", "text", {}, limit + "v"}, "\"\"", "[]"},
      {"long_list", {"", "multi_select", {}, std::vector<std::string>(2'000, "choice-number")}, "\"\"", "[]"},
      {"many_choices", {"", "single_select", std::vector<std::string>(2'000, "choice-number"), "a"}, "\"a\"", "[]"},
      {"k" + limit, {"", "text", {}, "kept?"}, "absent", ""},
      {"number", {"", "number", {}, 7}, "7", "[]"},
  };
  SyncContact c = person("ada@example.org");
  // 64+1+63+1+63+1+62 makes 255 bytes. The local part and each label stay within their own limits
  // of 64 and 63, so the total length alone is at fault.
  c.email = std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd');
  for (const auto& one : cases) c.variables[one.key] = one.variable;
  auto connection = database_->connect();
  ASSERT_TRUE(connection);
  // The applier is used directly because it keeps the count of values left out, which
  // apply_contact does not return.
  ContactApplier applier(*connection);
  auto applied = applier.apply(std::nullopt, entry("s", "lumbrook", 1, c));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applier.values_left_out(), 4u);
  // An address of 255 bytes is no address: the contact is incomplete, as any invalid one.
  EXPECT_EQ(column(*applied, "verification_status"), "incomplete");
  EXPECT_EQ(column(*applied, "first_name"), "Ada");
  const auto stored = nlohmann::json::parse(column(*applied, "custom_fields"));
  for (const auto& one : cases) {
    // Normalising would cut the over-long key to 64 characters, so it is looked up as received.
    // The count of five definitions at the end shows that none was made for a cut form either.
    const std::string key = one.key.size() > 64 ? one.key : normalized_field_key(one.key);
    const auto found = stored.find(key);
    EXPECT_EQ(found == stored.end() ? "absent" : found->dump(), one.stored) << key.substr(0, 20);
    if (one.options.empty()) continue;
    EXPECT_EQ(scalar("SELECT options_json FROM contact_custom_fields WHERE field_key='" + key + "'"), one.options)
        << key;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_custom_fields"), "5");
}

TEST_F(ApplyContact, ExistingDefinitionStaysAsItIs) {
  // The stored key and the incoming one differ only in case. Label, type and archive mark must all
  // survive, so a sibling can neither retype nor revive a field the user archived.
  exec("INSERT INTO contact_custom_fields(label,field_key,field_type,archived_at) VALUES('Mine','VIP','boolean','x')");
  SyncContact c = person("ada@example.org");
  c.variables["vip"] = SyncVariable{"Theirs", "text", {}, true};
  apply(entry("s", "lumbrook", 1, c));
  EXPECT_EQ(scalar("SELECT label||field_type||archived_at FROM contact_custom_fields"), "Minebooleanx");
}

TEST_F(ApplyContact, MatchQueriesUseIndexes) {
  auto c = connection();
  // SQLite uses an index on an expression only when the query writes the same expression, so
  // rewording lower(trim(email)) or the nested replace calls would turn each match into a scan of
  // the whole table.
  for (const char* sql :
       {"EXPLAIN QUERY PLAN SELECT id,updated_at FROM contacts WHERE status<>'deleted' AND "
        "lower(trim(email))=lower(trim(?1)) ORDER BY updated_at DESC LIMIT 1",
        "EXPLAIN QUERY PLAN SELECT id,updated_at FROM contacts WHERE status<>'deleted' AND "
        "replace(replace(replace(replace(phone,' ',''),'-',''),'(',''),')','')=?1 ORDER BY updated_at DESC LIMIT 1",
        "EXPLAIN QUERY PLAN UPDATE deliveries SET status='suppressed' WHERE contact_id=?1 AND status IN "
        "('pending','retrying')",
        "EXPLAIN QUERY PLAN DELETE FROM list_contacts WHERE contact_id=?1"}) {
    auto plan = c.prepare(sql);
    ASSERT_TRUE(plan) << plan.error().message;
    std::string detail;
    // A failed step ends the loop through its condition, and the end of the rows through the
    // break.
    while (auto row = plan->step()) {
      if (!*row) break;
      detail += plan->get_text("detail") + "\n";
    }
    // The prefix matters: a plan that leans on one of SQLite's automatic indexes, named
    // sqlite_autoindex_, does not pass.
    EXPECT_NE(detail.find("INDEX idx_"), std::string::npos) << sql << "\n" << detail;
  }
}

}  // namespace
}  // namespace quillmarsh::contact_sync
