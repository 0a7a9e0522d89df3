/*
 * Turns snapshots, preferences, connection settings and contacts into indented JSON and back, and
 * hashes contacts for comparison. Writing appends to one growing string: put_contact and put_entry
 * render records, and SnapshotTextWriter passes a snapshot on in pieces, with its constructor
 * first, then entry() per entry, then finish() once. Reading is driven by the RecordSpec tables:
 * Reader receives the parser's events, keeps a stack of open containers and stores each value
 * through the slot its table names, or checks it when there is no slot. The stream functions run
 * the same Reader over a ChunkSource and hand out entries or keys one by one. Writer member names
 * and tables must agree, or the reader refuses what the writer wrote.
 */
#include "family/contact_sync_records.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/json_input.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quillmarsh::contact_sync {

// These spellings are the ones Reader::set_enum accepts, so a new state needs its name in both
// places. The return after the switch covers a value outside the enumerators.
std::string_view to_string(ContactState state) {
  switch (state) {
    case ContactState::active: return "active";
    case ContactState::archived: return "archived";
    case ContactState::deleted: return "deleted";
  }
  return "active";
}

// Every mode other than live is written as manual; set_enum reads the same two words back.
std::string_view to_string(ContactSyncMode mode) {
  return mode == ContactSyncMode::live ? "live" : "manual";
}

namespace {

// Integers equal integers, floats equal floats: 1 and 1.0 are different values here.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  using V = nlohmann::json::value_t;
  // The JSON library holds an integer as signed or unsigned depending on how it was made: parsed
  // text gives unsigned for 5, while a value assigned from an int is signed. Both kinds therefore
  // count as integers here.
  const bool a_int = a.type() == V::number_integer || a.type() == V::number_unsigned;
  const bool b_int = b.type() == V::number_integer || b.type() == V::number_unsigned;
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.type() == b.type()) return a == b;
    // One signed, one unsigned: equal only when both are the same non-negative value.
    const auto& s = a.type() == V::number_integer ? a : b;
    const auto& u = a.type() == V::number_unsigned ? a : b;
    const auto sv = s.get<std::int64_t>();
    // The sign is tested first because the cast would turn -1 into 18446744073709551615 and make
    // it equal to that unsigned value.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case V::object: {
      // With equal sizes and unique keys, finding each key of a in b proves that the key sets are
      // the same, so b needs no loop of its own.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(*it, *other)) return false;
      }
      return true;
    }
    case V::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    // Only null, booleans, strings, floats and the library's special types get here, with both
    // sides of the same type, so the library's own comparison does no number conversion.
    default: return a == b;
  }
}

}  // namespace

// The value goes through same_json because the library's == converts between number types and
// would call 1 and 1.0 equal. Hasher::value follows the same distinction, so the two have to
// change together.
bool SyncVariable::operator==(const SyncVariable& other) const {
  return label == other.label && variable_type == other.variable_type && options == other.options &&
         same_json(value, other.value);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Whether any of the eight bytes is a control character, a quote or a backslash.
bool any_to_escape(std::uint64_t bytes) {
  // Both constants repeat one byte eight times, so one subtraction works on all eight bytes at
  // once. A byte's top bit in the result marks a hit.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto any_zero = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  // A byte below 0x20 borrows when 0x20 is taken off: 0x0A becomes 0xEA with the top bit set,
  // while 'A' (0x41) becomes 0x21. Masking with ~bytes drops bytes that had the top bit already,
  // such as UTF-8 ones. A borrow can mark the next byte wrongly, but only after a real hit, so the
  // yes or no answer stays right.
  const bool any_below_space = ((bytes - ones * 0x20) & ~bytes & highs) != 0;
  // The exclusive or turns a byte equal to the wanted character into zero, which any_zero then
  // finds.
  return any_below_space || any_zero(bytes ^ (ones * '"')) || any_zero(bytes ^ (ones * '\\'));
}

// `run` marks the start of text not yet appended. For a"b the quote is met with i already at 2, so
// 2 - 1 - 0 = 1 character (a) is appended, then the escape; run becomes 2 and the last append adds
// b.
void put_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Runs of characters that need no escape are appended whole, found eight bytes at a time.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size()) {
      // Copying with memcpy allows any alignment. The machine's byte order does not matter, as the
      // test only asks whether some byte matches, not which.
      std::uint64_t bytes;
      std::memcpy(&bytes, text.data() + i, sizeof bytes);
      if (!any_to_escape(bytes)) {
        i += 8;
        continue;
      }
    }
    // When a block holds a hit, or fewer than eight bytes are left, one byte is handled and the
    // block test is tried again from the next. The cast matters: as a signed char, UTF-8 bytes
    // would be negative and be taken for control characters.
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void put_int(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// A level is two spaces: level 3 gives a line break and six spaces.
void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes members one per line; `first` tracks the comma.
class ObjectWriter {
 public:
  // The opening brace is written at once, without indentation, because it follows a member name or
  // starts the text. The end is not written by a destructor: each writer needs its close() call.
  ObjectWriter(std::string& out, int level) : out_(out), level_(level) { out_.push_back('{'); }
  // Returns the shared output so that the caller appends the value straight after the colon. That
  // value has to be complete before the next key() or member(), since nested writers append to the
  // same string.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline(out_, level_ + 1);
    put_string(out_, name);
    out_ += ": ";
    return out_;
  }
  // A member name of the format itself: nothing in it needs escaping.
  template <std::size_t N>
  std::string& member(const char (&name)[N]) {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline(out_, level_ + 1);
    out_.push_back('"');
    // N counts the literal's terminating zero, which must not get into the output.
    out_.append(name, N - 1);
    out_.append("\": ", 3);
    return out_;
  }
  void close() {
    // An object without members stays on one line as {}, because first_ is still true and the line
    // break is left out.
    if (!first_) newline(out_, level_);
    out_.push_back('}');
  }
  int inner() const { return level_ + 1; }

 private:
  std::string& out_;
  int level_;
  bool first_ = true;
};

void put_any(std::string& out, const nlohmann::json& value, int level) {
  // The arguments ask for two spaces per level, UTF-8 left as it is, and invalid UTF-8 replaced.
  // With the library's default handling, dump would throw on an invalid byte instead.
  std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Nested lines are re-indented to the member's level; strings never hold a raw line break.
  const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
  // The first line follows the member name and gets no indentation. At level 6, a line that dump
  // indented by 2 spaces ends up with 12 + 2 = 14.
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
}

