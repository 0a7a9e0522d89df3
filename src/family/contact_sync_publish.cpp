/*
 * Turns the contacts table into this application's published entries. scan_local hashes each row
 * and builds a contact only when its caller does not recognise the digest; Reconciler takes those
 * rows, finds the entry with the same local id, and stamps what changed. Rows without an entry are
 * published at once or held until finish() can compare them with the siblings' entries. Contact
 * texts are written in batches on a second thread and copied into the entries by settle(). All
 * rows must be passed before finish() runs, because it marks every entry whose row did not appear
 * as deleted.
 */
#include "family/contact_sync_publish.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/address.hpp"
#include "common/json_input.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "family/contact_sync_apply.hpp"
#include "family/contact_sync_files.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quillmarsh::contact_sync {

std::int64_t now_millis() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto millis = duration_cast<milliseconds>(since).count();
  return millis < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(millis);
}

namespace {

struct Definition {
  std::string label;
  std::string field_type;
  std::vector<std::string> options;
};

// All or nothing: one element that is not a string empties the whole list, so ["a", 1] gives no
// options rather than just "a".
std::vector<std::string> options_of(const std::string& text) {
  std::vector<std::string> options;
  auto parsed = json_input::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  for (const auto& option : *parsed) {
    if (!option.is_string()) return {};
    options.push_back(option.get<std::string>());
  }
  return options;
}

// Definitions by exact key, archived ones included; an unreadable row is passed over.
std::map<std::string, Definition, std::less<>> read_definitions(sqlite3_stmt* statement) {
  std::map<std::string, Definition, std::less<>> definitions;
  auto text = [&](int column) {
    // The text is fetched before its byte count, since sqlite3_column_bytes refers to the form the
    // value was last converted to.
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string(value, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  };
  while (sqlite3_step(statement) == SQLITE_ROW) {  // a failing step keeps what was read
    bool readable = true;
    for (int column = 0; column < 4; ++column)
      readable = readable && sqlite3_column_type(statement, column) != SQLITE_NULL;
    // The check for all four columns comes first, because building a string from the null pointer
    // of a NULL column is undefined.
    if (!readable) continue;
    definitions[text(0)] = Definition{text(1), text(2), options_of(text(3))};
  }
  return definitions;
}

// Adds one variable for each member of the stored object. A definition the contact has no value
// for adds none, and text that is not an object adds nothing.
void read_variables(const std::string& custom_fields,
                    const std::map<std::string, Definition, std::less<>>& definitions, SyncContact& contact) {
  if (custom_fields == "{}" || custom_fields.empty()) return;
  // Stored text is read like outside text: a value nested too deeply gives no variables.
  nlohmann::json parsed = json_input::parse(custom_fields).value_or(nullptr);
  if (!parsed.is_object()) return;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    SyncVariable variable;
    if (auto found = definitions.find(it.key()); found != definitions.end()) {
      variable.label = found->second.label;
      variable.variable_type = found->second.field_type;
      variable.options = found->second.options;
    } else {
      // A value whose definition is gone is still published, with its key as label and "text" as
      // type, so it is not lost.
      variable.label = it.key();
      variable.variable_type = "text";
    }
    // Moves the value out of the parsed object; the key is still intact for the emplace below.
    variable.value = std::move(*it);
    contact.variables.emplace(it.key(), std::move(variable));
  }
}

}  // namespace

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// fill_contact and the two column constants address these columns by number, so a column added,
// removed or moved here must be matched there and in kContactColumns.
constexpr const char* kContactQuery =
    "SELECT id,email,first_name,last_name,display_name,display_name_custom,phone,address,postcode,country,"
    "country_code,company,job_title,birthday,language,language_code,currency,tax_number,lead_source,consent,notes,"
    "custom_fields,status,archived_at,verification_status FROM contacts";
constexpr int kContactColumns = 25;
constexpr int kArchivedAt = 23;

// NULL comes back as empty. The view points into SQLite's memory and is good only until the
// statement steps, so callers copy it.
std::string_view text_at(sqlite3_stmt* q, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(q, column))) : std::string_view();
}

