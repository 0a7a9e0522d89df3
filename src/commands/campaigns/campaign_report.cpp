#include "commands/campaigns/campaign_report.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "commands/audience/export_path.hpp"
#include "commands/campaigns/campaign_reads.hpp"
#include "common/replacing_file.hpp"
#include "common/text.hpp"
#include "sending/app_state.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

// The three failure texts of one list query: prepare, run, read a row.
struct ListSteps {
  std::string_view prepare, run, row;
};

// Runs `sql` for the campaign (?1) and the given keys (?2 on) and hands each row to `take`; one
// statement for the whole list.
template <class Take>
Status read_list(db::Connection& connection, std::string_view sql, std::int64_t campaign_id, const ListSteps& steps,
                 Take take, std::initializer_list<std::int64_t> keys = {}) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(steps.prepare, statement.error());
  statement->bind(1, campaign_id);
  int index = 2;
  for (const std::int64_t key : keys) statement->bind(index++, key);
  for (bool first = true;; first = false) {
    auto row = statement->step();
    // The first step runs the query; a later failure is one row that could not be read.
    if (!row) return unable(first ? steps.run : steps.row, row.error());
    if (!*row) return {};
    take(*statement);
  }
}

constexpr std::string_view kDeliveryReportFrom =
    "SELECT d.id, d.campaign_id, d.contact_id, c.email, d.smtp_account_id, a.name AS account_name, d.status, "
    "d.attempt_count, d.provider_response, d.error_category, d.queued_at, d.sent_at, d.next_attempt_at, d.updated_at "
    "FROM deliveries d JOIN contacts c ON c.id = d.contact_id LEFT JOIN smtp_accounts a ON a.id = d.smtp_account_id ";

const std::string kDeliveriesSql = std::string(kDeliveryReportFrom) + "WHERE d.campaign_id = ?1 ORDER BY d.id";
// One page of them: ?2 rows skipped, at most ?3 read. Walks every row it skips.
const std::string kDeliveryWindowSql = kDeliveriesSql + " LIMIT ?3 OFFSET ?2";
// At most ?3 of them after delivery ?2, and the last ?3 before it (read from ?2 down, then put in
// delivery order): a seek to the key, however deep the page.
const std::string kDeliveriesAfterSql =
    std::string(kDeliveryReportFrom) + "WHERE d.campaign_id = ?1 AND d.id > ?2 ORDER BY d.id LIMIT ?3";
const std::string kDeliveriesBeforeSql = "SELECT * FROM (" + std::string(kDeliveryReportFrom) +
                                         "WHERE d.campaign_id = ?1 AND d.id < ?2 ORDER BY d.id DESC LIMIT ?3) ORDER BY id";
// The rows the report lists (deliveries whose contact still exists), and how many of them are up to
// delivery ?2: one walk of the campaign, the same for every page.
constexpr std::string_view kDeliveryCountsSql =
    "SELECT COUNT(*) AS n, COALESCE(SUM(d.id <= ?2), 0) AS upto FROM deliveries d JOIN contacts c ON c.id = d.contact_id "
    "WHERE d.campaign_id = ?1";

// Rows changed after change ?2 (through the partial index of changed rows) and rows newer than
// delivery ?3 (a range of ids: "+" keeps the campaign's index out of it, which would walk every row).
const std::string kChangedDeliveriesSql =
    std::string(kDeliveryReportFrom) +
    "WHERE d.id IN (SELECT id FROM deliveries WHERE campaign_id = ?1 AND change_seq > ?2 AND change_seq > 0 "
    "UNION SELECT id FROM deliveries WHERE id > ?3 AND +campaign_id = ?1) ORDER BY d.id";

constexpr std::string_view kEventsSql =
    "SELECT event_type, detail, created_at FROM campaign_events WHERE campaign_id = ?1 ORDER BY id DESC";
constexpr std::string_view kNewEventsSql =
    "SELECT event_type, detail, created_at FROM campaign_events WHERE id > ?2 AND +campaign_id = ?1 ORDER BY id DESC";

