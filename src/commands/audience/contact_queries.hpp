#pragma once
// The read side of the contact store: the one row reader of a whole contact and the reads built on it.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/contact_rows.hpp"
#include "storage/db.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh::commands {

// One page of contacts that are not deleted, newest first (ties by id, newest first).
Result<std::vector<models::Contact>> list_contacts(const Database& database, const models::ContactQuery& query);

// Every contact the query's list, search and filters select (its limit and offset aside), in the
// order of list_contacts, read a page at a time: memory stays at one page whatever the count. A
// failure of `visit` ends the walk with that failure.
Status for_each_contact(db::Connection& connection, const models::ContactQuery& query,
                        const std::function<Status(const models::Contact&)>& visit);

// The keys of the custom values of every contact the query selects, its limit and offset aside.
Result<std::set<std::string>> contact_custom_keys(db::Connection& connection, const models::ContactQuery& query);

// Contacts that are neither deleted nor archived.
Result<std::int64_t> count_contacts(const Database& database);

// Any contact by id, deleted and archived ones included.
Result<models::Contact> contact_by_id(const Database& database, std::int64_t id);

}  // namespace quillmarsh::commands
