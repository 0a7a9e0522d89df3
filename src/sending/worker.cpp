#include "sending/worker.hpp"

#include <exception>
#include <random>
#include <string_view>

#include <fmt/chrono.h>

#include "sending/accounts.hpp"
#include "sending/deliveries.hpp"
#include "sending/render.hpp"
#include "sending/verification.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::worker {

namespace {

constexpr std::string_view kPasswordNotConfigured = "The SMTP password has not been configured.";
constexpr std::int64_t kRetryBaseSeconds = 5;
constexpr std::int64_t kRetryCapSeconds = 300;

std::int64_t thread_uniform(std::int64_t low, std::int64_t high) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(low, high)(generator);
}

shell::Task<void> real_sleep(std::chrono::milliseconds delay) { co_await shell::sleep_for(delay); }

// How one loop ended: `worked` is false when the campaign was not running at the first look.
struct LoopEnd {
  bool worked = false;
};

Result<bool> update_campaign(const Database& database, std::string_view sql, std::int64_t campaign_id,
                             std::string_view step) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(sql);
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, campaign_id);
  auto changed = statement->run();
  if (!changed) return db::unable(step, changed.error());
  return *changed > 0;
}

Status complete_campaign(const Database& database, std::int64_t campaign_id, std::int64_t repeat_after_seconds) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "UPDATE campaigns SET status = CASE WHEN ?2 > 0 THEN 'scheduled' ELSE 'completed' END, "
      "completed_at = CURRENT_TIMESTAMP, "
      "scheduled_at = CASE WHEN ?2 > 0 THEN datetime('now', ?3) ELSE NULL END, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?1 AND status = 'running'");
  if (!statement) return db::unable("complete the campaign", statement.error());
  statement->bind(1, campaign_id).bind(2, repeat_after_seconds).bind(3, "+" + std::to_string(repeat_after_seconds) + " seconds");
  auto changed = statement->run();
  if (!changed) return db::unable("complete the campaign", changed.error());
  if (*changed == 0) return {};
  if (repeat_after_seconds > 0) {
    return event(database, campaign_id, "repeat_scheduled",
                 "All queued recipients were processed. The next campaign run was scheduled.");
  }
  return event(database, campaign_id, "completed", "All queued recipients were processed.");
}

models::MailContent build_message(const WorkerCampaign& campaign, const models::Contact& contact) {
  mailer::CampaignTexts texts{campaign.subject,        campaign.message_format, campaign.html_body,
                              campaign.text_body,      campaign.signature_html, campaign.signature_text};
  auto rendered = mailer::render_campaign_message(texts, contact, &campaign.footer);
  models::MailContent message;
  message.to_email = contact.email;
  message.to_name = contact.display_name;
  message.subject = std::move(rendered.subject);
  message.html_body = std::move(rendered.html_body);
  message.text_body = std::move(rendered.text_body);
  return message;
}

shell::Task<Result<LoopEnd>> run_loop(shell::Runtime& runtime, Database database, std::int64_t campaign_id,
                                      const Seams& seams) {
  std::uint64_t rotation = 0;
  LoopEnd end;
  for (;;) {
    auto campaign = campaign_template(database, campaign_id);
    if (!campaign) co_return fail(campaign.error());
    if (campaign->status != "running") co_return end;
    end.worked = true;

    const std::string now = sql_time(seams.now());
    auto next = pending_delivery(database, campaign_id, now);
    if (!next) co_return fail(next.error());
    if (!*next) {
      auto waiting = retrying_count(database, campaign_id);
      if (!waiting) co_return fail(waiting.error());
      if (*waiting > 0) {
        co_await seams.sleep(seams.retry_poll);
        continue;
      }
      if (auto done = complete_campaign(database, campaign_id, campaign->repeat_after_seconds); !done) {
        co_return fail(done.error());
      }
      co_return end;
    }
    const NextDelivery delivery = std::move(**next);
    const models::Contact& contact = delivery.contact;

    auto suppressed = is_suppressed(database, campaign_id, contact.email);
    if (!suppressed) co_return fail(suppressed.error());
    if (*suppressed) {
      auto done = mark_delivery(database, delivery.delivery_id, "suppressed", std::nullopt,
                                "Skipped by suppression list", "suppression");
      if (!done) co_return fail(done.error());
      continue;
    }

    if (campaign->verify_before_send) {
      auto check = [&seams, address = contact.email] { return seams.verify(address); };
      const models::EmailVerificationResult verified = co_await runtime.blocking(std::move(check));
      if (verified.status == "invalid") {
        auto done = mark_delivery(database, delivery.delivery_id, "failed", std::nullopt, verified.detail, "verification");
        if (!done) co_return fail(done.error());
        continue;
      }
    }

    auto listed = sending_accounts(database, campaign_id);
    if (!listed) co_return fail(listed.error());
    auto usable = usable_accounts(std::move(*listed), campaign->ignore_daily_limits);
    if (usable.empty()) {
      // Only a campaign still running is paused: a cancel or pause made meanwhile stands.
      auto paused = update_campaign(database,
                                    "UPDATE campaigns SET status = 'paused', updated_at = CURRENT_TIMESTAMP "
                                    "WHERE id = ?1 AND status = 'running'",
                                    campaign_id, "pause the campaign");
      if (!paused) co_return fail(paused.error());
      if (*paused) {
        auto done = event(database, campaign_id, "limit_reached",
                          "All selected SMTP account limits are exhausted. The campaign was paused.");
        if (!done) co_return fail(done.error());
      }
      co_return end;
    }
    const models::SmtpAccount account = usable[rotation % usable.size()].account;
    ++rotation;

    // The password is read before the delivery is taken: a store that cannot be read at all stops
    // the campaign with the delivery still queued instead of failing every recipient.
    auto read_password = [&seams, id = account.id] { return seams.smtp_password(id); };
    Result<std::string> password = co_await runtime.blocking(std::move(read_password));
    if (!password && password.error() != kPasswordNotConfigured) co_return fail(password.error());

    auto taken = mark_sending(database, delivery.delivery_id, account.id);
    if (!taken) co_return fail(taken.error());
    if (!*taken) continue;  // cancelled, suppressed or stopped since it was read: nothing is sent

    if (!password) {
      auto done = mark_delivery(database, delivery.delivery_id, "failed", account.id, password.error(), "credential");
      if (!done) co_return fail(done.error());
      continue;
    }

    models::MailContent message = build_message(*campaign, contact);
    auto message_id = delivery_message_id(database, campaign_id, delivery.delivery_id, account.from_email);
    if (!message_id) co_return fail(message_id.error());
    message.message_id = std::move(*message_id);
    auto attachments = campaign_attachments(database, campaign_id);
    if (!attachments) co_return fail(attachments.error());
    message.attachments = std::move(*attachments);

    // The send owns copies of what it needs: it may outlive nothing of this frame.
    auto send = [&seams, account, secret = std::move(*password), message = std::move(message)]()
        -> std::expected<mailer::SendResult, std::string> {
      try {
        return seams.send(account, secret, message);
      } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
      } catch (...) {
        return std::unexpected(std::string("unknown failure"));
      }
    };
    auto sent = co_await runtime.blocking(std::move(send));
    if (!sent) co_return fail("The SMTP worker stopped unexpectedly: " + sent.error());

    Status recorded;
    if (*sent) {
      recorded = mark_delivery(database, delivery.delivery_id, "successful", account.id,
                               "SMTP relay accepted the message (" + **sent + ").", "");
    } else if (!sent->error().transient) {
      recorded = mark_delivery(database, delivery.delivery_id, "failed", account.id, sent->error().message,
                               "permanent_smtp");
    } else if (auto delay = retry_delay_seconds(delivery.attempt_count, campaign->max_retry_attempts); !delay) {
      recorded = mark_delivery(database, delivery.delivery_id, "failed", account.id, sent->error().message,
                               "retry_exhausted");
    } else {
      recorded = schedule_retry(database, delivery.delivery_id, account.id, sent->error().message, *delay,
                                sql_time(seams.now()));
      if (recorded) {
        recorded = event(database, campaign_id, "retry_scheduled",
                         contact.email + " will retry in " + std::to_string(*delay) +
                             " seconds after a transient SMTP failure.");
      }
    }
    if (!recorded) co_return fail(recorded.error());

    const std::int64_t wait = pick_delay_seconds(campaign->delay_min_seconds, campaign->delay_max_seconds, seams.uniform);
    if (wait > 0) co_await seams.sleep(std::chrono::seconds(wait));
  }
}

}  // namespace

