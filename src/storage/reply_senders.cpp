/*
 * Collects the addresses and names under which mail answered in one account's mailbox may have
 * gone out, normalising the rows of a single query.
 */
#include "storage/reply_senders.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quillmarsh {

Result<reply::Senders> reply_senders(db::Connection& connection, std::int64_t smtp_account_id) {
  constexpr std::string_view step = "read the senders of answered mail";
  // The account itself sorts first, so its own address leads. The blank test keeps accounts with
  // empty addresses from matching one another.
  auto statement = connection.prepare(
      "SELECT s.from_email, s.from_name FROM smtp_accounts s JOIN smtp_accounts r ON r.id = ?1 "
      "WHERE s.id = r.id OR (trim(r.from_email) <> '' AND lower(trim(s.from_email)) = lower(trim(r.from_email))) "
      "ORDER BY s.id = r.id DESC, s.id");
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, smtp_account_id);
  reply::Senders senders;
  // Drops blank and repeated values and keeps first-seen order.
  auto add = [](std::vector<std::string>& list, std::string value) {
    if (!value.empty() && std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
  };
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable(step, row.error());
    if (!*row) break;
    add(senders.addresses, text::ascii_lower(text::trim(statement->get_text_at(0))));
    add(senders.names, text::trim(statement->get_text_at(1)));
  }
  return senders;
}

}  // namespace quillmarsh