void put_variable(std::string& out, const SyncVariable& variable, int level) {
  ObjectWriter w(out, level);
  put_string(w.member("label"), variable.label);
  put_string(w.member("variableType"), variable.variable_type);
  // `o` is the same string as `out`, so the list has to be closed before the next member is
  // started.
  std::string& o = w.member("options");
  if (variable.options.empty()) {
    o += "[]";
  } else {
    o.push_back('[');
    bool first = true;
    for (const auto& option : variable.options) {
      if (!first) o.push_back(',');
      first = false;
      newline(o, w.inner() + 1);
      put_string(o, option);
    }
    newline(o, w.inner());
    o.push_back(']');
  }
  put_any(w.member("value"), variable.value, w.inner());
  w.close();
}

// The level is that of the closing brace, and members sit one deeper: at level 3 they get 8 spaces
// and the brace gets 6. The reader finds members by name, but the order here also matches
// kContactSpec, whose order counts for records in array form. A new member needs a line here and
// one in both contact tables.
void put_contact(std::string& out, const SyncContact& c, int level) {
  ObjectWriter w(out, level);
  put_string(w.member("firstName"), c.first_name);
  put_string(w.member("lastName"), c.last_name);
  put_string(w.member("displayName"), c.display_name);
  w.member("displayNameCustom") += c.display_name_custom ? "true" : "false";
  put_string(w.member("email"), c.email);
  put_string(w.member("phone"), c.phone);
  put_string(w.member("address"), c.address);
  put_string(w.member("postalCode"), c.postal_code);
  put_string(w.member("countryName"), c.country_name);
  put_string(w.member("countryCode"), c.country_code);
  put_string(w.member("company"), c.company);
  put_string(w.member("jobTitle"), c.job_title);
  put_string(w.member("birthday"), c.birthday);
  put_string(w.member("language"), c.language);
  put_string(w.member("languageCode"), c.language_code);
  put_string(w.member("currencyCode"), c.currency_code);
  put_string(w.member("taxNumber"), c.tax_number);
  put_string(w.member("leadSource"), c.lead_source);
  put_string(w.member("consent"), c.consent);
  put_string(w.member("notes"), c.notes);
  put_string(w.member("telegramUsername"), c.telegram_username);
  put_string(w.member("telegramUserId"), c.telegram_user_id);
  put_string(w.member("contactType"), c.contact_type);
  // The name is written either way and a missing number becomes null, which the reader takes as no
  // value.
  std::string& days = w.member("paymentTermsDays");
  if (c.payment_terms_days) put_int(days, *c.payment_terms_days); else days += "null";
  w.member("isIncomplete") += c.is_incomplete ? "true" : "false";
  std::string& v = w.member("variables");
  // Variable names are free text, so they go through key(), which escapes, and not through
  // member(). The variables come in the map's key order, so equal contacts give equal text.
  ObjectWriter vars(v, w.inner());
  for (const auto& [name, variable] : c.variables) put_variable(vars.key(name), variable, vars.inner());
  vars.close();
  w.close();
}

// Entries sit at level 2 of a snapshot (root object, then the entries array).
constexpr int kEntryLevel = 2;

// The contact text is pasted in unchanged, so it has to be one complete JSON object, rendered for
// kEntryLevel + 1 if the indentation is to fit.
void put_entry(std::string& out, const EntryHead& e, std::string_view contact_text) {
  ObjectWriter w(out, kEntryLevel);
  put_string(w.member("localId"), e.local_id);
  put_string(w.member("syncId"), e.sync_id);
  put_string(w.member("sourceApp"), e.source_app);
  put_int(w.member("updatedAt"), e.updated_at);
  put_string(w.member("state"), to_string(e.state));
  w.member("contact") += contact_text;
  w.close();
}

// Leaves the root object and the entries array open; SnapshotTextWriter::finish writes both ends.
// The pieces are put down by hand because an ObjectWriter would have to live on across the calls
// that add entries.
void put_snapshot_head(std::string& out, std::uint8_t version, std::string_view app_id) {
  out.push_back('{');
  newline(out, 1);
  put_string(out, "version");
  out += ": ";
  put_int(out, version);
  out.push_back(',');
  newline(out, 1);
  put_string(out, "appId");
  out += ": ";
  put_string(out, app_id);
  out.push_back(',');
  newline(out, 1);
  put_string(out, "entries");
  out += ": [";
}

// 1 MiB. The size is checked after a whole entry was added, so a piece can be longer by up to that
// entry.
constexpr std::size_t kPieceSize = 1 << 20;

}  // namespace

std::string write_entry_contact_text(const SyncContact& contact) {
  std::string out;
  // The other overload returns a view into the local `out`, so the text is copied into a string of
  // its own before that goes away.
  return std::string(write_entry_contact_text(contact, out));
}

// The view points into `out` and holds only until the caller changes or destroys that string.
// Passing the same string again lets its memory be reused from contact to contact.
std::string_view write_entry_contact_text(const SyncContact& contact, std::string& out) {
  out.clear();
  put_contact(out, contact, kEntryLevel + 1);
  return out;
}

// The head only goes into the buffer here; the sink is first called once a piece is full or by
// finish(). The extra 4096 bytes leave room for the entry that crosses the piece size.
SnapshotTextWriter::SnapshotTextWriter(std::uint8_t version, std::string_view app_id, Sink sink)
    : sink_(std::move(sink)) {
  buffer_.reserve(kPieceSize + 4096);
  put_snapshot_head(buffer_, version, app_id);
}

// The buffer is emptied right after the sink returns, so a sink that needs the text later has to
// copy it. It is emptied after a failure too, so that piece cannot be sent again and the caller
// has to stop at the first error.
Status SnapshotTextWriter::flush_if_full() {
  if (buffer_.size() < kPieceSize) return {};
  Status put = sink_(buffer_);
  buffer_.clear();
  return put;
}

Status SnapshotTextWriter::entry(const EntryHead& head, std::string_view contact_text) {
  // The comma goes before each entry except the first, since the writer does not know which entry
  // is the last.
  if (!first_) buffer_.push_back(',');
  first_ = false;
  newline(buffer_, kEntryLevel);
  put_entry(buffer_, head, contact_text);
  return flush_if_full();
}

