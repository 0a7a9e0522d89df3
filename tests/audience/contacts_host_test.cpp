// The audience commands through the headless command host, with DNS from dnsmasq on loopback.
// Answers are compared byte for byte with the records' JSON read back from the same database.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/audience/contact_queries.hpp"
#include "commands/audience/custom_fields.hpp"
#include "commands/audience/email_lists.hpp"
#include "fixtures/dnsmasq_server.hpp"
#include "storage/models/json.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quillmarsh {
namespace {

// Each test gets its own scratch directory and DNS server. run() starts the host as a separate
// process on that directory, and database() opens the file the host left there, so an answer can
// be compared with what was stored. The static helpers build request lines and the exact answer
// lines expected.
class ContactsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    test::DnsRecords records;
    // Three domains follow from these records: mail.test has a mail exchanger, nomx.test has only
    // an address, and gone.test, used by a later save, has no record at all.
    records.mx = {{"mail.test", "mx.mail.test", 10}};
    records.hosts = {{"nomx.test", "127.0.0.1"}};
    dns_ = std::make_unique<test::DnsmasqServer>(records);
    ASSERT_TRUE(dns_->ok());
  }

  // One run of the host over these lines; the raw answer line by id. The host waits for every
  // asynchronous command before it ends, so each run sees the writes of the runs before it.
  std::map<int, std::string> run(const std::vector<std::string>& lines) {
    const auto in = scratch_.path() / "in.jsonl";
    {
      // The inner block closes the file, which writes out its buffer before the host starts
      // reading.
      std::ofstream file(in);
      for (const auto& line : lines) file << line << "\n";
    }
    // Home and data directories are moved into the scratch directory, so a run does not touch the
    // user's own store, and lookups go to the fixture's server. Every path is wrapped in single
    // quotes for the shell and must not contain one itself.
    const std::string command = "HOME='" + (scratch_.path() / "home").string() + "' XDG_DATA_HOME='" +
                                (scratch_.path() / "data").string() + "' QUILLMARSH_DNS_SERVERS='" + dns_->address() +
                                "' '" QUILLMARSH_BINARY_DIR "/quillmarsh-command-host' < '" + in.string() + "' > '" +
                                (scratch_.path() / "out").string() + "' 2> '" + (scratch_.path() / "err").string() + "'";
    const int status = std::system(command.c_str());
    // system() returns a wait status, not an exit code, so a normal exit is checked before the
    // code is taken from it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::map<int, std::string> answers;
    std::ifstream out(scratch_.path() / "out");
    for (std::string line; std::getline(out, line);) {
      // Exceptions are switched off: a line that is not JSON becomes a discarded value, fails
      // is_object() and is passed over.
      auto answer = nlohmann::json::parse(line, nullptr, false);
      // Filed by id, because asynchronous commands need not answer in the order asked. The raw
      // line is stored since parsing and writing it again could hide differences in key order or
      // number format.
      if (answer.is_object() && answer.contains("id")) answers[answer["id"].get<int>()] = line;
    }
    // A missing answer, or two answers with one id, leaves fewer entries than requests.
    EXPECT_EQ(answers.size(), lines.size());
    return answers;
  }

  Database database() const {
    // The folder below the data directory has to be the one the host uses, or the tests would read
    // a different database.
    return Database::at_path(scratch_.path() / "data" / "com.quillmarsh.desktop" / Database::kFileName);
  }

  // The JSON is inserted as it stands, so the comparison covers each byte of the record, while
  // error() quotes and escapes its text first.
  static std::string ok(int id, const std::string& json) { return "{\"id\":" + std::to_string(id) + ",\"ok\":" + json + "}"; }
  static std::string error(int id, const std::string& text) {
    return "{\"id\":" + std::to_string(id) + ",\"error\":" + nlohmann::json(text).dump() + "}";
  }
  static nlohmann::json ok_value(const std::string& line) { return nlohmann::json::parse(line)["ok"]; }

  // The arguments must already be JSON text, as nothing is escaped here.
  static std::string call(int id, const std::string& command, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + command + "\",\"args\":" + args + "}";
  }

  // A full contact form; `extra` members replace its own.
  static std::string contact(const std::string& email, int list_id, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json input = {{"listId", list_id},        {"email", email},         {"firstName", "Ada"},
                            {"lastName", "Lovelace"},  {"displayName", ""},      {"country", "Malaysia"},
                            {"countryCode", "my"},      {"product", "Engine"},    {"purpose", "News"},
                            {"customFields", nlohmann::json::object()},            {"consentSource", "Fair"},
                            {"status", "subscribed"}};
    // update() replaces whole members at the top level. Passing listId 99 swaps the list, and
    // passing customFields replaces that object without merging into it.
    input.update(extra);
    return nlohmann::json{{"input", input}}.dump();
  }

  test::TempDir scratch_;
  std::unique_ptr<test::DnsmasqServer> dns_;
};

