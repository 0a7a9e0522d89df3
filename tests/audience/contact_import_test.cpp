/*
 * Checks how contacts are previewed and imported from CSV text and plain address lists, running
 * the real commands against the fixture's database. A test first puts contacts, field definitions
 * or triggers in place, then takes a baseline request from input(), changes what it needs, and
 * runs it through preview() or import(). Results are judged twice: by the returned counts and
 * messages, and by reading the tables back with SQL. Where a refusal is expected, the command is
 * called directly, since the helpers treat an error as a test failure. Row numbers in issues and
 * messages count the CSV header as row 1, so the first data row is 2.
 */
#include "commands/audience/contact_import.hpp"

#include <gtest/gtest.h>

#include "audience_fixture.hpp"
#include "commands/audience/custom_fields.hpp"

namespace quillmarsh::test {
namespace {

class ContactImport : public AudienceTest {
 protected:
  // The base set-up goes first because make_list works on what it prepares. The list made here is
  // the target that input() puts into each request.
  void SetUp() override {
    AudienceTest::SetUp();
    list_ = make_list("Imported");
  }
  // Returns a request by value, so a test can change single fields without touching another.
  // continue_on_errors keeps its default here; tests whose rows have errors must set it themselves
  // or the import is refused.
  models::ImportContactsInput input(const std::string& filename, const std::string& content) const {
    models::ImportContactsInput in;
    in.list_id = list_;
    in.filename = filename;
    in.content = content;
    // The padding is deliberate: a later test expects the stored source to be "Trade fair" without
    // the spaces.
    in.consent_source = " Trade fair ";
    in.duplicate_action = "update";
    in.unknown_field_action = "create";
    return in;
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // with EXPECT and an empty report is returned to let the test run on. The streamed error() is
  // evaluated only when the check fails, so it is not read from a successful result.
  models::ContactImportPreview preview(const models::ImportContactsInput& in) {
    auto report = commands::preview_contact_import(database(), in);
    EXPECT_TRUE(report.has_value()) << report.error();
    return report.value_or(models::ContactImportPreview{});
  }
  models::ImportResult import(const models::ImportContactsInput& in) {
    auto result = commands::import_contacts(database(), in);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(models::ImportResult{});
  }
  // The columns argument is pasted in as an SQL expression, so one call can join several columns
  // with '||'; a NULL in any of them would make the whole result NULL. The address goes between
  // single quotes and must not contain one. If several contacts share the address, the one with
  // the lowest id is read.
  std::string contact(const std::string& email, const std::string& columns) {
    return scalar("SELECT " + columns + " FROM contacts WHERE email = '" + email + "' ORDER BY id LIMIT 1");
  }
  std::int64_t list_ = 0;
};

TEST_F(ContactImport, PreviewReportsIssuesDuplicatesAndUnknownFields) {
  add_contact(list_, "known@example.com");
  // A contact with status 'deleted' must not count as a duplicate, so the row for this address is
  // expected to raise no issue.
  exec("INSERT INTO contacts (email, status, consent_source) VALUES ('gone@example.com', 'deleted', 'x')");
  // An archived field is still a known one: its column stays out of unknown_fields, and its values
  // are still checked against the number type.
  exec("INSERT INTO contact_custom_fields (label, field_key, field_type, archived_at) VALUES "
       "('Old', 'old', 'number', CURRENT_TIMESTAMP)");
  auto report = preview(input("a.csv",
                              "email,phone,currency,consent,old,Tier\n"
                              "KNOWN@example.com,,,,,\n"
                              "gone@example.com,,,,,\n"
                              "bad,+12,usdx,maybe,x,\n"
                              ",+6591234567,,,,\n"
                              "new@example.com,,,,,\n"
                              "new@example.com,,,,,\n"));
  EXPECT_EQ(report.total_rows, 6u);
  EXPECT_EQ(report.ready_rows, 4u);
  EXPECT_EQ(report.duplicate_rows, 1u);
  std::string issues;
  // Flattening the issues to row:field:severity lets one comparison check their number, content
  // and order together.
  for (const auto& i : report.issues) issues += std::to_string(i.row) + ":" + i.field + ":" + i.severity + " ";
  EXPECT_EQ(issues, "2:duplicate:warning 4:email:error 4:phone:error 4:currency:error 4:consent:error "
                    "4:custom.old:error 5:email:error ");
  EXPECT_EQ(report.unknown_fields, std::vector<std::string>{"tier"});
}

TEST_F(ContactImport, ConsentSourceIsCheckedBeforeTheFile) {
  // The content lacks an email column too, so getting the consent message from both commands shows
  // which check comes first.
  auto in = input("a.csv", "no email column\n");
  in.consent_source = "  ";
  EXPECT_EQ(commands::preview_contact_import(database(), in).error(),
            "Record the consent source before importing contacts.");
  EXPECT_EQ(commands::import_contacts(database(), in).error(), "Record the consent source before importing contacts.");
}

TEST_F(ContactImport, ErrorsStopTheImportUnlessTheUserContinues) {
  auto in = input("a.csv", "email,phone,new_field\nok@example.com,+1,v\n,+6591234567,w\n");
  EXPECT_EQ(commands::import_contacts(database(), in).error(),
            "Review the import errors and choose Continue import to keep incomplete rows.");
  // The two counts are strings, so "00" means zero contacts and zero custom fields. A refused
  // import must not leave behind the definition for new_field either.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts") + scalar("SELECT COUNT(*) FROM contact_custom_fields"), "00");
  in.continue_on_errors = true;
  auto result = import(in);
  // The row without an address counts as both imported and invalid, so the two numbers overlap.
  // The row with the phone "+1" is not counted invalid; its phone is just left empty, as the next
  // check shows.
  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.invalid, 1u);
  EXPECT_EQ(contact("ok@example.com", "phone || '|' || verification_status || '|' || consent_source"),
            "|unknown|Trade fair");
  EXPECT_EQ(scalar("SELECT verification_status FROM contacts WHERE email = ''"), "incomplete");
  // The new definition takes its label from the header, with the underscore turned into a space,
  // and is of type text.
  EXPECT_EQ(scalar("SELECT label || ':' || field_type FROM contact_custom_fields"), "new field:text");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts WHERE list_id = " + std::to_string(list_)), "2");
}

TEST_F(ContactImport, DuplicatePolicies) {
  const auto id = add_contact(list_, "ada@example.com");
  const auto other = make_list("Other");
  struct Case {
    std::string action;
    std::uint64_t imported, updated, skipped;
    std::string contacts;
  };
  // The cases share one database and build on each other, so their order matters. Skip leaves the
  // one contact, duplicate adds a second with the same address, and update must then change a
  // contact without adding a third.
  for (const auto& c : std::vector<Case>{{"skip", 0, 0, 1, "1"}, {"duplicate", 1, 0, 0, "2"}, {"update", 0, 1, 0, "2"}}) {
    auto in = input("a.csv", "email,company\nADA@example.com,Analytical\n");
    in.duplicate_action = c.action;
    in.list_id = other;
    auto result = import(in);
    EXPECT_EQ(result.duplicates, 1u) << c.action;
    EXPECT_EQ(result.imported, c.imported) << c.action;
    EXPECT_EQ(result.updated, c.updated) << c.action;
    EXPECT_EQ(result.skipped, c.skipped) << c.action;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), c.contacts) << c.action;
  }
  // Two contacts now share the address, and the update must have reached the older one. Both end
  // up in the target list, although the first was created in another.
  EXPECT_EQ(scalar("SELECT company FROM contacts WHERE id = " + std::to_string(id)), "Analytical");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts WHERE list_id = " + std::to_string(other)), "2");
  auto bad = input("a.csv", "email\nx@example.com\n");
  // Action names are matched exactly, so the capital letter alone makes this one unknown.
  bad.duplicate_action = "Update";
  EXPECT_EQ(commands::import_contacts(database(), bad).error(), "Choose how duplicate contacts should be handled.");
  bad.duplicate_action = "update";
  // The file has no unknown column, yet the unsupported choice is still refused.
  bad.unknown_field_action = "ignore";
  EXPECT_EQ(commands::import_contacts(database(), bad).error(), "Choose how unknown custom fields should be handled.");
}