Status SnapshotTextWriter::finish() {
  // Without entries the bracket closes directly, giving []; otherwise it goes on its own line at
  // level 1.
  if (first_) {
    buffer_.push_back(']');
  } else {
    newline(buffer_, 1);
    buffer_.push_back(']');
  }
  // Level 0 adds just the line break before the root's closing brace. The rest is then sent
  // whatever its size, so the sink is called at least once per snapshot.
  newline(buffer_, 0);
  buffer_.push_back('}');
  Status put = sink_(buffer_);
  buffer_.clear();
  return put;
}

// Runs the streaming writer with a sink that collects the pieces and cannot fail, which is why the
// statuses are dropped.
std::string write_text(const Snapshot& snapshot) {
  std::string out;
  // A guess at 1400 bytes per entry to limit reallocation; a wrong guess costs memory or time but
  // does not change the text.
  out.reserve(64 + snapshot.entries.size() * 1400);
  SnapshotTextWriter writer(snapshot.version, snapshot.app_id, [&](std::string_view piece) -> Status {
    out += piece;
    return {};
  });
  // One string serves all the entries, so its memory is not allocated anew for each contact.
  std::string contact;
  for (const auto& e : snapshot.entries) {
    contact.clear();
    put_contact(contact, e.contact, kEntryLevel + 1);
    (void)writer.entry(EntryHead{e.local_id, e.sync_id, e.source_app, e.updated_at, e.state}, contact);
  }
  (void)writer.finish();
  return out;
}

std::string write_text(const Preferences& preferences) {
  std::string out;
  ObjectWriter w(out, 0);
  put_string(w.member("mode"), to_string(preferences.mode));
  std::string& last = w.member("lastSyncAt");
  if (preferences.last_sync_at) put_int(last, *preferences.last_sync_at); else last += "null";
  w.close();
  return out;
}

std::string write_text(const ConnectionSetting& setting) {
  std::string out;
  ObjectWriter w(out, 0);
  w.member("enabled") += setting.enabled ? "true" : "false";
  w.close();
  return out;
}