// One entry per address regardless of case: its first event's id, the greatest account name and
// attribution, the latest detection.
std::string unsubscribes_sql(std::string_view condition) {
  return "SELECT MIN(u.id) AS id, MIN(u.sender_email) AS email, COALESCE(MAX(a.name), '') AS account_name, "
         "MAX(u.attribution) AS attribution, MAX(u.detected_at) AS detected_at "
         "FROM unsubscribe_events u LEFT JOIN smtp_accounts a ON a.id = u.smtp_account_id WHERE u.campaign_id = ?1 " +
         std::string(condition) + " GROUP BY lower(u.sender_email) ORDER BY MAX(u.detected_at) DESC, MIN(u.id)";
}
const std::string kUnsubscribesSql = unsubscribes_sql("");
// The entries of the addresses with unsubscribe events after event ?2, each read whole again.
const std::string kChangedUnsubscribesSql = unsubscribes_sql(
    "AND lower(u.sender_email) IN (SELECT lower(sender_email) FROM unsubscribe_events WHERE id > ?2 "
    "AND +campaign_id = ?1)");

constexpr std::string_view kUnsubscribeCountSql =
    "SELECT COUNT(DISTINCT lower(sender_email)) AS n FROM unsubscribe_events WHERE campaign_id = ?1";

// Where a refresh starts: the newest delivery id, the campaign's latest delivery change, the newest
// event and unsubscribe event ids, and the campaign's report resets. Ids are global, so a range from
// them never walks rows of other campaigns twice.
struct ReportMark {
  std::int64_t delivery = 0, change = 0, event = 0, unsubscribe = 0, resets = 0;
};

constexpr std::string_view kMarkSql =
    "SELECT (SELECT COALESCE(MAX(id), 0) FROM deliveries) AS delivery, "
    "(SELECT COALESCE(MAX(change_seq), 0) FROM deliveries WHERE campaign_id = ?1 AND change_seq > 0) AS change, "
    "(SELECT COALESCE(MAX(id), 0) FROM campaign_events) AS event, "
    "(SELECT COALESCE(MAX(id), 0) FROM unsubscribe_events) AS unsubscribe, "
    "(SELECT COALESCE(MAX(resets), 0) FROM campaign_report_resets WHERE campaign_id = ?1) AS resets";

std::string mark_text(const ReportMark& mark) {
  return std::to_string(mark.delivery) + "." + std::to_string(mark.change) + "." + std::to_string(mark.event) + "." +
         std::to_string(mark.unsubscribe) + "." + std::to_string(mark.resets);
}

// Five non-negative decimal numbers joined by ".", as mark_text writes them.
std::optional<ReportMark> parse_mark(std::string_view text) {
  std::array<std::int64_t, 5> values{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, values[i]);
    if (error != std::errc() || end == first || values[i] < 0 || *first == '+') return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
  }
  if (at != text.size()) return std::nullopt;
  return ReportMark{values[0], values[1], values[2], values[3], values[4]};
}

models::DeliveryReport delivery_from_row(const db::Statement& row) {
  models::DeliveryReport d;
  d.id = row.get_int("id");
  d.campaign_id = row.get_int("campaign_id");
  d.contact_id = row.get_int("contact_id");
  d.email = row.get_text("email");
  d.smtp_account_id = row.get_optional_int("smtp_account_id");
  d.smtp_account_name = row.get_optional_text("account_name");
  d.status = row.get_text("status");
  d.attempt_count = row.get_int("attempt_count");
  d.provider_response = row.get_text("provider_response");
  d.error_category = row.get_text("error_category");
  d.queued_at = row.get_text("queued_at");
  d.sent_at = row.get_optional_text("sent_at");
  d.next_attempt_at = row.get_optional_text("next_attempt_at");
  d.updated_at = row.get_text("updated_at");
  return d;
}

// One worksheet being filled, with the widest text seen per column: the writer has no auto-fit.
class Sheet {
 public:
  Sheet(lxw_worksheet* sheet, std::size_t columns) : sheet_(sheet), widths_(columns, 0) {}