TEST_F(ContactImport, RepeatedAddressInOneFileIsADuplicateOfTheEarlierRow) {
  // The second row must find the contact the first has just written. It therefore updates that
  // contact, and the later first name wins.
  auto result = import(input("a.csv", "email,first_name\nsame@example.com,First\nsame@example.com,Second\n"));
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(result.updated, 1u);
  EXPECT_EQ(result.duplicates, 1u);
  EXPECT_EQ(contact("same@example.com", "first_name"), "Second");
}

// A plain list of addresses re-imported over opted-out contacts must not turn them into
// "unknown" consent, which the opt-in filter would then mail; nor may it forget a stored check.
TEST_F(ContactImport, UpdateKeepsStoredConsentAndVerificationWhenTheFileSaysNothing) {
  // The qualified name is needed: the new variable hides the inherited method of the same name
  // within its own initializer.
  auto form = AudienceTest::form(list_, "out@example.com");
  form.consent = "opt_out";
  form.display_name = "Chosen Name";
  form.display_name_custom = true;
  ASSERT_TRUE(save(form).has_value());
  exec("UPDATE contacts SET verification_status = 'valid', verification_detail = 'checked', "
       "custom_fields = '{\"tier\":\"Gold\",\"size\":5}'");
  // Only size gets a definition here. The stored tier value has none until the second import
  // creates it from its column.
  exec("INSERT INTO contact_custom_fields (label, field_key, field_type) VALUES ('Size', 'size', 'number')");

  // The file has no header and holds nothing but an address, in other letter case than the stored
  // one. The match must still succeed, and no other stored value may change.
  auto result = import(input("list.txt", "OUT@example.com\n"));
  EXPECT_EQ(result.updated, 1u);
  EXPECT_EQ(contact("out@example.com", "consent || '|' || verification_status || '|' || verification_detail || '|' || "
                                       "first_name || '|' || display_name"),
            "opt_out|valid|checked|Ada|Chosen Name");

  import(input("a.csv", "email,consent,tier,size,first_name\nout@example.com,opt_in,,,Augusta\n"));
  // A consent given in the file does replace the stored one. The two blank cells act differently:
  // tier keeps "Gold", while the number field size goes from 5 to null. The new first name leaves
  // the custom display name alone.
  EXPECT_EQ(contact("out@example.com", "consent || '|' || custom_fields || '|' || first_name || '|' || display_name"),
            "opt_in|{\"size\":null,\"tier\":\"Gold\"}|Augusta|Chosen Name");
}