// Renders at level 0 as a text of its own. For use inside a snapshot, write_entry_contact_text
// gives the deeper indentation.
std::string write_text(const SyncContact& contact) {
  std::string out;
  put_contact(out, contact, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading: one SAX pass straight into the records, so a large snapshot never exists as a tree.

namespace {

// Picks the JSON values a field accepts and also the C++ type behind its slot: text means
// std::string, u8 std::uint8_t, opt_i64 std::optional<std::int64_t>. Slots are untyped pointers,
// so the compiler does not notice a table row whose type does not fit its member.
enum class FieldType { text, flag, u8, i64, opt_i64, state, mode, record, entries, options, variables, any };

struct RecordSpec;

struct FieldSpec {
  std::string_view key;
  FieldType type;
  // Gives the member's address inside the record. A null function marks a field that is checked
  // but not kept.
  void* (*slot)(void* record);
  const RecordSpec* record = nullptr;  // for FieldType::record
};

// Frame::seen has one bit per field in 32 bits, so a record can have at most 32 fields; the
// contact has 26. The order of the fields is part of the format, because a record may also come as
// an array with its values in this order.
struct RecordSpec {
  // Appears as it stands in error messages.
  std::string_view name;  // "struct SyncContact"
  std::vector<FieldSpec> fields;
};

// The plus sign turns the lambda, which captures nothing, into a plain function pointer. The cast
// back from void* is only right if the pointer passed in was made from exactly this Type.
#define QM_SLOT(Type, member) +[](void* r) -> void* { return &static_cast<Type*>(r)->member; }

const RecordSpec kVariableSpec{"struct SyncVariable",
                               {{"label", FieldType::text, QM_SLOT(SyncVariable, label)},
                                {"variableType", FieldType::text, QM_SLOT(SyncVariable, variable_type)},
                                {"options", FieldType::options, QM_SLOT(SyncVariable, options)},
                                {"value", FieldType::any, QM_SLOT(SyncVariable, value)}}};

// kKeysContactSpec repeats these names, types and positions. A change in one table alone would
// make the keys reader accept or refuse other texts than the full reader.
const RecordSpec kContactSpec{
    "struct SyncContact",
    {{"firstName", FieldType::text, QM_SLOT(SyncContact, first_name)},
     {"lastName", FieldType::text, QM_SLOT(SyncContact, last_name)},
     {"displayName", FieldType::text, QM_SLOT(SyncContact, display_name)},
     {"displayNameCustom", FieldType::flag, QM_SLOT(SyncContact, display_name_custom)},
     {"email", FieldType::text, QM_SLOT(SyncContact, email)},
     {"phone", FieldType::text, QM_SLOT(SyncContact, phone)},
     {"address", FieldType::text, QM_SLOT(SyncContact, address)},
     {"postalCode", FieldType::text, QM_SLOT(SyncContact, postal_code)},
     {"countryName", FieldType::text, QM_SLOT(SyncContact, country_name)},
     {"countryCode", FieldType::text, QM_SLOT(SyncContact, country_code)},
     {"company", FieldType::text, QM_SLOT(SyncContact, company)},
     {"jobTitle", FieldType::text, QM_SLOT(SyncContact, job_title)},
     {"birthday", FieldType::text, QM_SLOT(SyncContact, birthday)},
     {"language", FieldType::text, QM_SLOT(SyncContact, language)},
     {"languageCode", FieldType::text, QM_SLOT(SyncContact, language_code)},
     {"currencyCode", FieldType::text, QM_SLOT(SyncContact, currency_code)},
     {"taxNumber", FieldType::text, QM_SLOT(SyncContact, tax_number)},
     {"leadSource", FieldType::text, QM_SLOT(SyncContact, lead_source)},
     {"consent", FieldType::text, QM_SLOT(SyncContact, consent)},
     {"notes", FieldType::text, QM_SLOT(SyncContact, notes)},
     {"telegramUsername", FieldType::text, QM_SLOT(SyncContact, telegram_username)},
     {"telegramUserId", FieldType::text, QM_SLOT(SyncContact, telegram_user_id)},
     {"contactType", FieldType::text, QM_SLOT(SyncContact, contact_type)},
     {"paymentTermsDays", FieldType::opt_i64, QM_SLOT(SyncContact, payment_terms_days)},
     {"isIncomplete", FieldType::flag, QM_SLOT(SyncContact, is_incomplete)},
     {"variables", FieldType::variables, QM_SLOT(SyncContact, variables)}}};

const RecordSpec kEntrySpec{"struct SnapshotEntry",
                            {{"localId", FieldType::text, QM_SLOT(SnapshotEntry, local_id)},
                             {"syncId", FieldType::text, QM_SLOT(SnapshotEntry, sync_id)},
                             {"sourceApp", FieldType::text, QM_SLOT(SnapshotEntry, source_app)},
                             {"updatedAt", FieldType::i64, QM_SLOT(SnapshotEntry, updated_at)},
                             {"state", FieldType::state, QM_SLOT(SnapshotEntry, state)},
                             {"contact", FieldType::record, QM_SLOT(SnapshotEntry, contact), &kContactSpec}}};

const RecordSpec kSnapshotSpec{"struct Snapshot",
                               {{"version", FieldType::u8, QM_SLOT(Snapshot, version)},
                                {"appId", FieldType::text, QM_SLOT(Snapshot, app_id)},
                                {"entries", FieldType::entries, QM_SLOT(Snapshot, entries)}}};

// lastSyncAt may be missing or null, both meaning no value; mode is required.
const RecordSpec kPreferencesSpec{"struct Preferences",
                                  {{"mode", FieldType::mode, QM_SLOT(Preferences, mode)},
                                   {"lastSyncAt", FieldType::opt_i64, QM_SLOT(Preferences, last_sync_at)}}};

const RecordSpec kConnectionSpec{"struct ConnectionSetting",
                                 {{"enabled", FieldType::flag, QM_SLOT(ConnectionSetting, enabled)}}};

// The same records for a reader that keeps only an entry's keys: every member is still checked
// as above (same names, types, order and errors), but only those with a slot are stored.
const RecordSpec kKeysContactSpec{
    "struct SyncContact",
    {{"firstName", FieldType::text, nullptr},
     {"lastName", FieldType::text, nullptr},
     {"displayName", FieldType::text, nullptr},
     {"displayNameCustom", FieldType::flag, nullptr},
     {"email", FieldType::text, QM_SLOT(EntryKeys, email)},
     {"phone", FieldType::text, QM_SLOT(EntryKeys, phone)},
     {"address", FieldType::text, nullptr},
     {"postalCode", FieldType::text, nullptr},
     {"countryName", FieldType::text, nullptr},
     {"countryCode", FieldType::text, nullptr},
     {"company", FieldType::text, nullptr},
     {"jobTitle", FieldType::text, nullptr},
     {"birthday", FieldType::text, nullptr},
     {"language", FieldType::text, nullptr},
     {"languageCode", FieldType::text, nullptr},
     {"currencyCode", FieldType::text, nullptr},
     {"taxNumber", FieldType::text, nullptr},
     {"leadSource", FieldType::text, nullptr},
     {"consent", FieldType::text, nullptr},
     {"notes", FieldType::text, nullptr},
     {"telegramUsername", FieldType::text, nullptr},
     {"telegramUserId", FieldType::text, QM_SLOT(EntryKeys, telegram_user_id)},
     {"contactType", FieldType::text, nullptr},
     {"paymentTermsDays", FieldType::opt_i64, nullptr},
     {"isIncomplete", FieldType::flag, nullptr},
     {"variables", FieldType::variables, nullptr}}};

// The contact's slot returns the record itself, so an entry's frame and its contact's frame have
// the same target. That is why hand_over tells them apart by their table.
const RecordSpec kKeysEntrySpec{"struct SnapshotEntry",
                                {{"localId", FieldType::text, nullptr},
                                 {"syncId", FieldType::text, QM_SLOT(EntryKeys, sync_id)},
                                 {"sourceApp", FieldType::text, QM_SLOT(EntryKeys, source_app)},
                                 {"updatedAt", FieldType::i64, QM_SLOT(EntryKeys, updated_at)},
                                 {"state", FieldType::state, QM_SLOT(EntryKeys, state)},
                                 // The contact's kept members sit in the same EntryKeys.
                                 {"contact", FieldType::record, +[](void* r) -> void* { return r; }, &kKeysContactSpec}}};

#undef QM_SLOT

// Where the next value goes.
struct Dest {
  FieldType type = FieldType::any;
  // Null here still has the value checked against `type`. With `skip` set, by contrast, nothing
  // but the JSON syntax is checked.
  void* slot = nullptr;
  const RecordSpec* record = nullptr;
  bool skip = false;  // value of an unknown key
};

// One open object or array. The kind decides what next_dest does with the values inside. A null
// target passes down to everything nested, so a whole subtree can be checked without storing.
struct Frame {
  enum class Kind { record, entries, options, variables, enum_object, skip, any_object, any_array } kind;
  void* target = nullptr;
  const RecordSpec* record = nullptr;
  // The record came as an array: fields are taken by position through `index`, and `field` is not
  // used.
  bool array_form = false;
  std::size_t index = 0;         // elements seen (array form, lists)
  std::uint32_t seen = 0;        // fields seen (bit per field)
  int field = -1;                // current key's field; -1 unknown
  std::string key;               // current key (variables, any_object)
  FieldType enum_type = FieldType::state;
  // Set once a variant name was read, so a second name or an empty object can be refused.
  bool enum_done = false;
};

std::string describe_int(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_uint(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

// Words the second half of an "expected ..." message. For a record, d.record must be set.
std::string expected_of(const Dest& d) {
  switch (d.type) {
    case FieldType::text: return "a string";
    case FieldType::flag: return "a boolean";
    case FieldType::u8: return "u8";
    case FieldType::i64:
    case FieldType::opt_i64: return "i64";
    case FieldType::state: return "enum ContactState";
    case FieldType::mode: return "enum ContactSyncMode";
    case FieldType::record: return std::string(d.record->name);
    case FieldType::entries:
    case FieldType::options: return "a sequence";
    case FieldType::variables: return "a map";
    case FieldType::any: return "any value";
  }
  return "a value";
}

// Event handler for the JSON parser, in which returning false stops the parse. Each value, whether
// scalar or container, first asks next_dest where it belongs; a container then pushes a Frame that
// its end event pops. The stream and pick settings have to be made before parsing starts. The
// table, the target and the callbacks are kept by reference or pointer and must outlive the parse.
class Reader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Reader(const RecordSpec& root, void* target) : root_(root), root_target_(target) {}
  // Streams the entries of a snapshot instead of keeping them.
  void stream_entries(const std::function<void(SnapshotEntry&&)>* on_entry) { on_entry_ = on_entry; }
  // Builds only the entries `wanted` picks; the others are checked without keeping anything.
  void pick_entries(const std::function<bool(std::size_t)>* wanted) { wanted_ = wanted; }
  // Streams the keys of every entry instead of the entries.
  void stream_keys(const std::function<void(const EntryKeys&)>* on_keys) { on_keys_ = on_keys; }

  const std::string& error() const { return error_; }

  bool null() { return scalar(Kind::null, {}); }
  bool boolean(bool v) { Scalar s; s.b = v; return scalar(Kind::boolean, s); }
  bool number_integer(number_integer_t v) { Scalar s; s.i = v; return scalar(Kind::integer, s); }
  bool number_unsigned(number_unsigned_t v) { Scalar s; s.u = v; return scalar(Kind::unsigned_, s); }
  // The number's original spelling is ignored and only the double is kept.
  bool number_float(number_float_t v, const string_t&) { Scalar s; s.d = v; return scalar(Kind::floating, s); }
  // The string is the parser's own buffer, which scalar may move from, so it must be used before
  // the event returns.
  bool string(string_t& v) { Scalar s; s.text = &v; return scalar(Kind::string, s); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  // The announced element count is not needed, as the end event closes the container.
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }

  bool key(string_t& k) {
    // A key arrives only inside an open object, so the stack is not empty.
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Kind::record: {
        // Cleared before the search, so that a key missing from the table leaves -1 and its value
        // is skipped instead of landing in the previous field.
        f.field = -1;
        const auto& fields = f.record->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].key == k) {
            // A second "email" finds bit 4 set and fails. Unknown keys have no bit and may repeat.
            if (f.seen & (1u << i)) return fail("duplicate field `" + k + "`");
            f.seen |= 1u << i;
            f.field = static_cast<int>(i);
            break;
          }
        }
        return true;
      }
      case Frame::Kind::variables:
      case Frame::Kind::any_object:
        // The name is only needed to place the value, so without a target it is not copied.
        if (f.target) f.key = k;
        return true;
      case Frame::Kind::enum_object: {
        // An enum may also be written as an object with one key, such as {"archived": null}. The
        // key is the variant and is stored here, before its value has been seen.
        if (f.enum_done) return fail("expected a single variant in " + expected_of(Dest{f.enum_type}));
        if (!set_enum(f.enum_type, f.target, k)) return false;
        f.enum_done = true;
        return true;
      }
      default: return true;
    }
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A message of the reader's own is more specific, so the parser's is used only when there is
    // none.
    if (error_.empty()) error_ = json_input::describe(ex);
    return false;
  }

 private:
  enum class Kind { null, boolean, integer, unsigned_, floating, string };
  // Only the member that belongs to the Kind passed along is meaningful.
  struct Scalar {
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string* text = nullptr;
  };

  // Keeps the first message and returns false, so callers can report and stop the parse in one
  // statement.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  static std::string describe(Kind kind, const Scalar& s) {
    switch (kind) {
      case Kind::null: return "null";
      case Kind::boolean: return std::string("boolean `") + (s.b ? "true" : "false") + "`";
      case Kind::integer: return describe_int(s.i);
      case Kind::unsigned_: return describe_uint(s.u);
      case Kind::floating: {
        char buffer[40];
        // %g gives at most six significant digits, so 1.0 is reported as `1`; the leading words
        // still show that it was a float.
        std::snprintf(buffer, sizeof buffer, "%g", s.d);
        return std::string("floating point `") + buffer + "`";
      }
      case Kind::string: return "string \"" + *s.text + "\"";
    }
    return "a value";
  }

  bool invalid_type(const std::string& got, const Dest& d) {
    return fail("invalid type: " + got + ", expected " + expected_of(d));
  }

  // The name is checked even without a slot. Any type other than state is treated as mode, so
  // callers pass only these two.
  bool set_enum(FieldType type, void* slot, std::string_view name) {
    if (type == FieldType::state) {
      ContactState state;
      if (name == "active") state = ContactState::active;
      else if (name == "archived") state = ContactState::archived;
      else if (name == "deleted") state = ContactState::deleted;
      else return fail("unknown variant `" + std::string(name) + "`, expected one of `active`, `archived`, `deleted`");
      if (slot) *static_cast<ContactState*>(slot) = state;
      return true;
    }
    ContactSyncMode mode;
    if (name == "manual") mode = ContactSyncMode::manual;
    else if (name == "live") mode = ContactSyncMode::live;
    else return fail("unknown variant `" + std::string(name) + "`, expected `manual` or `live`");
    if (slot) *static_cast<ContactSyncMode*>(slot) = mode;
    return true;
  }

  // Works out where the value that starts now belongs.
  bool next_dest(Dest& d) {
    // An empty stack means the root value. It is described as a record, so a bare number or string
    // at the root fails as an invalid type.
    if (stack_.empty()) {
      if (root_done_) return fail("trailing characters");
      root_done_ = true;
      d = Dest{FieldType::record, root_target_, &root_};
      return true;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Kind::record: {
        int field = f.field;
        // For ConnectionSetting, [true] means the same as {"enabled": true}. With [true, false]
        // the second value finds index 1 beyond the one field and fails as invalid length 2.
        if (f.array_form) {
          if (f.index >= f.record->fields.size())
            return fail("invalid length " + std::to_string(f.index + 1) + ", expected " + std::string(f.record->name) +
                        " with " + std::to_string(f.record->fields.size()) + " elements");
          field = static_cast<int>(f.index++);
          f.seen |= 1u << field;
        }
        if (field < 0) {
          d.skip = true;
          return true;
        }
        // The slot function is called only with a real target, because it works out an address
        // inside the record.
        const FieldSpec& spec = f.record->fields[static_cast<std::size_t>(field)];
        // Without a slot the value is only checked.
        d = Dest{spec.type, spec.slot && f.target ? spec.slot(f.target) : nullptr, spec.record};
        return true;
      }
      case Frame::Kind::entries: {
        // The same EntryKeys is emptied and filled again for each entry, which lets its strings
        // reuse their memory. This comes before the `wanted` test, so a keys reader goes through
        // every entry.
        if (on_keys_) {
          keys_.sync_id.clear();
          keys_.source_app.clear();
          keys_.email.clear();
          keys_.phone.clear();
          keys_.telegram_user_id.clear();
          keys_.updated_at = 0;
          keys_.state = ContactState::active;
          d = Dest{FieldType::record, &keys_, &kKeysEntrySpec};
          return true;
        }
        // The index goes up for refused entries too, so it is the position in the file, and the
        // callback is asked once per entry in that order. A refused entry has no target but is
        // still checked, so a mistake in it fails the whole read.
        if (wanted_ && !(*wanted_)(entry_index_++)) {
          d = Dest{FieldType::record, nullptr, &kEntrySpec};
          return true;
        }
        if (on_entry_) {
          // Starts from a fresh entry, since the last one was moved away and a missing
          // paymentTermsDays would otherwise keep an old value.
          scratch_ = SnapshotEntry{};
          d = Dest{FieldType::record, &scratch_, &kEntrySpec};
          return true;
        }
        auto* list = static_cast<std::vector<SnapshotEntry>*>(f.target);
        // Growing the vector may move earlier entries, but those are complete and no open frame
        // points into them. The new one stays in place until it has ended.
        list->emplace_back();
        d = Dest{FieldType::record, &list->back(), &kEntrySpec};
        return true;
      }
      case Frame::Kind::options: {
        if (!f.target) {
          d = Dest{FieldType::text, nullptr};
          return true;
        }
        auto* list = static_cast<std::vector<std::string>*>(f.target);
        list->emplace_back();
        d = Dest{FieldType::text, &list->back()};
        return true;
      }
      case Frame::Kind::variables: {
        if (!f.target) {
          d = Dest{FieldType::record, nullptr, &kVariableSpec};
          return true;
        }
        auto* map = static_cast<std::map<std::string, SyncVariable>*>(f.target);
        // A map's elements do not move when others are added, so the address stays good while the
        // variable is read.
        SyncVariable& slot = (*map)[f.key];
        slot = SyncVariable{};  // a repeated key replaces the earlier member
        d = Dest{FieldType::record, &slot, &kVariableSpec};
        return true;
      }
      case Frame::Kind::enum_object: {
        if (!f.enum_done) return fail("expected a variant name in " + expected_of(Dest{f.enum_type}));
        d = Dest{FieldType::any, nullptr};
        d.skip = false;
        d.type = FieldType::any;
        d.slot = nullptr;  // only null is accepted: checked by the caller
        return true;
      }
      case Frame::Kind::skip: d.skip = true; return true;
      case Frame::Kind::any_object: {
        auto* object = static_cast<json*>(f.target);
        // Creates the member, or overwrites it when the key repeats, so the last value wins.
        d = Dest{FieldType::any, &(*object)[f.key]};
        return true;
      }
      case Frame::Kind::any_array: {
        auto* array = static_cast<json*>(f.target);
        // A null placeholder gives the element an address before its value is known. Later
        // elements may move it, but only once it is complete.
        array->push_back(nullptr);
        d = Dest{FieldType::any, &array->back()};
        return true;
      }
    }
    return false;
  }

  bool scalar(Kind kind, const Scalar& s) {
    Dest d;
    // Has to run first and exactly once per value: it counts array positions and adds list
    // elements.
    if (!next_dest(d)) return false;
    if (d.skip) return true;
    // The variant name has already been stored, so the value carries nothing and must be null.
    if (!stack_.empty() && stack_.back().kind == Frame::Kind::enum_object) {
      if (kind != Kind::null) return fail("invalid type: " + describe(kind, s) + ", expected unit variant");
      return true;
    }
    switch (d.type) {
      case FieldType::text:
        if (kind != Kind::string) return invalid_type(describe(kind, s), d);
        // A copy keeps the parser's buffer and the slot's own for the next entry.
        if (d.slot && on_keys_) static_cast<std::string*>(d.slot)->assign(*s.text);
        else if (d.slot) *static_cast<std::string*>(d.slot) = std::move(*s.text);
        return true;
      case FieldType::flag:
        if (kind != Kind::boolean) return invalid_type(describe(kind, s), d);
        if (d.slot) *static_cast<bool*>(d.slot) = s.b;
        return true;
      // A whole number out of range is an invalid value, anything else an invalid type: 300 and -1
      // fail as the first, 1.0 as the second.
      case FieldType::u8: {
        if (kind == Kind::integer && s.i < 0) return fail("invalid value: " + describe(kind, s) + ", expected u8");
        if (kind != Kind::integer && kind != Kind::unsigned_) return invalid_type(describe(kind, s), d);
        const std::uint64_t v = kind == Kind::integer ? static_cast<std::uint64_t>(s.i) : s.u;
        if (v > 255) return fail("invalid value: " + describe(kind, s) + ", expected u8");
        if (d.slot) *static_cast<std::uint8_t*>(d.slot) = static_cast<std::uint8_t>(v);
        return true;
      }
      case FieldType::i64:
      case FieldType::opt_i64: {
        std::int64_t v = 0;
        // Null is taken for the optional type only; for a plain i64 it falls through to the
        // invalid type error.
        if (kind == Kind::null && d.type == FieldType::opt_i64) {
          if (d.slot) *static_cast<std::optional<std::int64_t>*>(d.slot) = std::nullopt;
          return true;
        }
        if (kind == Kind::integer) {
          v = s.i;
        } else if (kind == Kind::unsigned_) {
          // Parsed non-negative numbers arrive unsigned, so 9223372036854775808, one above the
          // largest i64, has to be refused before the cast would make it negative.
          if (s.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("invalid value: " + describe(kind, s) + ", expected i64");
          v = static_cast<std::int64_t>(s.u);
        } else {
          return invalid_type(describe(kind, s), d);
        }
        if (!d.slot) return true;
        if (d.type == FieldType::i64) *static_cast<std::int64_t*>(d.slot) = v;
        else *static_cast<std::optional<std::int64_t>*>(d.slot) = v;
        return true;
      }
      case FieldType::state:
      case FieldType::mode:
        if (kind != Kind::string) return invalid_type(describe(kind, s), d);
        return set_enum(d.type, d.slot, *s.text);
      case FieldType::any: {
        if (!d.slot) return true;  // any value is accepted
        auto* value = static_cast<json*>(d.slot);
        switch (kind) {
          case Kind::null: *value = nullptr; break;
          case Kind::boolean: *value = s.b; break;
          case Kind::integer: *value = s.i; break;
          case Kind::unsigned_: *value = s.u; break;
          case Kind::floating: *value = s.d; break;
          case Kind::string: *value = std::move(*s.text); break;
        }
        return true;
      }
      // Records, lists and maps need a container, so no scalar fits.
      default: return invalid_type(describe(kind, s), d);
    }
  }

  bool start(bool object) {
    Dest d;
    if (!next_dest(d)) return false;
    Frame f{};
    // The skip frame makes everything nested inside skipped as well, until its own end event pops
    // it.
    if (d.skip) {
      f.kind = Frame::Kind::skip;
      stack_.push_back(std::move(f));
      return true;
    }
    if (!stack_.empty() && stack_.back().kind == Frame::Kind::enum_object)
      return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected unit variant");
    const std::string got = object ? "map" : "sequence";
    switch (d.type) {
      case FieldType::record:
        f.kind = Frame::Kind::record;
        f.target = d.slot;
        f.record = d.record;
        // A record takes either form; the flag decides how next_dest and end() count its fields.
        f.array_form = !object;
        break;
      case FieldType::entries:
      case FieldType::options:
        if (object) return invalid_type(got, d);
        f.kind = d.type == FieldType::entries ? Frame::Kind::entries : Frame::Kind::options;
        f.target = d.slot;
        break;
      case FieldType::variables:
        if (!object) return invalid_type(got, d);
        f.kind = Frame::Kind::variables;
        f.target = d.slot;
        break;
      case FieldType::state:
      case FieldType::mode:
        if (!object) return invalid_type(got, d);
        f.kind = Frame::Kind::enum_object;
        f.target = d.slot;
        f.enum_type = d.type;
        break;
      case FieldType::any: {
        if (!d.slot) {
          // Without a slot the contents need no places either, so the frame is the same as for an
          // unknown key.
          f.kind = Frame::Kind::skip;  // any value is accepted
          break;
        }
        auto* value = static_cast<json*>(d.slot);
        *value = object ? json::object() : json::array();
        f.kind = object ? Frame::Kind::any_object : Frame::Kind::any_array;
        f.target = value;
        break;
      }
      default: return invalid_type(got, d);
    }
    // The push can move the frames already on the stack, so no reference to one may be held across
    // it.
    stack_.push_back(std::move(f));
    return true;
  }

  bool end() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Catches {} in place of an enum: no key came, so no variant was set.
    if (f.kind == Frame::Kind::enum_object && !f.enum_done)
      return fail("expected a variant name in " + expected_of(Dest{f.enum_type}));
    if (f.kind != Frame::Kind::record) return true;
    const auto& fields = f.record->fields;
    if (f.array_form) {
      // Arrays that are too long already failed in next_dest, so this catches short ones. The
      // array form allows no gaps, not even for optional fields: ["manual"] fails for Preferences,
      // which has two.
      if (f.index != fields.size())
        return fail("invalid length " + std::to_string(f.index) + ", expected " + std::string(f.record->name) +
                    " with " + std::to_string(fields.size()) + " elements");
      hand_over(f);
      return true;
    }
    // Goes in table order, so the error names the first missing field of the table, wherever the
    // gap is in the text.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (f.seen & (1u << i)) continue;
      if (fields[i].type == FieldType::opt_i64) continue;  // absent means no value
      return fail("missing field `" + std::string(fields[i].key) + "`");
    }
    hand_over(f);
    return true;
  }

  // A complete entry goes to its receiver (the contact inside a keys entry shares its target).
  void hand_over(const Frame& f) {
    // Entries go out as soon as they end, so a receiver may already have had some when a later
    // error fails the read. In the second branch addresses are compared: the contact's frame
    // points at scratch_.contact, which differs from scratch_ as long as the contact is not the
    // entry's first member.
    if (on_keys_ && f.record == &kKeysEntrySpec) (*on_keys_)(keys_);
    else if (on_entry_ && f.target == &scratch_) (*on_entry_)(std::move(scratch_));
  }

  const RecordSpec& root_;
  void* root_target_;
  const std::function<void(SnapshotEntry&&)>* on_entry_ = nullptr;
  SnapshotEntry scratch_;
  const std::function<bool(std::size_t)>* wanted_ = nullptr;
  // Counts the entries offered to `wanted`, starting from 0.
  std::size_t entry_index_ = 0;
  const std::function<void(const EntryKeys&)>* on_keys_ = nullptr;
  EntryKeys keys_;
  bool root_done_ = false;
  std::vector<Frame> stack_;
  std::string error_;
};

