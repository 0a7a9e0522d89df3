#pragma once
// The one piece of shared, in-memory backend state. Every copy (each background task and the
// managed state hold one) shares the campaign-worker registry and the active-worker count.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/result.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"

namespace quillmarsh {

namespace worker {
struct Seams;
}

struct CampaignWorkers {
  std::mutex mutex;
  std::set<std::int64_t> running;   // campaigns with a worker task
  std::set<std::int64_t> relaunch;  // started again while their worker was already running
  // The end of the process: once `stopping` is set no worker takes another delivery, and the end
  // waits until no message is between its take and the durable record of its outcome.
  bool stopping = false;
  std::size_t in_transit = 0;
  std::condition_variable settled;
};

// The stop flags of the AI writings running now: the writer's dialog, when it closes, stops its request.
struct AiWritings {
  std::mutex mutex;
  std::set<std::shared_ptr<std::atomic<bool>>> running;
};

struct AppState;

// What the auto-reply floor, above the inbox, does around a mailbox synchronisation. Installed
// once at setup, before any task runs; unset parts do nothing.
struct IncomingMailHooks {
  // On the blocking pool, before a synchronisation stores anything of this run.
  std::function<Status(const Database&, const std::string& started_at)> before_pass;
  // After a synchronisation; `from_monitor`: its failures are announced (a command's are not).
  std::function<runtime::Task<void>(AppState state, bool from_monitor)> after_pass;
};

struct AppState {
  runtime::App app_handle;
  Database database;
  std::string startup_time;  // RFC 3339, UTC
  std::shared_ptr<CampaignWorkers> campaign_workers;
  std::shared_ptr<std::atomic<std::uint64_t>> active_workers;
  // Clock, random source, waits, credential store, SMTP and DNS of the workers; null means the real
  // ones. Only tests and benchmarks set it.
  std::shared_ptr<const worker::Seams> worker_seams;
  std::shared_ptr<AiWritings> ai_writings;
  // Shared by every copy, so that setup installs them once for all.
  std::shared_ptr<IncomingMailHooks> incoming_mail_hooks = std::make_shared<IncomingMailHooks>();

  // An empty worker registry, a count of 0, no AI writing, created now.
  static AppState create(Database database, runtime::App app_handle);

  // Makes sure a worker task runs for the campaign, which the caller has just set "running".
  Status launch_campaign(std::int64_t campaign_id);
  // Stops every worker before its next delivery and waits, at most `limit`, until each has recorded the
  // message it has in flight; true when none is left. A message still in flight then stays queued.
  bool stop_campaign_workers(std::chrono::milliseconds limit) const;
  // Counts a worker in (true) or out (false, never below 0) and shows the result in the tray.
  void set_sending_state(bool sending);

  void notify_campaign_started(std::int64_t campaign_id) const;
  // Only for a campaign that ended "completed" or "scheduled" for its next run.
  void notify_campaign_completed(std::int64_t campaign_id) const;
  // The worker stopped on an error (a full disk, a locked keyring): the campaign is paused.
  void notify_campaign_failed(std::int64_t campaign_id, std::string_view error) const;
  void notify_contacts_changed() const;
};

inline constexpr std::string_view kWorkerRegistryUnavailable = "Unable to access the campaign worker registry.";

}  // namespace quillmarsh
