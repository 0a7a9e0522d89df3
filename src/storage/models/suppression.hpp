/*
 * Holds the records for blocked addresses, for generated addresses and for the answers to an
 * address check and the dashboard, each with the Schema that names its JSON keys. Suppressions
 * come in singly, in bulk or as a file's text, and go out as Suppression rows. Generated addresses
 * go out as GeneratedEmail and come back from the caller to be moved into a list or exported,
 * since the storage schema has no table for them. Optional members keep "not given" or "not known"
 * apart from a real value.
 */
#pragma once
// The suppression list, generated test addresses, one address check and the dashboard counts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct Suppression {
  std::int64_t id = 0;
  std::string email;
  std::string scope;  // "global" or "list"
  // Set for scope "list" and none for "global". The foreign key removes a list's suppressions
  // along with the list, while global ones have no list to go with.
  std::optional<std::int64_t> list_id;
  std::string reason;
  std::string created_at;
  bool operator==(const Suppression&) const = default;
};

template <>
struct Schema<Suppression> {
  using R = Suppression;
  static constexpr std::string_view name = "Suppression";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("email", &R::email),
      field("scope", &R::scope),
      field("listId", &R::list_id),
      field("reason", &R::reason),
      field("createdAt", &R::created_at),
  };
};

// Carries no scope: whether list_id is present is all it has to tell a list entry from a global
// one.
struct SuppressionInput {
  std::string email;
  std::optional<std::int64_t> list_id;
  std::string reason;
  bool operator==(const SuppressionInput&) const = default;
};

template <>
struct Schema<SuppressionInput> {
  using R = SuppressionInput;
  static constexpr std::string_view name = "SuppressionInput";
  static constexpr auto fields = std::tuple{
      field("email", &R::email),
      field("listId", &R::list_id),
      field("reason", &R::reason),
  };
};

// One list and one reason apply to every address, so a batch with mixed reasons has to be sent as
// several.
struct BulkSuppressionInput {
  std::vector<std::string> emails;
  std::optional<std::int64_t> list_id;
  std::string reason;
  bool operator==(const BulkSuppressionInput&) const = default;
};

template <>
struct Schema<BulkSuppressionInput> {
  using R = BulkSuppressionInput;
  static constexpr std::string_view name = "BulkSuppressionInput";
  static constexpr auto fields = std::tuple{
      field("emails", &R::emails),
      field("listId", &R::list_id),
      field("reason", &R::reason),
  };
};

// Unlike the other two inputs it has no reason. The reason column is required and has no default,
// so the import has to supply one itself.
struct ImportSuppressionsInput {
  std::string filename;
  std::string content;
  std::optional<std::int64_t> list_id;
  bool operator==(const ImportSuppressionsInput&) const = default;
};

template <>
struct Schema<ImportSuppressionsInput> {
  using R = ImportSuppressionsInput;
  static constexpr std::string_view name = "ImportSuppressionsInput";
  static constexpr auto fields = std::tuple{
      field("filename", &R::filename),
      field("content", &R::content),
      field("listId", &R::list_id),
  };
};

struct GeneratedEmail {
  std::string email;
  // A different set from the one in EmailVerificationResult: "valid" is missing here and
  // "unverified" is added, so a status cannot be copied across unchanged in every case.
  std::string verification_status;  // "unverified", "risky" or "invalid"
  std::string verification_detail;
  bool operator==(const GeneratedEmail&) const = default;
};

template <>
struct Schema<GeneratedEmail> {
  using R = GeneratedEmail;
  static constexpr std::string_view name = "GeneratedEmail";
  static constexpr auto fields = std::tuple{
      field("email", &R::email),
      field("verificationStatus", &R::verification_status),
      field("verificationDetail", &R::verification_detail),
  };
};

// Has the members of GeneratedEmail, so the caller can send back what it was given. They are
// separate types, and a change to one has to be repeated in the other for that to keep working.
struct GeneratedEmailInput {
  std::string email;
  std::string verification_status;
  std::string verification_detail;
  bool operator==(const GeneratedEmailInput&) const = default;
};

template <>
struct Schema<GeneratedEmailInput> {
  using R = GeneratedEmailInput;
  static constexpr std::string_view name = "GeneratedEmailInput";
  static constexpr auto fields = std::tuple{
      field("email", &R::email),
      field("verificationStatus", &R::verification_status),
      field("verificationDetail", &R::verification_detail),
  };
};

