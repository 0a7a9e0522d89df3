#pragma once
// The worker of one running campaign: one delivery at a time, screened, sent through the next
// account under its limits, recorded, retried with a growing delay, paced by a random wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "sending/mailer.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/outgoing.hpp"
#include "storage/models/smtp_account.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh::worker {

// The retry rule: the wait before the next attempt of a transient failure, given the attempts
// made before this one and the settings' maximum, or nothing when the retries are used up.
std::optional<std::int64_t> retry_delay_seconds(std::int64_t earlier_attempts, std::int64_t max_retry_attempts);

// The random wait between messages: from max(minimum, 0) to the maximum, both included.
std::int64_t pick_delay_seconds(std::int64_t minimum, std::int64_t maximum,
                                const std::function<std::int64_t(std::int64_t, std::int64_t)>& uniform);

// Everything of the outside world the worker touches, so tests can fix time, randomness and peers.
// Blocking members run on the runtime's blocking pool.
struct Seams {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<runtime::Task<void>(std::chrono::milliseconds)> sleep;
  std::function<std::int64_t(std::int64_t low, std::int64_t high)> uniform;  // both included
  std::function<Result<std::string>(std::int64_t account_id)> smtp_password;
  // `release_data` and `accepted` as mailer::TransportOptions' `release_data` and `on_accepted`:
  // asked before the message's data leaves, told the server's acceptance as soon as it comes.
  std::function<mailer::SendResult(const models::SmtpAccount&, const std::string& password, const models::MailContent&,
                                   const std::function<bool()>& release_data,
                                   const std::function<void(const std::string&)>& accepted)>
      send;
  std::function<models::EmailVerificationResult(const std::string& address)> verify;
  std::chrono::milliseconds retry_poll{2000};  // while only future retries remain
};

// The real clock, random source, timers, credential store, SMTP transport and DNS check.
const Seams& real_seams();

// Loops over the campaign's deliveries until it is no longer running, finished or out of
// capacity. An error text means the loop stopped because something failed.
runtime::Task<Status> run_campaign(runtime::Runtime& runtime, Database database, std::int64_t campaign_id,
                                 const Seams& seams);

// The detached task `launch_campaign` starts: runs the loop, reports its end, leaves the registry.
runtime::Task<void> campaign_task(AppState state, std::int64_t campaign_id);

// UTC time as SQLite writes it: "YYYY-MM-DD HH:MM:SS".
std::string sql_time(std::chrono::system_clock::time_point time);

}  // namespace quillmarsh::worker