std::optional<std::int64_t> retry_delay_seconds(std::int64_t earlier_attempts, std::int64_t max_retry_attempts) {
  if (earlier_attempts >= max_retry_attempts) return std::nullopt;
  if (earlier_attempts < 0) earlier_attempts = 0;
  if (earlier_attempts >= 6) return kRetryCapSeconds;
  return std::min(kRetryCapSeconds, kRetryBaseSeconds << earlier_attempts);
}

std::int64_t pick_delay_seconds(std::int64_t minimum, std::int64_t maximum,
                                const std::function<std::int64_t(std::int64_t, std::int64_t)>& uniform) {
  const std::int64_t lower = std::max<std::int64_t>(minimum, 0);
  if (lower >= maximum) return lower;
  return uniform(lower, maximum);
}

std::string sql_time(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(time));
}

const Seams& real_seams() {
  static const Seams seams{
      .now = [] { return std::chrono::system_clock::now(); },
      .sleep = real_sleep,
      .uniform = thread_uniform,
      .smtp_password = [](std::int64_t id) { return secrets::get_smtp_password(id); },
      .send = [](const models::SmtpAccount& account, const std::string& password,
                 const models::MailContent& message) { return mailer::send_mail(account, password, message); },
      .verify = [](const std::string& address) { return verification::verify_email_address(address); },
  };
  return seams;
}

shell::Task<Status> run_campaign(shell::Runtime& runtime, Database database, std::int64_t campaign_id,
                                 const Seams& seams) {
  auto loop = run_loop(runtime, std::move(database), campaign_id, seams);
  auto ended = co_await std::move(loop);
  if (!ended) co_return fail(ended.error());
  co_return Status{};
}

shell::Task<void> campaign_task(AppState state, std::int64_t campaign_id) {
  const Seams& seams = state.worker_seams ? *state.worker_seams : real_seams();
  for (bool first = true;; first = false) {
    Result<LoopEnd> ended = fail("The campaign worker stopped unexpectedly.");
    try {
      auto loop = run_loop(state.app_handle.runtime(), state.database, campaign_id, seams);
      ended = co_await std::move(loop);
    } catch (const std::exception& error) {
      ended = fail(std::string("The campaign worker stopped unexpectedly: ") + error.what());
    }
    if (ended) {
      // A run that only found the campaign no longer running repeats nothing already announced.
      if (first || ended->worked) state.notify_campaign_completed(campaign_id);
    } else {
      (void)record_worker_failure(state.database, campaign_id, ended.error());
    }
    bool again = false;
    {
      std::lock_guard lock(state.campaign_workers->mutex);
      // A start that came while this worker was running gets one more look at the campaign.
      again = state.campaign_workers->relaunch.erase(campaign_id) > 0;
      if (!again) state.campaign_workers->running.erase(campaign_id);
    }
    if (!again) break;
  }
  state.set_sending_state(false);
}

}  // namespace quillmarsh::worker
