// The campaign report, its workbook read back from the sheet XML, and the dashboard's figures.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "campaigns/campaign_commands_support.hpp"
#include "commands/campaigns/campaign_reads.hpp"
#include "commands/campaigns/campaign_report.hpp"
#include "commands/campaigns/save_campaign.hpp"
#include "common/text.hpp"
#include "sending/deliveries.hpp"
#include "storage/models/json.hpp"
#include "test_support/run_program.hpp"
#include "test_support/small_disk.hpp"

using namespace quillmarsh;
using quillmarsh::test::CampaignCommands;

namespace {

// Adds to the command fixture what the report tests share: a saved campaign with a chosen name,
// unsubscribe rows written straight to the tables, and readers that turn an exported workbook back
// into comparable cell texts.
class Report : public CampaignCommands {
 protected:
  std::int64_t list = store.list("Alpha");
  std::int64_t account = store.account(0);

  std::int64_t saved(const std::string& name = "Spring news") {
    auto in = input({list}, account);
    in.name = name;
    auto campaign = commands::save_campaign(state, in);
    EXPECT_TRUE(campaign) << campaign.error();
    return campaign ? campaign->id : 0;
  }
  // An unsubscribe of `sender` read from a message to `through`.
  void unsubscribe(std::int64_t campaign, std::int64_t through, const std::string& sender, const std::string& attribution,
                   const std::string& detected_at) {
    // The event row refers to an incoming message, so the message is inserted first and its id
    // passed on. Raising uid_ on each call keeps the messages distinct within an account, and
    // detected_at is left to the caller because the report orders by it.
    auto mail = store.exec("INSERT INTO incoming_emails (smtp_account_id, uid, received_at) VALUES (?1, ?2, '2026-01-01')",
                           {std::to_string(through), std::to_string(++uid_)});
    store.exec("INSERT INTO unsubscribe_events (incoming_email_id, campaign_id, smtp_account_id, sender_email, attribution, "
               "detected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               {std::to_string(mail), std::to_string(campaign), std::to_string(through), sender, attribution, detected_at});
  }
  std::string sheet(const std::filesystem::path& workbook, const std::string& part) {
    // An xlsx file is a zip archive, and "unzip -p" writes one member to standard output. The exit
    // code is checked so that a part absent from the archive is reported here, not as an empty
    // sheet later.
    auto run = test::run_program({"unzip", "-p", workbook.string(), part});
    EXPECT_EQ(run.exit_code, 0) << part;
    return run.output;
  }
  // The rows of a sheet as cell texts ("n:" before a number), empty cells left out.
  std::vector<std::vector<std::string>> rows(const std::string& xml) {
    std::vector<std::vector<std::string>> out;
    // The lazy match ends each row at its first closing tag. In this regex grammar a dot does not
    // match a line break, so a row has to stand on one line of the XML.
    static const std::regex row_re("<row[^>]*>(.*?)</row>");
    // Group 1 is the column letters, group 3 an inline text and group 4 a number. A cell with
    // neither does not match and is skipped, so a position in the result can differ from the
    // column's number.
    static const std::regex cell_re("<c r=\"([A-Z]+)[0-9]+\"[^>]*?(t=\"inlineStr\")?[^>]*>(?:<is><t[^>]*>(.*?)</t></is>|<v>(.*?)</v>)</c>");
    for (std::sregex_iterator r(xml.begin(), xml.end(), row_re), end; r != end; ++r) {
      std::vector<std::string> cells;
      // The cell iterators point into this string, so it has to be a named copy that lives as long
      // as the inner loop; a temporary would leave them dangling.
      const std::string body = (*r)[1];
      for (std::sregex_iterator c(body.begin(), body.end(), cell_re); c != end; ++c) {
        // Testing whether group 3 took part, not whether it is empty, keeps an empty text apart
        // from a number. A cell D2 holding the number 3 becomes "D=n:3". XML escapes are left as
        // they are in the file.
        cells.push_back((*c)[1].str() + "=" + ((*c)[3].matched ? (*c)[3].str() : "n:" + (*c)[4].str()));
      }
      out.push_back(cells);
    }
    return out;
  }

 private:
  int uid_ = 0;
};

}  // namespace

TEST_F(Report, ListsDeliveriesByIdEventsNewestFirstAndOneUnsubscribePerAddress) {
  auto campaign = saved();
  auto other = saved("Other");
  // A second account with its own name shows which of two merged unsubscribe events supplied the
  // account name.
  auto named = store.account(0);
  store.exec("UPDATE smtp_accounts SET name = 'Zeta' WHERE id = ?1", {std::to_string(named)});
  auto a = store.delivery(campaign, store.contact("a@example.com", list), "successful");
  auto b = store.delivery(campaign, store.contact("b@example.com", list), "pending");
  auto gone = store.contact("gone@example.com", list);
  store.delivery(campaign, gone, "failed");
  store.delivery(other, store.contact("x@example.com", list), "successful");
  store.exec("UPDATE deliveries SET smtp_account_id = ?1, attempt_count = 2, sent_at = '2026-03-01 10:00:00' WHERE id = ?2",
             {std::to_string(account), std::to_string(a)});
  {
    // With foreign keys enforced, the contact could not be removed while leaving its delivery
    // behind. SQLite keeps this setting per connection, so switching it off on this one leaves
    // others as they were, and the block closes it before the test goes on.
    auto c = store.connection();
    ASSERT_TRUE(c.execute("PRAGMA foreign_keys = OFF; DELETE FROM contacts WHERE id = " + std::to_string(gone)));
  }
  store.exec("INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (?1, 'started', 'one'), (?1, 'paused', 'two')",
             {std::to_string(campaign)});
  // The first two events are one address in different letter case, read through different
  // accounts. Together with the early@ event they make two entries out of three events; the event
  // of the other campaign must not appear.
  unsubscribe(campaign, account, "Reader@Example.com", "sender_fallback", "2026-03-02 09:00:00");
  unsubscribe(campaign, named, "reader@example.COM", "message_id", "2026-03-04 09:00:00");
  unsubscribe(campaign, account, "early@example.com", "unattributed", "2026-03-03 09:00:00");
  unsubscribe(other, account, "other@example.com", "unattributed", "2026-03-09 09:00:00");

  auto report = commands::get_campaign_report(state, campaign);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->campaign.id, campaign);
  ASSERT_EQ(report->deliveries.size(), 2u);  // the removed contact's delivery is left out
  EXPECT_EQ(report->deliveries[0].id, a);
  EXPECT_EQ(report->deliveries[0].email, "a@example.com");
  EXPECT_EQ(report->deliveries[0].smtp_account_id, account);
  EXPECT_EQ(report->deliveries[0].smtp_account_name, "Account");
  EXPECT_EQ(report->deliveries[0].attempt_count, 2);
  EXPECT_EQ(report->deliveries[0].sent_at, "2026-03-01 10:00:00");
  EXPECT_EQ(report->deliveries[1].id, b);
  EXPECT_EQ(report->deliveries[1].smtp_account_id, std::nullopt);
  EXPECT_EQ(report->deliveries[1].smtp_account_name, std::nullopt);
  ASSERT_EQ(report->events.size(), 2u);
  EXPECT_EQ(report->events[0].event_type, "paused");
  EXPECT_EQ(report->events[1].event_type, "started");
  ASSERT_EQ(report->unsubscribe_count, 2);
  ASSERT_EQ(report->unsubscribes.size(), 2u);
  // The merged entry comes first because its latest date, 4 March, is newer than the 3 March of
  // the other. It shows the later event's date and account name, but here the attribution of the
  // earlier event, and keeps the earlier event's id.
  const auto& reader = report->unsubscribes[0];
  EXPECT_EQ(text::to_lower(reader.email), "reader@example.com");
  EXPECT_EQ(reader.detected_at, "2026-03-04 09:00:00");
  EXPECT_EQ(reader.account_name, "Zeta");
  EXPECT_EQ(reader.attribution, "sender_fallback");
  EXPECT_EQ(report->unsubscribes[1].email, "early@example.com");
  EXPECT_LT(reader.id, report->unsubscribes[1].id);  // the group's first event

