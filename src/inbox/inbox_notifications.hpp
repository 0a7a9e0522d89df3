#pragma once
// New-mail notices: one per account that received mail, in the interface language, through the
// interface's own catalogues compiled into the program.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "storage/db.hpp"

namespace quillmarsh::inbox_notifications {

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

using AccountCounts = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Nothing is read for an empty list; a switched-off setting gives no notices.
Result<std::vector<Notice>> for_accounts(const Database& database, const AccountCounts& counts);

// The translation for exactly "ms-MY" or "zh-CN"; the English text otherwise or when none is known.
std::string localized(std::string_view english, std::string_view language);

// Shows the notices; every failure shows nothing and is reported nowhere.
void notify_incoming_emails(const AppState& state, const AccountCounts& counts);

}  // namespace quillmarsh::inbox_notifications