template <class T>
Result<T> read_as(std::string_view text, const RecordSpec& spec) {
  // Members missing from the text keep the values set here. On failure the half-filled record is
  // dropped and only the message is returned.
  T record{};
  Reader reader(spec, &record);
  // A sibling's value nested past the limit is refused before anything recursive meets it.
  if (auto read = json_input::sax_parse(text, reader); !read) return fail(std::move(read.error()));
  return record;
}

}  // namespace

namespace {

// Bytes from a ChunkSource, one at a time, as the JSON lexer takes them.
class ChunkInput {
 public:
  // Keeps a reference to the source, which must outlive the input, and reads up to 64 KiB at a
  // time.
  explicit ChunkInput(const ChunkSource& source) : source_(source), buffer_(1 << 16) {}
  // Has to return true before current() is used. A source that gives 0 bytes has ended. A failed
  // one looks like an end too, with the reason kept in error(), and after either the source is not
  // called again.
  bool more() {
    if (position_ < length_) return true;
    if (done_) return false;
    auto got = source_(buffer_.data(), buffer_.size());
    if (!got) {
      error_ = std::move(got.error());
      done_ = true;
      return false;
    }
    if (*got == 0) {
      done_ = true;
      return false;
    }
    length_ = *got;
    position_ = 0;
    return true;
  }
  char current() const { return buffer_[position_]; }
  void advance() { ++position_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const ChunkSource& source_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  bool done_ = false;
  std::optional<std::string> error_;
};

class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  // Without an input the iterator is the end marker.
  ChunkIterator() = default;
  explicit ChunkIterator(ChunkInput* input) : input_(input) {}
  char operator*() const { return input_->current(); }
  ChunkIterator& operator++() {
    input_->advance();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator before = *this;
    input_->advance();
    return before;
  }
  // Only ever compared with the end, which has no input.
  bool operator==(const ChunkIterator& other) const { return at_end() == other.at_end(); }

