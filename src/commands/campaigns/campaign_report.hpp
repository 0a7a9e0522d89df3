#pragma once
// What a campaign did: the report the Reports page reads every 2 seconds, its XLSX workbook, and the
// dashboard's seven figures. All read-only towards the database.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/campaign_report.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh {
struct AppState;
}

namespace quillmarsh::commands {

// One query per list on one connection, whatever the campaign's size; nothing is paged.
Result<models::CampaignReport> get_campaign_report(AppState& state, std::int64_t campaign_id);
Result<models::CampaignReport> campaign_report(const Database& database, std::int64_t campaign_id);

// What changed since the answer whose `latestChange` is `since` ("" for everything): deliveries whose
// shown values changed or that are new, new events, new or changed unsubscribe entries, the campaign.
// Keyset reads on one snapshot; no query walks the campaign's deliveries unless the report was reset.
Result<models::CampaignReportChanges> get_campaign_report_changes(AppState& state, std::int64_t campaign_id,
                                                                  std::string_view since);
Result<models::CampaignReportChanges> campaign_report_changes(const Database& database, std::int64_t campaign_id,
                                                              std::string_view since);

// The two reports' JSON text, the same as their records', each delivery written as its row is read:
// the answers of the page's command, which never hold the rows or a tree of them beside the text.
Result<std::string> campaign_report_json(const Database& database, std::int64_t campaign_id);
Result<std::string> campaign_report_changes_json(const Database& database, std::int64_t campaign_id,
                                                 std::string_view since);

// The report with one page of its deliveries (at most `limit` rows in delivery order), whole events
// and unsubscribes, and after the record's keys "deliveryOffset" (the rows before the page),
// "deliveryTotal" (the rows of the whole list) and "deliveryAfter" (a delivery id the same page follows:
// the key its refresh asks after). Holds one page of rows, whatever the campaign's size.
//
// A page from a position walks the rows it skips; one after or before a delivery id seeks to it, so a
// deep page costs what the first does. The page before a key that fewer than `limit` rows precede is
// the first page.
inline constexpr std::int64_t kReportWindowLimit = 1000;
struct ReportPage {
  enum class From { offset, after, before };
  From from = From::offset;
  std::int64_t at = 0;  // the position, or the delivery id the page follows or precedes
  std::int64_t limit = kReportWindowLimit;
};
Result<std::string> campaign_report_page_json(const Database& database, std::int64_t campaign_id,
                                              const ReportPage& page);
Result<std::string> campaign_report_window_json(const Database& database, std::int64_t campaign_id,
                                                std::int64_t offset, std::int64_t limit);

// Writes the workbook ("Deliveries", "Unsubscribes") beside the destination and moves it into place,
// so a failed export leaves an existing file of that name whole. Answers the path written.
Result<std::string> export_campaign_report(AppState& state, std::int64_t campaign_id,
                                           const std::optional<std::string>& output_path);
Result<std::string> export_campaign_report(const Database& database, std::int64_t campaign_id,
                                           const std::optional<std::string>& output_path);

// The campaign's name with every character (not byte) other than an ASCII letter, digit or "_" as
// "-", trimmed of "-", then "-<UTC %Y%m%d-%H%M%S>-report.xlsx".
std::string report_file_name(std::string_view campaign_name, std::chrono::system_clock::time_point now);

// One query; the month is the current UTC month.
Result<models::DashboardSummary> dashboard_summary(AppState& state);
Result<models::DashboardSummary> dashboard_summary(const Database& database);

}  // namespace quillmarsh::commands
