#include "family/contact_sync_publish.hpp"

#include <chrono>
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
std::map<std::string, Definition, std::less<>> read_definitions(db::Statement& statement) {
  std::map<std::string, Definition, std::less<>> definitions;
  for (;;) {
    auto row = statement.step();
    if (!row || !*row) break;  // a failing step keeps what was read
    if (statement.is_null_at(0) || statement.is_null_at(1) || statement.is_null_at(2) || statement.is_null_at(3))
      continue;
    definitions[statement.get_text_at(0)] =
        Definition{statement.get_text_at(1), statement.get_text_at(2), options_of(statement.get_text_at(3))};
  }
  return definitions;
}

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
      variable.label = it.key();
      variable.variable_type = "text";
    }
    variable.value = std::move(*it);
    contact.variables.emplace(it.key(), std::move(variable));
  }
}

}  // namespace

Result<std::vector<LocalContact>> export_local(db::Connection& connection) {
  auto definition_query = connection.prepare("SELECT field_key,label,field_type,options_json FROM contact_custom_fields");
  if (!definition_query) return fail(definition_query.error().message);
  const auto definitions = read_definitions(*definition_query);

  auto query = connection.prepare(
      "SELECT id,email,first_name,last_name,display_name,display_name_custom,phone,address,postcode,country,"
      "country_code,company,job_title,birthday,language,language_code,currency,tax_number,lead_source,consent,notes,"
      "custom_fields,status,archived_at,verification_status FROM contacts");
  if (!query) return fail(query.error().message);
  db::Statement& q = *query;
  std::vector<LocalContact> locals;
  for (;;) {
    auto row = q.step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    // Columns by position: the query above fixes their order.
    for (int column : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24})
      if (q.is_null_at(column)) return fail("Unexpected null value in column " + q.column_name(column) + " of contacts");
    LocalContact local;
    SyncContact& c = local.contact;
    local.local_id = std::to_string(q.get_int_at(0));
    c.email = q.get_text_at(1);
    c.first_name = q.get_text_at(2);
    c.last_name = q.get_text_at(3);
    c.display_name = q.get_text_at(4);
    c.display_name_custom = q.get_int_at(5) != 0;
    c.phone = q.get_text_at(6);
    c.address = q.get_text_at(7);
    c.postal_code = q.get_text_at(8);
    c.country_name = q.get_text_at(9);
    c.country_code = q.get_text_at(10);
    c.company = q.get_text_at(11);
    c.job_title = q.get_text_at(12);
    c.birthday = q.get_text_at(13);
    c.language = q.get_text_at(14);
    c.language_code = q.get_text_at(15);
    c.currency_code = q.get_text_at(16);
    c.tax_number = q.get_text_at(17);
    c.lead_source = q.get_text_at(18);
    c.consent = canonical_consent(q.get_text_at(19));
    c.notes = q.get_text_at(20);
    read_variables(q.get_text_at(21), definitions, c);
    const std::string status = q.get_text_at(22);
    const bool archived = !q.is_null_at(23);
    const std::string verification = q.get_text_at(24);
    local.state = status == "deleted" ? ContactState::deleted : archived ? ContactState::archived : ContactState::active;
    c.is_incomplete = verification == "incomplete" || text::is_blank(c.first_name) || text::is_blank(c.last_name) ||
                      !address::is_valid(c.email);
    locals.push_back(std::move(local));
  }
  return locals;
}

void preserve_unsupported(SyncContact& target, const SyncContact& previous) {
  target.telegram_username = previous.telegram_username;
  target.telegram_user_id = previous.telegram_user_id;
  target.contact_type = previous.contact_type;
  target.payment_terms_days = previous.payment_terms_days;
}