// Hashes every definition in the map's key order, so equal sets give equal digests whatever order
// the rows were read in.
XXH128_hash_t definitions_digest(const std::map<std::string, Definition, std::less<>>& definitions) {
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  auto text = [&](std::string_view t) {
    // The length goes in front of each text, or "ab" followed by "c" would hash like "a" followed
    // by "bc".
    const std::uint64_t size = t.size();
    XXH3_128bits_update(&state, &size, sizeof size);
    XXH3_128bits_update(&state, t.data(), t.size());
  };
  for (const auto& [key, definition] : definitions) {
    text(key);
    text(definition.label);
    text(definition.field_type);
    // The count marks where the options end; without it the next definition's key could pass for
    // one more option.
    const std::uint64_t count = definition.options.size();
    XXH3_128bits_update(&state, &count, sizeof count);
    for (const auto& option : definition.options) text(option);
  }
  return XXH3_128bits_digest(&state);
}

constexpr int kDisplayNameCustom = 5;
// Stands in the length field for NULL, which keeps a NULL archived_at apart from an empty one.
constexpr std::uint32_t kNullSize = 0xffffffffu;

// What publishing reads of the row (the id and the flag as integers, every other column as text,
// NULL apart from empty text), hashed with the definitions it is read with. Each column is read
// once, and its NULL checked on the way: returns the first column that is NULL where no NULL may
// be, or -1.
int row_digest(sqlite3_stmt* q, const XXH128_hash_t& definitions, std::vector<char>& buffer, RowDigest& digest) {
  std::array<const char*, kContactColumns> texts{};
  std::array<std::uint32_t, kContactColumns> sizes{};
  std::int64_t numbers[2] = {0, 0};
  // A row whose 23 text columns are all empty takes 16 + 16 + 23 * 4 = 124 bytes.
  std::size_t total = sizeof definitions + sizeof numbers;
  for (int column = 0; column < kContactColumns; ++column) {
    if (column == 0 || column == kDisplayNameCustom) {
      if (sqlite3_column_type(q, column) == SQLITE_NULL) return column;
      numbers[column == 0 ? 0 : 1] = sqlite3_column_int64(q, column);
      continue;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q, column));
    std::uint32_t size = 0;
    if (text) {
      size = static_cast<std::uint32_t>(sqlite3_column_bytes(q, column));
    } else if (sqlite3_column_type(q, column) == SQLITE_NULL) {
      if (column != kArchivedAt) return column;
      size = kNullSize;
    }
    texts[column] = text;
    sizes[column] = size;
    total += sizeof size + (size == kNullSize ? 0 : size);
  }
  // Grows at least twofold and never shrinks, so a scan soon stops allocating for it.
  if (buffer.size() < total) buffer.resize(std::max(total, buffer.size() * 2));
  char* out = buffer.data();
  // The definitions' hash is part of every row's digest: relabelling a field changes no contact
  // row, yet the published variables carry the label, so the rows must be looked at again.
  std::memcpy(out, &definitions, sizeof definitions);
  out += sizeof definitions;
  std::memcpy(out, numbers, sizeof numbers);
  out += sizeof numbers;
  for (int column = 0; column < kContactColumns; ++column) {
    if (column == 0 || column == kDisplayNameCustom) continue;
    const std::uint32_t size = sizes[column];
    std::memcpy(out, &size, sizeof size);
    out += sizeof size;
    // The length field has already been written, so NULL and empty text still differ although
    // neither adds bytes.
    if (size == kNullSize || size == 0) continue;
    std::memcpy(out, texts[column], size);
    out += size;
  }
  const XXH128_hash_t h = XXH3_128bits(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
  digest = RowDigest{h.low64, h.high64};
  return -1;
}

// Fills `local` from the row, every member set: a contact reused from an earlier row keeps only
// its buffers.
void fill_contact(sqlite3_stmt* q, std::string_view local_id,
                  const std::map<std::string, Definition, std::less<>>& definitions, LocalContact& local) {
  SyncContact& c = local.contact;
  local.local_id = local_id;
  // The table has no columns for these four members. They are cleared so that a reused contact
  // does not pass on an earlier one's values; the reconciler fills them from the entry or from the
  // matching sibling.
  c.telegram_username.clear();
  c.telegram_user_id.clear();
  c.contact_type.clear();
  c.payment_terms_days.reset();
  c.variables.clear();
  c.email = text_at(q, 1);
  c.first_name = text_at(q, 2);
  c.last_name = text_at(q, 3);
  c.display_name = text_at(q, 4);
  c.display_name_custom = sqlite3_column_int64(q, 5) != 0;
  c.phone = text_at(q, 6);
  c.address = text_at(q, 7);
  c.postal_code = text_at(q, 8);
  c.country_name = text_at(q, 9);
  c.country_code = text_at(q, 10);
  c.company = text_at(q, 11);
  c.job_title = text_at(q, 12);
  c.birthday = text_at(q, 13);
  c.language = text_at(q, 14);
  c.language_code = text_at(q, 15);
  c.currency_code = text_at(q, 16);
  c.tax_number = text_at(q, 17);
  c.lead_source = text_at(q, 18);
  c.consent = canonical_consent(text_at(q, 19));
  c.notes = text_at(q, 20);
  read_variables(std::string(text_at(q, 21)), definitions, c);
  const std::string_view status = text_at(q, 22);
  const bool archived = sqlite3_column_type(q, kArchivedAt) != SQLITE_NULL;
  const std::string_view verification = text_at(q, 24);
  // A deleted status outranks the archive date: a row with both is published as deleted.
  local.state = status == "deleted" ? ContactState::deleted : archived ? ContactState::archived : ContactState::active;
  c.is_incomplete = verification == "incomplete" || text::is_blank(c.first_name) || text::is_blank(c.last_name) ||
                    !address::is_valid(c.email);
}

}  // namespace