struct GenerateRandomEmailsInput {
  // Unsigned, so a negative count has no form here. The starting 0 lies outside the command's
  // range.
  std::uint64_t count = 0;  // the command holds it to 1..5000
  std::string domain;
  bool verify = false;
  bool operator==(const GenerateRandomEmailsInput&) const = default;
};

template <>
struct Schema<GenerateRandomEmailsInput> {
  using R = GenerateRandomEmailsInput;
  static constexpr std::string_view name = "GenerateRandomEmailsInput";
  static constexpr auto fields = std::tuple{
      field("count", &R::count),
      field("domain", &R::domain),
      field("verify", &R::verify),
  };
};

// Only the addresses travel, not their check results, and a contact's verification_status column
// starts as "unknown" unless the move sets it.
struct MoveGeneratedEmailsInput {
  std::vector<std::string> emails;
  // Not optional, unlike the list in the suppression inputs: a move must name its target.
  std::int64_t list_id = 0;
  // Contacts require this column without a default, so each moved address needs a source.
  std::string consent_source;
  bool operator==(const MoveGeneratedEmailsInput&) const = default;
};

template <>
struct Schema<MoveGeneratedEmailsInput> {
  using R = MoveGeneratedEmailsInput;
  static constexpr std::string_view name = "MoveGeneratedEmailsInput";
  static constexpr auto fields = std::tuple{
      field("emails", &R::emails),
      field("listId", &R::list_id),
      field("consentSource", &R::consent_source),
  };
};

struct ExportGeneratedEmailsInput {
  // Each element is read through Schema<GeneratedEmailInput>, which has to stay declared above
  // this record.
  std::vector<GeneratedEmailInput> emails;
  std::string format;  // "txt" or "csv"
  std::optional<std::string> output_path;
  bool operator==(const ExportGeneratedEmailsInput&) const = default;
};

template <>
struct Schema<ExportGeneratedEmailsInput> {
  using R = ExportGeneratedEmailsInput;
  static constexpr std::string_view name = "ExportGeneratedEmailsInput";
  static constexpr auto fields = std::tuple{
      field("emails", &R::emails),
      field("format", &R::format),
      field("outputPath", &R::output_path),
  };
};

struct EmailVerificationResult {
  std::string email;
  std::string status;  // "valid", "invalid" or "risky"
  std::string detail;
  bool syntax_valid = false;
  // A completed lookup that finds no mail server gives false; one that timed out gives none. Test
  // for presence first, or an unknown result is taken for a missing server.
  std::optional<bool> domain_has_mx;  // none: no lookup made or it did not complete
  bool operator==(const EmailVerificationResult&) const = default;
};

template <>
struct Schema<EmailVerificationResult> {
  using R = EmailVerificationResult;
  static constexpr std::string_view name = "EmailVerificationResult";
  static constexpr auto fields = std::tuple{
      field("email", &R::email),
      field("status", &R::status),
      field("detail", &R::detail),
      field("syntaxValid", &R::syntax_valid),
      field("domainHasMx", &R::domain_has_mx),
  };
};

// Plain counts that start at zero, so an empty database gives a summary of zeros. Drafts and
// running campaigns do not add up to all campaigns: one in any other state is in neither count.
struct DashboardSummary {
  std::int64_t smtp_accounts = 0;
  std::int64_t verified_smtp_accounts = 0;
  std::int64_t email_lists = 0;
  std::int64_t active_contacts = 0;
  std::int64_t draft_campaigns = 0;
  std::int64_t running_campaigns = 0;
  std::int64_t sent_this_month = 0;
  bool operator==(const DashboardSummary&) const = default;
};

template <>
struct Schema<DashboardSummary> {
  using R = DashboardSummary;
  static constexpr std::string_view name = "DashboardSummary";
  static constexpr auto fields = std::tuple{
      field("smtpAccounts", &R::smtp_accounts),
      field("verifiedSmtpAccounts", &R::verified_smtp_accounts),
      field("emailLists", &R::email_lists),
      field("activeContacts", &R::active_contacts),
      field("draftCampaigns", &R::draft_campaigns),
      field("runningCampaigns", &R::running_campaigns),
      field("sentThisMonth", &R::sent_this_month),
  };
};

}  // namespace quillmarsh::models