TEST_F(ContactImport, PhoneMatchWithoutAddressKeepsTheStoredAddressAndItsCheck) {
  auto form = AudienceTest::form(list_, "phone@example.com");
  form.phone = "+6591234567";
  ASSERT_TRUE(save(form).has_value());
  exec("UPDATE contacts SET verification_status = 'valid'");
  auto in = input("a.csv", "email,phone,company\n,+6591234567,Acme\n");
  // A row without an address is an error even when its phone matches a contact, so the import has
  // to be told to continue.
  in.continue_on_errors = true;
  auto result = import(in);
  EXPECT_EQ(result.updated, 1u);
  // Finding the contact by its old address proves that the blank cell did not erase it. The status
  // must stay valid and not become incomplete, as it would for a new contact without an address.
  EXPECT_EQ(contact("phone@example.com", "company || '|' || verification_status"), "Acme|valid");
}

TEST_F(ContactImport, UnknownFieldPoliciesAndInvalidCustomValues) {
  exec("INSERT INTO contact_custom_fields (label, field_key, field_type) VALUES ('Size', 'size', 'number')");
  auto in = input("a.csv", "email,shoe,size,colour\na@example.com,42,,red\nb@example.com,big,7,blue\n");
  in.unknown_field_action = "map";
  in.continue_on_errors = true;
  // shoe is mapped to an existing field, colour to a key that no field has.
  in.field_mappings = {{"shoe", "size"}, {"colour", "nothing"}};
  auto result = import(in);
  EXPECT_EQ(result.imported, 2u);
  // Row 2 stores shoe's 42 under size, as a floating-point number. In row 3 "big" is not a number,
  // and the 7 in that row's own size column does not stand in for it, so nothing is stored.
  EXPECT_EQ(contact("a@example.com", "custom_fields"), "{\"size\":42.0}");
  EXPECT_EQ(contact("b@example.com", "custom_fields"), "{}");
  // Only the bad number is reported. The colour values are dropped without a message, and the
  // field count below shows that no definition was created for them.
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_TRUE(result.messages[0].starts_with("Row 3: ")) << result.messages[0];
  EXPECT_TRUE(result.messages[0].ends_with(" The invalid custom value was left empty.")) << result.messages[0];
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_custom_fields"), "1");

  auto reject = input("a.csv", "email,colour\nc@example.com,red\n");
  // Rejecting applies to the column, not to the row: the contact goes in without the value, and
  // the import needs no permission to continue.
  reject.unknown_field_action = "reject";
  import(reject);
  EXPECT_EQ(contact("c@example.com", "custom_fields"), "{}");
}

