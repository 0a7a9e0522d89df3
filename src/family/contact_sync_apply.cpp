/*
 * Turns a snapshot entry into changes on a local contacts row, inside a savepoint that is released
 * on success or rolled back on error. The row is resolved first, by local id, then by e-mail
 * address or phone; after that a deleted entry takes a short path of its own, and other entries
 * are cleaned field by field, have their variables turned into custom fields and end in one UPDATE
 * or INSERT. The cleaning helpers answer bad input with empty text or a default, so a malformed
 * field never rejects the contact. The prepared statements are shared by successive calls and must
 * be reset after each use.
 */
#include "family/contact_sync_apply.hpp"

#include <charconv>
#include <cstdio>

#include "common/address.hpp"
#include "common/text.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh::contact_sync {

namespace {

// What a custom value too long to keep becomes.
const nlohmann::json kLeftEmpty = "";

// UTF-8 bytes of the form 10xxxxxx continue a character, so counting the other bytes counts code
// points.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length is compared in bytes after trimming, so " gb " with length 2 gives "GB", while "GBR"
// or a two-byte accented letter gives empty text.
std::string ascii_letters_upper(std::string_view text, std::size_t length) {
  std::string value = text::ascii_upper(text::trim(text));
  if (value.size() != length) return {};
  for (char c : value)
    if (c < 'A' || c > 'Z') return {};
  return value;
}

// SQLite's trim(): spaces only.
std::string_view sql_trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Must strip exactly the characters that the replace() chain in kMatchPhone strips, or equal
// numbers stop matching. "(020) 79-46" becomes "0207946"; a leading "+" stays, so numbers with and
// without it differ.
std::string phone_key(std::string_view phone) {
  std::string out;
  for (char c : phone)
    if (c != ' ' && c != '-' && c != '(' && c != ')') out.push_back(c);
  return out;
}

// Accepts an optional sign followed by digits only: "+42" gives 42, while "-", "12a" and a number
// beyond 64 bits give nothing, which sends the caller on to the address and phone matches. The
// plus is dropped here because from_chars does not accept one.
std::optional<std::int64_t> parse_local_id(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so the most negative value still fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc{} || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::chrono::year_month_day utc_today() {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
}

}  // namespace

std::string limited(std::string_view text, std::size_t maximum) {
  std::string value = text::trim(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(value[i]))) continue;
    // Stands on the first byte of the character after the last allowed one, so the cut never
    // splits a character. With maximum 2, "aéb" is cut at byte 3 and leaves "aé". Trimming came
    // earlier, so a cut value may end in a space.
    if (count == maximum) {
      value.resize(i);
      break;
    }
    ++count;
  }
  return value;
}

std::string valid_two_letter(std::string_view text) { return ascii_letters_upper(text, 2); }
std::string valid_currency(std::string_view text) { return ascii_letters_upper(text, 3); }

std::string valid_birthday(std::string_view text, std::chrono::year_month_day today) {
  const std::string value = text::trim(text);
  // Year, month and day as digits separated by hyphens; month and day may lack their zero.
  int parts[3] = {0, 0, 0};
  std::size_t part = 0;
  std::size_t digits = 0;
  for (char c : value) {
    // A hyphen counts as a separator only after at least one digit and at most twice; in "1990--4"
    // or "-5" the stray hyphen falls through to the digit test and the text is rejected.
    if (c == '-' && part < 2 && digits > 0) {
      ++part;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9') return {};
    // Limiting the year to 4 digits and the others to 2 before accumulating also keeps the int
    // from overflowing. "1990-7-4" gives 1990, 7, 4 and is written as "1990-07-04".
    if (++digits > (part == 0 ? 4u : 2u)) return {};
    parts[part] = parts[part] * 10 + (c - '0');
  }
  if (part != 2 || digits == 0) return {};
  const std::chrono::year_month_day date{std::chrono::year{parts[0]}, std::chrono::month{static_cast<unsigned>(parts[1])},
                                         std::chrono::day{static_cast<unsigned>(parts[2])}};
  // ok() has to come first, since the conversion to sys_days is only meaningful for an existing
  // date; February 30 stops here. A birthday equal to today is accepted.
  if (!date.ok() || std::chrono::sys_days{date} > std::chrono::sys_days{today}) return {};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts[0], parts[1], parts[2]);
  return buffer;
}