  auto json = nlohmann::json::parse(models::to_json_text(*report));
  EXPECT_EQ(json["deliveries"][1]["smtpAccountName"], nullptr);
  EXPECT_EQ(json["unsubscribeCount"], 2);
  // A report on an unknown campaign passes on the error of reading the campaign itself, so callers
  // see the same text from both.
  EXPECT_EQ(commands::get_campaign_report(state, 999).error(), commands::campaign_by_id(store.database(), 999).error());
}

TEST_F(Report, WorkbookHoldsBothSheetsInOrderWithHeadersNumbersEmptyCellsAndFittedWidths) {
  auto campaign = saved();
  auto a = store.delivery(campaign, store.contact("a-rather-long-address@example.com", list), "successful");
  store.delivery(campaign, store.contact("b@example.com", list), "retrying");
  // The response contains characters that XML reserves. Unescaped they would break the sheet, and
  // the cell is expected below in its escaped form because rows() does not decode it.
  store.exec("UPDATE deliveries SET smtp_account_id = ?1, attempt_count = 3, provider_response = 'ok & <done>', "
             "sent_at = '2026-03-01 10:00:00' WHERE id = ?2", {std::to_string(account), std::to_string(a)});
  unsubscribe(campaign, account, "reader@example.com", "message_id", "2026-03-04 09:00:00");
  const auto path = store.folder() / "out" / "report";
  std::filesystem::create_directories(path.parent_path());

  auto written = commands::export_campaign_report(state, campaign, path.string());
  ASSERT_TRUE(written) << written.error();
  // The path was given without an extension. The command adds one and returns the path really
  // written, so later steps have to use the returned value.
  EXPECT_EQ(*written, path.string() + ".xlsx");
  // Only the workbook is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), std::filesystem::directory_iterator()), 1);

  const auto workbook = sheet(*written, "xl/workbook.xml");
  EXPECT_TRUE(std::regex_search(workbook, std::regex("<sheet name=\"Deliveries\"[^>]*/><sheet name=\"Unsubscribes\"")))
      << workbook;
  const auto first = sheet(*written, "xl/worksheets/sheet1.xml");
  auto deliveries = rows(first);
  ASSERT_EQ(deliveries.size(), 3u) << first;
  EXPECT_EQ(deliveries[0], (std::vector<std::string>{"A=Email", "B=Status", "C=SMTP account", "D=Attempts",
                                                     "E=Provider response", "F=Error category", "G=Queued at", "H=Sent at",
                                                     "I=Next attempt at", "J=Updated at"}));
  // Indexes from here on count filled cells, not columns. In the first delivery F is empty, so
  // index 5 holds column G; in the second C is empty, so index 2 holds column D.
  EXPECT_EQ(deliveries[1][0], "A=a-rather-long-address@example.com");
  EXPECT_EQ(deliveries[1][2], "C=Account");
  EXPECT_EQ(deliveries[1][3], "D=n:3");
  EXPECT_EQ(deliveries[1][4], "E=ok &amp; &lt;done&gt;");
  EXPECT_EQ(deliveries[1][5].substr(0, 2), "G=");  // no error category: F is an empty cell
  EXPECT_EQ(deliveries[2][2], "D=n:0");           // no account: C is an empty cell
  EXPECT_EQ(deliveries[2][1], "B=retrying");
  // Each column as wide as its widest text plus a margin: the address, and the "Attempts" header.
  EXPECT_TRUE(std::regex_search(first, std::regex("<col min=\"1\" max=\"1\" width=\"3[56][.0-9]*\""))) << first;
  // "Attempts" has 8 characters and is wider than the numbers beneath it, so a width of 10 or 11
  // is accepted. In the same way the address in column A has 33 characters and its width must
  // start with 35 or 36.
  EXPECT_TRUE(std::regex_search(first, std::regex("<col min=\"4\" max=\"4\" width=\"1[01][.0-9]*\""))) << first;

  auto unsubscribes = rows(sheet(*written, "xl/worksheets/sheet2.xml"));
  ASSERT_EQ(unsubscribes.size(), 2u);
  EXPECT_EQ(unsubscribes[0], (std::vector<std::string>{"A=Email", "B=Detected at", "C=IMAP account", "D=Attribution"}));
  EXPECT_EQ(unsubscribes[1], (std::vector<std::string>{"A=reader@example.com", "B=2026-03-04 09:00:00", "C=Account",
                                                       "D=message_id"}));

  // An empty campaign: the two header rows only.
  auto empty = commands::export_campaign_report(state, saved("Empty"), (path.parent_path() / "empty.xlsx").string());
  ASSERT_TRUE(empty) << empty.error();
  // The sheet is still written when there is nothing to list, so a reader can rely on both sheets
  // and their headers being there.
  EXPECT_EQ(rows(sheet(*empty, "xl/worksheets/sheet1.xml")).size(), 1u);
  EXPECT_EQ(rows(sheet(*empty, "xl/worksheets/sheet2.xml")).size(), 1u);
}