// Calls on_row for every row, changed or not, because the receiver learns from the missing calls
// which contacts are gone. row.contact is set only when `unchanged` returned false. An error can
// come after some rows were already delivered.
Status scan_local(db::Connection& connection,
                  const std::function<bool(std::string_view local_id, const RowDigest& digest)>& unchanged,
                  const std::function<void(LocalRow&& row)>& on_row) {
  sqlite3* db = connection.raw();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT field_key,label,field_type,options_json FROM contact_custom_fields", -1, &raw,
                         nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(db));
  RawStatement definition_query(raw);
  // Read in full before the contacts, since both the row digests and the variables depend on them.
  const auto definitions = read_definitions(definition_query.get());
  definition_query.reset();
  const XXH128_hash_t definitions_hash = definitions_digest(definitions);

  raw = nullptr;
  if (sqlite3_prepare_v2(db, kContactQuery, -1, &raw, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  RawStatement query(raw);
  sqlite3_stmt* q = query.get();
  // The longest 64-bit integer, with its sign, has 20 characters. to_chars adds no terminator, so
  // the view below takes its length from the returned end.
  char id_text[24];
  std::vector<char> buffer(4096);
  LocalRow row;
  // A contact the receiver left in the row is filled again for the next changed row, so that a
  // first publication does not allocate and free every member of 100,000 contacts.
  std::unique_ptr<LocalContact> spare;
  for (;;) {
    // The receiver may have kept the contact, left it, or put another one in its place; whatever
    // is there now is reused.
    if (row.contact) spare = std::move(row.contact);
    const int stepped = sqlite3_step(q);
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return fail(sqlite3_errmsg(db));
    // Columns by position: the query above fixes their order.
    if (const int null_at = row_digest(q, definitions_hash, buffer, row.digest); null_at >= 0)
      return fail("Unexpected null value in column " + std::string(sqlite3_column_name(q, null_at)) + " of contacts");
    const auto id_end = std::to_chars(id_text, id_text + sizeof id_text, sqlite3_column_int64(q, 0)).ptr;
    const std::string_view local_id(id_text, static_cast<std::size_t>(id_end - id_text));
    if (!unchanged(local_id, row.digest)) {
      if (!spare) spare = std::make_unique<LocalContact>();
      fill_contact(q, local_id, definitions, *spare);
      row.contact = std::move(spare);
    }
    row.local_id = local_id;
    on_row(std::move(row));
  }
  return {};
}

// Answers false for every row, so each contact is built and can be moved out.
Result<std::vector<LocalContact>> export_local(db::Connection& connection) {
  std::vector<LocalContact> locals;
  auto scanned = scan_local(
      connection, [](std::string_view, const RowDigest&) { return false; },
      [&](LocalRow&& row) { locals.push_back(std::move(*row.contact)); });
  if (!scanned) return fail(scanned.error());
  return locals;
}

void preserve_unsupported(SyncContact& target, const SyncContact& previous) {
  target.telegram_username = previous.telegram_username;
  target.telegram_user_id = previous.telegram_user_id;
  target.contact_type = previous.contact_type;
  target.payment_terms_days = previous.payment_terms_days;
}

namespace {

// Folds only A to Z. Bytes of non-ASCII letters have to be equal as they stand.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Drops everything but digits and plus signs: "(555) 010-22" and "555 01022" both become
// "55501022". "+44" and "0044" stay different.
std::string reduced_phone(std::string_view phone) {
  std::string out;
  for (char c : phone)
    if ((c >= '0' && c <= '9') || c == '+') out.push_back(c);
  return out;
}

// The siblings' entries by address, phone and messenger id, so a first publication does not
// compare every local contact with every sibling entry.
class PeerIndex {
 public:
  // Keeps pointers into the given snapshots, so these must outlive the index and their entries
  // must not move. `order` runs on across all snapshots, which makes a later peer's entry count as
  // visited later.
  explicit PeerIndex(const std::vector<const Snapshot*>& peers) {
    std::size_t order = 0;
    for (const Snapshot* peer : peers) {
      for (const auto& entry : peer->entries) {
        const Candidate candidate{&entry, order++};
        if (!entry.contact.email.empty()) by_email_[text::ascii_lower(entry.contact.email)].push_back(candidate);
        if (auto phone = reduced_phone(entry.contact.phone); !phone.empty()) by_phone_[phone].push_back(candidate);
        if (!entry.contact.telegram_user_id.empty()) by_messenger_[entry.contact.telegram_user_id].push_back(candidate);
      }
    }
  }

  // Greatest updatedAt; among equals the one visited last.
  const SnapshotEntry* best(const SyncContact& local) const {
    const Candidate* chosen = nullptr;
    auto consider = [&](const auto& index, const std::string& key) {
      // An empty key would bring together contacts that merely lack the value. Contacts from the
      // scan have no telegram_user_id, so for them the third lookup ends here.
      if (key.empty()) return;
      auto found = index.find(key);
      if (found == index.end()) return;
      for (const auto& candidate : found->second) {
        if (!identities_match(*candidate.entry, local)) continue;
        // Of candidates with (updated_at, order) of (500, 2), (700, 4) and (700, 9), the last
        // wins. An entry reached by both address and phone is simply considered twice, with the
        // same result.
        if (!chosen || candidate.entry->updated_at > chosen->entry->updated_at ||
            (candidate.entry->updated_at == chosen->entry->updated_at && candidate.order > chosen->order))
          chosen = &candidate;
      }
    };
    consider(by_email_, text::ascii_lower(local.email));
    consider(by_phone_, reduced_phone(local.phone));
    consider(by_messenger_, local.telegram_user_id);
    return chosen ? chosen->entry : nullptr;
  }

 private:
  struct Candidate {
    const SnapshotEntry* entry;
    std::size_t order;
  };
  std::unordered_map<std::string, std::vector<Candidate>> by_email_;
  std::unordered_map<std::string, std::vector<Candidate>> by_phone_;
  std::unordered_map<std::string, std::vector<Candidate>> by_messenger_;
};

}  // namespace

// Writes up to three keys into the strings `out` already owns, so repeated calls reuse their
// buffers. Only the first out.count keys are valid; the rest may hold text from an earlier call.
// The leading letter keeps the kinds apart, so a phone and a messenger id with the same digits
// give different keys.
void identity_keys_into(std::string_view email, std::string_view phone, std::string_view telegram_user_id,
                        IdentityKeys& out) {
  out.count = 0;
  if (!email.empty()) {
    std::string& key = out.keys[out.count++];
    key.assign(1, 'e');
    for (char c : email) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  {
    std::string& key = out.keys[out.count];
    key.assign(1, 'p');
    for (char c : phone)
      if ((c >= '0' && c <= '9') || c == '+') key.push_back(c);
    // The phone is written into the next free slot before it is known to hold any digit. With only
    // the "p" in it the slot is not counted, and the messenger key reuses it.
    if (key.size() > 1) ++out.count;
  }
  if (!telegram_user_id.empty()) {
    std::string& key = out.keys[out.count++];
    key.assign(1, 't');
    key.append(telegram_user_id);
  }
}

std::vector<std::string> identity_keys(std::string_view email, std::string_view phone,
                                       std::string_view telegram_user_id) {
  IdentityKeys found;
  identity_keys_into(email, phone, telegram_user_id, found);
  // Moves just the counted keys, leaving out any slot that was filled but not counted.
  return std::vector<std::string>(std::make_move_iterator(found.keys.begin()),
                                  std::make_move_iterator(found.keys.begin() + static_cast<std::ptrdiff_t>(found.count)));
}

std::vector<std::string> identity_keys(const SyncContact& contact) {
  return identity_keys(contact.email, contact.phone, contact.telegram_user_id);
}

// One shared identity is enough. Each test requires a value that is not empty, so two contacts
// that both lack a phone do not match on it.
bool identities_match(const SnapshotEntry& sibling, const SyncContact& local) {
  const SyncContact& other = sibling.contact;
  if (!other.email.empty() && same_ascii_case_insensitive(other.email, local.email)) return true;
  if (auto phone = reduced_phone(other.phone); !phone.empty() && phone == reduced_phone(local.phone)) return true;
  return !other.telegram_user_id.empty() && other.telegram_user_id == local.telegram_user_id;
}

// ---- Own entries ----

namespace {

// Without carried members the four are emptied, so the target never keeps values of its own.
void carry_into(SyncContact& target, const CarriedMembers* carried) {
  if (!carried) {
    preserve_unsupported(target, SyncContact{});
    return;
  }
  target.telegram_username = carried->telegram_username;
  target.telegram_user_id = carried->telegram_user_id;
  target.contact_type = carried->contact_type;
  target.payment_terms_days = carried->payment_terms_days;
}

// The entry now holds `contact` (carried members included) as its content.
void set_content(OwnEntry& entry, SyncContact&& contact, ContactDigest digest) {
  entry.digest = digest;
  // Written into a buffer kept per thread, then copied once into the kept texts' blocks.
  thread_local std::string scratch;
  // The text has to be written before the moves below, which empty three of the contact's strings.
  entry.contact_text = KeptText(write_entry_contact_text(contact, scratch));
  // Allocated only when at least one of the four is set, so an entry without them costs just a
  // null pointer.
  if (!contact.telegram_username.empty() || !contact.telegram_user_id.empty() || !contact.contact_type.empty() ||
      contact.payment_terms_days)
    entry.carried = std::make_unique<CarriedMembers>(CarriedMembers{std::move(contact.telegram_username),
                                                                    std::move(contact.telegram_user_id),
                                                                    std::move(contact.contact_type),
                                                                    contact.payment_terms_days});
  else
    entry.carried.reset();
}

}  // namespace

OwnEntry own_entry_from(SnapshotEntry&& entry) {
  OwnEntry own;
  own.local_id = std::move(entry.local_id);
  own.sync_id = std::move(entry.sync_id);
  own.source_app = std::move(entry.source_app);
  own.updated_at = entry.updated_at;
  own.state = entry.state;
  // Taken while the contact is whole, since set_content moves parts of it away.
  const ContactDigest digest = published_digest(entry.contact);
  set_content(own, std::move(entry.contact), digest);
  return own;
}

SnapshotEntry snapshot_entry_of(const OwnEntry& own) {
  SnapshotEntry entry{own.local_id, own.sync_id, own.source_app, own.updated_at, own.state, {}};
  // The text was written from a valid contact, so it reads back.
  if (auto contact = read_contact_text(own.contact_text.view())) entry.contact = std::move(*contact);
  return entry;
}


// ---- Publishing row by row ----

namespace {

// The value of a local id written as the scan writes one (std::to_chars of the row id): digits
// after an optional minus, no leading zero, no "-0". No other text can equal a scanned id.
std::optional<std::int64_t> plain_decimal(std::string_view text) {
  // Accepts "0", "42" and "-7" but not "007", "-0", "+5" or "". The limit of 20 characters is the
  // length of the smallest 64-bit integer with its sign; larger values within that length fail in
  // from_chars.
  const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text.size() > 20) return std::nullopt;
  if (text[digits] == '0' && (digits == 1 || text.size() > 1)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Gives each entry, in first_of, the position of the first entry with the same local id, so that
// duplicates can be judged by that one. Numeric ids go into either the dense or the sorted table,
// all others into texts_.
void LocalIdIndex::build(const std::vector<OwnEntry>& own, std::vector<std::size_t>& first_of) {
  *this = LocalIdIndex{};
  constexpr std::size_t kPlain = std::numeric_limits<std::size_t>::max();
  // kPlain marks the entries with a numeric id until one of the two tables resolves them.
  first_of.assign(own.size(), kPlain);
  std::vector<std::int64_t> numbers(own.size());
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  std::size_t count = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (auto number = plain_decimal(own[i].local_id)) {
      numbers[i] = *number;
      low = std::min(low, *number);
      high = std::max(high, *number);
      ++count;
    } else {
      first_of[i] = texts_.emplace(own[i].local_id, i).first->second;
    }
  }
  // With no numeric id both tables stay empty, and a lookup by number finds nothing.
  if (count == 0) return;
  // Row ids are mostly dense: a table by value costs a few bytes per id and no search.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  // For 100 ids the limit is 4 * 100 + 1024 = 1424: ids from 1 to 1400 have a span of 1399 and get
  // a table of 1400 slots, while a highest id of 1500 sends them to the sorted list. The span is
  // computed unsigned because the signed difference of two extreme ids could overflow.
  if (span < 4 * static_cast<std::uint64_t>(count) + 1024) {
    base_ = low;
    dense_.assign(static_cast<std::size_t>(span) + 1, kNone);
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (first_of[i] != kPlain) continue;
      std::uint32_t& slot = dense_[static_cast<std::uint64_t>(numbers[i]) - static_cast<std::uint64_t>(low)];
      // Only the first entry takes the slot; a later duplicate reads that position into its
      // first_of.
      if (slot == kNone) slot = static_cast<std::uint32_t>(i);
      first_of[i] = slot;
    }
    return;
  }
  sparse_.reserve(count);
  for (std::size_t i = 0; i < own.size(); ++i)
    if (first_of[i] == kPlain) sparse_.emplace_back(numbers[i], static_cast<std::uint32_t>(i));
  std::sort(sparse_.begin(), sparse_.end());  // equal ids by position: the first entry leads
  std::size_t kept = 0;
  for (std::size_t at = 0; at < sparse_.size(); ++at) {
    // Compacts in place. (7,0), (7,3), (9,1) becomes (7,0), (9,1), and first_of[3] is set to 0.
    // `kept` never passes `at`, so no pair is overwritten before it is read.
    if (kept == 0 || sparse_[kept - 1].first != sparse_[at].first) sparse_[kept++] = sparse_[at];
    first_of[sparse_[at].second] = sparse_[kept - 1].second;
  }
  sparse_.resize(kept);
}

// At most one of the two tables is filled, so the dense one being empty decides where to look.
std::optional<std::size_t> LocalIdIndex::find(std::int64_t id) const {
  if (!dense_.empty()) {
    const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(base_);
    if (id >= base_ && at < dense_.size() && dense_[at] != kNone) return dense_[at];
  } else if (!sparse_.empty()) {
    const auto found = std::lower_bound(sparse_.begin(), sparse_.end(), id,
                                        [](const auto& held, std::int64_t wanted) { return held.first < wanted; });
    if (found != sparse_.end() && found->first == id) return found->second;
  }
  return std::nullopt;
}

std::optional<std::size_t> LocalIdIndex::find(std::string_view local_id) const {
  // build() never puts a plain number into texts_, so a number that is not in the tables needs no
  // second search.
  if (auto number = plain_decimal(local_id)) return find(*number);
  if (texts_.empty()) return std::nullopt;
  const auto found = texts_.find(std::string(local_id));
  if (found == texts_.end()) return std::nullopt;
  return found->second;
}

// Works directly on the caller's entries, which must outlive it and must not be changed from
// outside until finish() returns. Every change of the pass gets the same `now`.
Reconciler::Reconciler(std::vector<OwnEntry>& own, const PeerCandidates& peers, std::int64_t now)
    : own_(own), peers_(peers), now_(now) {
  ids_.build(own_, first_of_);
  has_local_.assign(own_.size(), 0);
}

// Only compares and marks nothing: row() still has to be called for an unchanged row, or finish()
// would take its contact for deleted.
bool Reconciler::unchanged(std::string_view local_id, const RowDigest& digest) {
  const auto number = plain_decimal(local_id);
  if (!number) {
    const auto found = ids_.find(local_id);
    return found && own_[*found].row == digest;
  }
  // Rows come in rowid order and entries in sync-id order: the entry of a row a little ahead is
  // fetched while this one is compared, or every row would wait for memory.
  constexpr std::int64_t kAhead = 8;
  // The bound keeps the addition from overflowing near the largest id.
  if (*number < std::numeric_limits<std::int64_t>::max() - kAhead)
    if (const auto ahead = ids_.find(*number + kAhead)) __builtin_prefetch(&own_[*ahead].row);
  const auto found = ids_.find(*number);
  return found && own_[*found].row == digest;
}

void Reconciler::row(LocalRow&& row) {
  if (const auto found = ids_.find(row.local_id)) {
    // Set before the early returns, because a row that changed nothing still proves that its
    // contact exists.
    has_local_[*found] = 1;
    if (!row.contact) return;  // as the entry last saw it
    OwnEntry& entry = own_[*found];
    LocalContact& local = *row.contact;
    const ContactDigest digest = published_digest(local.contact);
    entry.row = row.digest;
    // The row's digest can change while the published content does not, as when a field this
    // contact does not use is relabelled. The new row digest is then kept for the next scan, and
    // the entry's time and source stay as they were.
    if (local.state == entry.state && digest == entry.digest) return;
    // The row knows nothing of these members; without this step a local edit would erase what the
    // entry holds for them.
    carry_into(local.contact, entry.carried.get());
    entry.state = local.state;
    entry.updated_at = now_;
    entry.source_app = std::string(kOwnAppId);
    ++count_;
    // State, time and source are set now, but text, digest and carried members follow only when
    // the batch is settled.
    defer(*found, std::move(row.contact), digest, row);
    return;
  }
  // The scan builds every row without an entry.
  if (!row.contact) return;
  // Rows that may match wait until finish(), so the siblings' entries are loaded once for all of
  // them, and not at all when none may match. Without a may_match function every new contact is
  // published as unmatched.
  if (peers_.may_match && peers_.may_match(row.contact->contact)) {
    waiting_.push_back(std::move(row));
    return;
  }
  publish_new(std::move(row), nullptr);
}

void Reconciler::publish_new(LocalRow&& row, const SnapshotEntry* match) {
  // Two local contacts that match one sibling entry must not share its sync id: the second
  // would be overwritten with the first one's data by a later apply. The ids taken are only
  // gathered once a contact matches: most first publications never need them.
  if (match && !carried_ready_) {
    carried_.reserve(own_.size() + 1024);
    for (const auto& entry : own_) carried_.insert(entry.sync_id);
    carried_ready_ = true;
  }
  // The sibling's sync id is already in use, so this contact goes on as unmatched and gets an id
  // of its own.
  if (match && carried_.contains(match->sync_id)) match = nullptr;
  LocalContact& local = *row.contact;
  OwnEntry fresh;
  fresh.local_id = std::move(local.local_id);
  fresh.state = local.state;
  fresh.row = row.digest;
  if (match) {
    preserve_unsupported(local.contact, match->contact);
    fresh.sync_id = match->sync_id;
    // An exact copy keeps the sibling's source and time. Stamping it with `now` would make it look
    // like a newer edit although nothing was edited.
    if (local.state == match->state && local.contact == match->contact) {
      fresh.source_app = match->source_app;
      fresh.updated_at = match->updated_at;
    } else {
      fresh.source_app = std::string(kOwnAppId);
      fresh.updated_at = now_;
    }
  } else {
    fresh.sync_id = new_ids_.next();
    fresh.source_app = std::string(kOwnAppId);
    fresh.updated_at = now_;
  }
  const ContactDigest digest = published_digest(local.contact);
  // A matched entry is completed here, before it joins own_; an unmatched one has its content
  // written through defer() below.
  if (match) set_content(fresh, std::move(local.contact), digest);
  // Before the ids are gathered nothing has to be recorded: the entry is in own_ by then and is
  // picked up with the others.
  if (carried_ready_) carried_.insert(fresh.sync_id);
  // No entry had this local id (row() looked), and the scan gives each id once: nothing looks
  // the new entry up by it.
  const std::size_t index = own_.size();
  // The three vectors grow together. The new entry points to itself and is marked present, so
  // finish() does not delete it.
  first_of_.push_back(index);
  own_.push_back(std::move(fresh));
  has_local_.push_back(1);
  ++count_;
  if (!match) defer(index, std::move(row.contact), digest, row);
}

namespace {
constexpr std::size_t kDeferredBatch = 1024;
}  // namespace

// Queues the content of own_[index] and takes over the contact. In return `row` gets an already
// written contact, if one is free, whose buffers the scan can reuse.
void Reconciler::defer(std::size_t index, std::unique_ptr<LocalContact> local, ContactDigest digest, LocalRow& row) {
  batch_.push_back(Deferred{index, std::move(local), digest, {}});
  if (!spare_.empty()) {
    row.contact = std::move(spare_.back());  // the scan fills it for a later row
    spare_.pop_back();
  }
  // With 2,500 deferred contacts, two batches of 1,024 are handed off on the way and finish()
  // passes on the remaining 452.
  if (batch_.size() >= kDeferredBatch) hand_off();
}

// Waits for the previous batch before starting the next, so at most one worker runs and working_
// has one user at a time.
void Reconciler::hand_off() {
  settle();
  if (batch_.empty()) return;
  // settle() left working_ empty, so the swap also gives batch_ an empty vector to fill.
  working_.swap(batch_);
  const auto work = [this] {
    // The worker touches only working_, never own_, so the scan can append to own_ and move its
    // entries meanwhile. That is why results go to item.content and entries are named by index.
    for (auto& item : working_) set_content(item.content, std::move(item.local->contact), item.digest);
  };
  try {
    worker_ = std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    work();  // no thread to spare: written in line
  }
}

void Reconciler::settle() {
  // get() waits for the worker and rethrows what it threw; only after that may this thread read
  // working_.
  if (worker_.valid()) worker_.get();  // a failure there is this pass's failure
  for (auto& item : working_) {
    // Copies just the three content members; the other fields of item.content were never filled,
    // and the entry already has its own.
    OwnEntry& entry = own_[item.index];
    entry.digest = item.content.digest;
    entry.contact_text = std::move(item.content.contact_text);
    entry.carried = std::move(item.content.carried);
    spare_.push_back(std::move(item.local));
  }
  working_.clear();
}

Result<std::uint64_t> Reconciler::finish() {
  if (!waiting_.empty()) {
    std::vector<const SyncContact*> locals;
    locals.reserve(waiting_.size());
    for (const auto& row : waiting_) locals.push_back(&row.contact->contact);
    // An unfinished load ends the pass here, before any entry is marked deleted.
    auto loaded = peers_.load(locals);
    if (!loaded) return fail(loaded.error());
    // These pointers refer to the snapshots in `loaded`, which stay in place while the index and
    // its matches are used.
    std::vector<const Snapshot*> views;
    for (const auto& snapshot : *loaded) views.push_back(&snapshot);
    const PeerIndex index(views);
    // In the order the rows came, so of two contacts matching one sibling entry the earlier row
    // gets its sync id.
    for (auto& row : waiting_) {
      const SnapshotEntry* match = index.best(row.contact->contact);
      publish_new(std::move(row), match);
    }
    waiting_.clear();
  }
  // Collects the running batch and starts the last, usually partial one; the settle() after it
  // waits for that one. Both are needed for every entry to have its text on return.
  hand_off();
  settle();
  for (std::size_t i = 0; i < own_.size(); ++i) {
    OwnEntry& entry = own_[i];
    // Already deleted entries are passed over, or each run would give them a new time.
    if (entry.state == ContactState::deleted) continue;
    // Asks for the first entry with this local id, since row() marks only that one. If entries 0
    // and 3 share an id whose row exists, entry 3 is kept as well.
    if (has_local_[first_of_[i]]) continue;
    entry.state = ContactState::deleted;
    entry.updated_at = now_;
    entry.source_app = std::string(kOwnAppId);
    ++count_;
  }
  return count_;
}

// The same reconciliation for a snapshot and contacts held in memory. The own entries are moved
// out, reconciled and written back, and the result is the number of changes.
std::uint64_t reconcile_local(Snapshot& own, std::vector<LocalContact> locals, const std::vector<const Snapshot*>& peers,
                              std::int64_t now) {
  std::vector<OwnEntry> entries;
  entries.reserve(own.entries.size() + locals.size());
  // These entries have no row digest from a scan, and `unchanged` is not asked here, so each local
  // contact is compared by its content.
  for (auto& entry : own.entries) entries.push_back(own_entry_from(std::move(entry)));
  // Every sibling entry takes part: no quick answer, and the whole snapshots to match against.
  std::vector<Snapshot> copies;
  for (const Snapshot* peer : peers) copies.push_back(*peer);
  const PeerCandidates candidates{[](const SyncContact&) { return true; },
                                  [&](const std::vector<const SyncContact*>&) -> Result<std::vector<Snapshot>> {
                                    return copies;
                                  }};
  Reconciler reconciler(entries, candidates, now);
  for (auto& local : locals) {
    LocalRow row;
    row.local_id = local.local_id;
    row.contact = std::make_unique<LocalContact>(std::move(local));
    // Passed in the order of `locals`, which decides who gets a sibling's sync id when two
    // contacts match the same entry.
    reconciler.row(std::move(row));
  }
  // The loader above only returns the copies and reports no error, so the fallback of 0 does not
  // stand for a failed load.
  const std::uint64_t count = reconciler.finish().value_or(0);
  own.entries.clear();
  for (const auto& entry : entries) own.entries.push_back(snapshot_entry_of(entry));
  return count;
}

}  // namespace quillmarsh::contact_sync