// Works in four runs of the host: setup, saves, reads and changes. Each builds on the rows of the
// one before, so the ids and counts expected later depend on which earlier calls succeeded.
TEST_F(ContactsHost, ListsCustomFieldsContactsAndBulkChanges) {
  // Lists and one custom field of every type.
  auto setup = run({
      call(1, "create_email_list", R"({"input":{"name":" Customers ","purpose":" Buyers "}})"),
      call(2, "create_email_list", R"({"input":["Leads",""]})"),
      call(3, "create_email_list", R"({"input":{"name":"CUSTOMERS","purpose":""}})"),
      call(4, "create_email_list", R"({"input":["Only a name"]})"),
      call(5, "save_contact_custom_field", R"({"input":{"label":"Note","key":"note","fieldType":"text"}})"),
      call(6, "save_contact_custom_field", R"({"input":{"label":"Shoe size","key":"size","fieldType":"number"}})"),
      call(7, "save_contact_custom_field", R"({"input":{"label":"VIP","key":"vip","fieldType":"boolean"}})"),
      call(8, "save_contact_custom_field", R"({"input":{"label":"Since","key":"since","fieldType":"date"}})"),
      call(9, "save_contact_custom_field",
           R"({"input":{"label":"Tier","key":" Tier ","fieldType":"single_select","options":["Silver","Gold"]}})"),
      call(10, "save_contact_custom_field",
           R"({"input":{"label":"Tags","key":"tags","fieldType":"multi_select","options":["b","a"]}})"),
      call(11, "save_contact_custom_field", R"({"input":{"label":"Bad","key":"9x","fieldType":"text"}})"),
      call(12, "list_contact_custom_fields", R"({"includeArchived":"yes"})"),
  });
  auto lists = commands::list_email_lists(database());
  ASSERT_TRUE(lists.has_value()) << lists.error();
  // Of the four list calls, the third repeats a name in another case and the fourth lacks an
  // element, so two lists remain.
  ASSERT_EQ(lists->size(), 2u);
  auto created = nlohmann::json::parse(setup[1])["ok"];
  EXPECT_EQ(created["name"], "Customers");
  EXPECT_EQ(created["purpose"], "Buyers");
  EXPECT_EQ(created["id"], 1);
  // Only the beginning is fixed here; the rest of the sentence comes from SQLite.
  EXPECT_TRUE(setup[3].starts_with(R"({"id":3,"error":"Unable to create the email list: UNIQUE constraint failed)"))
      << setup[3];
  EXPECT_EQ(setup[4], error(4, "Invalid arguments for command `create_email_list`, key `input`: invalid length 1, "
                               "expected struct CreateEmailListInput with 2 elements"));
  auto fields = commands::list_contact_custom_fields(database(), true);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 6u);
  for (const auto& field : *fields) {
    // Calls 5 to 10 created fields 1 to 6 in order, so field 1 belongs to answer 5.
    const int id = static_cast<int>(field.id) + 4;
    EXPECT_EQ(setup[id], ok(id, models::to_json_text(field)));
  }
  // The choices were sent as Silver, Gold and come back sorted.
  EXPECT_EQ(ok_value(setup[9])["options"], nlohmann::json({"Gold", "Silver"}));
  EXPECT_EQ(setup[11], error(11, "Field keys must start with a letter and contain only letters, numbers, or underscores."));
  EXPECT_TRUE(setup[12].starts_with(R"({"id":12,"error":"Invalid arguments for command `list_contact_custom_fields`, key `includeArchived`)"))
      << setup[12];

  // Saves: every custom type, verification against dnsmasq, the refusals in the Part's words.
  const nlohmann::json values = {{"note", "  hi  "}, {"size", "42"},   {"vip", "Yes"},
                                 {"since", "2020-02-29"}, {"tier", "Gold"}, {"tags", " a | b |"}};
  // The first three saves succeed and the other ten are each refused for a single reason. Custom
  // values arrive as text and are converted by field type, as the record of the first save shows
  // further down.
  auto saves = run({
      call(1, "save_contact", contact("  Ada@Mail.TEST ", 1, {{"customFields", values}, {"phone", "+60 12-345 6789"}})),
      call(2, "save_contact", contact("grace@nomx.test", 2, {{"firstName", "Grace"}, {"lastName", "Hopper"}})),
      call(3, "save_contact", contact("alan@gone.test", 1, {{"firstName", "Alan"}, {"country", "Singapore"}, {"countryCode", "SG"}})),
      call(4, "save_contact", contact("n1@mail.test", 1, {{"customFields", {{"size", "1,000"}}}})),
      call(5, "save_contact", contact("n2@mail.test", 1, {{"customFields", {{"size", "inf"}}}})),
      call(6, "save_contact", contact("n3@mail.test", 1, {{"customFields", {{"vip", "Y"}}}})),
      call(7, "save_contact", contact("n4@mail.test", 1, {{"customFields", {{"since", "2999-01-01"}}}})),
      call(8, "save_contact", contact("n5@mail.test", 1, {{"customFields", {{"tier", "gold"}}}})),
      call(9, "save_contact", contact("n6@mail.test", 1, {{"customFields", {{"tags", "a|c"}}}})),
      call(10, "save_contact", contact("n7@mail.test", 1, {{"customFields", {{"bad key", 1}}}})),
      call(11, "save_contact", contact("n8@mail.test", 1, {{"phone", "+0123"}})),
      call(12, "save_contact", contact("n9@mail.test", 1, {{"listId", 99}})),
      call(13, "save_contact", R"({"input":{"email":"x@mail.test"}})"),
  });
  // The grouping comma in "1,000" makes the text no number at all, while "inf" does read as a
  // number and is refused for not being finite.
  EXPECT_EQ(saves[4], error(4, "Shoe size must be a valid number."));
  EXPECT_EQ(saves[5], error(5, "Shoe size must be a finite number."));
  EXPECT_EQ(saves[6], error(6, "VIP must be Yes or No."));
  EXPECT_EQ(saves[7], error(7, "Since must be a valid date that is not in the future."));
  EXPECT_EQ(saves[8], error(8, "Tier must use one of its configured choices."));
  // Choices are compared with their case, so "gold" is not "Gold".
  EXPECT_EQ(saves[9], error(9, "Tags contains an unsupported choice."));
  EXPECT_EQ(saves[10], error(10, "Custom field \"bad key\" must start with a letter and contain only letters, numbers, or underscores."));
  EXPECT_EQ(saves[11], error(11, "Enter a valid E.164 phone number with 8 to 15 digits."));
  EXPECT_EQ(saves[12], error(12, "The selected email list no longer exists."));
  EXPECT_EQ(saves[13], error(13, "Invalid arguments for command `save_contact`, key `input`: missing field `listId`"));

  auto ada = ok_value(saves[1]);
  ASSERT_TRUE(ada.is_object()) << saves[1];
  const int ada_id = ada["id"].get<int>();
  auto stored_ada = commands::contact_by_id(database(), ada_id);
  ASSERT_TRUE(stored_ada.has_value());
  // The stored record, read back and written as JSON, must equal the answer byte for byte.
  EXPECT_EQ(saves[1], ok(1, models::to_json_text(*stored_ada)));
  EXPECT_EQ(ada["email"], "ada@mail.test");
  // Blanks and the hyphen are removed before the number is stored.
  EXPECT_EQ(ada["phone"], "+60123456789");
  EXPECT_EQ(ada["verificationStatus"], "valid");
  // The text "42" became a number, "Yes" became true, and " a | b |" was split at the bars,
  // trimmed and stripped of its empty last piece. Keys appear sorted because nlohmann::json keeps
  // objects in key order.
  EXPECT_EQ(ada["customFields"].dump(),
            R"({"note":"hi","since":"2020-02-29","size":42.0,"tags":["a","b"],"tier":"Gold","vip":true})");
  // A domain with an address but no mail exchanger is risky, and so is one with no records;
  // neither is reported as invalid.
  EXPECT_EQ(ok_value(saves[2])["verificationStatus"], "risky");
  EXPECT_EQ(ok_value(saves[3])["verificationStatus"], "risky");
  const int grace_id = ok_value(saves[2])["id"].get<int>();
  const int alan_id = ok_value(saves[3])["id"].get<int>();

  // Reading, then changing many at once.
  const std::string ids = "[" + std::to_string(ada_id) + "," + std::to_string(grace_id) + "," + std::to_string(alan_id) + "]";
  // Call 6 sends its argument under the wrong key, and call 9 reuses Ada's address in another case
  // and on another list.
  auto reads = run({
      call(1, "list_contacts", R"({"query":{}})"),
      call(2, "list_contacts", R"({"query":{"search":" HOPPER "}})"),
      call(3, "list_contacts", R"({"query":{"country":"Singapore"}})"),
      call(4, "list_contacts", R"({"query":{"limit":1,"offset":1}})"),
      call(5, "list_contacts", R"({"query":{"listId":2}})"),
      call(6, "list_contacts", R"({"input":{}})"),
      call(7, "count_contacts", "{}"),
      call(8, "list_email_lists", "{}"),
      call(9, "save_contact", contact("ADA@mail.test", 2)),
  });
  // Compares the host's line with the same query run directly on the database. It returns the page
  // size so that the caller can check it too; otherwise two equally empty pages would pass.
  auto expect_page = [&](const std::string& line, int id, models::ContactQuery query) -> std::size_t {
    auto page = commands::list_contacts(database(), query);
    EXPECT_TRUE(page.has_value());
    if (!page) return 0;
    EXPECT_EQ(line, ok(id, models::to_json_text(*page)));
    return page->size();
  };
  EXPECT_EQ(expect_page(reads[1], 1, {}), 3u);
  models::ContactQuery search;
  search.search = " HOPPER ";
  EXPECT_EQ(expect_page(reads[2], 2, search), 1u);
  models::ContactQuery country;
  country.country = "Singapore";
  EXPECT_EQ(expect_page(reads[3], 3, country), 1u);
  models::ContactQuery paged;
  paged.limit = 1;
  paged.offset = 1;
  EXPECT_EQ(expect_page(reads[4], 4, paged), 1u);
  models::ContactQuery in_leads;
  in_leads.list_id = 2;
  EXPECT_EQ(expect_page(reads[5], 5, in_leads), 1u);
  EXPECT_EQ(reads[6], error(6, "Invalid arguments for command `list_contacts`, key `query`: command `list_contacts` is "
                               "missing the required key `query`."));
  EXPECT_EQ(reads[7], ok(7, "3"));
  EXPECT_EQ(reads[8], ok(8, models::to_json_text(*commands::list_email_lists(database()))));
  // An address belongs to one contact across all lists, so choosing a different list does not
  // avoid the clash.
  EXPECT_EQ(reads[9], error(9, "Another contact already uses this email address or phone number."));

  // The order of these calls matters. Alan is archived before the move, Grace is deleted before
  // the count and before the attempt to move her back, and Alan is restored only after both counts
  // that depend on him.
  auto changes = run({
      call(1, "bulk_update_contacts", R"({"input":{"contactIds":)" + ids + R"(,"company":" Acme ","customFields":{"vip":false}}})"),
      call(2, "bulk_update_contacts", R"({"input":{"contactIds":)" + ids + R"(,"status":"Unsubscribed"}})"),
      call(3, "set_contacts_archived", R"({"input":{"contactIds":[)" + std::to_string(alan_id) + R"(],"archived":true}})"),
      call(4, "move_contacts_to_list", R"({"input":{"contactIds":)" + ids + R"(,"listId":2}})"),
      call(5, "delete_contacts", R"({"contactIds":[)" + std::to_string(grace_id) + "," + std::to_string(grace_id) + "]}"),
      call(6, "delete_contacts", R"({"contactIds":[1.5]})"),
      call(7, "count_contacts", "{}"),
      call(8, "move_contacts_to_list", R"({"input":{"contactIds":[)" + std::to_string(grace_id) + R"(],"listId":1}})"),
      call(9, "set_contacts_archived", R"({"input":{"contactIds":[)" + std::to_string(alan_id) + R"(],"archived":false}})"),
      call(10, "delete_contact_custom_field", R"({"fieldId":3})"),
      call(11, "set_contact_custom_field_archived", R"({"fieldId":1})"),
  });
  EXPECT_EQ(changes[1], ok(1, "3"));
  // The status is matched with its case, so "Unsubscribed" is refused as a whole and no contact
  // changes.
  EXPECT_EQ(changes[2], error(2, "The contact status must be subscribed or unsubscribed."));
  EXPECT_EQ(changes[3], ok(3, "1"));
  EXPECT_EQ(changes[4], ok(4, "2"));  // the archived contact stays where it was
  // Grace's id was sent twice and counts once.
  EXPECT_EQ(changes[5], ok(5, "1"));
  EXPECT_TRUE(changes[6].starts_with(R"({"id":6,"error":"Invalid arguments for command `delete_contacts`, key `contactIds`)"));
  // Of three contacts, Alan is archived and Grace deleted at this point, which leaves Ada.
  EXPECT_EQ(changes[7], ok(7, "1"));
  EXPECT_EQ(changes[8], ok(8, "0"));  // a deleted contact is never put back on a list
  EXPECT_EQ(changes[9], ok(9, "1"));
  // Field 3 is the VIP field made by the seventh setup call. The command has no value to return,
  // so its answer is null.
  EXPECT_EQ(changes[10], ok(10, "null"));
  EXPECT_EQ(changes[11], error(11, "Invalid arguments for command `set_contact_custom_field_archived`, key `archived`: "
                                   "command `set_contact_custom_field_archived` is missing the required key `archived`."));

  auto after = commands::contact_by_id(database(), ada_id);
  ASSERT_TRUE(after.has_value());
  // The bulk change trimmed the company name before storing it.
  EXPECT_EQ(after->company, "Acme");
  EXPECT_EQ(after->custom_fields.dump(),
            R"({"note":"hi","since":"2020-02-29","size":42.0,"tags":["a","b"],"tier":"Gold"})");  // vip went with its field
  // Deleting marks the row and keeps it, so it can still be read by its id.
  EXPECT_EQ(commands::contact_by_id(database(), grace_id)->status, "deleted");
}

TEST_F(ContactsHost, AddressesHidingANulInALiteralAreRefusedEverywhere) {
  // Written through a C interface, these would end at the NUL and name another address.
  for (const std::string& address : {std::string("a@[1.2.3.4\0zz]", 14), std::string("b@[10.0.0.1\0 evil]", 18)}) {
    const std::string json_address = nlohmann::json(address).dump();
    // Makes sure the NUL really is in the request; without it the refusals below would prove
    // nothing about it.
    ASSERT_NE(json_address.find("\\u0000"), std::string::npos);
    const nlohmann::json import = {{"listId", 1}, {"filename", "people.csv"}, {"content", "email\n" + address + "\n"},
                                   {"consentSource", "Fair"}};
    // Both rounds use the same database. In the second the list name is already taken, so that
    // call fails, but list 1 from the first round is there for the save and the import.
    auto answers = run({
        call(1, "create_email_list", R"({"input":["Hostile",""]})"),
        call(2, "verify_email", "{\"email\":" + json_address + "}"),
        call(3, "add_suppression", "{\"input\":{\"email\":" + json_address + ",\"reason\":\"x\"}}"),
        call(4, "save_contact", contact(address, 1)),
        call(5, "preview_contact_import", nlohmann::json{{"input", import}}.dump()),
        call(6, "list_suppressions", "{}"),
    });
    auto verified = ok_value(answers[2]);
    // Verifying answers with a result that says invalid, whereas suppressing and saving answer
    // with an error.
    EXPECT_EQ(verified["syntaxValid"], false) << answers[2];
    EXPECT_EQ(verified["status"], "invalid") << answers[2];
    EXPECT_EQ(answers[3], error(3, "Enter a valid email address to suppress."));
    EXPECT_EQ(answers[4], error(4, "Enter a valid contact email address."));
    auto preview = ok_value(answers[5]);
    // The row is counted in the total but not among those ready to import.
    EXPECT_EQ(preview["readyRows"], 0) << answers[5];
    EXPECT_EQ(preview["totalRows"], 1) << answers[5];
    // The refused suppression must have left nothing stored.
    EXPECT_EQ(ok_value(answers[6]), nlohmann::json::array()) << answers[6];
  }
}

}  // namespace
}  // namespace quillmarsh
