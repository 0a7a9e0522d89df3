/*
 * Checks how local contacts become the app's own snapshot: the identity keys, the matching against
 * sibling snapshots, the lookup of entries by local id, and the export of database rows. The
 * ReconcileLocal cases run on a Snapshot in memory that reconcile_local edits in place, so a later
 * call in a case starts from what the earlier one left. Its result counts the entries that
 * changed, and its last argument is the time given to them unless a sibling's version is kept.
 */
#include <gtest/gtest.h>

#include <regex>

#include "contact_sync/sync_support.hpp"
#include "family/contact_sync_publish.hpp"

namespace quillmarsh::contact_sync {
namespace {

using test::entry;
using test::person;

LocalContact local(const std::string& id, SyncContact contact, ContactState state = ContactState::active) {
  return LocalContact{std::move(contact), id, state};
}

// Accepts only a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8,
// 9, a or b. The whole text has to fit, so extra characters at either end fail.
bool is_uuid(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// Keys built into reused texts hold only the current contact's keys, however long the last ones were.
TEST(IdentityKeys, ReusedTextsHoldOnlyTheCurrentKeys) {
  struct Case {
    std::string email, phone, telegram;
    std::vector<std::string> keys;
  };
  // The longest keys come first so that leftovers would show in the shorter rows after them. Only
  // ASCII letters are lowered, so the bytes C3 89 stay. A phone keeps a leading plus and its
  // digits; a lone plus still gives a key, while text with neither gives none.
  const std::vector<Case> cases{
      {"ADA.Lovelace@Example.ORG", "+60 (12) 345-678", "tg-100200300", {"eada.lovelace@example.org", "p+6012345678", "ttg-100200300"}},
      {"b@y", "", "", {"eb@y"}},
      {"", "no digits", "", {}},
      {"", "(03) 55", "", {"p0355"}},
      {"", "", "7", {"t7"}},
      {"\xC3\x89ve@x.org", "+", "", {"e\xC3\x89ve@x.org", "p+"}},
  };
  IdentityKeys reused;
  for (const auto& c : cases) {
    identity_keys_into(c.email, c.phone, c.telegram, reused);
    std::vector<std::string> got(reused.keys.begin(), reused.keys.begin() + static_cast<std::ptrdiff_t>(reused.count));
    EXPECT_EQ(got, c.keys) << c.email << c.phone << c.telegram;
    EXPECT_EQ(identity_keys(c.email, c.phone, c.telegram), c.keys);
  }
}

TEST(ReconcileLocal, FirstPublicationGivesFreshIdsAndASecondChangesNothing) {
  Snapshot own{1, "quillmarsh", {}};
  EXPECT_EQ(reconcile_local(own, {local("1", person("a@x.org")), local("2", person("b@x.org"))}, {}, 1000), 2u);
  ASSERT_EQ(own.entries.size(), 2u);
  for (const auto& e : own.entries) {
    EXPECT_TRUE(is_uuid(e.sync_id)) << e.sync_id;
    EXPECT_EQ(e.source_app, "quillmarsh");
    EXPECT_EQ(e.updated_at, 1000);
  }
  // Values a sibling put into the carried members do not count as a change.
  own.entries[0].contact.telegram_user_id = "42";
  own.entries[0].contact.payment_terms_days = 30;
  // The contacts come in exactly as before, without the two carried values. If those were
  // compared, the first entry would count as changed and lose its time of 1000.
  EXPECT_EQ(reconcile_local(own, {local("1", person("a@x.org")), local("2", person("b@x.org"))}, {}, 2000), 0u);
  EXPECT_EQ(own.entries[0].updated_at, 1000);
}

TEST(ReconcileLocal, ChangesStatesAndDeletions) {
  Snapshot own{1, "quillmarsh", {}};
  reconcile_local(own, {local("1", person("a@x.org")), local("2", person("b@x.org")), local("3", person("c@x.org"))},
                  {}, 1000);
  const std::string kept_sync_id = own.entries[0].sync_id;
  own.entries[0].contact.contact_type = "lead";
  SyncContact edited = person("a@x.org");
  edited.notes = "new";
  // 1 edited, 2 archived, 3 removed from the table
  EXPECT_EQ(reconcile_local(own, {local("1", edited), local("2", person("b@x.org"), ContactState::archived)}, {}, 2000),
            3u);
  EXPECT_EQ(own.entries[0].contact.notes, "new");
  EXPECT_EQ(own.entries[0].contact.contact_type, "lead");
  EXPECT_EQ(own.entries[0].sync_id, kept_sync_id);
  EXPECT_EQ(own.entries[0].updated_at, 2000);
  EXPECT_EQ(own.entries[1].state, ContactState::archived);
  EXPECT_EQ(own.entries[2].state, ContactState::deleted);
  // An entry already deleted is not counted again.
  EXPECT_EQ(reconcile_local(own, {local("1", edited), local("2", person("b@x.org"), ContactState::archived)}, {}, 3000),
            0u);
}

TEST(ReconcileLocal, TakesOverTheSiblingsSyncId) {
  Snapshot lumbrook{1, "lumbrook", {entry("old", "lumbrook", 500, person("ADA@x.org")),
                                    entry("new", "lumbrook", 900, person("+1 (555) 010", "x", "y"))}};
  // Without punctuation this is +1555010, the same as +1555-010 below and +1 555 010 in the local
  // contact, so the phones match although each is written differently.
  lumbrook.entries[1].contact.phone = "+1 (555) 010";
  Snapshot orrinvale{1, "orrinvale", {entry("tie", "orrinvale", 900, person("zzz@x.org"))}};
  orrinvale.entries[0].contact.phone = "+1555-010";

  Snapshot own{1, "quillmarsh", {}};
  SyncContact mine = person("ada@x.org");
  mine.phone = "+1 555 010";
  // The matching entries carry the times 500 for old, 900 for new and 900 for tie. The last two
  // are level, and orrinvale stands after lumbrook in the list.
  reconcile_local(own, {local("1", mine)}, {&lumbrook, &orrinvale}, 1000);
  // Three match; greatest updatedAt wins and among equals the later peer.
  EXPECT_EQ(own.entries[0].sync_id, "tie");
  EXPECT_EQ(own.entries[0].source_app, "quillmarsh");
  EXPECT_EQ(own.entries[0].updated_at, 1000);

  // Surrounding spaces stop an e-mail match; a phone without digits matches nothing.
  Snapshot spaced{1, "lumbrook", {entry("s", "lumbrook", 1, person(" b@x.org"))}};
  spaced.entries[0].contact.phone = "n/a";
  Snapshot own2{1, "quillmarsh", {}};
  reconcile_local(own2, {local("1", person("b@x.org"))}, {&spaced}, 1000);
  EXPECT_NE(own2.entries[0].sync_id, "s");
}

// When the published members are equal the sibling's entry is taken whole, with its app, its time
// of 500 and the username the local contact lacks. Stamping it with 1000 would make an unchanged
// contact look newer.
TEST(ReconcileLocal, IdenticalMatchKeepsTheSiblingsVersion) {
  SyncContact theirs = person("ada@x.org");
  theirs.telegram_username = "ada";
  Snapshot lumbrook{1, "lumbrook", {entry("s", "lumbrook", 500, theirs)}};
  Snapshot own{1, "quillmarsh", {}};
  reconcile_local(own, {local("1", person("ada@x.org"))}, {&lumbrook}, 1000);
  EXPECT_EQ(own.entries[0].sync_id, "s");
  EXPECT_EQ(own.entries[0].source_app, "lumbrook");
  EXPECT_EQ(own.entries[0].updated_at, 500);
  EXPECT_EQ(own.entries[0].contact.telegram_username, "ada");
}

// Two local contacts that match one sibling entry: taking its id twice would make the next apply
// overwrite one contact with the other's data.
TEST(ReconcileLocal, ASyncIdStandsForOneOwnEntryOnly) {
  SyncContact shared = person("ada@x.org");
  shared.phone = "+1555";
  Snapshot lumbrook{1, "lumbrook", {entry("s", "lumbrook", 500, shared)}};
  SyncContact by_phone = person("other@x.org", "Other", "Person");
  by_phone.phone = "+1 555";
  Snapshot own{1, "quillmarsh", {}};
  // Contact 1 meets s by e-mail and contact 2 by phone, since +1 555 and +1555 reduce to the same
  // key. Which of them gets the id is left open.
  reconcile_local(own, {local("1", person("ada@x.org")), local("2", by_phone)}, {&lumbrook}, 1000);
  ASSERT_EQ(own.entries.size(), 2u);
  EXPECT_NE(own.entries[0].sync_id, own.entries[1].sync_id);
  EXPECT_TRUE(own.entries[0].sync_id == "s" || own.entries[1].sync_id == "s");

  // Also against an id an earlier pass already gave to an own entry.
  reconcile_local(own, {local("1", person("ada@x.org")), local("2", by_phone), local("3", person("ADA@x.org"))},
                  {&lumbrook}, 2000);
  ASSERT_EQ(own.entries.size(), 3u);
  EXPECT_NE(own.entries[2].sync_id, "s");
  EXPECT_TRUE(is_uuid(own.entries[2].sync_id));
}

TEST(IdentitiesMatch, Cases) {
  struct Case {
    std::string sibling_email, sibling_phone, sibling_messenger, local_email, local_phone;
    bool expected;
  };
  // Letter case is ignored in e-mails, but a leading space is not. Both +44 (1) 2-3 and +4412 3
  // reduce to +44123. Empty members do not match each other, and a sibling's messenger id cannot
  // match a contact that has none.
  const Case cases[] = {
      {"A@B.org", "", "", "a@b.ORG", "", true},  {"a@b.org", "", "", " a@b.org", "", false},
      {"", "", "", "", "", false},                {"", "+44 (1) 2-3", "", "", "+4412 3", true},
      {"", "n/a", "", "", "", false},            {"", "", "77", "", "", false},
  };
  for (const auto& c : cases) {
    SyncContact sibling;
    sibling.email = c.sibling_email;
    sibling.phone = c.sibling_phone;
    sibling.telegram_user_id = c.sibling_messenger;
    SyncContact mine;
    mine.email = c.local_email;
    mine.phone = c.local_phone;
    EXPECT_EQ(identities_match(entry("s", "x", 0, sibling), mine), c.expected) << c.sibling_email << c.sibling_phone;
  }
}
// Rows meet entries by the exact text of their id, as the scan writes it: an entry whose id is
// written otherwise matches no row, and the first of several entries with one id stands for all.
TEST(LocalIdIndex, FindsTheFirstEntryByExactText) {
  for (const bool sparse : {false, true}) {
    std::vector<OwnEntry> own;
    // Some texts would read as the same number, such as 007 and 7, and must stay apart. The long
    // ones are the two ends of the signed 64-bit range and a number beyond it.
    for (const char* id : {"5", "007", "7", "", "5", "-3", "-0", "+8", "8 ", "abc", "abc", "9223372036854775807",
                           "-9223372036854775808", "99999999999999999999"}) {
      OwnEntry entry;
      entry.local_id = id;
      own.push_back(std::move(entry));
    }
    if (sparse) {
      OwnEntry far;
      far.local_id = "4000000000";
      own.push_back(std::move(far));
    }
    LocalIdIndex index;
    std::vector<std::size_t> first_of;
    index.build(own, first_of);
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
        {"5", 0}, {"007", 1}, {"7", 2}, {"", 3}, {"-3", 5}, {"-0", 6}, {"0", std::nullopt}, {"+8", 7},
        {"8", std::nullopt}, {"abc", 9}, {"9223372036854775807", 11}, {"-9223372036854775808", 12},
        {"99999999999999999999", 13}, {"6", std::nullopt}, {"-4", std::nullopt}};
    for (const auto& [id, expected] : cases) EXPECT_EQ(index.find(id), expected) << id << " sparse " << sparse;
    // first_of gives each entry the position of the first one with the same id: the second 5 at
    // position 4 points to 0, the second abc at 10 points to 9, and a unique id points to itself.
    EXPECT_EQ(first_of[4], 0u);
    EXPECT_EQ(first_of[10], 9u);
    EXPECT_EQ(first_of[2], 2u);
  }
}

// The text 07 is not 7, so the old entry is deleted and the row becomes a new one: two changes.
// The sync id stays with the deleted entry although both hold the same contact.
TEST(ReconcileLocal, AnEntryWhoseIdIsWrittenOtherwiseMeetsNoRow) {
  Snapshot own{1, "quillmarsh", {entry("kept", "quillmarsh", 10, person("a@x.org"))}};
  own.entries[0].local_id = "07";
  EXPECT_EQ(reconcile_local(own, {local("7", person("a@x.org"))}, {}, 1000), 2u);
  ASSERT_EQ(own.entries.size(), 2u);
  EXPECT_EQ(own.entries[0].state, ContactState::deleted);
  EXPECT_EQ(own.entries[1].local_id, "7");
  EXPECT_NE(own.entries[1].sync_id, "kept");
}

class ExportLocal : public test::SyncDatabase {};

TEST_F(ExportLocal, RowsBecomeContacts) {
  exec("INSERT INTO contact_custom_fields(label,field_key,field_type,options_json) VALUES"
       "('VIP','vip','boolean','[]'),('Tier','tier','single_select','not json')");
  // No field is defined for the key free, so its variable takes the key as label and text as type,
  // and keeps the null value. Tier is defined, but its options are not JSON and come out empty
  // without stopping the export.
  const auto id = add_contact("ada@example.org", "Ada", "Lovelace", ",custom_fields,consent,display_name_custom",
                              R"(,'{"vip":true,"tier":"gold","free":null}','Opt_In',1)");
  add_contact("bad", " ", "X", ",status", ",'deleted'");
  // A set archived_at is enough for the archived state. The custom fields are valid JSON but an
  // array rather than an object, and therefore give no variables.
  add_contact("c@example.org", "C", "D", ",archived_at,custom_fields", ",'2024-01-01','[1]'");
  auto c = connection();
  auto exported = export_local(c);
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ(exported->size(), 3u);
  const LocalContact& ada = (*exported)[0];
  EXPECT_EQ(ada.local_id, std::to_string(id));
  EXPECT_EQ(ada.state, ContactState::active);
  EXPECT_EQ(ada.contact.consent, "opt_in");
  EXPECT_TRUE(ada.contact.display_name_custom);
  EXPECT_FALSE(ada.contact.is_incomplete);
  ASSERT_EQ(ada.contact.variables.size(), 3u);
  EXPECT_EQ(ada.contact.variables.at("vip"), (SyncVariable{"VIP", "boolean", {}, true}));
  EXPECT_EQ(ada.contact.variables.at("tier"), (SyncVariable{"Tier", "single_select", {}, "gold"}));
  EXPECT_EQ(ada.contact.variables.at("free"), (SyncVariable{"free", "text", {}, nullptr}));
  EXPECT_EQ((*exported)[1].state, ContactState::deleted);
  EXPECT_TRUE((*exported)[1].contact.is_incomplete);
  EXPECT_EQ((*exported)[2].state, ContactState::archived);
  EXPECT_TRUE((*exported)[2].contact.variables.empty());
}

}  // namespace
}  // namespace quillmarsh::contact_sync
