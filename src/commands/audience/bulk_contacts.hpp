#pragma once
// Operations on many contacts at once, each in one transaction, each answering how many it changed.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh::commands {

// Why a contact's queued mail stopped: the text and category its stopped deliveries keep.
struct StopReason {
  std::string_view response;
  std::string_view category;
};
inline constexpr StopReason kContactDeleted{"Contact deleted before delivery", "contact_deleted"};
inline constexpr StopReason kContactArchived{"Contact archived before delivery", "contact_archived"};
inline constexpr StopReason kContactIneligible{"Contact became ineligible before delivery", "contact_ineligible"};

// A statement prepared once and run many times within one operation; a failed prepare is
// reported by every run, so callers word the failure once. With `Texts::borrowed` texts are
// bound without a copy, for callers whose values outlive every step of the run or query.
class Reusable {
 public:
  enum class Texts { copied, borrowed };
  Reusable(db::Connection& connection, std::string_view sql, Texts texts = Texts::copied)
      : statement_(connection.prepare(sql)), borrowed_(texts == Texts::borrowed) {}
  template <class... Values>
  db::DbResult<std::int64_t> run(const Values&... values) {
    if (!statement_) return std::unexpected(statement_.error());
    bind_all(values...);
    return statement_->run();
  }
  // For reads: binds and leaves the statement before its first row.
  template <class... Values>
  db::DbResult<db::Statement*> query(const Values&... values) {
    if (!statement_) return std::unexpected(statement_.error());
    bind_all(values...);
    return &*statement_;
  }

 private:
  template <class... Values>
  void bind_all(const Values&... values) {
    statement_->reset();
    int index = 0;
    (bind(++index, values), ...);
  }
  template <class T>
  void bind(int index, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      if (borrowed_) {
        statement_->bind_view(index, std::string_view(value));
        return;
      }
    }
    statement_->bind(index, value);
  }

  db::DbResult<db::Statement> statement_;
  bool borrowed_ = false;
};

// Suppresses a contact's pending and retrying deliveries in every campaign; a delivery already
// being sent is left alone.
class QueuedMail {
 public:
  explicit QueuedMail(db::Connection& connection);
  db::DbResult<std::int64_t> stop(std::int64_t contact_id, StopReason reason);

 private:
  Reusable update_;
};

// Marks contacts deleted and drops their list memberships; answers how many were newly deleted.
Result<std::uint64_t> delete_contacts(const Database& database, const std::vector<std::int64_t>& contact_ids);

Result<std::uint64_t> set_contacts_archived(const Database& database, const models::SetContactsArchivedInput& input);

// Makes one list the only list of each live, unarchived contact.
Result<std::uint64_t> move_contacts_to_list(const Database& database, const models::MoveContactsToListInput& input);

Result<std::uint64_t> bulk_update_contacts(const Database& database, const models::BulkUpdateContactsInput& input);

}  // namespace quillmarsh::commands