  // `value` ends in a NUL, as a std::string's or SQLite's text does.
  lxw_error text(lxw_row_t row, lxw_col_t col, std::string_view value) {
    note(col, text::length_in_characters(value));
    return worksheet_write_string(sheet_, row, col, value.empty() ? "" : value.data(), nullptr);
  }
  lxw_error number(lxw_row_t row, lxw_col_t col, std::int64_t value) {
    note(col, std::to_string(value).size());
    return worksheet_write_number(sheet_, row, col, static_cast<double>(value), nullptr);
  }
  void fit() {
    for (std::size_t col = 0; col < widths_.size(); ++col) {
      const double width = std::min<double>(255.0, static_cast<double>(widths_[col]) + 2.0);
      worksheet_set_column(sheet_, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col), width, nullptr);
    }
  }

 private:
  void note(lxw_col_t col, std::size_t width) { widths_[col] = std::max(widths_[col], width); }
  lxw_worksheet* sheet_;
  std::vector<std::size_t> widths_;
};

std::unexpected<std::string> lxw_failure(std::string_view step, lxw_error error) {
  return fail(std::string(step) + lxw_strerror(error));
}

// The three lists of a report: whole, or (with `from`) what changed after that mark.
struct ReportLists {
  std::vector<models::DeliveryReport> deliveries;
  std::vector<models::CampaignEvent> events;
  std::vector<models::UnsubscribeReport> unsubscribes;
};

constexpr ListSteps kDeliverySteps{"prepare delivery reports", "read delivery reports", "read a delivery report"};

// The deliveries go to `delivery` one row at a time; the events and unsubscribes into `lists`.
// The events and unsubscribes, whole or (with `from`) what changed after that mark.
Status read_side_lists(db::Connection& connection, std::int64_t campaign_id, const ReportMark* from,
                       ReportLists& lists) {
  const ListSteps event_steps{"prepare campaign events", "read campaign events", "read a campaign event"};
  const auto event = [&](const db::Statement& row) {
    lists.events.push_back({row.get_text("event_type"), row.get_text("detail"), row.get_text("created_at")});
  };
  if (auto done = from ? read_list(connection, kNewEventsSql, campaign_id, event_steps, event, {from->event})
                       : read_list(connection, kEventsSql, campaign_id, event_steps, event);
      !done) {
    return done;
  }
  const ListSteps unsubscribe_steps{"prepare unsubscribe reports", "read unsubscribe reports",
                                    "read an unsubscribe report"};
  const auto unsubscribe = [&](const db::Statement& row) {
    lists.unsubscribes.push_back({row.get_int("id"), row.get_text("email"), row.get_text("account_name"),
                                  row.get_text("attribution"), row.get_text("detected_at")});
  };
  return from ? read_list(connection, kChangedUnsubscribesSql, campaign_id, unsubscribe_steps, unsubscribe,
                          {from->unsubscribe})
              : read_list(connection, kUnsubscribesSql, campaign_id, unsubscribe_steps, unsubscribe);
}

template <class Delivery>
Status read_lists(db::Connection& connection, std::int64_t campaign_id, const ReportMark* from, Delivery delivery,
                  ReportLists& lists) {
  if (auto done = from ? read_list(connection, kChangedDeliveriesSql, campaign_id, kDeliverySteps, delivery,
                                   {from->change, from->delivery})
                       : read_list(connection, kDeliveriesSql, campaign_id, kDeliverySteps, delivery);
      !done) {
    return done;
  }
  return read_side_lists(connection, campaign_id, from, lists);
}

// A delivery sink that keeps the records.
auto keep_deliveries(ReportLists& lists) {
  return [&lists](const db::Statement& row) { lists.deliveries.push_back(delivery_from_row(row)); };
}

