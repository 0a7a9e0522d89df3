/*
 * Builds the agreement and update statuses from values the caller has already fetched, moving the
 * strings in, so callers give up the ones they pass as rvalues.
 */
#include "storage/models/agreement.hpp"

namespace quillmarsh::models {

namespace {

// Returns a view into text, not a copy, so it is valid only while the caller's characters live.
// For "  1.2\n" first is 2 and last is 4, which gives substr(2, 3), "1.2".
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  // Text made of blanks alone ends here; otherwise the arithmetic below would start from npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

AgreementStatus make_agreement_status(std::string_view asked_version, std::optional<std::string> accepted_version,
                                      std::optional<std::string> accepted_at) {
  AgreementStatus status;
  // This must run before the moves below, which empty both optionals' strings. Only the asked
  // version is trimmed, so a stored "1.2 " does not match "1.2".
  status.accepted = accepted_version && accepted_at && *accepted_version == trim_blanks(asked_version);
  status.accepted_version = std::move(accepted_version);
  status.accepted_at = std::move(accepted_at);
  return status;
}

UpdateStatus make_update_status(std::string current_version, bool available, std::optional<std::string> latest_version,
                                std::optional<std::string> notes, std::optional<std::string> download_url) {
  UpdateStatus status;
  status.configured = true;
  status.available = available;
  status.current_version = std::move(current_version);
  status.latest_version = std::move(latest_version);
  status.notes = std::move(notes);
  status.download_url = std::move(download_url);
  // The message rests on the flag alone; latest_version is not compared with current_version here.
  status.message = available ? "A newer Quillmarsh installer is available." : "Quillmarsh is up to date.";
  return status;
}

}  // namespace quillmarsh::models
