/*
 * Decides whether the local clock is outside business hours, picks the reply for a contact's
 * language, and sends it for one candidate. The settings row is parsed into an OffHoursConfig,
 * which the pass loads once and hands to the time check and to the sending path. For a candidate,
 * the safeguards and the 24-hour limit come first, then the choice of reply, then a claim in the
 * history, and only then delivery. The claim must come before delivery, because it decides whether
 * this pass may send at all.
 */
#include "auto_reply/off_hours.hpp"

#include <ctime>
#include <limits>

#include "auto_reply/delivery.hpp"
#include "auto_reply/history.hpp"
#include "auto_reply/safeguards.hpp"
#include "common/json_input.hpp"

namespace quillmarsh::auto_reply {

namespace {

Result<std::set<int>> read_business_days(std::string_view stored) {
  auto parsed = json_input::parse(stored);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("invalid type: expected an array of weekday numbers");
  std::set<int> days;
  for (const auto& value : *parsed) {
    // The type is tested first, so get is not called on a string or a negative number. Such a
    // value refuses the whole list.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return fail("invalid value: " + value.dump() + ", expected a whole number from 0 to 4294967295");
    }
    const auto day = value.get<std::uint64_t>();
    // Whole numbers outside the week are dropped without an error and repeats merge: [0, 1, 1, 8]
    // gives {1}.
    if (day >= 1 && day <= 7) days.insert(static_cast<int>(day));
  }
  return days;
}

// Accepts two stored shapes: ["Closed", "Back on Monday"] and an object with the members subject
// and body. Other members of the object are ignored. Blank texts pass here and are left out later,
// when a reply is chosen.
Result<models::OffHoursReply> read_reply(const std::string& key, const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      return fail("invalid reply for \"" + key + "\": expected [subject, body]");
    }
    return models::OffHoursReply{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return fail("invalid reply for \"" + key + "\": expected an object");
  for (const char* member : {"subject", "body"}) {
    auto found = value.find(member);
    if (found == value.end()) return fail("missing field `" + std::string(member) + "` in \"" + key + "\"");
    if (!found->is_string()) return fail("invalid type of `" + std::string(member) + "` in \"" + key + "\"");
  }
  return models::OffHoursReply{value["subject"].get<std::string>(), value["body"].get<std::string>()};
}

// One malformed reply refuses the whole set. A repeated key is an error too, as it would leave
// open which of the two texts counts. Keys that differ in case are not repeats and are both kept.
Result<std::map<std::string, models::OffHoursReply>> read_replies(std::string_view stored) {
  auto parsed = json_input::parse(stored, {.refuse_duplicate_keys = true});
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected an object of replies by language");
  std::map<std::string, models::OffHoursReply> replies;
  for (const auto& [key, value] : parsed->items()) {
    auto reply = read_reply(key, value);
    if (!reply) return fail(reply.error());
    replies.emplace(key, std::move(*reply));
  }
  return replies;
}

bool usable(const models::OffHoursReply& reply) { return !text::is_blank(reply.subject) && !text::is_blank(reply.body); }

constexpr std::string_view kSkipDetail24h = "Off-hours reply already sent to this sender in the last 24 hours";


}  // namespace

std::optional<int> parse_clock_time(std::string_view text) {
  const std::size_t colon = text.find(':');
  // The colon may be at index 1 or 2 with exactly two characters after it, so "9:05" passes (4 = 1
  // + 3) and "9:5" does not. This also keeps the reads at colon + 1 and colon + 2 within the text.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  int hours = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!text::is_ascii_digit(text[i])) return std::nullopt;
    hours = hours * 10 + (text[i] - '0');
  }
  if (!text::is_ascii_digit(text[colon + 1]) || !text::is_ascii_digit(text[colon + 2])) return std::nullopt;
  const int minutes = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  // "9:05" gives 9 * 60 + 5 = 545; the highest result is 1439, for "23:59".
  return hours * 60 + minutes;
}

Result<OffHoursConfig> load_off_hours_config(const Database& database) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  return load_off_hours_config(*connection);
}

Result<OffHoursConfig> load_off_hours_config(db::Connection& connection) {
  constexpr std::string_view step = "read off-hours auto-reply settings";
  auto statement = connection.prepare(
      "SELECT off_hours_auto_reply_enabled, off_hours_business_days_json, off_hours_business_start, "
      "off_hours_business_end, off_hours_default_language, off_hours_replies_json FROM settings WHERE id = 1");
  if (!statement) return db::unable(step, statement.error());
  auto row = statement->step();
  if (!row) return db::unable(step, row.error());
  if (!*row) return unable(step, "the settings row is missing");
  for (const char* column : {"off_hours_auto_reply_enabled", "off_hours_business_days_json", "off_hours_business_start",
                             "off_hours_business_end", "off_hours_default_language", "off_hours_replies_json"}) {
    // Comes before the switch is looked at, so a NULL column is an error with the feature off as
    // well.
    if (statement->is_null(column)) return unable(step, std::string("the column ") + column + " is empty");
  }
  OffHoursConfig config;
  // With the feature off, the days, times and replies are not parsed, so bad text in them cannot
  // stop a pass.
  if (statement->get_int("off_hours_auto_reply_enabled") == 0) {
    config.default_language.clear();
    return config;
  }
  config.enabled = true;
  auto days = read_business_days(statement->get_text("off_hours_business_days_json"));
  if (!days) return fail("The saved business days are invalid: " + days.error());
  config.business_days = std::move(*days);
  auto start = parse_clock_time(statement->get_text("off_hours_business_start"));
  if (!start) return fail("The saved business start time is invalid.");
  auto end = parse_clock_time(statement->get_text("off_hours_business_end"));
  if (!end) return fail("The saved business end time is invalid.");
  config.business_start = *start;
  config.business_end = *end;
  auto replies = read_replies(statement->get_text("off_hours_replies_json"));
  if (!replies) return fail("The saved off-hours replies are invalid: " + replies.error());
  config.replies = std::move(*replies);
  config.default_language = statement->get_text("off_hours_default_language");
  return config;
}