namespace {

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

std::string reduced_phone(std::string_view phone) {
  std::string out;
  for (char c : phone)
    if ((c >= '0' && c <= '9') || c == '+') out.push_back(c);
  return out;
}

// Equal as published, the four carried members aside (they always come from the entry).
bool same_published(const SyncContact& local, const SyncContact& published) {
  return local.first_name == published.first_name && local.last_name == published.last_name &&
         local.display_name == published.display_name && local.display_name_custom == published.display_name_custom &&
         local.email == published.email && local.phone == published.phone && local.address == published.address &&
         local.postal_code == published.postal_code && local.country_name == published.country_name &&
         local.country_code == published.country_code && local.company == published.company &&
         local.job_title == published.job_title && local.birthday == published.birthday &&
         local.language == published.language && local.language_code == published.language_code &&
         local.currency_code == published.currency_code && local.tax_number == published.tax_number &&
         local.lead_source == published.lead_source && local.consent == published.consent &&
         local.notes == published.notes && local.is_incomplete == published.is_incomplete &&
         local.variables == published.variables;
}

// The siblings' entries by address, phone and messenger id, so a first publication does not
// compare every local contact with every sibling entry.
class PeerIndex {
 public:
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
      if (key.empty()) return;
      auto found = index.find(key);
      if (found == index.end()) return;
      for (const auto& candidate : found->second) {
        if (!identities_match(*candidate.entry, local)) continue;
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

bool identities_match(const SnapshotEntry& sibling, const SyncContact& local) {
  const SyncContact& other = sibling.contact;
  if (!other.email.empty() && same_ascii_case_insensitive(other.email, local.email)) return true;
  if (auto phone = reduced_phone(other.phone); !phone.empty() && phone == reduced_phone(local.phone)) return true;
  return !other.telegram_user_id.empty() && other.telegram_user_id == local.telegram_user_id;
}

std::uint64_t reconcile_local(Snapshot& own, std::vector<LocalContact> locals, const std::vector<const Snapshot*>& peers,
                              std::int64_t now) {
  // Keys view the entries' own texts: the reserve keeps appended entries from moving the others,
  // and no entry's local id or sync id is reassigned below.
  own.entries.reserve(own.entries.size() + locals.size());
  std::unordered_map<std::string_view, std::size_t> by_local_id;  // first own entry per local id
  by_local_id.reserve(own.entries.size() + locals.size());
  for (std::size_t i = 0; i < own.entries.size(); ++i) by_local_id.emplace(own.entries[i].local_id, i);
  // Per own entry (by its first index for a local id): a local contact has that id.
  std::vector<char> has_local(own.entries.size() + locals.size(), 0);

  // Only a contact published for the first time needs the siblings' index and the carried ids.
  std::unique_ptr<PeerIndex> peer_index;
  std::unordered_set<std::string_view> carried;
  auto prepare_new = [&] {
    if (peer_index) return;
    peer_index = std::make_unique<PeerIndex>(peers);
    carried.reserve(own.entries.capacity());
    for (const auto& entry : own.entries) carried.insert(entry.sync_id);
  };

  std::uint64_t count = 0;
  // Of two contacts with one local id (ids are unique in practice) the later one is applied last.
  for (LocalContact& local : locals) {
    if (auto found = by_local_id.find(local.local_id); found != by_local_id.end()) {
      has_local[found->second] = 1;
      SnapshotEntry& entry = own.entries[found->second];
      if (local.state == entry.state && same_published(local.contact, entry.contact)) continue;
      preserve_unsupported(local.contact, entry.contact);
      entry.contact = std::move(local.contact);
      entry.state = local.state;
      entry.updated_at = now;
      entry.source_app = std::string(kOwnAppId);
      ++count;
      continue;
    }

    prepare_new();
    SnapshotEntry fresh;
    fresh.local_id = std::move(local.local_id);
    fresh.state = local.state;
    const SnapshotEntry* match = peer_index->best(local.contact);
    // Two local contacts that match one sibling entry must not share its sync id: the second
    // would be overwritten with the first one's data by a later apply.
    if (match && carried.contains(match->sync_id)) match = nullptr;
    if (match) {
      preserve_unsupported(local.contact, match->contact);
      fresh.sync_id = match->sync_id;
      if (local.state == match->state && local.contact == match->contact) {
        fresh.source_app = match->source_app;
        fresh.updated_at = match->updated_at;
      } else {
        fresh.source_app = std::string(kOwnAppId);
        fresh.updated_at = now;
      }
    } else {
      fresh.sync_id = uuid::v4();
      fresh.source_app = std::string(kOwnAppId);
      fresh.updated_at = now;
    }
    fresh.contact = std::move(local.contact);
    const std::size_t index = own.entries.size();
    own.entries.push_back(std::move(fresh));
    carried.insert(own.entries[index].sync_id);
    by_local_id.emplace(own.entries[index].local_id, index);
    has_local[index] = 1;
    ++count;
  }

  for (auto& entry : own.entries) {
    if (entry.state == ContactState::deleted) continue;
    if (has_local[by_local_id.at(entry.local_id)]) continue;
    entry.state = ContactState::deleted;
    entry.updated_at = now;
    entry.source_app = std::string(kOwnAppId);
    ++count;
  }
  return count;
}

}  // namespace quillmarsh::contact_sync
