/*
 * Creates the shared application state, starts and stops campaign workers, and turns their
 * progress into the tray state and desktop notices. A launch registers the campaign id under the
 * registry mutex before it spawns a task, so an id already registered is only marked for relaunch.
 * Stopping works through the same registry: it raises a flag and waits for the in-transit count to
 * reach 0. The notices each open their own database connection and return silently when it, or the
 * user's setting, is not available.
 */
#include "sending/app_state.hpp"

#include <chrono>
#include <system_error>

#include "common/catalog.hpp"
#include "common/time.hpp"
#include "sending/worker.hpp"

namespace quillmarsh {

AppState AppState::create(Database database, runtime::App app_handle) {
  // To the nanosecond and in the form of stored mail times: it names this run (two runs started in
  // one second stay apart) and compares as text with when mail was received.
  const std::string now = time::format_rfc3339(std::chrono::system_clock::now());
  // The values go by position and must follow the field order of AppState; the nullptr is
  // `worker_seams`.
  return AppState{std::move(app_handle), std::move(database), now,
                  std::make_shared<CampaignWorkers>(), std::make_shared<std::atomic<std::uint64_t>>(0), nullptr,
                  std::make_shared<AiWritings>(), std::make_shared<IncomingMailHooks>()};
}

Status AppState::launch_campaign(std::int64_t campaign_id) {
  try {
    std::lock_guard lock(campaign_workers->mutex);
    // `second` is false when the id is already present, so the check and the registration are one
    // step under the lock and two simultaneous launches cannot both spawn a task.
    if (!campaign_workers->running.insert(campaign_id).second) {
      // The worker may be past its last look at the campaign: it runs once more before it ends.
      campaign_workers->relaunch.insert(campaign_id);
      return {};
    }
  } catch (const std::system_error&) {
    // Locking a std::mutex reports failure by throwing; here it becomes a failed Status, before
    // anything is counted or spawned.
    return fail(std::string(kWorkerRegistryUnavailable));
  }
  // Counted in before the spawn: a quick worker that counted itself out first would meet the floor
  // of 0, and the late increment would then leave the count at 1 with nothing running.
  set_sending_state(true);
  app_handle.runtime().spawn(worker::campaign_task(*this, campaign_id));
  return {};
}

bool AppState::stop_campaign_workers(std::chrono::milliseconds limit) const {
  std::unique_lock lock(campaign_workers->mutex);
  campaign_workers->stopping = true;
  // The wait releases the mutex, so workers can take it to settle. With nothing in transit it
  // returns true at once; on a time-out it returns false and `stopping` stays set.
  return campaign_workers->settled.wait_for(lock, limit, [&] { return campaign_workers->in_transit == 0; });
}

void AppState::set_sending_state(bool sending) {
  std::uint64_t now = 0;
  if (sending) {
    now = active_workers->fetch_add(1) + 1;
  } else {
    std::uint64_t old = active_workers->load();
    do {
      // A failed exchange reloads `old`, so each retry starts from the current count. 3 becomes 2,
      // while 0 stays 0 instead of wrapping round to the largest unsigned value.
      now = old == 0 ? 0 : old - 1;
    } while (!active_workers->compare_exchange_weak(old, now));
  }
  app_handle.show_sending(now > 0);
}

namespace {

// Notifications are best effort: any failure shows nothing.
bool notifications_enabled(db::Connection& connection) {
  auto statement = connection.prepare("SELECT notifications_enabled FROM settings WHERE id = 1");
  if (!statement) return false;
  auto row = statement->step();
  // `row` is false on a read error and `*row` is false when there is no settings row; both count
  // as disabled.
  return row && *row && statement->get_bool("notifications_enabled");
}

}  // namespace

namespace {

// The names in double braces must match those passed to catalog::translate in
// notify_campaign_completed.
constexpr std::string_view kCompletedWithUnconfirmed =
    "\"{{name}}\" finished. Successful: {{successful}} - Failed: {{failed}}, of which no answer: {{unconfirmed}} "
    "(may have been delivered; not sent again) - Suppressed: {{suppressed}}.";

// The campaign's name for a notice; "Campaign" when it cannot be read.
std::string campaign_name(db::Connection& connection, std::int64_t campaign_id) {
  std::string name = "Campaign";
  if (auto statement = connection.prepare("SELECT name FROM campaigns WHERE id = ?1")) {
    statement->bind(1, campaign_id);
    // A failed read, a missing row or a NULL name all keep the default.
    if (auto row = statement->step(); row && *row && !statement->is_null("name")) name = statement->get_text("name");
  }
  return name;
}

}  // namespace

void AppState::notify_campaign_started(std::int64_t campaign_id) const {
  auto connection = database.connect();
  if (!connection || !notifications_enabled(*connection)) return;
  app_handle.notify("Quillmarsh campaign started",
                    "\u201C" + campaign_name(*connection, campaign_id) + "\u201D is now sending in the background.");
}

void AppState::notify_campaign_completed(std::int64_t campaign_id) const {
  auto connection = database.connect();
  if (!connection || !notifications_enabled(*connection)) return;
  // The LEFT JOIN keeps a campaign without deliveries, and COALESCE turns its NULL sums into 0. A
  // comparison yields 1 or 0, so SUM counts matches; unconfirmed ones are also part of `failed`:
  // 10 failed may include 2 unconfirmed.
  auto statement = connection->prepare(
      "SELECT c.name, c.status, c.completed_at, c.repeat_after_seconds, "
      "COALESCE(SUM(d.status = 'successful'), 0) AS successful, COALESCE(SUM(d.status = 'failed'), 0) AS failed, "
      "COALESCE(SUM(d.status = 'suppressed'), 0) AS suppressed, "
      "COALESCE(SUM(d.status = 'failed' AND d.error_category = 'unconfirmed'), 0) AS unconfirmed, "
      "(SELECT language FROM settings WHERE id = 1) AS language "
      "FROM campaigns c LEFT JOIN deliveries d ON d.campaign_id = c.id WHERE c.id = ?1 GROUP BY c.id");
  if (!statement) return;
  statement->bind(1, campaign_id);
  auto row = statement->step();
  if (!row || !*row) return;
  const std::string status = statement->get_text("status");
  // A scheduled campaign with no completion time gets no notice, since no run of it is recorded as
  // finished.
  if (statement->is_null("completed_at") || (status != "completed" && status != "scheduled")) return;
  std::string body = "\"" + statement->get_text("name") + "\" finished. Successful: " +
                     std::to_string(statement->get_int("successful")) +
                     " - Failed: " + std::to_string(statement->get_int("failed")) +
                     " - Suppressed: " + std::to_string(statement->get_int("suppressed")) + ".";
  // Failures that may have been delivered are named: the user must not send them again by hand unaware.
  if (const std::int64_t unconfirmed = statement->get_int("unconfirmed"); unconfirmed > 0) {
    // Replaces the plain text built above, and falls back to English when no language is stored.
    body = catalog::translate(kCompletedWithUnconfirmed, statement->is_null("language") ? "en" : statement->get_text("language"),
                              {{"name", statement->get_text("name")},
                               {"successful", std::to_string(statement->get_int("successful"))},
                               {"failed", std::to_string(statement->get_int("failed"))},
                               {"unconfirmed", std::to_string(unconfirmed)},
                               {"suppressed", std::to_string(statement->get_int("suppressed"))}});
  }
  // A scheduled campaign without a positive repeat interval gets the notice without this sentence.
  if (status == "scheduled" && statement->get_int("repeat_after_seconds") > 0) body += " The next run is scheduled.";
  app_handle.notify("Quillmarsh campaign completed", body);
}

void AppState::notify_campaign_failed(std::int64_t campaign_id, std::string_view error) const {
  // Reading still works when the disk is full.
  auto connection = database.connect();
  if (!connection || !notifications_enabled(*connection)) return;
  app_handle.notify("Quillmarsh campaign paused", "\u201C" + campaign_name(*connection, campaign_id) +
                                                      "\u201D stopped sending: " + std::string(error));
}

// The payload is null: the event says that contacts changed, not which ones.
void AppState::notify_contacts_changed() const { app_handle.emit("quillmarsh-contacts-changed", nullptr); }

}  // namespace quillmarsh