// The deliveries' JSON array written into `out` as the rows are read. Once a first share of rows shows
// their size, the rest is reserved at once, so the text is not copied as it grows (which would hold
// it twice).
class DeliveriesText {
 public:
  DeliveriesText(std::string& out, std::int64_t expected) : out_(out), expected_(expected) { out_ += '['; }
  void operator()(const db::Statement& row) {
    if (written_ > 0) out_ += ',';
    out_ += models::to_json_text(delivery_from_row(row));
    if (++written_ == kSample && expected_ > written_) {
      const std::size_t each = (out_.size() - start_) / kSample + 1;
      out_.reserve(out_.size() + static_cast<std::size_t>(expected_ - written_) * each * 9 / 8 + 64);
    }
  }
  void close() { out_ += ']'; }

 private:
  static constexpr std::int64_t kSample = 1000;
  std::string& out_;
  std::int64_t expected_;
  std::int64_t written_ = 0;
  std::size_t start_ = out_.size();
};

// The number of the campaign's deliveries, for the text's room: an estimate, so a failure only costs room.
std::int64_t delivery_count(db::Connection& connection, std::int64_t campaign_id) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM deliveries WHERE campaign_id = ?1");
  if (!statement) return 0;
  statement->bind(1, campaign_id);
  auto row = statement->step();
  return row && *row ? statement->get_int_at(0) : 0;
}

// One row of one statement, under the failure text of `step`.
template <class Take>
Status read_one(db::Connection& connection, std::string_view sql, std::int64_t campaign_id, std::string_view step,
                Take take) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(step, statement.error());
  statement->bind(1, campaign_id);
  auto row = statement->step();
  if (!row) return unable(step, row.error());
  if (!*row) return quillmarsh::unable(step, "Query returned no rows");
  take(*statement);
  return {};
}

}  // namespace

Result<models::CampaignReport> get_campaign_report(AppState& state, std::int64_t campaign_id) {
  return campaign_report(state.database, campaign_id);
}

namespace {

// The report of every list read whole, its deliveries left to whoever read them.
models::CampaignReport whole_report(models::Campaign campaign, ReportLists& lists) {
  models::CampaignReport report{std::move(campaign), {}, std::move(lists.events), 0, std::move(lists.unsubscribes)};
  report.unsubscribe_count = static_cast<std::int64_t>(report.unsubscribes.size());
  return report;
}

// `read(connection, campaign)` once the campaign is found, on a connection of its own inside one read
// transaction, so that everything it reads comes from the same snapshot.
template <class Read>
auto read_in_snapshot(const Database& database, std::int64_t campaign_id, Read read)
    -> decltype(read(std::declval<db::Connection&>(), std::declval<models::Campaign>())) {
  auto campaign = campaign_by_id(database, campaign_id);
  if (!campaign) return std::unexpected(std::move(campaign.error()));
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto snapshot = db::Transaction::begin(*connection, db::Transaction::Kind::deferred);
  if (!snapshot) return unable("read delivery reports", snapshot.error());
  auto result = read(*connection, std::move(*campaign));
  (void)snapshot->commit();
  return result;
}

// The report with its deliveries handed to `delivery` one row at a time (its own list left empty).
template <class Delivery>
Result<models::CampaignReport> read_report(const Database& database, std::int64_t campaign_id, Delivery delivery) {
  return read_in_snapshot(database, campaign_id,
                          [&](db::Connection& connection, models::Campaign campaign) -> Result<models::CampaignReport> {
                            ReportLists lists;
                            if (auto done = read_lists(connection, campaign_id, nullptr, delivery, lists); !done) {
                              return std::unexpected(done.error());
                            }
                            return whole_report(std::move(campaign), lists);
                          });
}

template <class Delivery>
Result<models::CampaignReportChanges> read_report_changes(const Database& database, std::int64_t campaign_id,
                                                          std::string_view since, Delivery delivery) {
  std::optional<ReportMark> from;
  if (!since.empty()) {
    from = parse_mark(since);
    if (!from) return fail("The report's latest change is not one this program gave.");
  }
  // The mark and the lists come from one snapshot, so nothing written between them is either missed or
  // counted twice by the next refresh.
  return read_in_snapshot(database, campaign_id, [&](db::Connection& connection, models::Campaign campaign)
                                                     -> Result<models::CampaignReportChanges> {
    ReportMark now;
    if (auto done = read_one(connection, kMarkSql, campaign_id, "read delivery reports",
                             [&](const db::Statement& row) {
                               now = {row.get_int("delivery"), row.get_int("change"), row.get_int("event"),
                                      row.get_int("unsubscribe"), row.get_int("resets")};
                             });
        !done) {
      return std::unexpected(done.error());
    }
    models::CampaignReportChanges changes;
    changes.campaign = std::move(campaign);
    changes.whole = !from || from->resets != now.resets;
    ReportLists lists;
    if (auto done = read_lists(connection, campaign_id, changes.whole ? nullptr : &*from, delivery, lists); !done) {
      return std::unexpected(done.error());
    }
    if (changes.whole) {
      changes.unsubscribe_count = static_cast<std::int64_t>(lists.unsubscribes.size());
    } else if (auto done = read_one(connection, kUnsubscribeCountSql, campaign_id, "read unsubscribe reports",
                                    [&](const db::Statement& row) { changes.unsubscribe_count = row.get_int("n"); });
               !done) {
      return std::unexpected(done.error());
    }
    changes.events = std::move(lists.events);
    changes.unsubscribes = std::move(lists.unsubscribes);
    changes.latest_change = mark_text(now);
    return changes;
  });
}

// The Deliveries sheet's cells written straight from the rows as they are read (the workbook takes
// them to disk as they come), so the export never holds the campaign's deliveries.
class DeliveryCells {
 public:
  explicit DeliveryCells(lxw_worksheet* sheet) : sheet_(sheet, kColumns.size()) {}