TEST_F(ContactImport, CreateUsesTheFileOwnDefinitions) {
  // The first column carries field definitions as JSON, with its quotes doubled for CSV. Without
  // them vip would become a text field labelled after its header; with them it gets its own label
  // and type, and "true" is stored as a JSON boolean.
  auto result = import(input(
      "a.csv",
      "__custom_fields_schema,email,vip\n"
      "\"[{\"\"id\"\":7,\"\"label\"\":\"\"Very important\"\",\"\"key\"\":\"\"vip\"\",\"\"fieldType\"\":\"\"boolean\"\","
      "\"\"options\"\":[],\"\"archived\"\":false,\"\"createdAt\"\":\"\"\"\",\"\"updatedAt\"\":\"\"\"\"}]\",v@example.com,"
      "true\n"));
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(scalar("SELECT label || ':' || field_type FROM contact_custom_fields"), "Very important:boolean");
  EXPECT_EQ(contact("v@example.com", "custom_fields"), "{\"vip\":true}");
}

// A row that cannot be stored is reported with its number; the rest of the file goes in.
TEST_F(ContactImport, ARowThatCannotBeStoredDoesNotStopTheOthers) {
  // The trigger makes SQLite refuse this one address, and its text comes back as the end of the
  // row's message.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON contacts WHEN NEW.email = 'refused@example.com' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // continue_on_errors is not set: the address is valid, so the failure only appears on writing
  // and is reported per row instead of stopping the import.
  auto result = import(input("a.csv", "email\none@example.com\nrefused@example.com\nthree@example.com\n"));
  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.messages, std::vector<std::string>{"Row 3: Unable to add a contact: refused by test"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts"), "2");
}

// A row that fails after its contact was written (here joining the list) leaves nothing of
// itself, while the rows around it, and the duplicates they find, are as if it never was.
TEST_F(ContactImport, ARowThatFailsHalfwayLeavesNoTrace) {
  // The trigger sits on the membership table and looks the address up by contact id, so it can
  // only fire once the contact itself has been inserted.
  exec("CREATE TRIGGER refuse_member BEFORE INSERT ON list_contacts WHEN "
       "(SELECT email FROM contacts WHERE id = NEW.contact_id) = 'half@example.com' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto result = import(input("a.csv",
                             "email,company\none@example.com,A\nhalf@example.com,B\nthree@example.com,C\n"
                             "half@example.com,D\none@example.com,E\n"));
  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.updated, 1u);
  EXPECT_EQ(result.duplicates, 1u);
  // Row 5 repeats the failed address and fails in the same way. Had the look-ups remembered the
  // contact from row 3, row 5 would have counted as a duplicate. Row 6 does find row 2's contact,
  // which gives the one update.
  EXPECT_EQ(result.messages, (std::vector<std::string>{"Row 3: Unable to add a contact to the list: refused by test",
                                                       "Row 5: Unable to add a contact to the list: refused by test"}));
  // The inner query puts the contacts in id order before they are joined, so the text shows the
  // order in which they were created.
  EXPECT_EQ(scalar("SELECT group_concat(email || ':' || company, ' ') FROM (SELECT * FROM contacts ORDER BY id)"),
            "one@example.com:E three@example.com:C");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts"), "2");
}

