/*
 * Turns counts of newly received mail into desktop notices worded in the interface language.
 * notify_incoming_emails gets the finished notices from for_accounts and hands them to the desktop
 * one by one. for_accounts reads the switch and the language from the settings row first, then
 * looks up the account names on the same connection and fills the catalogue text with them.
 */
#include "inbox/inbox_notifications.hpp"

#include <unicode/utf8.h>

#include "common/catalog.hpp"

namespace quillmarsh::inbox_notifications {

namespace {

constexpr std::string_view kTitle = "Quillmarsh \u00B7 New email";
constexpr std::string_view kBodyOne = "New email received for {{account}}. Open Inbox to read it.";
constexpr std::string_view kBodyMany = "{{count}} new emails received for {{account}}. Open Inbox to read them.";

// Counts UTF-8 characters, not bytes: U8_FWD_1 moves i past one whole sequence, so the cut cannot
// fall inside a character. With "éa" and a count of 1, i goes from 0 to 2 and both bytes of "é"
// are kept.
std::string first_characters(const std::string& text, std::size_t count) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::size_t n = 0; n < count && i < length; ++n) U8_FWD_1(text.data(), i, length);
  return text.substr(0, static_cast<std::size_t>(i));
}

}  // namespace

std::string localized(std::string_view english, std::string_view language) {
  return catalog::text(english, language);
}

Result<std::vector<Notice>> for_accounts(const Database& database, const AccountCounts& counts) {
  std::vector<Notice> notices;
  if (counts.empty()) return notices;
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  constexpr std::string_view step = "read incoming email notification settings";
  auto settings = connection->prepare("SELECT inbox_notifications_enabled, language FROM settings WHERE id = 1");
  if (!settings) return db::unable(step, settings.error());
  auto row = settings->step();
  if (!row) return db::unable(step, row.error());
  if (!*row) return unable(step, "the settings row is missing");
  if (!settings->get_bool("inbox_notifications_enabled")) return notices;
  const std::string language = settings->get_text("language");
  for (const auto& [account_id, count] : counts) {
    if (count <= 0) continue;
    auto name = connection->prepare_cached(
        "SELECT s.name FROM smtp_accounts s JOIN imap_accounts i ON i.smtp_account_id = s.id "
        "WHERE s.id = ?1 AND i.enabled = 1");
    if (!name) return db::unable(step, name.error());
    name->bind(1, account_id);
    auto found = name->step();
    if (!found) return db::unable(step, found.error());
    // An account that is gone, has no enabled IMAP side or has a NULL name is passed over and the
    // loop goes on; a database error above ends it and gives up the notices built so far.
    if (!*found || name->is_null_at(0)) continue;
    const std::string account = first_characters(name->get_text_at(0), 100);
    // One pass: a name holding "{{count}}" keeps it literally.
    std::string body = catalog::translate(count == 1 ? kBodyOne : kBodyMany, language,
                                          {{"count", std::to_string(count)}, {"account", account}});
    notices.push_back(Notice{localized(kTitle, language), std::move(body)});
  }
  return notices;
}

void notify_incoming_emails(const AppState& state, const AccountCounts& counts) {
  auto notices = for_accounts(state.database, counts);
  if (!notices) return;
  for (const auto& notice : *notices) {
    try {
      state.app_handle.notify(notice.title, notice.body);
    } catch (...) {
      // A notice the desktop cannot show is skipped.
    }
  }
}

}  // namespace quillmarsh::inbox_notifications