  lxw_error headers() {
    for (lxw_col_t col = 0; col < kHeaders.size(); ++col) {
      if (auto error = sheet_.text(0, col, kHeaders[col])) return error;
    }
    return LXW_NO_ERROR;
  }
  void operator()(const db::Statement& d) {
    if (error_) return;
    if (positions_.empty()) {
      for (std::string_view name : kColumns) {
        int at = -1;
        for (int i = 0; i < d.column_count(); ++i) {
          if (d.column_name(i) == name) at = i;
        }
        positions_.push_back(at);
      }
    }
    for (lxw_col_t col = 0; col < kColumns.size() && !error_; ++col) {
      const int at = positions_[col];
      if (col == kAttempts) {
        error_ = sheet_.number(row_, col, at < 0 ? 0 : d.get_int_at(at));
        if (error_) step_ = "Unable to write report attempts: ";
      } else {
        error_ = sheet_.text(row_, col, at < 0 ? std::string_view() : d.text_view_at(at));
      }
    }
    ++row_;
  }
  // The first failure, with its text's opening; LXW_NO_ERROR when every cell was written.
  lxw_error error() const { return error_; }
  std::string_view step() const { return step_; }
  void fit() { sheet_.fit(); }

 private:
  static constexpr std::array<std::string_view, 10> kColumns{
      "email",      "status",  "account_name",    "attempt_count", "provider_response", "error_category",
      "queued_at", "sent_at", "next_attempt_at", "updated_at"};
  static constexpr std::array<const char*, 10> kHeaders{"Email",          "Status",   "SMTP account",   "Attempts",
                                                        "Provider response", "Error category", "Queued at",
                                                        "Sent at",        "Next attempt at", "Updated at"};
  static constexpr lxw_col_t kAttempts = 3;
  Sheet sheet_;
  std::vector<int> positions_;
  lxw_row_t row_ = 1;
  lxw_error error_ = LXW_NO_ERROR;
  std::string_view step_ = "Unable to write the report: ";
};

// Every cell of the workbook, the deliveries as they are read; the caller saves or discards it.
Status fill_workbook(lxw_workbook* workbook, const Database& database, std::int64_t campaign_id) {
  lxw_worksheet* deliveries = workbook_add_worksheet(workbook, "Deliveries");
  if (!deliveries) return fail("Unable to name the report worksheet: the worksheet could not be added");
  DeliveryCells cells(deliveries);
  if (auto error = cells.headers()) return lxw_failure("Unable to write report headers: ", error);
  auto report = read_report(database, campaign_id, std::ref(cells));
  if (!report) return std::unexpected(std::move(report.error()));
  if (auto error = cells.error()) return lxw_failure(cells.step(), error);
  cells.fit();

  lxw_worksheet* unsubscribes = workbook_add_worksheet(workbook, "Unsubscribes");
  if (!unsubscribes) return fail("Unable to name the unsubscribe worksheet: the worksheet could not be added");
  Sheet second(unsubscribes, 4);
  static constexpr std::array<const char*, 4> kUnsubscribeHeaders{"Email", "Detected at", "IMAP account", "Attribution"};
  for (lxw_col_t col = 0; col < kUnsubscribeHeaders.size(); ++col) {
    if (auto error = second.text(0, col, kUnsubscribeHeaders[col])) {
      return lxw_failure("Unable to write unsubscribe report headers: ", error);
    }
  }
  lxw_row_t row = 1;
  for (const auto& u : report->unsubscribes) {
    const std::array<const std::string*, 4> cells{&u.email, &u.detected_at, &u.account_name, &u.attribution};
    for (lxw_col_t col = 0; col < cells.size(); ++col) {
      if (auto error = second.text(row, col, *cells[col])) {
        return lxw_failure("Unable to write the unsubscribe report: ", error);
      }
    }
    ++row;
  }
  second.fit();
  return {};
}

// The record's JSON text with the deliveries' array written row by row: the record is written with
// an empty list, and the rows' text takes that list's place. `read` reads the record with a sink.
template <class Read>
Result<std::string> report_text(const Database& database, std::int64_t campaign_id, Read read,
                                std::optional<std::int64_t> rows_expected = std::nullopt) {
  std::int64_t expected = rows_expected.value_or(0);
  if (!rows_expected) {
    if (auto connection = database.connect()) expected = delivery_count(*connection, campaign_id);
  }
  std::string text;
  DeliveriesText rows(text, expected);
  auto record = read(std::ref(rows));
  if (!record) return std::unexpected(std::move(record.error()));
  rows.close();
  const std::string whole = models::to_json_text(*record);
  constexpr std::string_view kEmpty = "\"deliveries\":[]";
  // The campaign, first, is a record without such a key, and quotes inside strings are escaped.
  const std::size_t at = whole.find(kEmpty);
  if (at == std::string::npos) return fail("Unable to write the campaign report.");
  const std::size_t list = at + kEmpty.size() - 2;
  text.insert(0, whole, 0, list);
  text.append(whole, list + 2);
  return text;
}

}  // namespace