// The duplicate look-ups follow what the import itself changed: a contact found by its phone that
// takes the row's new address is found by that address afterwards, and no longer by the old one.
TEST_F(ContactImport, LookUpsFollowAddressesTheImportChanged) {
  auto form = AudienceTest::form(list_, "old@example.com");
  form.phone = "+6591234567";
  ASSERT_TRUE(save(form).has_value());
  auto result = import(input("a.csv",
                             "email,phone,company\nnew@example.com,+6591234567,First\nold@example.com,,Second\n"
                             "NEW@example.com,,Third\n"));
  EXPECT_EQ(result.updated, 2u);
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(scalar("SELECT group_concat(email || ':' || company, ' ') FROM (SELECT * FROM contacts ORDER BY id)"),
            "new@example.com:Third old@example.com:Second");
}

// With verification on, every row is read and checked before the first is written; rows without
// a valid address are never looked up.
TEST_F(ContactImport, WithVerificationTheRowsGoInInFileOrder) {
  exec("UPDATE settings SET verify_before_import = 1 WHERE id = 1");
  auto in = input("a.csv", "email,phone\nnot-an-address,\n,+6591234567\nalso bad,\n");
  in.continue_on_errors = true;
  auto result = import(in);
  // All three rows count as both imported and invalid. The malformed addresses are short enough to
  // be stored as written, which lets the joined text show the file order.
  EXPECT_EQ(result.imported, 3u);
  EXPECT_EQ(result.invalid, 3u);
  EXPECT_EQ(scalar("SELECT group_concat(email || ':' || phone || ':' || verification_status, ' ') FROM "
                   "(SELECT * FROM contacts ORDER BY id)"),
            "not-an-address::incomplete :+6591234567:incomplete also bad::incomplete");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts"), "3");
}

