/*
 * Turns database rows into account and sender-domain models. One column table per model drives
 * both halves of a read: the select list is generated from it, and the fetched row is checked
 * against it before the first getter runs. That order matters because the getters answer a missing
 * or NULL column with 0 or an empty text, so a damaged value could otherwise pass for a real one.
 * The statement must already be stepped onto a row when it reaches a reader.
 */
#include "storage/account_rows.hpp"

#include <array>

#include "storage/daily_sent_count.hpp"
#include "storage/typed_row.hpp"

namespace quillmarsh {

namespace {

using db::Stored;

// An entry holds the result name, the expected storage class, whether NULL is accepted, and the
// SQL expression. The names must match those smtp_account_from_row asks for. The array size has to
// change with the list, since too large a size would leave blank columns at the end.
constexpr std::array<db::TypedColumn, 16> kAccountColumns{{
    {"id", Stored::integer, false, "a.id"},
    {"name", Stored::text, false, "a.name"},
    {"provider", Stored::text, false, "a.provider"},
    {"host", Stored::text, false, "a.host"},
    {"port", Stored::integer, false, "a.port"},
    {"security", Stored::text, false, "a.security"},
    {"username", Stored::text, false, "a.username"},
    {"from_email", Stored::text, false, "a.from_email"},
    {"reply_to_email", Stored::text, false, "a.reply_to_email"},
    {"from_name", Stored::text, false, "a.from_name"},
    {"default_limit", Stored::integer, false, "a.default_limit"},
    {"is_active", Stored::integer, false, "a.is_active"},
    {"is_verified", Stored::integer, false, "a.is_verified"},
    {"verification_recipient", Stored::text, false, "a.verification_recipient"},
    {"last_tested_at", Stored::text, true, "a.last_tested_at"},
    {"created_at", Stored::text, false, "a.created_at"},
}};

constexpr std::array<db::TypedColumn, 6> kDomainColumns{{
    {"id", Stored::integer, false, "d.id"},
    {"domain", Stored::text, false, "d.domain"},
    {"verification_token", Stored::text, false, "d.verification_token"},
    {"status", Stored::text, false, "d.status"},
    {"checked_at", Stored::text, true, "d.checked_at"},
    {"created_at", Stored::text, false, "d.created_at"},
}};

}  // namespace

std::string smtp_account_select_list() {
  // The counts are COUNT(*) subqueries and always integers, so they need no storage-class guard.
  return db::typed_select_list(kAccountColumns) + ", " + daily_sent_count_columns("a.id");
}

std::string smtp_account_columns_only() { return db::typed_select_list(kAccountColumns); }

Result<models::SmtpAccount> smtp_account_from_row(const db::Statement& row) {
  if (auto fits = db::check_typed_row(row, kAccountColumns, "read the SMTP account"); !fits) {
    return std::unexpected(fits.error());
  }
  models::SmtpAccount a;
  a.id = row.get_int("id");
  a.name = row.get_text("name");
  a.provider = row.get_text("provider");
  a.host = row.get_text("host");
  a.port = row.get_int("port");
  a.security = row.get_text("security");
  a.username = row.get_text("username");
  a.from_email = row.get_text("from_email");
  a.reply_to_email = row.get_text("reply_to_email");
  a.from_name = row.get_text("from_name");
  a.default_limit = row.get_int("default_limit");
  // The three counts are not in kAccountColumns, so the check above does not require them. After
  // smtp_account_columns_only they are absent from the result and get_int gives 0.
  a.campaign_sent_today = row.get_int("campaign_sent_today");
  a.test_sent_today = row.get_int("test_sent_today");
  a.carvello_sent_today = row.get_int("carvello_sent_today");
  // For example, 40 campaign, 2 test and 5 carvello messages give 47.
  a.sent_today = a.campaign_sent_today + a.test_sent_today + a.carvello_sent_today;
  a.is_active = row.get_bool("is_active");
  a.is_verified = row.get_bool("is_verified");
  a.verification_recipient = row.get_text("verification_recipient");
  a.last_tested_at = row.get_optional_text("last_tested_at");
  a.created_at = row.get_text("created_at");
  return a;
}

std::string sender_domain_select_list() { return db::typed_select_list(kDomainColumns); }

Result<models::SenderDomain> sender_domain_from_row(const db::Statement& row) {
  if (auto fits = db::check_typed_row(row, kDomainColumns, "read the sender domain"); !fits) {
    return std::unexpected(fits.error());
  }
  // The arguments go by position and several neighbours are texts, so two swapped ones would still
  // compile.
  return models::make_sender_domain(row.get_int("id"), row.get_text("domain"), row.get_text("verification_token"),
                                    row.get_text("status"), row.get_optional_text("checked_at"),
                                    row.get_text("created_at"));
}

}  // namespace quillmarsh