Result<models::CampaignReport> campaign_report(const Database& database, std::int64_t campaign_id) {
  ReportLists lists;
  auto report = read_report(database, campaign_id, keep_deliveries(lists));
  if (report) report->deliveries = std::move(lists.deliveries);
  return report;
}

Result<models::CampaignReportChanges> get_campaign_report_changes(AppState& state, std::int64_t campaign_id,
                                                                  std::string_view since) {
  return campaign_report_changes(state.database, campaign_id, since);
}

Result<models::CampaignReportChanges> campaign_report_changes(const Database& database, std::int64_t campaign_id,
                                                              std::string_view since) {
  ReportLists lists;
  auto changes = read_report_changes(database, campaign_id, since, keep_deliveries(lists));
  if (changes) changes->deliveries = std::move(lists.deliveries);
  return changes;
}

Result<std::string> campaign_report_json(const Database& database, std::int64_t campaign_id) {
  return report_text(database, campaign_id, [&](auto sink) { return read_report(database, campaign_id, sink); });
}

Result<std::string> campaign_report_changes_json(const Database& database, std::int64_t campaign_id,
                                                 std::string_view since) {
  return report_text(database, campaign_id,
                     [&](auto sink) { return read_report_changes(database, campaign_id, since, sink); });
}

Result<std::string> campaign_report_window_json(const Database& database, std::int64_t campaign_id,
                                                std::int64_t offset, std::int64_t limit) {
  return campaign_report_page_json(database, campaign_id, {ReportPage::From::offset, offset, limit});
}