TEST_F(Report, DefaultNamesAreCleanedPerCharacterAndGoToTheExportsFolder) {
  // A fixed point in time, 9 March 2026 at 07:05:01 UTC, makes the stamp in the name predictable:
  // 20260309-070501. The single digits check the padding with zeros.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + std::chrono::hours{7} + std::chrono::minutes{5} +
                  std::chrono::seconds{1};
  // A character outside ASCII letters, digits, hyphen and underscore becomes one hyphen, and
  // hyphens at the ends are dropped. "Été_ñ a" first gives "-t-_--a" and then "t-_--a"; replacing
  // bytes would give more hyphens, as É and é take two bytes in UTF-8. A name with nothing left,
  // such as "!!!", leaves just the hyphen before the stamp.
  const std::pair<std::string, std::string> names[] = {
      {"Spring Sale 2026!", "Spring-Sale-2026-20260309-070501-report.xlsx"},
      {"!!!", "-20260309-070501-report.xlsx"},
      {"Été_ñ a", "t-_--a-20260309-070501-report.xlsx"},
      {"日本 news", "news-20260309-070501-report.xlsx"},
  };
  for (const auto& [name, file] : names) EXPECT_EQ(commands::report_file_name(name, at), file) << name;

  auto campaign = saved("Spring Sale 2026!");
  // Without a path the command chooses both the folder, "exports" beside the database file, and
  // the name. The time is now the real one, so the name is matched by pattern.
  auto written = commands::export_campaign_report(state, campaign, std::nullopt);
  ASSERT_TRUE(written) << written.error();
  const std::filesystem::path path(*written);
  EXPECT_EQ(path.parent_path(), store.database().path().parent_path() / "exports");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("Spring-Sale-2026-[0-9]{8}-[0-9]{6}-report\\.xlsx")));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(Report, AFailedExportWritesNothingAndLeavesAnExistingFileWhole) {
  auto campaign = saved();
  const auto missing = store.folder() / "no-such-folder" / "r.xlsx";
  // A folder that does not exist is an error and is not created, so a path that has gone out of
  // date cannot bring an old folder back.
  EXPECT_EQ(commands::export_campaign_report(state, campaign, missing.string()).error(),
            "The selected export folder no longer exists.");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

  // A cell over the workbook's limit of 32,767 characters stops the export half-way.
  auto d = store.delivery(campaign, store.contact("a@example.com", list), "failed");
  // 40,000 characters exceed the cell limit, so the failure comes after the export has begun. That
  // is the moment at which writing straight to the target would already have damaged the earlier
  // file.
  store.exec("UPDATE deliveries SET provider_response = ?1 WHERE id = ?2", {std::string(40'000, 'x'), std::to_string(d)});
  const auto existing = store.folder() / "keep.xlsx";
  { std::ofstream(existing) << "the earlier report"; }
  auto refused = commands::export_campaign_report(state, campaign, existing.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Unable to write the report: ")) << refused.error();
  std::ifstream in(existing);
  // The target must still hold its former bytes, which works if it is replaced as the last step,
  // after the workbook is complete.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the earlier report");
  // The partial file carries the target's name behind a dot and lies in the same folder. A failed
  // export has to remove it, or each failure would leave another hidden file.
  for (const auto& entry : std::filesystem::directory_iterator(store.folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".keep.xlsx")) << entry.path();
  }
}

TEST_F(Report, AFullDiskIsNamedWhateverTheArchiveLibrarySays) {
  auto campaign = saved();
  test::SmallDisk disk(store.folder() / "small", "1m");
  // Mounting needs rights that a test machine may not grant, so the test is skipped there instead
  // of failing.
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // The 1 MB disk is filled before the export, so the lack of space is met while saving and not
  // while the data is being read.
  ASSERT_TRUE(test::fill_up(disk.path() / "filler"));
  auto refused = commands::export_campaign_report(state, campaign, (disk.path() / "r.xlsx").string());
  ASSERT_FALSE(refused);
  // The workbook is made in a scratch folder and copied in, so the full disk is met by our own writer.
  EXPECT_EQ(refused.error(), "Unable to save the Excel report: No space left on device");
  std::filesystem::remove(disk.path() / "filler");
  // Once the filler is gone the same call succeeds, which shows that the full disk was the sole
  // cause and that the failed attempt left nothing in the way.
  EXPECT_TRUE(commands::export_campaign_report(state, campaign, (disk.path() / "r.xlsx").string()));
}

TEST_F(Report, AnExportRemovesPartialWorkbooksAKilledOneLeft) {
  auto campaign = saved();
  const auto folder = store.folder() / "exports-here";
  std::filesystem::create_directories(folder);
  const std::string hex(32, 'a');
  auto put = [&](const std::string& name, bool old) {
    // The temporary stream is closed at the end of this statement. The modification time has to be
    // set after that, since a later flush would make the file new again.
    std::ofstream(folder / name) << "partial";
    if (old) {
      // Eleven minutes is old enough to count as abandoned, while a file written just now is not.
      // Age is what tells a killed export from one that is still running.
      std::filesystem::last_write_time(folder / name,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11));
    }
  };
  // One file meets all the conditions: a leading dot, a target name, 32 hexadecimal digits and
  // enough age. The others miss one each: the second is fresh, ".notes.xlsx" has no digits part, G
  // is not a hexadecimal digit, and the last has no leading dot.
  put(".old-report.xlsx." + hex + ".xlsx", true);     // abandoned
  put(".other.xlsx." + std::string(32, 'b') + ".xlsx", false);  // an export still being written
  put(".notes.xlsx", true);                           // the user's own
  put(".x.xlsx." + std::string(32, 'G') + ".xlsx", true);
  put("old-report.xlsx", true);
  // The export goes to a different name than any of the leftovers, so the clean-up has to look at
  // the whole folder and not just at partial files of its own target.
  auto written = commands::export_campaign_report(state, campaign, (folder / "new.xlsx").string());
  ASSERT_TRUE(written) << written.error();
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename().string());
  // Comparing the complete set of names catches both errors at once: a leftover that stayed and a
  // file that should not have been touched.
  EXPECT_EQ(left, (std::set<std::string>{".other.xlsx." + std::string(32, 'b') + ".xlsx", ".notes.xlsx",
                                         ".x.xlsx." + std::string(32, 'G') + ".xlsx", "old-report.xlsx", "new.xlsx"}));
}

TEST_F(Report, DashboardCountsTheUtcMonthAndTheActiveContactRule) {
  // With a zone 14 hours ahead, the local month begins while UTC is still in the previous one:
  // noon UTC on the 31st is already 02:00 on the 1st. Code using local time would put the boundary
  // rows below in the wrong month.
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local time must not move the month
  tzset();
  // The update has no condition and comes before the second account is added, so it reaches the
  // fixture's account but not the new one.
  store.exec("UPDATE smtp_accounts SET is_verified = 0");
  store.account(0);
  store.list("Beta");
  const std::map<std::string, std::string> contacts[] = {
      {},                                          // counted
      {{"consent", "unknown"}},                    // counted
      {{"consent", "opt_out"}},
      {{"archived_at", "2026-01-01"}},
      {{"verification_status", "invalid"}},
      {{"verification_status", "incomplete"}},
      {{"status", "unsubscribed"}},
      {{"verification_status", "valid"}, {"consent", "opt_in"}},  // counted
  };
  int n = 0;
  for (const auto& columns : contacts) store.contact("c" + std::to_string(n++) + "@example.com", list, columns);
  // A contact without an address must not count as active. It is the ninth contact, and the 3
  // expected from this group comes from the three marked rows above.
  store.contact("", list);

  auto draft = saved();
  store.exec("UPDATE campaigns SET status = 'running' WHERE id = ?1", {std::to_string(saved("Second"))});
  saved("Third");
  // The month includes its first second and excludes the one before it. The failed row lies within
  // the month, so what keeps it out is its status and not its date.
  const std::pair<std::string, std::string> sends[] = {
      {"successful", "datetime('now', 'start of month')"},                          // counted
      {"successful", "datetime('now', 'start of month', '-1 second')"},             // last month
      {"failed", "datetime('now', 'start of month', '+1 hour')"},
      {"successful", "datetime('now')"},                                            // counted
  };
  for (const auto& [status, when] : sends) {
    auto d = store.delivery(draft, store.contact("s" + std::to_string(n++) + "@example.com", 0), status);
    // The time is an SQL expression and has to be part of the statement text; passed as a
    // parameter it would be stored as a plain string and not evaluated.
    store.exec("UPDATE deliveries SET sent_at = " + when + " WHERE id = " + std::to_string(d));
  }
  // Messages sent for another application get the same three cases: the first second of the month,
  // the second before it, and a failure within the month.
  store.exec("INSERT INTO integration_deliveries (source_app, source_kind, source_id, display_number, smtp_account_id, "
             "recipient, status, sent_at) VALUES "
             "('carvello', 'invoice', '1', 'I-1', ?1, 'r@example.com', 'successful', datetime('now', 'start of month')), "
             "('carvello', 'invoice', '2', 'I-2', ?1, 'r@example.com', 'successful', datetime('now', 'start of month', '-1 second')), "
             "('carvello', 'invoice', '3', 'I-3', ?1, 'r@example.com', 'failed', datetime('now'))",
             {std::to_string(account)});

  auto summary = commands::dashboard_summary(state);
  ASSERT_TRUE(summary) << summary.error();
  // Contacts s* are subscribed and count as active too.
  EXPECT_EQ(*summary, (models::DashboardSummary{2, 1, 2, 3 + 4, 2, 1, 3}));
  unsetenv("TZ");
}

namespace {

// What the Reports page does with a refresh: rows by delivery id, entries by id in report order,
// new events in front; a whole answer replaces everything.
void merge(models::CampaignReport& held, const models::CampaignReportChanges& changes) {
  // These two arrive complete with every refresh, so they are replaced even when no row has
  // changed.
  held.campaign = changes.campaign;
  held.unsubscribe_count = changes.unsubscribe_count;
  // A whole answer can lack rows that are held now. The merging below can add and replace but has
  // no way to remove, so here the lists are taken over as they are.
  if (changes.whole) {
    held.deliveries = changes.deliveries;
    held.events = changes.events;
    held.unsubscribes = changes.unsubscribes;
    return;
  }
  for (const auto& row : changes.deliveries) {
    // The binary search relies on the deliveries being in ascending id order, and inserting at the
    // found place keeps it so. With ids 4, 6 and 9 held, a changed row 6 replaces its old version
    // and a new row 7 goes in before 9.
    auto at = std::lower_bound(held.deliveries.begin(), held.deliveries.end(), row.id,
                               [](const auto& d, std::int64_t id) { return d.id < id; });
    if (at != held.deliveries.end() && at->id == row.id) *at = row;
    else held.deliveries.insert(at, row);
  }
  // The new events already come newest first, so the block can go in front unchanged. Inserting
  // them one by one at the front would reverse them.
  held.events.insert(held.events.begin(), changes.events.begin(), changes.events.end());
  for (const auto& entry : changes.unsubscribes) {
    // The held entries are ordered by date and not by id, so a binary search by id would not work
    // here.
    auto at = std::find_if(held.unsubscribes.begin(), held.unsubscribes.end(), [&](const auto& u) { return u.id == entry.id; });
    if (at != held.unsubscribes.end()) *at = entry;
    else held.unsubscribes.push_back(entry);
  }
  // A repeated unsubscribe gives an existing entry a later date, so its place can change. Dates
  // sort downwards and equal dates by ascending id. Comparing them as text is enough because the
  // fixed year-to-second layout sorts in order of time.
  std::stable_sort(held.unsubscribes.begin(), held.unsubscribes.end(), [](const auto& a, const auto& b) {
    return a.detected_at != b.detected_at ? a.detected_at > b.detected_at : a.id < b.id;
  });
}

}  // namespace

TEST_F(Report, RefreshesCarryOnlyWhatChangedAndMergeIntoTheWholeReport) {
  auto campaign = saved();
  auto other = saved("Other");
  std::vector<std::int64_t> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(store.delivery(campaign, store.contact("r" + std::to_string(i) + "@example.com", list)));
  }
  auto elsewhere = store.delivery(other, store.contact("x@example.com", list));
  unsubscribe(campaign, account, "early@example.com", "unattributed", "2026-03-01 09:00:00");

  // An empty mark means that the caller holds nothing yet, so the answer must be a whole report.
  // Merging it into an empty record gives the starting point for all the steps.
  auto first = commands::campaign_report_changes(store.database(), campaign, "");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->whole);
  models::CampaignReport held;
  merge(held, *first);
  ASSERT_EQ(held, *commands::campaign_report(store.database(), campaign));
  // The mark is passed back unread as the starting point of the next refresh. The test holds it
  // just as the page would, without looking into it.
  std::string mark = first->latest_change;

  const auto id = [](std::int64_t value) { return std::to_string(value); };
  const std::string acct = id(account);
  struct Step {
    std::string name;
    std::function<void()> change;
    std::size_t deliveries;  // rows the refresh carries; npos: the report is read whole
  };
  // This value cannot be a real number of rows, so it can stand for a whole answer, for which the
  // row count is not checked.
  constexpr auto kWhole = std::string::npos;
  // The steps run in order and build on one another: "failed" continues the delivery that
  // "retried" changed, and the worker steps use rows[5], which the earlier steps leave alone.
  // Moving or removing a step can change what a later one finds. The lambdas capture by reference,
  // so they see rows as it is when they run.
  const std::vector<Step> steps{
      {"sent",
       [&] {
         // Two updates of one delivery between refreshes count as one row, since a refresh carries
         // the present state of a row and not its separate changes.
         store.exec("UPDATE deliveries SET status = 'sending', smtp_account_id = ?1, attempt_count = 1, "
                    "updated_at = CURRENT_TIMESTAMP WHERE id = ?2", {acct, id(rows[0])});
         store.exec("UPDATE deliveries SET status = 'successful', provider_response = '250 2.0.0 OK', "
                    "sent_at = CURRENT_TIMESTAMP WHERE id = ?1", {id(rows[0])});
       },
       1},
      {"retried",
       [&] {
         store.exec("UPDATE deliveries SET status = 'retrying', attempt_count = attempt_count + 1, smtp_account_id = ?1, "
                    "error_category = 'transient_smtp', provider_response = '451 try later', "
                    "next_attempt_at = '2030-01-01 00:00:00' WHERE id = ?2", {acct, id(rows[1])});
         store.exec("INSERT INTO campaign_events (campaign_id, delivery_id, event_type, detail) "
                    "VALUES (?1, ?2, 'retry_scheduled', 'again')", {id(campaign), id(rows[1])});
       },
       1},
      {"failed",
       [&] {
         store.exec("UPDATE deliveries SET status = 'failed', attempt_count = 3, error_category = 'retry_exhausted', "
                    "next_attempt_at = NULL WHERE id = ?1", {id(rows[1])});
       },
       1},
      {"suppressed",
       [&] {
         store.exec("UPDATE deliveries SET status = 'suppressed', error_category = 'suppression', "
                    "provider_response = 'On the suppression list' WHERE id IN (?1, ?2)", {id(rows[2]), id(rows[3])});
       },
       2},
      {"event", [&] { store.exec("INSERT INTO campaign_events (campaign_id, event_type) VALUES (?1, 'paused')", {id(campaign)}); }, 0},
      {"unsubscribe, new address and the same address again",
       [&] {
         // The first call makes a new entry. The second is a known address in other letter case,
         // so it must update the existing entry and move it to the front: 6 March is later than 5
         // March.
         unsubscribe(campaign, account, "late@example.com", "unattributed", "2026-03-05 09:00:00");
         unsubscribe(campaign, account, "EARLY@example.com", "message_id", "2026-03-06 09:00:00");
       },
       0},
      {"queued and changed at once",
       [&] {
         // Inserted and updated before the next refresh, the delivery must arrive once and in its
         // final state. The merge then has to insert it, as no held row has its id.
         rows.push_back(store.delivery(campaign, store.contact("new@example.com", list)));
         store.exec("UPDATE deliveries SET status = 'successful' WHERE id = ?1", {id(rows.back())});
       },
       1},
      {"a contact's new address", [&] { store.exec("UPDATE contacts SET email = 'moved@example.com' WHERE id = (SELECT contact_id FROM deliveries WHERE id = ?1)", {id(rows[4])}); }, 1},
      {"another campaign only", [&] { store.exec("UPDATE deliveries SET status = 'failed' WHERE id = ?1", {id(elsewhere)}); }, 0},
      // The sending path numbers its own writes; the refresh must find them as it finds the rest.
      {"taken by the campaign worker",
       [&] {
         // Calls the worker's own function in place of SQL, because the worker writes its change
         // numbers itself. An ASSERT inside the lambda leaves just the lambda, and the loop goes
         // on to compare the reports.
         auto c = store.connection();
         auto taken = worker::take_delivery(c, campaign, rows[5], account, "news@example.com", nullptr);
         ASSERT_TRUE(taken && *taken);
       },
       1},
      {"a retry the worker scheduled",
       [&] {
         auto c = store.connection();
         worker::DeliveryOutcome outcome{rows[5], "retrying", account, "451 later", "", 5, "2026-03-07 09:00:00", "again", ""};
         // Works on the delivery taken in the step before, which is "sending" at this point, and
         // puts it into "retrying".
         ASSERT_TRUE(worker::commit_outcome(c, campaign, outcome));
       },
       1},
      {"the worker's sweep of a contact no longer eligible",
       [&] {
         // Archiving the contact makes the waiting delivery ineligible, and the sweep then
         // suppresses it. Both changes concern the same row, so the refresh carries one.
         store.exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE id = (SELECT contact_id FROM deliveries "
                    "WHERE id = ?1)", {id(rows[5])});
         auto c = store.connection();
         ASSERT_TRUE(worker::suppress_ineligible(c, campaign));
       },
       1},
      {"an account renamed", [&] { store.exec("UPDATE smtp_accounts SET name = 'Renamed' WHERE id = ?1", {acct}); }, kWhole},
      {"a repeat run's fresh deliveries",
       [&] {
         // Rows vanish here, which a list of changed rows cannot express, so the refresh has to
         // answer with the whole report. Deleting and inserting in one transaction keeps a reader
         // from seeing the campaign without deliveries in between.
         auto c = store.connection();
         ASSERT_TRUE(c.execute("BEGIN; DELETE FROM deliveries WHERE campaign_id = " + id(campaign) +
                               "; INSERT INTO deliveries (campaign_id, contact_id) SELECT " + id(campaign) +
                               ", id FROM contacts WHERE email LIKE 'r%'; COMMIT"));
       },
       kWhole},
      {"nothing", [] {}, 0},
  };
  for (const auto& step : steps) {
    // Names the step in every failure message of this round; without it, failures from the shared
    // checks below would look alike.
    SCOPED_TRACE(step.name);
    step.change();
    // Asks from the mark of the previous round, so the answer covers this step alone.
    auto changes = commands::campaign_report_changes(store.database(), campaign, mark);
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->whole, step.deliveries == kWhole);
    if (step.deliveries != kWhole) {
      EXPECT_EQ(changes->deliveries.size(), step.deliveries);
    }
    // The command's answer, written row by row, is the record's own text.
    EXPECT_EQ(commands::campaign_report_changes_json(store.database(), campaign, mark).value_or(""),
              models::to_json_text(*changes));
    merge(held, *changes);
    // Reads the report afresh and compares it with the one built up from refreshes. A change that
    // a refresh failed to carry would stay visible in this and the following rounds.
    auto whole = commands::campaign_report(store.database(), campaign);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(models::to_json_text(held), models::to_json_text(*whole));
    EXPECT_EQ(commands::campaign_report_json(store.database(), campaign).value_or(""), models::to_json_text(*whole));
    // Moving the mark on is what makes the next answer small. With the old mark, rows already
    // merged would be sent again and the expected counts would be too high.
    mark = changes->latest_change;
  }
  // After all steps there are two addresses, early@ and late@, although three unsubscribe events
  // were recorded.
  EXPECT_EQ(held.unsubscribe_count, 2);
}