 private:
  // Comparing with the end is what fetches the next chunk, so a loop has to compare before it
  // reads each character.
  bool at_end() const { return !input_ || !input_->more(); }
  ChunkInput* input_ = nullptr;
};

}  // namespace

Result<Snapshot> read_snapshot_text(std::string_view text) { return read_as<Snapshot>(text, kSnapshotSpec); }

namespace {

// `snapshot` must be the record that `reader` was given as its target, since it is returned after
// the parse.
std::expected<Snapshot, StreamFailure> read_stream_with(const ChunkSource& source, Snapshot& snapshot, Reader& reader) {
  ChunkInput input(source);
  auto read = json_input::sax_parse(ChunkIterator(&input), ChunkIterator(), reader);
  // Asked before the parse result, because a source failure cuts the text short and usually causes
  // a syntax error as well. The flag true marks a failure of the source, false a text that could
  // not be read.
  if (input.error()) return std::unexpected(StreamFailure{true, *input.error()});
  if (!read) return std::unexpected(StreamFailure{false, std::move(read.error())});
  // The parameter is a reference, so without the move the snapshot would be copied.
  return std::move(snapshot);
}

}  // namespace

// Each entry goes to on_entry, so the snapshot returned holds the version and app id but an empty
// entry list. What on_entry received counts only if the read succeeds as a whole.
std::expected<Snapshot, StreamFailure> read_snapshot_stream(const ChunkSource& source,
                                                            const std::function<void(SnapshotEntry&&)>& on_entry) {
  Snapshot snapshot{};
  Reader reader(kSnapshotSpec, &snapshot);
  reader.stream_entries(&on_entry);
  return read_stream_with(source, snapshot, reader);
}

