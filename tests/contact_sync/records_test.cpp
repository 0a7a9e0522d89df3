/*
 * Checks the JSON text of preferences, connection settings, contacts and snapshots: the exact
 * bytes written, the forms accepted and the wording of refusals. Snapshots have several readers,
 * and read_snapshot_text, which takes the whole text, is the measure for the others: the stream
 * reader that hands over entries, the one that gives only EntryKeys, and the quick scan that may
 * decline a file. Most inputs start as text from the writer and are then changed in one place, so
 * that a single fault stands alone. pieces_of feeds the streaming readers in small portions to
 * move the cuts through the text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "family/contact_sync_records.hpp"

namespace quillmarsh::contact_sync {
namespace {

// Holds the characters a writer must treat with care: quotes, line breaks, a tab, a control byte
// and a letter outside ASCII. The variables add an option list and a nested value with a fraction,
// a null and an empty object.
SyncContact sample_contact() {
  SyncContact c;
  c.first_name = "Ada";
  c.last_name = "Lovelace";
  c.display_name = "Ada \"Countess\" Lovelace";
  c.email = "ada@example.org";
  c.phone = "+44 (20) 7946-0000";
  c.notes = "line one\nline two\ttab \x01 é";
  c.consent = "opt_in";
  c.payment_terms_days = 30;
  c.variables["vip"] = SyncVariable{"VIP", "boolean", {}, true};
  c.variables["colours"] = SyncVariable{"Colours", "multi_select", {"red", "green"},
                                        nlohmann::json::parse(R"({"a":[1,2.5,null],"b":{}})")};
  return c;
}

// A full contact whose `variables` member is the given JSON text.
Result<SyncContact> sync_contact_from(const std::string& variables_text) {
  // The default contact is written with an empty variables object, which is swapped for the given
  // text. The search depends on the writer's spacing: if the member were not found, replace would
  // throw std::out_of_range.
  std::string base = write_text(SyncContact{});
  const std::string empty = "\"variables\": {}";
  base.replace(base.find(empty), empty.size(), "\"variables\": " + variables_text);
  return read_contact_text(base);
}

// An absent time is written as null and not left out, an empty entry list stays on one line, and
// no text ends with a line break.
TEST(ContactSyncRecords, PreferencesAreWrittenExactly) {
  EXPECT_EQ(write_text(Preferences{ContactSyncMode::live, std::nullopt}),
            "{\n  \"mode\": \"live\",\n  \"lastSyncAt\": null\n}");
  EXPECT_EQ(write_text(Preferences{ContactSyncMode::manual, -5}),
            "{\n  \"mode\": \"manual\",\n  \"lastSyncAt\": -5\n}");
  EXPECT_EQ(write_text(ConnectionSetting{true}), "{\n  \"enabled\": true\n}");
  EXPECT_EQ(write_text(Snapshot{1, "quillmarsh", {}}),
            "{\n  \"version\": 1,\n  \"appId\": \"quillmarsh\",\n  \"entries\": []\n}");
}

// The writer must produce exactly what a general JSON pretty-printer does for the same keys in the
// same order: the siblings compare bytes.
TEST(ContactSyncRecords, SnapshotMatchesReferencePrettyPrinter) {
  Snapshot snapshot{1, "quillmarsh", {}};
  snapshot.entries.push_back(SnapshotEntry{"42", "0b6c0f5e-aaaa-4bbb-8ccc-123456789abc", "quillmarsh",
                                           -1700000000000, ContactState::archived, sample_contact()});
  snapshot.entries.push_back(SnapshotEntry{"", "x", "lumbrook", 0, ContactState::deleted, SyncContact{}});

  using oj = nlohmann::ordered_json;
  // ordered_json keeps members in the order they are assigned, so the order of these statements is
  // the expected order in the file. Moving one makes the byte comparison below fail.
  auto contact_json = [](const SyncContact& c) {
    oj o;
    o["firstName"] = c.first_name; o["lastName"] = c.last_name; o["displayName"] = c.display_name;
    o["displayNameCustom"] = c.display_name_custom; o["email"] = c.email; o["phone"] = c.phone;
    o["address"] = c.address; o["postalCode"] = c.postal_code; o["countryName"] = c.country_name;
    o["countryCode"] = c.country_code; o["company"] = c.company; o["jobTitle"] = c.job_title;
    o["birthday"] = c.birthday; o["language"] = c.language; o["languageCode"] = c.language_code;
    o["currencyCode"] = c.currency_code; o["taxNumber"] = c.tax_number; o["leadSource"] = c.lead_source;
    o["consent"] = c.consent; o["notes"] = c.notes; o["telegramUsername"] = c.telegram_username;
    o["telegramUserId"] = c.telegram_user_id; o["contactType"] = c.contact_type;
    // Both branches have to be the same type, hence the explicit oj around the number and the
    // null. Missing days are expected as null, not as an absent member.
    o["paymentTermsDays"] = c.payment_terms_days ? oj(*c.payment_terms_days) : oj(nullptr);
    o["isIncomplete"] = c.is_incomplete;
    o["variables"] = oj::object();
    for (const auto& [k, v] : c.variables) {
      oj var;
      var["label"] = v.label; var["variableType"] = v.variable_type; var["options"] = v.options;
      // The value belongs to another JSON type than the ordered tree, so it crosses over as text.
      // Its keys keep the order in which dump wrote them.
      var["value"] = oj::parse(v.value.dump());
      o["variables"][k] = var;
    }
    return o;
  };
  oj expected;
  expected["version"] = 1;
  expected["appId"] = "quillmarsh";
  expected["entries"] = oj::array();
  for (const auto& e : snapshot.entries) {
    oj entry;
    entry["localId"] = e.local_id; entry["syncId"] = e.sync_id; entry["sourceApp"] = e.source_app;
    entry["updatedAt"] = e.updated_at; entry["state"] = std::string(to_string(e.state));
    entry["contact"] = contact_json(e.contact);
    expected["entries"].push_back(entry);
  }
  const std::string text = write_text(snapshot);
  EXPECT_EQ(text, expected.dump(2));
  EXPECT_NE(text.back(), '\n');

  // Reading the text back must give equal entries, including the negative time of the first and
  // the empty local id of the second.
  auto back = read_snapshot_text(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->entries[0], snapshot.entries[0]);
  EXPECT_EQ(back->entries[1], snapshot.entries[1]);
}

// Texts are escaped as the reference printer does wherever the character needing it falls
// (the writer skips plain text eight bytes at a time), and member names too.
TEST(ContactSyncRecords, EscapesAtEveryPlaceAsTheReferencePrinter) {
  // The list mixes characters that need an escape with three that the reference leaves alone: the
  // byte 7F, a two-byte letter and a space. A writer that escapes too much fails just as one that
  // escapes too little.
  for (const std::string special : {"\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "\xc3\xa9", " "}) {
    // Lengths up to 19 cover two full steps of eight bytes and a rest of three, and the inner loop
    // puts the special character at each position, so it falls inside a step, at its edges and in
    // the rest.
    for (std::size_t length = 0; length <= 19; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string value = std::string(length, 'x');
        value.insert(at, special);
        SyncContact contact;
        contact.notes = value;
        contact.variables[value] = SyncVariable{value, "text", {}, value};
        const std::string text = write_text(contact);
        const std::string quoted = nlohmann::json(value).dump();
        // The text after each quoted value is part of the search, so the value must also end where
        // it should. The three searches cover a contact member, a variable's key and a member of
        // the variable.
        EXPECT_NE(text.find("\"notes\": " + quoted + ","), std::string::npos) << quoted;
        EXPECT_NE(text.find(quoted + ": {"), std::string::npos) << quoted;
        EXPECT_NE(text.find("\"label\": " + quoted + ","), std::string::npos) << quoted;
      }
    }
  }
}

TEST(ContactSyncRecords, ReadsAcceptedForms) {
  // White space around the record is allowed, and a missing lastSyncAt reads as no time, the same
  // as null.
  auto manual = read_preferences_text(" {\"mode\":\"manual\"}\n\t");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(*manual, (Preferences{ContactSyncMode::manual, std::nullopt}));

  // Members may come in any order and unknown ones are skipped. The mode may also be written as an
  // object whose only key is the variant and whose value is null.
  auto tagged = read_preferences_text(R"({"lastSyncAt": 12, "mode": {"live": null}, "extra": {"a": [1]}})");
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(*tagged, (Preferences{ContactSyncMode::live, 12}));

  // A record may be an array that gives its members by position, here the mode and then the time.
  auto array_form = read_preferences_text(R"(["live", null])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->mode, ContactSyncMode::live);

  auto connection = read_connection_text(R"([true])");
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->enabled);

  // Variables listed b before a come back in key order; a repeated variable key replaces.
  auto contact = sync_contact_from(R"({"b": {"label":"B","variableType":"text","options":[],"value":null},
                                        "a": {"label":"A","variableType":"text","options":[],"value":1},
                                        "a": {"label":"A2","variableType":"text","options":[],"value":2}})");
  ASSERT_TRUE(contact) << contact.error();
  ASSERT_EQ(contact->variables.size(), 2u);
  EXPECT_EQ(contact->variables.begin()->first, "a");
  EXPECT_EQ(contact->variables.begin()->second.label, "A2");
  EXPECT_FALSE(contact->payment_terms_days);
  EXPECT_NE(write_text(*contact).find("\"paymentTermsDays\": null,\n  \"isIncomplete\""), std::string::npos);
}

// One text that has to be refused. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique within its list.
struct Refusal {
  const char* name;
  std::string text;
  const char* fragment;  // what the reader's description must name
};

class PreferencesRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(PreferencesRefusal, IsRefusedNamingTheFault) {
  auto read = read_preferences_text(GetParam().text);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(GetParam().fragment), std::string::npos) << read.error();
}

// Variant names are compared with letter case. The time 1.0 is refused although it is whole,
// because it is written as a fraction, and 9223372036854775808 is one more than a signed 64-bit
// number can hold. The array form needs both members, even though the object form may leave out
// the time.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesRefusal,
    testing::Values(Refusal{"empty_object", "{}", "missing field `mode`"},
                    Refusal{"capital_variant", R"({"mode":"Manual"})", "unknown variant `Manual`"},
                    Refusal{"repeated_key", R"({"mode":"live","mode":"live"})", "duplicate field `mode`"},
                    Refusal{"text_after_value", R"({"mode":"live"} x)", "parse error"},
                    Refusal{"fractional_time", R"({"mode":"live","lastSyncAt":1.0})", "floating point"},
                    Refusal{"time_too_large", R"({"mode":"live","lastSyncAt":9223372036854775808})", "i64"},
                    Refusal{"not_a_record", R"("live")", "struct Preferences"},
                    Refusal{"short_array", R"(["live"])", "struct Preferences"},
                    Refusal{"empty_file", "", "parse error"},
                    Refusal{"null_mode", R"({"mode":null})", "enum ContactSyncMode"}),
    [](const auto& info) { return info.param.name; });

// Builds a compact snapshot with one entry around a default contact. An empty key leaves the entry
// valid, the value <drop> removes the member, and another value, which must be JSON text, replaces
// the member or adds it at the end.
std::string entry_text(const std::string& override_key, const std::string& override_value) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::parse(R"({"localId":"1","syncId":"s","sourceApp":"lumbrook",
     "updatedAt":5,"state":"active","contact":{}})");
  nlohmann::ordered_json contact = nlohmann::ordered_json::parse(write_text(SyncContact{}));
  entry["contact"] = contact;
  if (!override_key.empty()) {
    if (override_value == "<drop>") entry.erase(override_key);
    else entry[override_key] = nlohmann::ordered_json::parse(override_value);
  }
  // The compact form has no spaces, and the text ends with the bracket of the list and the brace
  // of the snapshot. Callers that insert or cut by position count on both.
  return R"({"version":1,"appId":"lumbrook","entries":[)" + entry.dump() + "]}";
}

class SnapshotRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(SnapshotRefusal, IsRefusedNamingTheFault) {
  auto read = read_snapshot_text(GetParam().text);
  ASSERT_FALSE(read) << GetParam().text;
  EXPECT_NE(read.error().find(GetParam().fragment), std::string::npos) << read.error();
}

// Returns only the contact's text, for use as the value given to entry_text; a key the contact
// does not have would leave it complete.
std::string contact_without(const char* key) {
  auto contact = nlohmann::ordered_json::parse(write_text(SyncContact{}));
  contact.erase(key);
  return contact.dump();
}

// Versions 256 and 300 make sure that a number too large for eight bits is refused and not wrapped
// to 0 or 44. Several texts lack other members as well, such as the contact that has only null
// notes: the expected fault is the one met while reading, before missing members are reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotRefusal,
    testing::Values(
        Refusal{"state_removed", entry_text("state", R"("removed")"), "unknown variant `removed`"},
        Refusal{"no_local_id", entry_text("localId", "<drop>"), "missing field `localId`"},
        Refusal{"version_fraction", R"({"version":1.0,"appId":"a","entries":[]})", "floating point"},
        Refusal{"version_text", R"({"version":"1","appId":"a","entries":[]})", "u8"},
        Refusal{"version_300", R"({"version":300,"appId":"a","entries":[]})", "u8"},
        Refusal{"version_256", R"({"version":256,"appId":"a","entries":[]})", "u8"},
        Refusal{"entries_object", R"({"version":1,"appId":"a","entries":{}})", "sequence"},
        Refusal{"entry_scalar", R"({"version":1,"appId":"a","entries":[3]})", "struct SnapshotEntry"},
        Refusal{"contact_scalar", entry_text("contact", "7"), "struct SyncContact"},
        Refusal{"contact_no_notes", entry_text("contact", contact_without("notes")), "missing field `notes`"},
        Refusal{"contact_null_notes", entry_text("contact", R"({"notes":null})"), "a string"},
        Refusal{"contact_short_array", entry_text("contact", "[\"a\"]"), "struct SyncContact"},
        Refusal{"fractional_days", entry_text("contact", R"({"paymentTermsDays":1.5})"), "floating point"},
        Refusal{"variable_without_value",
                entry_text("contact", R"({"variables":{"k":{"label":"","variableType":"","options":[]}}})"),
                "missing field `value`"},
        Refusal{"variable_scalar", entry_text("contact", R"({"variables":{"k":1}})"), "struct SyncVariable"},
        Refusal{"updated_fraction", entry_text("updatedAt", "2.0"), "floating point"},
        Refusal{"repeated_entry_key",
                R"({"version":1,"appId":"a","entries":[{"localId":"1","localId":"2"}]})",
                "duplicate field `localId`"},
        Refusal{"bad_utf8", "{\"version\":1,\"appId\":\"\xff\",\"entries\":[]}", "UTF-8"}),
    [](const auto& info) { return info.param.name; });

TEST(ContactSyncRecords, UnknownKeysAreSkippedAndNotKept) {
  auto contact = nlohmann::ordered_json::parse(write_text(SyncContact{}));
  contact["futureKey"] = nlohmann::ordered_json::parse(R"({"nested":[1,{"x":null}]})");
  contact["other"] = nullptr;
  auto text = entry_text("contact", contact.dump());
  // The last character is the brace that closes the snapshot, so this adds an unknown member to
  // the snapshot itself, beside the ones added to the contact.
  text.insert(text.size() - 1, R"(,"siblingExtra":[[],{}])");
  auto read = read_snapshot_text(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].contact, SyncContact{});
  // Skipped members are not carried along: a file that is read and written again has lost them.
  EXPECT_EQ(write_text(*read).find("futureKey"), std::string::npos);
}

TEST(ContactSyncRecords, ContactArrayFormHoldsAllMembers) {
  auto array = nlohmann::json::array();
  // These are the 22 text members, t0 to t21. Inserting the flag at index 3 moves t3 and the later
  // ones up by one, so t21 ends at index 22, and the three members pushed afterwards bring the
  // total to 26.
  for (int i = 0; i < 22; ++i) array.push_back("t" + std::to_string(i));
  // positions: 4 displayNameCustom flag, 24 paymentTermsDays, 25 isIncomplete, 26 variables
  array.insert(array.begin() + 3, false);
  array.push_back(nullptr);
  array.push_back(true);
  array.push_back(nlohmann::json::object());
  ASSERT_EQ(array.size(), 26u);
  auto read = read_contact_text(array.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->first_name, "t0");
  EXPECT_EQ(read->contact_type, "t21");
  EXPECT_TRUE(read->is_incomplete);
}

TEST(ContactSyncRecords, EqualityIsExact) {
  SyncContact a = sample_contact();
  SyncContact b = a;
  EXPECT_EQ(a, b);
  // Equality of whole contacts includes the carried members, unlike the published digest tested
  // further down.
  b.telegram_user_id = "1";
  EXPECT_NE(a, b);
  b = a;
  b.payment_terms_days.reset();
  EXPECT_NE(a, b);
  b = a;
  b.variables["vip"].value = 1;
  SyncContact c = a;
  c.variables["vip"].value = 1.0;
  EXPECT_NE(b, c);  // an integer and a float are different values
  // Signed and unsigned are only two ways of storing the same integer, so this 1 equals the signed
  // one in b. A reader and a caller may well store it differently.
  c.variables["vip"].value = static_cast<std::uint64_t>(1);
  EXPECT_EQ(b, c);
}

// A reader that hands over at most `piece` bytes at a time, as a file read in pieces does.
ChunkSource pieces_of(const std::string& text, std::size_t piece) {
  // The position lives on the heap because the returned function outlives this call. The text is
  // only referred to, so it must exist for as long as the source is read.
  auto offset = std::make_shared<std::size_t>(0);
  return [&text, piece, offset](char* buffer, std::size_t size) -> Result<std::size_t> {
    // The smallest of the piece, the room in the buffer and the rest of the text is copied. At the
    // end the rest is 0, and a result of 0 means that there is no more input.
    const std::size_t n = std::min({piece, size, text.size() - *offset});
    std::copy_n(text.data() + *offset, n, buffer);
    *offset += n;
    return n;
  };
}

// Large snapshots are read entry by entry and written piece by piece; both must agree with the
// whole-text reader and writer, faults included.
TEST(ContactSyncRecords, StreamedReadingAndWritingAgreeWithTheWholeText) {
  Snapshot snapshot{1, "lumbrook", {}};
  snapshot.entries.push_back(SnapshotEntry{"42", "s-1", "lumbrook", 7, ContactState::archived, sample_contact()});
  snapshot.entries.push_back(SnapshotEntry{"", "s-2", "carvello", -3, ContactState::deleted, SyncContact{}});
  const std::string text = write_text(snapshot);

  std::string pieced;
  SnapshotTextWriter writer(snapshot.version, snapshot.app_id, [&](std::string_view piece) -> Status {
    pieced += piece;
    return {};
  });
  // The writer takes the head of an entry and the contact's ready text separately, so an entry can
  // be written without a SyncContact at hand.
  for (const auto& e : snapshot.entries)
    ASSERT_TRUE(writer.entry(EntryHead{e.local_id, e.sync_id, e.source_app, e.updated_at, e.state},
                             write_entry_contact_text(e.contact)));
  // The pieces are compared only after finish, so that whatever it still hands over is counted
  // too.
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(pieced, text);

  // One byte at a time cuts through each escape, number and multi-byte character; seven puts the
  // cuts at shifting places; the last size allows large portions.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
    std::vector<SnapshotEntry> streamed;
    // Entries go to the callback as they are read, and the returned snapshot carries only the
    // head, so its own list stays empty.
    auto head = read_snapshot_stream(pieces_of(text, piece), [&](SnapshotEntry&& e) { streamed.push_back(std::move(e)); });
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->app_id, "lumbrook");
    EXPECT_TRUE(head->entries.empty());
    EXPECT_EQ(streamed, snapshot.entries) << piece;
  }

  // This list is nested too deeply and its brackets are never closed, so the readers must also
  // agree on which fault comes first.
  const std::string deep = R"({"version":1,"appId":"a","entries":[)" + std::string(200, '[') + "]}";
  // Cutting three characters removes the closing bracket, the line break and the final brace: both
  // entries are complete, yet the text is not. The last one is a valid snapshot followed by
  // something else.
  for (const std::string& bad : {text.substr(0, text.size() - 3), entry_text("localId", "<drop>"),
                                 entry_text("state", R"("removed")"), deep, text + " x"}) {
    auto whole = read_snapshot_text(bad);
    ASSERT_FALSE(whole);
    auto streamed = read_snapshot_stream(pieces_of(bad, 5), [](SnapshotEntry&&) {});
    ASSERT_FALSE(streamed);
    EXPECT_FALSE(streamed.error().io);
    EXPECT_EQ(streamed.error().text, whole.error());
  }

  // When the source itself fails, its text is passed on unchanged and io is set, which tells a
  // reading error from a fault in the file's content.
  auto broken = read_snapshot_stream([](char*, std::size_t) -> Result<std::size_t> { return fail("Input/output error"); },
                                     [](SnapshotEntry&&) {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().io);
  EXPECT_EQ(broken.error().text, "Input/output error");
}

// The digest stands in for the comparison of a contact as published: the carried members do not
// count, every published member does, and numbers compare as values of the same kind.
TEST(ContactSyncRecords, DigestFollowsPublishedEquality) {
  const SyncContact base = sample_contact();
  SyncContact carried = base;
  carried.telegram_username = "ada";
  carried.telegram_user_id = "77";
  carried.contact_type = "lead";
  // The sample has 30 days here, so this takes away a value that was present, where the lines
  // above set values that were empty.
  carried.payment_terms_days = std::nullopt;
  EXPECT_EQ(published_digest(carried), published_digest(base));

  // Each edit changes something that is published. Swapping the names keeps the same texts but in
  // other members, so the digest must depend on where a text stands. Changing true to 1 checks
  // that the kind of a value counts.
  std::vector<std::function<void(SyncContact&)>> edits{
      [](SyncContact& c) { c.first_name += "x"; },
      [](SyncContact& c) { c.notes.clear(); },
      [](SyncContact& c) { c.display_name_custom = !c.display_name_custom; },
      [](SyncContact& c) { c.is_incomplete = !c.is_incomplete; },
      [](SyncContact& c) { std::swap(c.first_name, c.last_name); },
      [](SyncContact& c) { c.variables["vip"].label = "V.I.P."; },
      [](SyncContact& c) { c.variables["vip"].options.push_back("yes"); },
      [](SyncContact& c) { c.variables["vip"].value = false; },
      [](SyncContact& c) { c.variables["vip"].value = 1; },
      [](SyncContact& c) { c.variables.erase("colours"); },
      [](SyncContact& c) { c.variables["other"] = SyncVariable{"Other", "text", {}, nullptr}; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SyncContact edited = base;
    edits[i](edited);
    // The two flags must be opposite: contacts that differ need different digests, and equal ones
    // the same digest. Comparing them this way ties the digest to the equality operator and not to
    // a fixed value.
    EXPECT_NE(edited == base, published_digest(edited) != published_digest(base)) << "edit " << i;
  }

  // Stored as signed or unsigned, 1 must give one digest, because the contacts compare equal. The
  // float 1.0 is a different value and needs another.
  SyncContact signed_one = base, unsigned_one = base, floating = base;
  signed_one.variables["vip"].value = std::int64_t{1};
  unsigned_one.variables["vip"].value = std::uint64_t{1};
  floating.variables["vip"].value = 1.0;
  EXPECT_EQ(published_digest(signed_one), published_digest(unsigned_one));
  EXPECT_NE(published_digest(signed_one), published_digest(floating));
}

// A default contact with one member replaced ("<drop>" removes it), as entry text.
std::string contact_with(const std::string& key, const std::string& value) {
  // Works like entry_text one level further in: the value must be JSON text, and the result is a
  // whole snapshot with a single entry.
  auto contact = nlohmann::ordered_json::parse(write_text(SyncContact{}));
  if (value == "<drop>") contact.erase(key);
  else contact[key] = nlohmann::ordered_json::parse(value);
  return entry_text("contact", contact.dump());
}

// Root, entries, entry, contact, variables and the variable take six levels; a value nested this
// deep reaches the reader's limit.
constexpr int kValueDepthAtLimit = 122;

// Puts the given number of empty arrays inside one another as a variable's value. With the six
// outer levels, a depth of 122 makes 128 in total.
std::string nested_value(int depth) {
  return contact_with("variables", R"({"k":{"label":"","variableType":"","options":[],"value":)" +
                                       std::string(static_cast<std::size_t>(depth), '[') +
                                       std::string(static_cast<std::size_t>(depth), ']') + "}}");
}

// No outcome is stored with a case: what the whole-text reader answers is what the others are
// compared with. The name again becomes part of the test's name.
struct Edge {
  const char* name;
  std::string text;
};

// The reader of entry keys, the reader that builds only picked entries and the full readers must
// accept and refuse the same files with the same text, and agree on what they keep.
class ReadersAgree : public testing::TestWithParam<Edge> {};

TEST_P(ReadersAgree, OnAcceptanceErrorAndKeys) {
  const std::string& text = GetParam().text;
  // Read once from the whole text, this is the expected answer for both piece sizes below.
  const auto whole = read_snapshot_text(text);
  for (std::size_t piece : {std::size_t{3}, std::size_t{1} << 16}) {
    std::vector<EntryKeys> keys;
    const auto light = read_snapshot_keys(pieces_of(text, piece), [&](const EntryKeys& k) { keys.push_back(k); });
    std::vector<SnapshotEntry> picked;
    // The first function picks entries by index, here the odd ones, and only those are built and
    // handed over. A fault in an entry that is not picked must still refuse the file, which the
    // comparison with whole checks.
    const auto some = read_snapshot_stream(
        pieces_of(text, piece), [](std::size_t index) { return index % 2 == 1; },
        [&](SnapshotEntry&& e) { picked.push_back(std::move(e)); });
    // The quick reader may leave any file to the others, but what it answers must be theirs.
    std::vector<EntryKeys> quick_keys;
    const auto quick =
        scan_snapshot_keys(pieces_of(text, piece), [&](const EntryKeys& k) { quick_keys.push_back(k); });
    // Declining is no error for the quick reader, so nothing is checked when it gives no answer.
    // An answer is only allowed for a file that the strict reader accepts.
    if (quick) {
      ASSERT_TRUE(whole) << "quickly accepted, refused by the strict reader: " << whole.error();
      EXPECT_EQ(quick->version, whole->version);
      EXPECT_EQ(quick->app_id, whole->app_id);
    }
    ASSERT_EQ(bool(light), bool(whole)) << (whole ? light.error().text : whole.error());
    ASSERT_EQ(bool(some), bool(whole)) << (whole ? some.error().text : whole.error());
    // For a refused file the texts of the faults must be the same, and there are no entries to
    // compare. The keys and entries collected before the fault are ignored.
    if (!whole) {
      EXPECT_FALSE(light.error().io);
      EXPECT_EQ(light.error().text, whole.error());
      EXPECT_EQ(some.error().text, whole.error());
      continue;
    }
    EXPECT_EQ(light->version, whole->version);
    EXPECT_EQ(light->app_id, whole->app_id);
    EXPECT_EQ(some->app_id, whole->app_id);
    ASSERT_EQ(keys.size(), whole->entries.size());
    std::vector<SnapshotEntry> odd;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const SnapshotEntry& e = whole->entries[i];
      EXPECT_EQ(keys[i].sync_id, e.sync_id);
      EXPECT_EQ(keys[i].source_app, e.source_app);
      EXPECT_EQ(keys[i].updated_at, e.updated_at);
      EXPECT_EQ(keys[i].state, e.state);
      EXPECT_EQ(keys[i].email, e.contact.email);
      EXPECT_EQ(keys[i].phone, e.contact.phone);
      EXPECT_EQ(keys[i].telegram_user_id, e.contact.telegram_user_id);
      if (i % 2 == 1) odd.push_back(e);
    }
    EXPECT_EQ(picked, odd);
    // The keys in this list have already been compared with the full entries, so equality with
    // them is enough for the quick reader.
    if (quick) {
      EXPECT_EQ(quick_keys, keys);
    }
  }
}

// Ties the constant to the reader: 121 levels are accepted and 122 are refused. If the limit
// moved, the cases built on the constant would no longer sit at the edge, and this test would show
// it.
TEST(ContactSyncRecords, DepthLimitCaseSitsAtTheLimit) {
  EXPECT_TRUE(read_snapshot_text(nested_value(kValueDepthAtLimit - 1)));
  auto at = read_snapshot_text(nested_value(kValueDepthAtLimit));
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(), "recursion limit exceeded");
}

// Covers the three states, an empty local id, a negative time and the largest signed 64-bit time.
// The truncated case cuts this text after 2000 characters.
std::string three_entries() {
  Snapshot snapshot{1, "lumbrook", {}};
  SyncContact other;
  other.email = "B@Example.org";
  other.telegram_user_id = "991";
  snapshot.entries.push_back(SnapshotEntry{"42", "s-1", "lumbrook", 7, ContactState::archived, sample_contact()});
  snapshot.entries.push_back(SnapshotEntry{"", "s-2", "carvello", -3, ContactState::deleted, other});
  snapshot.entries.push_back(SnapshotEntry{"9", "s-3", "orrinvale", 9223372036854775807, ContactState::active, {}});
  return write_text(snapshot);
}

// The last closing bracket ends the entry list, so the new entry goes in right before it. The
// comma placed in front requires that the list already holds an entry.
std::string with_second_entry(const std::string& good, const std::string& entry_json) {
  std::string text = good;
  const auto at = text.rfind(']');
  return text.insert(at, "," + entry_json);
}

// The first entry is valid, so a reader has already gone through one complete entry when it meets
// the fault in the second.
std::string bad_second_entry(const std::string& entry_json) {
  const std::string one = entry_text("", "");
  return with_second_entry(one, entry_json);
}

// Cuts the entry out of a text made by entry_text. The first bracket followed by a brace opens the
// list, and leaving out the last two characters drops the end of the list and of the snapshot.
std::string entry_of(const std::string& text) {
  const auto from = text.find("[{");
  return text.substr(from + 1, text.size() - from - 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadersAgree,
    testing::Values(
        Edge{"three_entries", three_entries()},
        Edge{"no_entries", R"({"version":1,"appId":"a","entries":[]})"},
        Edge{"unknown_keys_nested",
             [] {
               auto contact = nlohmann::ordered_json::parse(write_text(SyncContact{}));
               contact["futureKey"] = nlohmann::ordered_json::parse(R"({"nested":[1,{"x":null}],"f":1.5})");
               auto text = entry_text("contact", contact.dump());
               return text.insert(text.size() - 2, R"(,"siblingExtra":[[],{"a":"b"}])");
             }()},
        Edge{"entry_array_form",
             R"({"version":1,"appId":"a","entries":[["7","s","x",-1,"deleted",)" + write_text(SyncContact{}) + "]]}"},
        Edge{"entry_array_too_short", R"({"version":1,"appId":"a","entries":[["7","s","x",-1,"deleted"]]})"},
        Edge{"entry_array_too_long",
             R"({"version":1,"appId":"a","entries":[["7","s","x",-1,"deleted",)" + write_text(SyncContact{}) + ",1]]}"},
        Edge{"contact_array_form", [] {
               // The same 26 positions as in the array test above, but with 7 days and with the
               // variable given by position too: label, type, options and value.
               auto array = nlohmann::json::array();
               for (int i = 0; i < 22; ++i) array.push_back("t" + std::to_string(i));
               array.insert(array.begin() + 3, false);
               array.push_back(7);
               array.push_back(true);
               array.push_back(nlohmann::json::parse(R"({"k":["L","text",["a"],{"deep":[1]}]})"));
               return entry_text("contact", array.dump());
             }()},
        Edge{"state_object_form", entry_text("state", R"({"deleted":null})")},
        Edge{"state_object_value", entry_text("state", R"({"deleted":1})")},
        Edge{"state_object_empty", entry_text("state", "{}")},
        Edge{"state_object_two", entry_text("state", R"({"deleted":null,"active":null})")},
        Edge{"state_removed", entry_text("state", R"("removed")")},
        Edge{"state_number", entry_text("state", "1")},
        Edge{"no_local_id", entry_text("localId", "<drop>")},
        Edge{"no_sync_id", entry_text("syncId", "<drop>")},
        Edge{"local_id_number", entry_text("localId", "42")},
        Edge{"updated_negative", entry_text("updatedAt", "-9223372036854775808")},
        Edge{"updated_too_large", entry_text("updatedAt", "9223372036854775808")},
        Edge{"updated_fraction", entry_text("updatedAt", "2.0")},
        Edge{"updated_null", entry_text("updatedAt", "null")},
        Edge{"contact_scalar", entry_text("contact", "7")},
        Edge{"contact_null", entry_text("contact", "null")},
        Edge{"contact_no_notes", contact_with("notes", "<drop>")},
        Edge{"contact_no_email", contact_with("email", "<drop>")},
        Edge{"contact_null_email", contact_with("email", "null")},
        Edge{"contact_numeric_phone", contact_with("phone", "12345")},
        Edge{"contact_flag_text", contact_with("displayNameCustom", R"("yes")")},
        Edge{"days_absent", contact_with("paymentTermsDays", "<drop>")},
        Edge{"days_fraction", contact_with("paymentTermsDays", "1.5")},
        Edge{"days_too_large", contact_with("paymentTermsDays", "9223372036854775808")},
        Edge{"variables_array", contact_with("variables", "[]")},
        Edge{"variables_null", contact_with("variables", "null")},
        Edge{"variable_scalar", contact_with("variables", R"({"k":1})")},
        Edge{"variable_without_value",
             contact_with("variables", R"({"k":{"label":"","variableType":"","options":[]}})")},
        Edge{"variable_repeated_key",
             contact_with("variables", R"({"k":{"label":"a","variableType":"","options":[],"value":1},
                                           "k":{"label":"b","variableType":"","options":[],"value":2}})")},
        Edge{"variable_option_number",
             contact_with("variables", R"({"k":{"label":"","variableType":"","options":[1],"value":1}})")},
        Edge{"variable_options_object",
             contact_with("variables", R"({"k":{"label":"","variableType":"","options":{},"value":1}})")},
        Edge{"variable_value_kinds",
             contact_with("variables", R"({"k":{"label":"","variableType":"","options":["x"],
                                           "value":[18446744073709551615,-1,1e300,"s",{"a":null},true]}})")},
        Edge{"variable_duplicate_member",
             contact_with("variables", R"({"k":{"label":"","label":"","variableType":"","options":[],"value":1}})")},
        Edge{"repeated_contact_key",
             [] {
               // The searched text is 11 characters long, so the new member lands right behind the
               // opening brace of the contact. The default contact's own email follows later and
               // repeats the key.
               auto text = entry_text("", "");
               return text.insert(text.find("\"contact\":{") + 11, "\"email\":\"a\",");
             }()},
        Edge{"repeated_entry_key", R"({"version":1,"appId":"a","entries":[{"localId":"1","localId":"2"}]})"},
        Edge{"nested_value_below_limit", nested_value(kValueDepthAtLimit - 1)},
        Edge{"nested_value_at_limit", nested_value(kValueDepthAtLimit)},
        Edge{"unknown_key_too_deep",
             entry_text("extra", std::string(130, '[') + std::string(130, ']'))},
        Edge{"second_entry_bad_state", bad_second_entry(entry_of(entry_text("state", R"("gone")")))},
        Edge{"second_entry_bad_variable", bad_second_entry(entry_of(contact_with("variables", R"({"k":[]})")))},
        Edge{"truncated", three_entries().substr(0, 2000)},
        Edge{"trailing_text", three_entries() + " x"},
        Edge{"version_256", R"({"version":256,"appId":"a","entries":[]})"},
        Edge{"bad_utf8_in_notes",
             [] {
               // The byte FF cannot go through contact_with, since the JSON library refuses text
               // that is not UTF-8. It is therefore put into the finished text in place of the 11
               // characters found.
               auto text = contact_with("notes", "\"n\"");
               return text.replace(text.find("\"notes\":\"n\""), 11, "\"notes\":\"\xff\"");
             }()}),
    [](const auto& info) { return info.param.name; });

// The keys the strict reader gives, or none when it refuses the text.
std::optional<std::vector<EntryKeys>> strict_keys(const std::string& text, std::size_t piece) {
  std::vector<EntryKeys> keys;
  if (!read_snapshot_keys(pieces_of(text, piece), [&](const EntryKeys& k) { keys.push_back(k); })) return std::nullopt;
  return keys;
}

// No result means that the quick reader left the file to the strict one. Keys it had handed over
// before giving up are dropped.
std::optional<std::vector<EntryKeys>> quick_keys(const std::string& text, std::size_t piece) {
  std::vector<EntryKeys> keys;
  if (!scan_snapshot_keys(pieces_of(text, piece), [&](const EntryKeys& k) { keys.push_back(k); })) return std::nullopt;
  return keys;
}

// Puts escapes, a four-byte character and three-byte characters into the very members that the key
// readers return, and the smallest signed 64-bit number into one they have to pass over.
Snapshot varied_snapshot() {
  Snapshot snapshot{1, "lumbrook", {}};
  SyncContact escaped = sample_contact();
  escaped.email = "quote\"back\\slash\x1f@example.org";
  escaped.phone = "\xf0\x9f\x93\x9e +60 (3) 1234";
  escaped.telegram_user_id = "\xe4\xb8\xad\xe6\x96\x87";
  // Written as a subtraction because 9223372036854775808 without its sign does not fit a signed
  // 64-bit literal.
  escaped.payment_terms_days = -9223372036854775807 - 1;
  escaped.variables["\xc3\xa9t\xc3\xa9 \"key\""] =
      SyncVariable{"L", "text", {"", "\\"}, nlohmann::json::parse(R"([[], {}, [[-0.5]], "x", -12, false])")};
  snapshot.entries.push_back(SnapshotEntry{"42", "s-1", "lumbrook", 7, ContactState::archived, sample_contact()});
  snapshot.entries.push_back(SnapshotEntry{"", "s-\u00e9", "carvello", -3, ContactState::deleted, escaped});
  snapshot.entries.push_back(SnapshotEntry{"9", "s-3", "orrinvale", 9223372036854775807, ContactState::active, {}});
  return snapshot;
}

// The writer's own files, and the same records written compactly or with every text escaped as
// ASCII (as other writers may), are all read quickly, with the strict reader's keys.
TEST(ContactSyncRecords, QuickReaderTakesTheUsualLayouts) {
  const Snapshot snapshot = varied_snapshot();
  const std::string pretty = write_text(snapshot);
  const auto tree = nlohmann::ordered_json::parse(pretty);
  for (const std::string& text : {pretty, tree.dump(), tree.dump(-1, ' ', true), tree.dump(1, '\t', true),
                                  write_text(Snapshot{1, "fennigate", {}})}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 16}) {
      const auto strict = strict_keys(text, piece);
      ASSERT_TRUE(strict);
      const auto quick = quick_keys(text, piece);
      ASSERT_TRUE(quick) << text.substr(0, 200);
      EXPECT_EQ(*quick, *strict);
    }
  }
  // Comparing with the original members also catches a mistake that both readers might share,
  // which the comparison above would not show.
  const auto keys = quick_keys(pretty, 64);
  ASSERT_TRUE(keys && keys->size() == 3);
  EXPECT_EQ((*keys)[1].email, snapshot.entries[1].contact.email);
  EXPECT_EQ((*keys)[1].phone, snapshot.entries[1].contact.phone);
  EXPECT_EQ((*keys)[1].telegram_user_id, snapshot.entries[1].contact.telegram_user_id);
  EXPECT_EQ((*keys)[2].updated_at, 9223372036854775807);
}

// Single-byte faults anywhere in a file: whatever the quick reader still accepts, the strict
// reader accepts with the same keys.
TEST(ContactSyncRecords, QuickReaderNeverAcceptsWhatTheStrictOneRefuses) {
  const std::string good = write_text(varied_snapshot());
  // Faults are drawn from JSON punctuation, parts of numbers and literals, control bytes and bytes
  // that break UTF-8. The zero byte is added separately, because building a string from a literal
  // stops at the first zero.
  const std::string bytes = std::string("\"\\,:{}[] 09-e.Eutnf\x01\x1f\x7f\x80\xbf\xc3\xed\xf4\xff") + '\0';
  // The fixed start makes each run use the same faults, so a failing round can be repeated. It
  // must not be zero, since shifts and exclusive-or would then give zero forever.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int quick_accepted = 0;
  for (int round = 0; round < 600; ++round) {
    std::string text = good;
    const std::size_t at = next() % text.size();
    // Replaces one byte, removes one to three, or inserts one. Near the end erase removes only
    // what is left.
    switch (next() % 3) {
      case 0: text[at] = bytes[next() % bytes.size()]; break;
      case 1: text.erase(at, 1 + next() % 3); break;
      default: text.insert(at, 1, bytes[next() % bytes.size()]); break;
    }
    const std::size_t piece = round % 2 ? 7 : std::size_t{1} << 16;
    const auto quick = quick_keys(text, piece);
    if (!quick) continue;
    // Counting the accepted files keeps the test from passing merely because the quick reader
    // declined everything.
    ++quick_accepted;
    const auto strict = strict_keys(text, piece);
    ASSERT_TRUE(strict) << "round " << round << ": " << text;
    EXPECT_EQ(*quick, *strict) << "round " << round;
  }
  // Most faults inside texts and white space still leave a valid file.
  EXPECT_GT(quick_accepted, 60);
}

}  // namespace
}  // namespace quillmarsh::contact_sync