Result<std::string> campaign_report_page_json(const Database& database, std::int64_t campaign_id,
                                              const ReportPage& page) {
  const std::int64_t limit = page.limit;
  if (page.at < 0 || limit < 1 || limit > kReportWindowLimit) {
    return fail("The report's page is out of range: from 0 on, 1 to " + std::to_string(kReportWindowLimit) +
                " deliveries.");
  }
  using From = ReportPage::From;
  std::int64_t total = 0, offset = 0, after = 0;
  // The counts, the page and its place come from one snapshot, so the pager never counts rows the page
  // lacks.
  auto read = [&](auto sink) {
    return read_in_snapshot(database, campaign_id, [&](db::Connection& connection, models::Campaign campaign)
                                                       -> Result<models::CampaignReport> {
      // Rows up to the key: those before the page after it, or those the page before it ends.
      const std::int64_t upto = page.from == From::after ? page.at : page.from == From::before ? page.at - 1 : -1;
      std::int64_t counted = 0;
      if (auto done = read_list(connection, kDeliveryCountsSql, campaign_id, kDeliverySteps,
                                [&](const db::Statement& row) {
                                  total = row.get_int("n");
                                  counted = row.get_int("upto");
                                },
                                {upto});
          !done) {
        return std::unexpected(done.error());
      }
      // The page before a key that fewer rows precede than fill one is the first page.
      From from = page.from;
      std::int64_t key = page.at;
      if (from == From::before && counted < limit) {
        from = From::after;
        key = 0;
        counted = 0;
      }
      std::optional<std::int64_t> first_id;
      auto rows = [&](const db::Statement& row) {
        if (!first_id) first_id = row.get_int("id");
        sink(row);
      };
      const std::string& sql = from == From::offset  ? kDeliveryWindowSql
                               : from == From::after ? kDeliveriesAfterSql
                                                     : kDeliveriesBeforeSql;
      if (auto done = read_list(connection, sql, campaign_id, kDeliverySteps, rows, {key, limit}); !done) {
        return std::unexpected(done.error());
      }
      // Where the page stands, and the key its refresh asks after: the one it was asked by, else the
      // id just before its first row (or, for an empty page, past every delivery).
      offset = from == From::offset ? key : from == From::after ? counted : counted - limit;
      if (from == From::after) {
        after = key;
      } else if (first_id) {
        after = *first_id - 1;
      } else {
        auto last = connection.prepare("SELECT COALESCE(MAX(id), 0) FROM deliveries");
        if (!last) return unable("read delivery reports", last.error());
        auto row = last->step();
        if (!row) return unable("read delivery reports", row.error());
        after = *row ? last->get_int_at(0) : 0;
      }
      ReportLists lists;
      if (auto done = read_side_lists(connection, campaign_id, nullptr, lists); !done) {
        return std::unexpected(done.error());
      }
      return whole_report(std::move(campaign), lists);
    });
  };
  auto text = report_text(database, campaign_id, read, limit);
  if (!text) return text;
  // The page's place in the whole, after the record's own keys.
  text->pop_back();
  *text += ",\"deliveryOffset\":" + std::to_string(offset) + ",\"deliveryTotal\":" + std::to_string(total) +
           ",\"deliveryAfter\":" + std::to_string(after) + "}";
  return text;
}