TEST_F(Report, RefusesARefreshPointItDidNotGive) {
  auto campaign = saved();
  // A mark is five unsigned numbers joined by dots. The cases are too few parts, a part that is no
  // number, a minus sign, too many parts, and a leading space or plus sign, which a lenient number
  // parser might let through.
  for (std::string_view bad : {"1.2.3", "1.2.3.4.x", "-1.0.0.0.0", "1.2.3.4.5.6", " 1.2.3.4.5", "+1.2.3.4.5"}) {
    auto changes = commands::campaign_report_changes(store.database(), campaign, bad);
    ASSERT_FALSE(changes) << bad;
    EXPECT_EQ(changes.error(), "The report's latest change is not one this program gave.");
  }
  // The form decides, not whether the mark was really handed out: five zeros are well formed and
  // are accepted.
  EXPECT_TRUE(commands::campaign_report_changes(store.database(), campaign, "0.0.0.0.0"));
  EXPECT_EQ(commands::campaign_report_changes(store.database(), 999, "").error(),
            commands::campaign_by_id(store.database(), 999).error());
  EXPECT_EQ(commands::campaign_report_changes_json(store.database(), campaign, "1.2.3").error(),
            "The report's latest change is not one this program gave.");
  EXPECT_EQ(commands::campaign_report_json(store.database(), 999).error(),
            commands::campaign_by_id(store.database(), 999).error());
}