std::string valid_birthday(std::string_view text) { return valid_birthday(text, utc_today()); }

// Only the listed spellings count, after trimming and lower-casing: " Unsubscribed" becomes
// "opt_out", and anything else, including empty text, becomes "unknown".
std::string canonical_consent(std::string_view text) {
  const std::string value = text::ascii_lower(text::trim(text));
  if (value == "opt_in" || value == "opted_in" || value == "consented") return "opt_in";
  if (value == "opt_out" || value == "opted_out" || value == "unsubscribed") return "opt_out";
  return "unknown";
}

std::string normalized_field_key(std::string_view variable_key) {
  const std::string trimmed = text::trim(variable_key);
  std::string key;
  bool pending_separator = false;
  for (char c : trimmed) {
    const bool keep = text::is_ascii_letter(c) || text::is_ascii_digit(c);
    if (!keep) {
      // A separator is only remembered here and written when another kept character follows, so
      // runs collapse and the key has none at its start or from trailing punctuation: " Shoe
      // Size!" gives "shoe_size". Bytes of non-ASCII letters count as separators too.
      pending_separator = !key.empty();
      continue;
    }
    if (pending_separator) key.push_back('_');
    pending_separator = false;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (key.size() > 64) key.resize(64);  // ASCII only: bytes are characters
  return key;
}

// ---------------------------------------------------------------------------------------------

struct ContactApplier::Statements {
  // The members are filled by position in apply() and share one type, so a changed order must be
  // changed there as well; the compiler would not notice two swapped statements.
  db::Statement exists;
  db::Statement match_email;
  db::Statement match_phone;
  db::Statement suppress_deleted;
  db::Statement drop_memberships;
  db::Statement mark_deleted;
  db::Statement insert_field;
  db::Statement update;
  db::Statement insert;
  db::Statement suppress_ineligible;
};

namespace {

// The match uses the expression indexes on the normalised address and phone, one lookup each,
// instead of one OR query that would scan the table.
constexpr const char* kMatchEmail =
    "SELECT id,updated_at FROM contacts WHERE status<>'deleted' AND lower(trim(email))=lower(trim(?1)) "
    "ORDER BY updated_at DESC LIMIT 1";
constexpr const char* kMatchPhone =
    "SELECT id,updated_at FROM contacts WHERE status<>'deleted' AND "
    "replace(replace(replace(replace(phone,' ',''),'-',''),'(',''),')','')=?1 ORDER BY updated_at DESC LIMIT 1";

// Placeholders are bound by position: 21 column values, three flags, then the row id as number 25.
// The right-hand sides read the row as it was before the update, so both verification columns test
// the old verification_status although it is being assigned. A status other than 'deleted' is
// kept.
constexpr const char* kUpdate =
    "UPDATE contacts SET email=?,first_name=?,last_name=?,display_name=?,display_name_custom=?,phone=?,address=?,"
    "postcode=?,country=?,country_code=?,company=?,job_title=?,birthday=?,language=?,language_code=?,currency=?,"
    "tax_number=?,lead_source=?,consent=?,notes=?,custom_fields=?,"
    "status=CASE WHEN status='deleted' THEN 'subscribed' ELSE status END,"
    "archived_at=CASE WHEN ? THEN CURRENT_TIMESTAMP ELSE NULL END,"
    "verification_status=CASE WHEN ? THEN 'incomplete' WHEN verification_status='incomplete' THEN 'unknown' "
    "ELSE verification_status END,"
    "verification_detail=CASE WHEN ? THEN 'This synchronized contact is incomplete for Quillmarsh.' "
    "WHEN verification_status='incomplete' THEN '' ELSE verification_detail END,"
    "updated_at=CURRENT_TIMESTAMP WHERE id=?";

// The first 24 placeholders must keep the order of kUpdate, because apply() binds both statements
// with the same code. The consent source is written only here; an update leaves the existing one.
constexpr const char* kInsert =
    "INSERT INTO contacts(email,first_name,last_name,display_name,display_name_custom,phone,address,postcode,"
    "country,country_code,company,job_title,birthday,language,language_code,currency,tax_number,lead_source,"
    "consent,notes,custom_fields,consent_source,status,archived_at,verification_status,verification_detail) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'Contact Sync','subscribed',"
    "CASE WHEN ? THEN CURRENT_TIMESTAMP ELSE NULL END,CASE WHEN ? THEN 'incomplete' ELSE 'unknown' END,"
    "CASE WHEN ? THEN 'This synchronized contact is incomplete for Quillmarsh.' ELSE '' END)";

// Converts an error result into an exception, so that the whole list of statements can be built in
// one expression; apply() catches it and returns its text.
template <class T>
T take(db::DbResult<T>&& result) {
  if (!result) throw db::DbError(result.error());
  return std::move(*result);
}

db::Statement prepared(db::Connection& connection, const char* sql) { return take(connection.prepare(sql)); }

// Runs a statement that was prepared once: reset first so the last use leaves no state behind.
db::DbResult<std::int64_t> run(db::Statement& statement) {
  auto done = statement.run();
  statement.reset();
  return done;
}

struct Match {
  std::int64_t id = 0;
  std::string updated_at;
};

// The columns are copied into the Match before the reset, which ends the current row. Finding no
// row is a success holding an empty optional; only a failed step is an error.
db::DbResult<std::optional<Match>> first_match(db::Statement& statement) {
  auto row = statement.step();
  std::optional<Match> found;
  if (row && *row) found = Match{statement.get_int_at(0), statement.get_text_at(1)};
  statement.reset();
  if (!row) return std::unexpected(row.error());
  return found;
}

}  // namespace

// The UTC date is taken once, so all entries handled by this object are checked against the same
// day.
ContactApplier::ContactApplier(db::Connection& connection) : connection_(connection), today_(utc_today()) {}

// Defined here because the unique_ptr needs the complete Statements type to destroy it, and the
// header only declares that type.
ContactApplier::~ContactApplier() = default;

Result<std::string> ContactApplier::apply(const std::optional<std::string>& local_id, const SnapshotEntry& entry) {
  try {
    if (!statements_) {
      // If one preparation throws, statements_ stays null and the next call tries again. No
      // savepoint is open yet, so the error can be returned without a rollback.
      statements_ = std::make_unique<Statements>(Statements{
          prepared(connection_, "SELECT EXISTS(SELECT 1 FROM contacts WHERE id=?1)"),
          prepared(connection_, kMatchEmail),
          prepared(connection_, kMatchPhone),
          prepared(connection_,
                   "UPDATE deliveries SET status='suppressed',provider_response='Contact deleted before delivery',"
                   "error_category='contact_deleted',next_attempt_at=NULL,updated_at=CURRENT_TIMESTAMP "
                   "WHERE contact_id=?1 AND status IN ('pending','retrying')"),
          prepared(connection_, "DELETE FROM list_contacts WHERE contact_id=?1"),
          prepared(connection_,
                   "UPDATE contacts SET status='deleted',archived_at=NULL,updated_at=CURRENT_TIMESTAMP WHERE id=?1"),
          prepared(connection_,
                   "INSERT OR IGNORE INTO contact_custom_fields(label,field_key,field_type,options_json,created_at,"
                   "updated_at) VALUES(?,?,?,?,CURRENT_TIMESTAMP,CURRENT_TIMESTAMP)"),
          prepared(connection_, kUpdate),
          prepared(connection_, kInsert),
          prepared(connection_,
                   "UPDATE deliveries SET status='suppressed',provider_response='Contact became ineligible before "
                   "delivery',error_category='contact_ineligible',next_attempt_at=NULL,updated_at=CURRENT_TIMESTAMP "
                   "WHERE contact_id=?1 AND status IN ('pending','retrying')"),
      });
    }
  } catch (const db::DbError& error) {
    return fail(error.message);
  }
  Statements& s = *statements_;
  const SyncContact& c = entry.contact;

  if (auto begun = connection_.execute("SAVEPOINT contact_sync_apply"); !begun) return fail(begun.error().message);
  // ROLLBACK TO undoes the work but leaves the savepoint on the stack; the RELEASE removes it, so
  // the next entry does not nest inside this one. The caller's transaction stays open.
  auto abandon = [&](const std::string& message) {
    (void)connection_.execute("ROLLBACK TO contact_sync_apply; RELEASE contact_sync_apply");
    return fail(message);
  };

  // A local id that names an existing row (even a deleted one) wins over any match.
  std::optional<std::int64_t> local;
  if (auto id = parse_local_id(local_id)) {
    s.exists.bind(1, *id);
    auto row = s.exists.step();
    if (row && *row && s.exists.get_int_at(0) != 0) local = *id;
    s.exists.reset();
  }

  // The address and phone lookups run always; a failure there fails the call.
  std::optional<Match> by_email;
  std::optional<Match> by_phone;
  // Without this test a contact lacking an address would match a row whose address is empty too.
  // The phone key below is guarded for the same reason.
  if (!sql_trim(c.email).empty()) {
    s.match_email.bind(1, c.email);
    auto found = first_match(s.match_email);
    if (!found) return abandon(found.error().message);
    by_email = *found;
  }
  if (const std::string key = phone_key(c.phone); !key.empty()) {
    s.match_phone.bind(1, key);
    auto found = first_match(s.match_phone);
    if (!found) return abandon(found.error().message);
    by_phone = *found;
  }
  if (!local) {
    // The more recently updated row wins, and a tie goes to the address. The comparison is on
    // text, which follows time for the format CURRENT_TIMESTAMP writes: an address row at 10:00:00
    // loses to a phone row at 11:00:00 of the same day.
    if (by_email && (!by_phone || by_email->updated_at >= by_phone->updated_at)) local = by_email->id;
    else if (by_phone) local = by_phone->id;
  }

  if (entry.state == ContactState::deleted) {
    // Nothing was written, so the rollback merely closes the savepoint. A missing local id is
    // answered as empty text.
    if (!local) {
      (void)connection_.execute("ROLLBACK TO contact_sync_apply; RELEASE contact_sync_apply");
      return local_id.value_or("");
    }
    // The row itself stays, marked 'deleted', so its id remains valid: a later live entry carrying
    // that local id revives it through kUpdate. The match queries skip such rows, so without the
    // id a new row would be created.
    for (db::Statement* statement : {&s.suppress_deleted, &s.drop_memberships, &s.mark_deleted}) {
      statement->bind(1, *local);
      if (auto done = run(*statement); !done) return abandon(done.error().message);
    }
    if (auto released = connection_.execute("RELEASE contact_sync_apply"); !released)
      return abandon(released.error().message);
    return std::to_string(*local);
  }

  const std::string first = limited(c.first_name, 120);
  const std::string last = limited(c.last_name, 120);
  // The trim removes the joining space when one half is empty: "Ana" and "" give "Ana", and two
  // empty names give empty text, which moves the display name on to the next fallback.
  const std::string combined = text::trim(first + " " + last);
  std::string display_source;
  if (!text::is_blank(c.display_name)) display_source = c.display_name;
  else if (!combined.empty()) display_source = combined;
  else if (!c.email.empty()) display_source = c.email;
  else if (!c.phone.empty()) display_source = c.phone;
  else display_source = "Unnamed contact";
  const std::string display = limited(display_source, 160);
  const std::string email = limited(c.email, 320);
  const std::string phone = limited(c.phone, 40);
  const std::string consent = canonical_consent(c.consent);
  const bool archived = entry.state == ContactState::archived;
  // Judged on the cleaned values that will be stored, in addition to the sender's own flag. A
  // contact known only by its phone number is therefore stored, but marked incomplete.
  const bool incomplete = c.is_incomplete || first.empty() || last.empty() || !address::is_valid(email);

  // Definitions for the variables, and the values stored under the same normalised key the
  // definition gets, so the value and its field stay one. A key with nothing to normalise keeps
  // its own text.
  // A key or value longer than any contact field may hold is not stored: the key is left out, the
  // value left empty, as a contact file's import leaves it; the run names the count.
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [name, variable] : c.variables) {
    if (text::longer_than(name, models::kContactFieldLimit)) {
      ++values_left_out_;
      continue;
    }
    const bool too_long = models::custom_value_too_long(variable.value);
    if (too_long) ++values_left_out_;
    const nlohmann::json& value = too_long ? kLeftEmpty : variable.value;
    const std::string key = normalized_field_key(name);
    // A name such as "!!" normalises to nothing; its value is kept, but no field definition is
    // created for it.
    if (key.empty()) {
      values[name] = value;
      continue;
    }
    // Two names can share a key, as "Shoe Size" and "shoe-size" do; the value visited later
    // replaces the earlier one.
    values[key] = value;
    const std::string label = limited(text::is_blank(variable.label) ? key : variable.label, 120);
    const std::string& type = variable.variable_type;
    const bool known = type == "date" || type == "number" || type == "boolean" || type == "multi_select" ||
                       type == "single_select";
    std::string options = "[]";
    try {
      options = nlohmann::json(variable.options).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
      options = "[]";
    }
    // Counted separately from the value, so one variable can add two to the count. The definition
    // is still created, with an empty choice list.
    if (options.size() > models::kContactFieldLimit) {
      ++values_left_out_;
      options = "[]";
    }
    s.insert_field.bind(1, label).bind(2, key).bind(3, known ? type : std::string("text")).bind(4, options);
    if (auto done = run(s.insert_field); !done) return abandon(done.error().message);
  }
  std::string custom_fields;
  try {
    // Strict handling throws on invalid UTF-8, which abandons the whole entry, whereas the choice
    // lists above have bad bytes replaced.
    custom_fields = values.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return abandon(error.what());
  }

  db::Statement& write = local ? s.update : s.insert;
  int i = 1;
  // The counter advances with each call, so the order of the calls is the placeholder order: email
  // is 1, display_name_custom 5, custom_fields 21, the flags 22 to 24, and the id 25.
  auto put = [&](const auto& value) { write.bind(i++, value); };
  for (const std::string& value : {email, first, last, display}) put(value);
  put(c.display_name_custom);
  for (const std::string& value :
       {phone, limited(c.address, 240), limited(c.postal_code, 32), limited(c.country_name, 100),
        valid_two_letter(c.country_code), limited(c.company, 160), limited(c.job_title, 120),
        valid_birthday(c.birthday, today_), limited(c.language, 80), valid_two_letter(c.language_code),
        valid_currency(c.currency_code), limited(c.tax_number, 100), limited(c.lead_source, 120), consent,
        limited(c.notes, 10000), custom_fields})
    put(value);
  // The first flag decides archived_at; the second and third are the same value for
  // verification_status and verification_detail.
  for (bool flag : {archived, incomplete, incomplete}) put(flag);
  if (local) put(*local);
  if (auto done = run(write); !done) return abandon(done.error().message);
  // The field definitions were inserted before the contact, so the last row id belongs to the
  // contact. Another insert placed in between would break this.
  const std::int64_t id = local ? *local : connection_.last_insert_rowid();

  if (archived || incomplete || consent == "opt_out") {
    s.suppress_ineligible.bind(1, id);
    if (auto done = run(s.suppress_ineligible); !done) return abandon(done.error().message);
  }
  if (auto released = connection_.execute("RELEASE contact_sync_apply"); !released)
    return abandon(released.error().message);
  return std::to_string(id);
}

Result<std::string> apply_contact(const Database& database, const std::optional<std::string>& local_id,
                                  const SnapshotEntry& entry) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // Taking the write lock at the start keeps other writers out between the lookups and the write
  // that depends on them.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return fail(transaction.error().message);
  // Declared after the connection and transaction, so its prepared statements are destroyed before
  // either of them.
  ContactApplier applier(*connection);
  auto applied = applier.apply(local_id, entry);
  if (!applied) return applied;
  if (auto committed = transaction->commit(); !committed) return fail(committed.error().message);
  return applied;
}

}  // namespace quillmarsh::contact_sync
