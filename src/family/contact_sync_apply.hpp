#pragma once
// Writing a contact that a sibling published into the local database: find the local row the
// entry stands for (or create one), then delete, archive, restore or update it, add missing
// custom-field definitions and take queued deliveries of a contact that may no longer be mailed
// out of the queue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "family/contact_sync_records.hpp"
#include "storage/db.hpp"

namespace quillmarsh::contact_sync {

// Trimmed (Unicode white space), then at most `maximum` characters (code points).
std::string limited(std::string_view text, std::size_t maximum);
// Two ASCII letters upper-cased, else empty text.
std::string valid_two_letter(std::string_view text);
// Three ASCII letters upper-cased, else empty text.
std::string valid_currency(std::string_view text);
// An existing date "Y-M-D" not after `today`, written YYYY-MM-DD; else empty text.
std::string valid_birthday(std::string_view text, std::chrono::year_month_day today);
std::string valid_birthday(std::string_view text);
// "opt_in", "opt_out" or "unknown".
std::string canonical_consent(std::string_view text);
// The custom-field key a variable key stands for: lower-case ASCII letters and digits joined by
// single "_", at most 64 characters; empty when nothing is left.
std::string normalized_field_key(std::string_view variable_key);

// Applies entries one after another on one connection, each inside its own savepoint of the
// caller's transaction, with the statements prepared once. A failed entry leaves nothing of itself.
class ContactApplier {
 public:
  explicit ContactApplier(db::Connection& connection);
  ~ContactApplier();
  ContactApplier(const ContactApplier&) = delete;
  ContactApplier& operator=(const ContactApplier&) = delete;

  // The local contact id as decimal text (or the given local id, for a deleted entry that
  // matches nothing), or the database's error text.
  Result<std::string> apply(const std::optional<std::string>& local_id, const SnapshotEntry& entry);

  // Custom keys, values and choice lists left out of the entries applied so far for being longer
  // than a contact field may hold.
  std::uint64_t values_left_out() const { return values_left_out_; }

 private:
  struct Statements;
  db::Connection& connection_;
  std::unique_ptr<Statements> statements_;
  std::chrono::year_month_day today_;
  std::uint64_t values_left_out_ = 0;
};

// One entry in its own connection and transaction.
Result<std::string> apply_contact(const Database& database, const std::optional<std::string>& local_id,
                                  const SnapshotEntry& entry);

}  // namespace quillmarsh::contact_sync