// Past the first thousand rows the text takes the room the rest needs at once; its rows, texts that
// need escapes and bytes that are not UTF-8 included, are still the record's.
TEST_F(Report, TheAnswerWrittenRowByRowIsTheRecordsText) {
  auto campaign = saved();
  // The recursive query counts from 1 to 2500 and inserts that many contacts in one statement,
  // which takes the report well past its first thousand rows.
  store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
             "INSERT INTO contacts (email, consent_source) SELECT 'bulk' || i || '@example.com', 't' FROM n");
  // The remainder of the id by three picks the response: quotes, a backslash, a tab and an
  // accented letter; bytes ending in ff, which does not occur in valid UTF-8; or an empty text.
  // The remainder by two decides whether there is an account, so null fields are mixed in as well.
  store.exec("INSERT INTO deliveries (campaign_id, contact_id, status, provider_response, smtp_account_id) "
             "SELECT ?1, id, 'failed', CASE WHEN id % 3 = 0 THEN '550 \"no\" \\ ' || char(9) || ' é' "
             "WHEN id % 3 = 1 THEN CAST(x'35353020ff' AS TEXT) ELSE '' END, CASE WHEN id % 2 = 0 THEN ?2 END "
             "FROM contacts WHERE email LIKE 'bulk%'",
             {std::to_string(campaign), std::to_string(account)});
  auto whole = commands::campaign_report(store.database(), campaign);
  ASSERT_TRUE(whole) << whole.error();
  // Stops the test if fewer rows are listed, as the comparisons below could then pass without
  // going beyond the first thousand.
  ASSERT_EQ(whole->deliveries.size(), 2500u);
  // A failed call turns into an empty string, which no report text equals, so an error shows as a
  // failed comparison.
  EXPECT_EQ(commands::campaign_report_json(store.database(), campaign).value_or(""), models::to_json_text(*whole));
  auto changes = commands::campaign_report_changes(store.database(), campaign, "");
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(commands::campaign_report_changes_json(store.database(), campaign, "").value_or(""),
            models::to_json_text(*changes));
}