// As above, but only the picked entries are built and handed over; the rest cost no storage.
std::expected<Snapshot, StreamFailure> read_snapshot_stream(const ChunkSource& source,
                                                            const std::function<bool(std::size_t index)>& wanted,
                                                            const std::function<void(SnapshotEntry&&)>& on_entry) {
  Snapshot snapshot{};
  Reader reader(kSnapshotSpec, &snapshot);
  reader.stream_entries(&on_entry);
  reader.pick_entries(&wanted);
  return read_stream_with(source, snapshot, reader);
}

// on_entry sees the same EntryKeys object every time, overwritten by the next entry, so whatever
// is to be kept must be copied.
std::expected<Snapshot, StreamFailure> read_snapshot_keys(const ChunkSource& source,
                                                          const std::function<void(const EntryKeys&)>& on_entry) {
  Snapshot snapshot{};
  Reader reader(kSnapshotSpec, &snapshot);
  reader.stream_keys(&on_entry);
  return read_stream_with(source, snapshot, reader);
}

namespace {

// Feeds values into one running 128-bit hash. The order of the calls is part of the result.
class Hasher {
 public:
  Hasher() { XXH3_128bits_reset(&state_); }
  void bytes(const void* data, std::size_t size) { XXH3_128bits_update(&state_, data, size); }
  void tag(char t) { bytes(&t, 1); }
  // Hashes the number as it lies in memory, so digests can only be compared between machines of
  // the same byte order.
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void text(std::string_view t) {
    // The length first keeps neighbours apart: "ab" then "c" would otherwise hash like "a" then
    // "bc".
    u64(t.size());
    bytes(t.data(), t.size());
  }
  void flag(bool b) { tag(b ? 1 : 0); }
  // Follows the equality of values: an integer equals the same unsigned value, 0.0 equals -0.0.
  void value(const nlohmann::json& v) {
    using V = nlohmann::json::value_t;
    switch (v.type()) {
      case V::null: tag('n'); break;
      case V::boolean: tag(v.get<bool>() ? 't' : 'f'); break;
      case V::number_integer: {
        const auto i = v.get<std::int64_t>();
        // A signed 5 gets the tag 'u' and the same eight bytes as an unsigned 5. A negative one
        // gets 'i', so -1 does not collide with the unsigned value of the same bits.
        tag(i < 0 ? 'i' : 'u');
        u64(static_cast<std::uint64_t>(i));
        break;
      }
      case V::number_unsigned: tag('u'); u64(v.get<std::uint64_t>()); break;
      case V::number_float: {
        double d = v.get<double>();
        // -0.0 compares equal to 0 and is replaced by 0.0, because the two have different bytes.
        if (d == 0) d = 0;
        tag('d');
        bytes(&d, sizeof d);
        break;
      }
      case V::string: tag('s'); text(v.get_ref<const std::string&>()); break;
      case V::array:
        tag('[');
        // The count marks where the list ends, so [[1], 2] and [[1, 2]] feed different bytes.
        u64(v.size());
        for (const auto& item : v) value(item);
        break;
      case V::object:
        tag('{');
        u64(v.size());
        // The library's default object type is ordered by key, so the order in which members were
        // added does not change the digest.
        for (auto it = v.begin(); it != v.end(); ++it) {
          text(it.key());
          value(*it);
        }
        break;
      default: tag('?'); break;
    }
  }
  ContactDigest digest() const {
    const XXH128_hash_t h = XXH3_128bits_digest(&state_);
    return ContactDigest{h.low64, h.high64};
  }

