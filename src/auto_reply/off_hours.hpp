#pragma once
// Off-hours replies: outside business days and hours (the local clock) every pending message gets
// one fixed reply in the sender's language, at most one per sender and account in 24 hours.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "auto_reply/types.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "storage/db.hpp"
#include "storage/models/settings.hpp"

namespace quillmarsh::auto_reply {

struct OffHoursConfig {
  bool enabled = false;
  std::string default_language;  // as stored
  std::set<int> business_days;   // 1 = Monday ... 7 = Sunday
  int business_start = 9 * 60;   // minutes since midnight
  int business_end = 17 * 60;
  std::map<std::string, models::OffHoursReply> replies;  // by stored key, byte order
};

// The shared tag rules (the unsubscribe footer uses the same function).
using text::normalize_language_tag;

// Read once per pass; invalid stored values are errors only while the feature is on.
Result<OffHoursConfig> load_off_hours_config(const Database& database);
Result<OffHoursConfig> load_off_hours_config(db::Connection& connection);

// Hours and minutes of "H:MM" / "HH:MM" (00:00 to 23:59) as minutes since midnight.
std::optional<int> parse_clock_time(std::string_view text);

// True when off-hours replies apply at `now`, read on the local time zone.
bool off_hours_active(const OffHoursConfig& config, std::chrono::system_clock::time_point now);
bool off_hours_active(const OffHoursConfig& config);

// The stored key and reply for a contact language, with its fallbacks; none when no reply is usable.
std::optional<std::pair<std::string, models::OffHoursReply>> select_off_hours_reply(const OffHoursConfig& config,
                                                                                  std::string_view contact_language);

// The off-hours path for one candidate.
runtime::Task<std::optional<AutoReplyFailure>> process_off_hours(Database database, Candidate candidate,
                                                               OffHoursConfig config, std::int64_t attempt_limit,
                                                               PassSeams seams);

}  // namespace quillmarsh::auto_reply