namespace {

// Failures whose message left without an answer are counted apart, as part of the failed ones.
TEST_F(Report, CountsUnconfirmedDeliveriesApartFromOtherFailures) {
  auto campaign = saved();
  auto other = saved("Other");
  // Four rows are failed and two of those are unconfirmed. The expected counts are therefore 4 and
  // 2, not 2 and 2: an unconfirmed delivery remains part of the failed ones.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"failed", "unconfirmed"}, {"failed", "unconfirmed"}, {"failed", "permanent_smtp"},
      {"failed", "retry_exhausted"}, {"successful", ""}, {"pending", ""}};
  int n = 0;
  for (const auto& [status, category] : rows) {
    auto d = store.delivery(campaign, store.contact("r" + std::to_string(n++) + "@example.com", list), status);
    store.exec("UPDATE deliveries SET error_category = ?1 WHERE id = ?2", {category, std::to_string(d)});
  }
  auto elsewhere = store.delivery(other, store.contact("o@example.com", list), "failed");
  store.exec("UPDATE deliveries SET error_category = 'unconfirmed' WHERE id = ?1", {std::to_string(elsewhere)});

  auto report = commands::get_campaign_report(state, campaign);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->campaign.failed, 4);
  EXPECT_EQ(report->campaign.unconfirmed, 2);
  auto all = commands::list_campaigns(state);
  ASSERT_TRUE(all) << all.error();
  // The list must count per campaign as the report does. The other campaign has one unconfirmed
  // delivery, so a count taken over all campaigns would give 3 for both.
  for (const auto& c : *all) EXPECT_EQ(c.unconfirmed, c.id == campaign ? 2 : 1) << c.name;
}

}  // namespace