 private:
  XXH3_state_t state_;
};

}  // namespace

// Leaves out the telegram names and ids, the contact type and the payment terms, so a change in
// those alone gives the same digest. Any other new member has to be added here, or its changes go
// unnoticed. Reordering the calls changes every digest.
ContactDigest published_digest(const SyncContact& c) {
  Hasher h;
  for (const std::string* member :
       {&c.first_name, &c.last_name, &c.display_name, &c.email, &c.phone, &c.address, &c.postal_code,
        &c.country_name, &c.country_code, &c.company, &c.job_title, &c.birthday, &c.language, &c.language_code,
        &c.currency_code, &c.tax_number, &c.lead_source, &c.consent, &c.notes})
    h.text(*member);
  h.flag(c.display_name_custom);
  h.flag(c.is_incomplete);
  // Each count goes before its items, so an option cannot pass for the start of the next variable.
  h.u64(c.variables.size());
  for (const auto& [key, variable] : c.variables) {
    h.text(key);
    h.text(variable.label);
    h.text(variable.variable_type);
    h.u64(variable.options.size());
    for (const auto& option : variable.options) h.text(option);
    h.value(variable.value);
  }
  return h.digest();
}

Result<Preferences> read_preferences_text(std::string_view text) {
  return read_as<Preferences>(text, kPreferencesSpec);
}
Result<ConnectionSetting> read_connection_text(std::string_view text) {
  return read_as<ConnectionSetting>(text, kConnectionSpec);
}
// Reads text from write_text and from write_entry_contact_text alike, as they differ only in
// indentation.
Result<SyncContact> read_contact_text(std::string_view text) { return read_as<SyncContact>(text, kContactSpec); }

}  // namespace quillmarsh::contact_sync
