/*
 * Decides whether a message may be answered automatically, and names the first reason against it.
 * The checks run in a fixed order, sender, headers, stop request and subject, and an empty result
 * lets process_rule go on to its rules. The word lists are lower case, so texts are lowered before
 * they are searched.
 */
#include "auto_reply/safeguards.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/reply_text.hpp"
#include "common/text.hpp"

namespace quillmarsh::auto_reply {

namespace {

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  // A plain substring search, so "promotions" is caught by "promotion".
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool automatic_sender(std::string_view sender) {
  static constexpr std::array<std::string_view, 4> words = {"no-reply", "noreply", "do-not-reply", "donotreply"};
  const std::string lowered = text::to_lower(sender);
  // The no-reply words count anywhere in the address, the two system mailboxes only as its
  // complete local part.
  return contains_any(lowered, words) || lowered.starts_with("mailer-daemon@") || lowered.starts_with("postmaster@");
}

}  // namespace

std::optional<std::string> safeguard_reason(const Candidate& candidate) {
  if (automatic_sender(candidate.sender_email)) return "Automated or no-reply sender";
  const std::string auto_submitted = text::trim(text::to_lower(candidate.auto_submitted));
  // An empty value and an explicit "no" pass; anything else, such as "auto-replied", stops the
  // reply.
  if (!auto_submitted.empty() && auto_submitted != "no") return "Auto-Submitted message";
  static constexpr std::array<std::string_view, 3> bulk = {"bulk", "list", "junk"};
  if (contains_any(text::to_lower(candidate.precedence), bulk)) return "Bulk or list message";
  // The same reading as the unsubscribe decision, so no message taken as a STOP is ever answered, and
  // neither is one whose own words hold a line that says STOP.
  if (reply::asks_to_stop(candidate.text_body, candidate.html_body, candidate.senders, candidate.subject)) {
    return "Unsubscribe request";
  }
  static constexpr std::array<std::string_view, 11> subjects = {
      "verification code", "security alert", "password reset", "sign-in alert", "login alert", "one-time password",
      "newsletter", "unsubscribe", "promotion", "marketing email", "delivery status notification"};
  if (contains_any(text::to_lower(candidate.subject), subjects)) return "Automated, security, or marketing subject";
  return std::nullopt;
}

}  // namespace quillmarsh::auto_reply