namespace {

// A page of the report is that slice of the whole report's deliveries, with the whole's other lists and
// the count of every listed row.
TEST_F(Report, APageOfDeliveriesIsTheWholeReportsSliceWithItsTotal) {
  auto campaign = saved();
  store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
             "INSERT INTO contacts (email, consent_source) SELECT 'page' || i || '@example.com', 't' FROM n");
  store.exec("INSERT INTO deliveries (campaign_id, contact_id, status, smtp_account_id) "
             "SELECT ?1, id, CASE WHEN id % 2 = 0 THEN 'successful' ELSE 'pending' END, ?2 FROM contacts "
             "WHERE email LIKE 'page%'",
             {std::to_string(campaign), std::to_string(account)});
  store.exec("INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (?1, 'started', 'go')",
             {std::to_string(campaign)});
  unsubscribe(campaign, account, "page3@example.com", "message_id", "2026-02-01 10:00:00");
  auto whole = nlohmann::json::parse(commands::campaign_report_json(store.database(), campaign).value_or("{}"));
  ASSERT_EQ(whole["deliveries"].size(), 250u);

  struct Case {
    std::int64_t offset, limit;
    // first is where the page begins in the whole report and count is how many rows it must hold.
    // With 250 rows, the page at 200 has 50 left, and offset 250 is already past the end, since
    // the last row is at 249. For empty pages first is not used.
    std::size_t first, count;
  } cases[] = {{0, 100, 0, 100}, {100, 100, 100, 100}, {200, 100, 200, 50}, {250, 100, 0, 0}, {9000, 1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.limit));
    auto text = commands::campaign_report_window_json(store.database(), campaign, c.offset, c.limit);
    ASSERT_TRUE(text) << text.error();
    auto page = nlohmann::json::parse(*text);
    EXPECT_EQ(page["deliveryTotal"], 250);
    // The offset asked for is returned unchanged, even 9000, which lies past the end. Pages asked
    // for by key differ: there the position is worked out from the rows.
    EXPECT_EQ(page["deliveryOffset"], c.offset);
    ASSERT_EQ(page["deliveries"].size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(page["deliveries"][i], whole["deliveries"][c.first + i]);
    // These parts are not cut into pages, so every page repeats them in full and can be shown
    // without a second request.
    for (const char* key : {"campaign", "events", "unsubscribeCount", "unsubscribes"}) EXPECT_EQ(page[key], whole[key]);
  }

  // A campaign without deliveries has one empty page; a page out of range and a missing campaign fail.
  auto empty = commands::campaign_report_window_json(store.database(), saved("Quiet"), 0, 50);
  ASSERT_TRUE(empty) << empty.error();
  auto none = nlohmann::json::parse(*empty);
  EXPECT_EQ(none["deliveryTotal"], 0);
  EXPECT_TRUE(none["deliveries"].empty());
  // One case below each lower bound and one above the upper: a negative offset, a limit of zero,
  // and a limit one over the maximum. An offset past the end is no error, as the cases above show.
  for (auto [offset, limit] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {0, 0}, {0, commands::kReportWindowLimit + 1}}) {
    EXPECT_EQ(commands::campaign_report_window_json(store.database(), campaign, offset, limit).error(),
              "The report's page is out of range: from 0 on, 1 to 1000 deliveries.");
  }
  EXPECT_EQ(commands::campaign_report_window_json(store.database(), 999, 0, 10).error(),
            commands::campaign_report_json(store.database(), 999).error());
}

}  // namespace