bool off_hours_active(const OffHoursConfig& config, std::chrono::system_clock::time_point now) {
  if (!config.enabled) return false;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_wday counts from Sunday = 0, while the stored days run from Monday = 1 to Sunday = 7.
  const int today = local.tm_wday == 0 ? 7 : local.tm_wday;
  const int yesterday = today == 1 ? 7 : today - 1;
  const int minute = local.tm_hour * 60 + local.tm_min;
  const int start = config.business_start;
  const int end = config.business_end;
  bool open = false;
  // The start minute is open and the end minute is not: with 9:00 to 17:00, 540 is open and 1020
  // is already off hours. With no business days stored, no minute is open.
  if (start < end) {
    open = config.business_days.contains(today) && start <= minute && minute < end;
  } else {
    // Across midnight; equal times give a 24-hour window.
    open = (config.business_days.contains(today) && minute >= start) ||
           (config.business_days.contains(yesterday) && minute < end);
  }
  return !open;
}

bool off_hours_active(const OffHoursConfig& config) { return off_hours_active(config, std::chrono::system_clock::now()); }

// Tries the contact's full tag, its part before the dash, and the default language, in that order.
// For "pt-BR" with default "en" that is pt-BR, pt, en. An unreadable tag adds nothing to the list.
std::optional<std::pair<std::string, models::OffHoursReply>> select_off_hours_reply(const OffHoursConfig& config,
                                                                                  std::string_view contact_language) {
  std::vector<std::string> wanted;
  if (auto tag = normalize_language_tag(contact_language)) {
    wanted.push_back(*tag);
    if (const std::size_t dash = tag->find('-'); dash != std::string::npos) wanted.push_back(tag->substr(0, dash));
  }
  if (auto fallback = normalize_language_tag(config.default_language)) wanted.push_back(*fallback);
  for (const std::string& key : wanted) {
    const std::string lowered = text::ascii_lower(key);
    for (const auto& [stored, reply] : config.replies) {
      // A blank reply does not end the search; the next language gets its turn. If keys differ in
      // case alone, the first usable one in byte order wins, so "EN" comes before "en".
      if (text::ascii_lower(stored) == lowered && usable(reply)) return std::pair{stored, reply};
    }
  }
  // No wanted language fits, so the first usable reply in key order is taken rather than leaving
  // the message unanswered.
  for (const auto& [stored, reply] : config.replies) {
    if (usable(reply)) return std::pair{stored, reply};
  }
  return std::nullopt;
}

runtime::Task<std::optional<AutoReplyFailure>> process_off_hours(Database database, Candidate candidate,
                                                               OffHoursConfig config, std::int64_t attempt_limit,
                                                               PassSeams seams) {
  // A recorded skip counts as success and returns none. A failure is returned if the skip itself
  // cannot be written.
  auto skip = [&](std::string detail) -> std::optional<AutoReplyFailure> {
    if (auto recorded = record_history(database, candidate, skip_entry("off_hours", std::move(detail))); !recorded) {
      return AutoReplyFailure::classify(recorded.error());
    }
    return std::nullopt;
  };
  if (auto reason = safeguard_reason(candidate)) co_return skip(*reason);
  {
    auto connection = database.connect();
    if (!connection) co_return AutoReplyFailure::classify(connection.error());
    if (replies_in_last_24_hours(*connection, candidate, /*off_hours_only=*/true) >= 1) co_return skip(std::string(kSkipDetail24h));
  }
  auto chosen = select_off_hours_reply(config, candidate.contact_language);
  // Reached before a claim exists, so the caller records this failure without an open claim left
  // behind.
  if (!chosen) co_return AutoReplyFailure::classify("No usable off-hours reply language is configured.");

  PreparedReply reply;
  reply.mode = "off_hours";
  reply.subject = text::trim(chosen->second.subject);
  reply.body = text::trim(chosen->second.body);
  reply.detail = "Off-hours reply sent";
  reply.off_hours_form = true;

  HistoryEntry claim;
  claim.mode = "off_hours";
  claim.action = "processing";
  claim.status = "processing";
  claim.reply_subject = reply.subject;
  claim.reply_body = reply.body;
  claim.detail = "Preparing off-hours reply";
  auto claimed = claim_history(database, candidate, claim, attempt_limit);
  if (!claimed) co_return AutoReplyFailure::classify(claimed.error());
  // The claim was not granted, so nothing is sent, and this is no failure to report.
  if (!*claimed) co_return std::nullopt;
  co_return co_await deliver_reply(std::move(database), std::move(candidate), std::move(reply), std::move(seams));
}

}  // namespace quillmarsh::auto_reply