std::string report_file_name(std::string_view campaign_name, std::chrono::system_clock::time_point now) {
  std::string cleaned;
  for (std::size_t i = 0; i < campaign_name.size(); ++i) {
    const char c = campaign_name[i];
    if (text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '_') {
      cleaned += c;
      continue;
    }
    // One "-" per character: the continuation bytes of a multi-byte character add nothing.
    cleaned += '-';
    while (i + 1 < campaign_name.size() && (static_cast<unsigned char>(campaign_name[i + 1]) & 0xC0) == 0x80) ++i;
  }
  const auto first = cleaned.find_first_not_of('-');
  cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of('-') - first + 1);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return cleaned + "-" + stamp + "-report.xlsx";
}

Result<std::string> export_campaign_report(AppState& state, std::int64_t campaign_id,
                                           const std::optional<std::string>& output_path) {
  return export_campaign_report(state.database, campaign_id, output_path);
}

Result<std::string> export_campaign_report(const Database& database, std::int64_t campaign_id,
                                           const std::optional<std::string>& output_path) {
  auto campaign = campaign_by_id(database, campaign_id);
  if (!campaign) return std::unexpected(std::move(campaign.error()));
  auto destination =
      export_path(database, output_path, report_file_name(campaign->name, std::chrono::system_clock::now()), "xlsx");
  if (!destination) return std::unexpected(std::move(destination.error()));

  // libxlsxwriter writes only to a named file: one of a private folder, then put in the destination's place.
  auto saved = replace_file_by(*destination, "save the Excel report", [&](const std::filesystem::path& partial) -> Status {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;  // rows go to disk as they are written
    lxw_workbook* workbook = workbook_new_opt(partial.c_str(), &options);
    if (!workbook) return fail("Unable to save the Excel report: the workbook could not be created");
    if (auto filled = fill_workbook(workbook, database, campaign_id); !filled) {
      lxw_workbook_free(workbook);
      return std::unexpected(filled.error());
    }
    errno = 0;
    if (lxw_error error = workbook_close(workbook)) {
      // Looked at before the cut-short file goes and gives its room back.
      return fail("Unable to save the Excel report: " + export_failure_cause(partial.parent_path(), lxw_strerror(error)));
    }
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return destination->string();
}

Result<models::DashboardSummary> dashboard_summary(AppState& state) { return dashboard_summary(state.database); }

Result<models::DashboardSummary> dashboard_summary(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // The month's sends are ranges over the sent_at indexes; "now" is UTC in SQLite.
  auto statement = connection->prepare(
      "SELECT (SELECT COUNT(*) FROM smtp_accounts) AS smtp_accounts, "
      "(SELECT COUNT(*) FROM smtp_accounts WHERE is_verified = 1) AS verified_smtp_accounts, "
      "(SELECT COUNT(*) FROM email_lists) AS email_lists, "
      "(SELECT COUNT(*) FROM contacts WHERE status = 'subscribed' AND archived_at IS NULL AND consent <> 'opt_out' "
      "AND email <> '' AND verification_status NOT IN ('invalid', 'incomplete')) AS active_contacts, "
      "(SELECT COUNT(*) FROM campaigns WHERE status = 'draft') AS draft_campaigns, "
      "(SELECT COUNT(*) FROM campaigns WHERE status = 'running') AS running_campaigns, "
      "(SELECT COUNT(*) FROM deliveries WHERE sent_at >= datetime('now', 'start of month') AND status = 'successful') + "
      "(SELECT COUNT(*) FROM integration_deliveries WHERE sent_at >= datetime('now', 'start of month') "
      "AND status = 'successful') AS sent_this_month");
  if (!statement) return unable("read the dashboard summary", statement.error());
  auto row = statement->step();
  if (!row) return unable("read the dashboard summary", row.error());
  if (!*row) return quillmarsh::unable("read the dashboard summary", "Query returned no rows");
  return models::DashboardSummary{statement->get_int("smtp_accounts"),   statement->get_int("verified_smtp_accounts"),
                                  statement->get_int("email_lists"),     statement->get_int("active_contacts"),
                                  statement->get_int("draft_campaigns"), statement->get_int("running_campaigns"),
                                  statement->get_int("sent_this_month")};
}

}  // namespace quillmarsh::commands