namespace {

// Pages asked after the last row shown and before the first walk exactly the rows of pages by
// position, in the same order, over deliveries interleaved with another campaign's and with rows whose
// contact is gone (which the report leaves out); each page names its place and a key that asks for it
// again.
TEST_F(Report, PagesAfterAndBeforeAKeyAreThePagesByPosition) {
  auto campaign = saved();
  auto other = saved("Other");
  store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
             "INSERT INTO contacts (email, consent_source) SELECT 'key' || i || '@example.com', 't' FROM n");
  // Every third delivery is the other campaign's, so neither campaign's ids run without gaps.
  store.exec("INSERT INTO deliveries (campaign_id, contact_id, status, smtp_account_id) "
             "SELECT CASE WHEN id % 3 = 0 THEN ?2 ELSE ?1 END, id, CASE WHEN id % 2 = 0 THEN 'successful' ELSE 'pending' END, "
             "CASE WHEN id % 7 = 0 THEN NULL ELSE ?3 END FROM contacts WHERE email LIKE 'key%' ORDER BY id",
             {std::to_string(campaign), std::to_string(other), std::to_string(account)});
  {
    // Contacts removed under an older program, which enforced no foreign keys.
    auto c = store.connection();
    ASSERT_TRUE(c.execute("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(c.execute("DELETE FROM contacts WHERE email IN ('key10@example.com', 'key11@example.com', 'key250@example.com')"));
  }
  auto whole = nlohmann::json::parse(commands::campaign_report_json(store.database(), campaign).value_or("{}"));
  const std::size_t listed = whole["deliveries"].size();
  // A third of the 300 deliveries belongs to the other campaign, which leaves 200. The three
  // removed contacts all had deliveries of this campaign, so 197 are listed, and totals and
  // positions must be counted over those.
  ASSERT_EQ(listed, 200u - 3u);
  using From = commands::ReportPage::From;
  // Records a failure but still returns an object, because a lambda that returns a value cannot
  // use ASSERT. The parsed copy does not depend on the command's text.
  auto page_of = [&](From from, std::int64_t at, std::int64_t limit) {
    auto text = commands::campaign_report_page_json(store.database(), campaign, {from, at, limit});
    EXPECT_TRUE(text) << text.error();
    return nlohmann::json::parse(text.value_or("{}"));
  };

  // The limits cover the ways 197 rows can divide: 7 leaves a last page of one row, 50 a last page
  // of 47, 197 fills one page exactly, and 1000 is the largest limit allowed and more than there
  // is.
  for (const std::int64_t limit : {7, 50, 197, 1000}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    // Forward from the first page, each asked after the last row of the one before.
    std::vector<nlohmann::json> forward;
    std::int64_t after = 0;
    // Walks by key and by position side by side. A key of 0 stands before the first row, and the
    // position goes up by one limit per round.
    for (std::int64_t offset = 0;; offset += limit) {
      auto by_key = page_of(From::after, after, limit);
      auto by_offset = page_of(From::offset, offset, limit);
      EXPECT_EQ(by_key["deliveries"], by_offset["deliveries"]) << offset;
      // The empty page that ends the walk is checked too. With a limit of 50 the position reaches
      // 200, but the page by key reports 197, the number of rows before it.
      EXPECT_EQ(by_key["deliveryOffset"], std::min<std::int64_t>(offset, listed));
      EXPECT_EQ(by_key["deliveryTotal"], listed);
      EXPECT_EQ(by_key["deliveryAfter"], after);
      if (by_key["deliveries"].empty()) break;
      // The key a page by position names asks for that page again.
      EXPECT_EQ(page_of(From::after, by_offset["deliveryAfter"], limit)["deliveries"], by_key["deliveries"]);
      for (const auto& row : by_key["deliveries"]) forward.push_back(row);
      // The last id of the page becomes the next key, so ids missing in between, whether they
      // belong to the other campaign or to removed contacts, make no difference.
      after = by_key["deliveries"].back()["id"];
    }
    // Joined together, the pages must give every row once and in order; a key treated as inclusive
    // would repeat a row at each page border.
    EXPECT_EQ(nlohmann::json(forward), whole["deliveries"]);

    // Back again from past the last row, each asked before the first row of the one after: full pages
    // down to the first, which then starts at the top.
    std::vector<nlohmann::json> backward;
    // The key is exclusive, so the walk back starts one above the last id. Starting at the last id
    // itself would leave that row out.
    std::int64_t before = whole["deliveries"].back()["id"].get<std::int64_t>() + 1;
    for (;;) {
      auto page = page_of(From::before, before, limit);
      const auto& rows = page["deliveries"];
      // Guards the calls to front() and back() below. It also ends this endless loop if a page
      // comes back empty, as the other way out is reaching position 0.
      ASSERT_FALSE(rows.empty());
      const std::int64_t offset = page["deliveryOffset"];
      EXPECT_EQ(rows, page_of(From::offset, offset, limit)["deliveries"]) << offset;
      EXPECT_EQ(page_of(From::after, page["deliveryAfter"], limit)["deliveries"], rows);
      if (offset == 0) {
        // With a limit of 7 the walk back takes 28 full pages, 196 rows, and leaves one row in
        // front. The first page is still filled to 7 rows, so six of them were already seen.
        EXPECT_EQ(rows.size(), std::min<std::size_t>(listed, limit));
        EXPECT_EQ(page["deliveryAfter"], 0);
        backward.insert(backward.begin(), rows.begin(), rows.end());
        break;
      }
      EXPECT_EQ(rows.size(), static_cast<std::size_t>(limit));
      // Only the rows before the key, the last of them first in the walk back.
      EXPECT_LT(rows.back()["id"].get<std::int64_t>(), before);
      backward.insert(backward.begin(), rows.begin(), rows.end());
      // The first id of this page is the next key, and since it is excluded the next page ends
      // directly before this row.
      before = rows.front()["id"];
    }
    // The pages back overlap at the top when the rows do not divide into them: the top page is whole.
    std::vector<nlohmann::json> unique;
    for (const auto& row : backward) {
      // The top page was put in front, so rows it shares with the following page come up a second
      // time with ids no higher than the last one kept, and are skipped. With a limit of 7,
      // positions 1 to 6 repeat and the row at position 7 is the next to be kept.
      if (unique.empty() || unique.back()["id"] < row["id"]) unique.push_back(row);
    }
    EXPECT_EQ(nlohmann::json(unique), whole["deliveries"]);
  }

  // A key past every row gives an empty page that still counts every row before it.
  auto past = page_of(From::after, 1'000'000, 10);
  EXPECT_TRUE(past["deliveries"].empty());
  EXPECT_EQ(past["deliveryOffset"], listed);
  // The other lists are the whole report's; a negative key is out of range.
  auto first = page_of(From::before, 0, 10);
  for (const char* key : {"campaign", "events", "unsubscribeCount", "unsubscribes"}) EXPECT_EQ(first[key], whole[key]);
  EXPECT_EQ(first["deliveries"].size(), 10u);
  // A key of 0 is accepted in both directions, and -1 is the nearest value that is refused. The
  // message is the one that pages by position give.
  for (const From from : {From::after, From::before}) {
    EXPECT_EQ(commands::campaign_report_page_json(store.database(), campaign, {from, -1, 10}).error(),
              "The report's page is out of range: from 0 on, 1 to 1000 deliveries.");
  }
}

}  // namespace