TEST_F(ContactImport, AMissingListFailsBeforeAnyRow) {
  auto in = input("a.csv", "email\none@example.com\n");
  in.list_id = 9999;
  EXPECT_EQ(commands::import_contacts(database(), in).error(), "Create or select a contact list first.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), "0");
}

TEST_F(ContactImport, EmptyFileImportsNothing) {
  auto result = import(input("a.csv", "email\n"));
  // import() also returns a default result on failure, but it records a test failure in that case,
  // so this comparison cannot hide one.
  EXPECT_EQ(result, models::ImportResult{});
}

// No cell of a file grows a stored field without bound: an address longer than RFC 5321 allows is an
// invalid address, kept out of the store; any other value over the field limit is an error of its
// row and is left empty when the user continues; every other row and value is kept as it was.
TEST_F(ContactImport, ValuesOverTheirLimitAreRefusedAndNeverStored) {
  // 243 letters plus the 12 characters of "@example.com" give 255, one more than the 254 allowed.
  const std::string long_address = std::string(255 - std::string("@example.com").size(), 'a') + "@example.com";
  const std::string huge(3 * commands::kContactFieldLimit, 'n');
  // A value of exactly the limit must still be accepted, which the last row of the file checks.
  const std::string at_limit(commands::kContactFieldLimit, 'k');
  // One row per case: rows 2 and 3 have overlong addresses, row 4 overlong notes, row 5 an
  // overlong custom value, and row 6 fits. The spaces around the notes add nothing to the test of
  // length itself, since the text is too long even without them.
  const std::string file = "email,first_name,notes,tier\n" + long_address + ",Long,,\n" +
                           "\"" + huge + "@example.com\",Huge,,\n" +
                           "notes@example.com,Notes,\"  " + huge + "  \",\n" +
                           "tier@example.com,Tier,," + huge + "\n" +
                           "fits@example.com,Fits," + at_limit + ",gold\n";
  auto report = preview(input("a.csv", file));
  std::string issues;
  for (const auto& i : report.issues) issues += std::to_string(i.row) + ":" + i.field + ":" + i.severity + " ";
  EXPECT_EQ(issues, "2:email:error 3:email:error 4:notes:error 5:custom.tier:error ");
  EXPECT_EQ(report.issues[0].message,
            "Email format is invalid. This contact will be imported as incomplete if you continue.");
  EXPECT_EQ(report.issues[2].message, commands::kTooLongIssue);
  EXPECT_EQ(report.ready_rows, 1u);

  auto in = input("a.csv", file);
  in.continue_on_errors = true;
  auto result = import(in);
  EXPECT_EQ(result.imported, 5u);
  // Only the two address rows count as invalid. The overlong notes and tier values are reported as
  // messages instead, and their contacts keep a normal status.
  EXPECT_EQ(result.invalid, 2u);
  EXPECT_EQ(result.messages, (std::vector<std::string>{
                                 "Row 4: The notes value is longer than 16,384 characters and was left empty.",
                                 "Row 5: The custom.tier value is longer than 16,384 characters and was left empty."}));
  EXPECT_EQ(scalar("SELECT group_concat(first_name || ':' || length(email) || ':' || verification_status || ':' || "
                   "length(notes) || ':' || custom_fields, ' ') FROM (SELECT * FROM contacts ORDER BY id)"),
            "Long:0:incomplete:0:{\"tier\":\"\"} Huge:0:incomplete:0:{\"tier\":\"\"} "
            "Notes:17:unknown:0:{\"tier\":\"\"} Tier:16:unknown:0:{\"tier\":\"\"} "
            "Fits:16:unknown:16384:{\"tier\":\"gold\"}");
  // The largest contact is the one that fits: 16 characters of address, notes at the limit, and 15
  // for {"tier":"gold"}. A larger sum would mean that an overlong value had been stored.
  EXPECT_EQ(scalar("SELECT max(length(email) + length(notes) + length(custom_fields)) FROM contacts"),
            std::to_string(16 + commands::kContactFieldLimit + 15));
}

// A plain list's line longer than any address is an invalid address, not a stored one.
TEST_F(ContactImport, APlainListLineLongerThanAnAddressIsInvalid) {
  const std::string file = "ok@example.com\n   " + std::string(1 << 20, 'x') + "@example.com   \n";
  auto report = preview(input("list.txt", file));
  ASSERT_EQ(report.issues.size(), 1u);
  // A plain list has no header, so its first line is row 1 and the long one is row 2.
  EXPECT_EQ(report.issues[0].row, 2u);
  EXPECT_EQ(report.issues[0].field, "email");
  auto in = input("list.txt", file);
  in.continue_on_errors = true;
  EXPECT_EQ(import(in).invalid, 1u);
  EXPECT_EQ(scalar("SELECT group_concat(email || ':' || verification_status, ' ') FROM contacts"),
            "ok@example.com:unknown :incomplete");
}

// The header row is bounded too: a file whose header would name a column longer than any key, or more
// columns than any contact has, is refused before its rows are read.
TEST_F(ContactImport, OversizedHeadersAreRefused) {
  // The command is called directly because the preview() helper would record the expected refusal
  // as a failure.
  auto long_name = commands::preview_contact_import(database(), input("a.csv", "email," + std::string(2000, 'k') + "\nx@y.z,1\n"));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error(), "Unable to read contact import headers: a column name is longer than 1,024 characters.");
  std::string wide = "email";
  // With email this makes 10,002 columns. The names are kept short so that only the limit on the
  // number of columns can be hit.
  for (int i = 0; i < 10'001; ++i) wide += ",c" + std::to_string(i);
  auto many = commands::preview_contact_import(database(), input("a.csv", wide + "\n"));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), "Unable to read contact import headers: the file has more than 10,000 columns.");
}

}  // namespace
}  // namespace quillmarsh::test
