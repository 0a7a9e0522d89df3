#include "sending/worker.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include <fmt/chrono.h>

#include "common/reply_text.hpp"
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

runtime::Task<void> real_sleep(std::chrono::milliseconds delay) { co_await runtime::sleep_for(delay); }

// Opened or shut once, waited on from a send's thread: a message's data waits for its delivery's take
// (see `iterate`), a message's session for the end of the previous one.
class DataGate {
 public:
  void release(bool go) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) open_ = go;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_.has_value(); });
    return *open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> open_;
};

// Whatever leaves the iteration, a send still waiting is abandoned.
struct GateCloser {
  std::shared_ptr<DataGate> gate;
  ~GateCloser() { gate->release(false); }
};

// Held while a message of this worker is between its take and the durable record of its outcome, so
// the end of the process waits for it; no take is allowed once the end has begun. Without a registry
// (a loop run on its own) it holds nothing.
class Transit {
 public:
  explicit Transit(std::shared_ptr<CampaignWorkers> workers) : workers_(std::move(workers)) {}
  ~Transit() { release(); }
  Transit(const Transit&) = delete;
  Transit& operator=(const Transit&) = delete;
  // False when the process is ending: the delivery stays queued.
  bool take() {
    if (!workers_) return true;
    std::lock_guard lock(workers_->mutex);
    if (workers_->stopping) return false;
    if (!held_) ++workers_->in_transit;
    held_ = true;
    return true;
  }
  void release() {
    if (!workers_ || !held_) return;
    std::lock_guard lock(workers_->mutex);
    held_ = false;
    if (--workers_->in_transit == 0) workers_->settled.notify_all();
  }

 private:
  std::shared_ptr<CampaignWorkers> workers_;
  bool held_ = false;
};

// How one loop ended: `worked` is false when the campaign was not running at the first look.
struct LoopEnd {
  bool worked = false;
};

Result<bool> update_campaign(db::Connection& connection, std::string_view sql, std::int64_t campaign_id,
                             std::string_view step) {
  auto statement = connection.prepare(sql);
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, campaign_id);
  auto changed = statement->run();
  if (!changed) return db::unable(step, changed.error());
  return *changed > 0;
}

// A campaign's status change and the event that tells of it are committed together: a reader (the
// Reports page) never sees one without the other, and a crash or a full disk between them leaves
// neither.
Status complete_campaign(db::Connection& connection, std::int64_t campaign_id, std::int64_t repeat_after_seconds) {
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("complete the campaign", transaction.error());
  auto statement = connection.prepare(
      "UPDATE campaigns SET status = CASE WHEN ?2 > 0 THEN 'scheduled' ELSE 'completed' END, "
      "completed_at = CURRENT_TIMESTAMP, "
      "scheduled_at = CASE WHEN ?2 > 0 THEN datetime('now', ?3) ELSE NULL END, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?1 AND status = 'running'");
  if (!statement) return db::unable("complete the campaign", statement.error());
  statement->bind(1, campaign_id).bind(2, repeat_after_seconds).bind(3, "+" + std::to_string(repeat_after_seconds) + " seconds");
  auto changed = statement->run();
  if (!changed) return db::unable("complete the campaign", changed.error());
  if (*changed == 0) return {};
  auto told = repeat_after_seconds > 0
                  ? event(connection, campaign_id, "repeat_scheduled",
                          "All queued recipients were processed. The next campaign run was scheduled.")
                  : event(connection, campaign_id, "completed", "All queued recipients were processed.");
  if (!told) return told;
  if (auto done = transaction->commit(); !done) return db::unable("complete the campaign", done.error());
  return {};
}

// Only a campaign still running is paused: a cancel or pause made meanwhile stands.
Status pause_at_limits(db::Connection& connection, std::int64_t campaign_id) {
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("pause the campaign", transaction.error());
  auto paused = update_campaign(connection,
                                "UPDATE campaigns SET status = 'paused', updated_at = CURRENT_TIMESTAMP "
                                "WHERE id = ?1 AND status = 'running'",
                                campaign_id, "pause the campaign");
  if (!paused) return fail(paused.error());
  if (!*paused) return {};
  if (auto done = event(connection, campaign_id, "limit_reached",
                        "All selected SMTP account limits are exhausted. The campaign was paused.");
      !done) {
    return done;
  }
  if (auto done = transaction->commit(); !done) return db::unable("pause the campaign", done.error());
  return {};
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

// A message that just succeeded through an account counts against its limits at once, also while
// its outcome waits to be committed with the next take.
void count_success(std::vector<SendingAccount>& accounts, std::int64_t account_id) {
  for (auto& item : accounts) {
    if (item.account.id != account_id) continue;
    ++item.campaign_sent;
    ++item.account.campaign_sent_today;
    ++item.account.sent_today;
  }
}

// The campaign and its accounts with their usage change only through other connections (commands,
// other workers, other senders) or through this loop's own successes, which it counts itself. They
// are kept while no other connection has committed, and for a second at most (today's counts
// start again at midnight UTC).
class KeptReads {
 public:
  static constexpr std::chrono::seconds kLongest{1};

  // Drops what was kept when something else was committed or it is too old.
  Status check(db::Connection& connection) {
    auto version = outside_commits(connection);
    if (!version) return fail(version.error());
    const auto now = std::chrono::steady_clock::now();
    observed_ = *version;
    sweep_due = *version != swept_version_ && (swept_version_ < 0 || now - swept_at_ >= kLongest);
    if (*version == version_ && now - read_at_ < kLongest) return {};
    version_ = *version;
    read_at_ = now;
    campaign.reset();
    accounts.reset();
    return {};
  }

  // Whether something else was committed since the last sweep, however recently that ran.
  bool changed_since_sweep() const { return observed_ != swept_version_; }
  // The other connections' commits as the last check saw them.
  std::int64_t version() const { return observed_; }

  void swept() {
    swept_version_ = observed_;
    swept_at_ = std::chrono::steady_clock::now();
    sweep_due = false;
  }

  std::shared_ptr<const WorkerCampaign> campaign;
  std::optional<std::vector<SendingAccount>> accounts;
  // Contacts become ineligible only through other connections' commits: the queue is swept again
  // after one, at most once a second however fast they come (the delivery taken next is checked
  // on its own anyway) and before the campaign pauses, and never while nothing else was committed.
  bool sweep_due = true;

 private:
  std::int64_t version_ = -1;
  std::chrono::steady_clock::time_point read_at_{};
  std::int64_t observed_ = -1;
  std::int64_t swept_version_ = -1;
  std::chrono::steady_clock::time_point swept_at_{};
};

// The iterations. The outcome of a send with no wait after it is left in `unrecorded` and
// committed together with the next delivery's take (one durable commit per message); every other
// path, and anything that may wait or reach the network, stores it first.
// `closing` is the session of a message the server accepted that may still be ending (QUIT): the next
// session opens only once it has ended.
runtime::Task<Result<LoopEnd>> iterate(runtime::Runtime& runtime, db::Connection& connection, db::Connection& reader,
                                     std::int64_t campaign_id, const Seams& seams,
                                     std::optional<DeliveryOutcome>& unrecorded, Transit& transit,
                                     std::shared_ptr<DataGate>& closing) {
  std::uint64_t rotation = 0;
  LoopEnd end;
  KeptReads kept;
  // The next delivery and whether it is suppressed, read while the previous message was being sent;
  // used only when nothing else was committed meanwhile and no sweep or wait came between.
  struct Prefetched {
    std::int64_t version = 0;
    std::optional<NextDelivery> next;
    bool suppressed = false;
  };
  std::optional<Prefetched> prefetched;
  auto sweep = [&]() -> Status {
    if (auto done = suppress_ineligible(connection, campaign_id); !done) return done;
    kept.swept();
    return {};
  };
  // The ordinary reads (an ineligible delivery met on the way is suppressed as there), made on the
  // reader while the send may write its mark on the loop's connection; `version` is the loop
  // connection's count of other commits, read after the take. Whatever fails here is read again at
  // the top of the next iteration.
  auto prefetch = [&](std::int64_t version, std::chrono::system_clock::time_point at) -> std::optional<Prefetched> {
    auto next = pending_delivery(reader, campaign_id, sql_time(at));
    if (!next) return std::nullopt;
    Prefetched read{version, std::move(*next), false};
    if (read.next) {
      auto suppressed = is_suppressed(reader, campaign_id, read.next->contact.email);
      if (!suppressed) return std::nullopt;
      read.suppressed = *suppressed;
    }
    return read;
  };
  auto flush = [&]() -> Status {
    if (!unrecorded) return {};
    if (auto done = commit_outcome(connection, campaign_id, *unrecorded); !done) return done;
    unrecorded.reset();
    return {};
  };
  // Nothing of this worker is in flight once its last outcome is durable.
  auto settle = [&] {
    if (!unrecorded) transit.release();
  };
  for (;;) {
    settle();
    if (auto checked = kept.check(connection); !checked) co_return fail(checked.error());
    if (!kept.campaign) {
      auto read = campaign_template(connection, campaign_id);
      if (!read) co_return fail(read.error());
      kept.campaign = std::make_shared<const WorkerCampaign>(std::move(*read));
    }
    const std::shared_ptr<const WorkerCampaign> campaign = kept.campaign;
    if (campaign->status != "running") co_return end;
    end.worked = true;

    if (kept.sweep_due) {
      prefetched.reset();
      if (auto done = sweep(); !done) co_return fail(done.error());
    }
    const std::string now = sql_time(seams.now());
    std::optional<bool> known_suppressed;
    Result<std::optional<NextDelivery>> next = std::optional<NextDelivery>();
    if (prefetched && prefetched->version == kept.version()) {
      next = std::move(prefetched->next);
      known_suppressed = prefetched->suppressed;
    } else {
      next = pending_delivery(connection, campaign_id, now);
    }
    prefetched.reset();
    if (!next) co_return fail(next.error());
    if (!*next) {
      if (auto done = flush(); !done) co_return fail(done.error());
      auto waiting = retrying_count(connection, campaign_id);
      if (!waiting) co_return fail(waiting.error());
      if (*waiting > 0) {
        settle();
        co_await seams.sleep(seams.retry_poll);
        continue;
      }
      if (auto done = complete_campaign(connection, campaign_id, campaign->repeat_after_seconds); !done) {
        co_return fail(done.error());
      }
      co_return end;
    }
    const NextDelivery delivery = std::move(**next);
    const models::Contact& contact = delivery.contact;

    auto suppressed = known_suppressed ? Result<bool>(*known_suppressed) : is_suppressed(connection, campaign_id, contact.email);
    if (!suppressed) co_return fail(suppressed.error());
    if (*suppressed) {
      if (auto done = flush(); !done) co_return fail(done.error());
      auto done = mark_delivery(connection, delivery.delivery_id, "suppressed", std::nullopt,
                                "Skipped by suppression list", "suppression");
      if (!done) co_return fail(done.error());
      continue;
    }

    if (campaign->verify_before_send) {
      if (auto done = flush(); !done) co_return fail(done.error());
      auto check = [&seams, address = contact.email] { return seams.verify(address); };
      const models::EmailVerificationResult verified = co_await runtime.blocking(std::move(check));
      // The check may take seconds: what was kept is looked at again before it is used.
      if (auto checked = kept.check(connection); !checked) co_return fail(checked.error());
      if (verified.status == "invalid") {
        auto done = mark_delivery(connection, delivery.delivery_id, "failed", std::nullopt, verified.detail, "verification");
        if (!done) co_return fail(done.error());
        continue;
      }
    }

    if (!kept.accounts) {
      auto listed = sending_accounts(connection, campaign_id);
      if (!listed) co_return fail(listed.error());
      if (unrecorded && unrecorded->status == "successful") count_success(*listed, unrecorded->smtp_account_id);
      kept.accounts = std::move(*listed);
    }
    auto usable = usable_accounts(*kept.accounts, campaign->ignore_daily_limits);
    if (usable.empty()) {
      if (auto done = flush(); !done) co_return fail(done.error());
      // The queue a paused campaign shows holds no contact that became ineligible meanwhile.
      if (kept.changed_since_sweep()) {
        if (auto done = sweep(); !done) co_return fail(done.error());
      }
      if (auto done = pause_at_limits(connection, campaign_id); !done) co_return fail(done.error());
      co_return end;
    }
    const models::SmtpAccount account = usable[rotation % usable.size()].account;
    ++rotation;

    // The password is read before the delivery is taken: a store that cannot be read at all stops
    // the campaign with the delivery still queued instead of failing every recipient.
    auto read_password = [&seams, id = account.id] { return seams.smtp_password(id); };
    Result<std::string> password = co_await runtime.blocking(std::move(read_password));
    if (!password && password.error() != kPasswordNotConfigured) co_return fail(password.error());

    if (!transit.take()) co_return end;
    if (!password) {
      auto taken = take_delivery(connection, campaign_id, delivery.delivery_id, account.id, std::nullopt,
                                 unrecorded ? &*unrecorded : nullptr);
      if (!taken) co_return fail(taken.error());
      unrecorded.reset();
      if (!*taken) continue;  // cancelled, suppressed or stopped since it was read
      auto done = mark_delivery(connection, delivery.delivery_id, "failed", account.id, password.error(), "credential");
      if (!done) co_return fail(done.error());
      continue;
    }

    // The message is made and its SMTP session opened while the previous outcome and this take are
    // committed: its data leaves only once both are durable, and not at all when the delivery was no
    // longer queued (cancelled, suppressed or stopped since it was read).
    auto planned = planned_message_id(connection, campaign_id, delivery.delivery_id, account.from_email);
    if (!planned) co_return fail(planned.error());
    models::MailContent message = build_message(*campaign, contact);
    message.message_id = *planned;
    auto attachments = campaign_attachments(connection, campaign_id);
    if (!attachments) co_return fail(attachments.error());
    message.attachments = std::move(*attachments);

    const auto gate = std::make_shared<DataGate>();
    const GateCloser closes_gate{gate};
    // Made beside the take, on the send's thread; read once the send is awaited.
    const auto text_hashes = std::make_shared<std::string>();
    // Just before the data leaves, the delivery is marked on this loop's connection (its own commit
    // leaves the kept reads current), which nothing else uses from the take's commit until the send
    // has ended. A mark that cannot be written keeps the data back.
    const auto mark_error = std::make_shared<std::string>();
    const auto data_marked = std::make_shared<bool>(false);
    auto mark = [connection = &connection, mark_error, data_marked, id = delivery.delivery_id] {
      auto done = mark_data_started(*connection, id);
      if (!done) *mark_error = done.error();
      *data_marked = done.has_value();
      return *data_marked;
    };
    // The server's acceptance, told as soon as it comes, or nothing once the send has ended without it.
    auto answered = runtime::Runtime::promise<std::optional<std::string>>();
    // Opened once the send's session has ended (its socket closed).
    const auto ended = std::make_shared<DataGate>();
    // The send owns copies of what it needs: it may outlive nothing of this frame but the connection,
    // which it uses only before its data leaves, while this frame awaits it.
    auto send = [&seams, account, secret = std::move(*password), message = std::move(message), gate, text_hashes,
                 mark = std::move(mark), previous = closing, ended,
                 answer = std::move(answered.set)]() -> std::expected<mailer::SendResult, std::string> {
      struct Ends {
        const std::shared_ptr<DataGate>& ended;
        const std::function<void(std::optional<std::string>)>& answer;
        ~Ends() {
          ended->release(true);
          answer(std::nullopt);
        }
      } ends{ended, answer};
      // One connection at a time: the previous message's session ends first.
      if (previous) previous->wait();
      *text_hashes = reply::original_text_hashes(message.text_body, message.html_body);
      const std::function<bool()> release_data = [gate, &mark] { return gate->wait() && mark(); };
      const std::function<void(const std::string&)> accepted = [&answer](const std::string& reply) { answer(reply); };
      try {
        return seams.send(account, secret, message, release_data, accepted);
      } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
      } catch (...) {
        return std::unexpected(std::string("unknown failure"));
      }
    };
    auto sending = runtime.start_blocking(std::move(send));
    closing.reset();
    auto taken = take_delivery(connection, campaign_id, delivery.delivery_id, account.id,
                               std::optional<std::string_view>(account.from_email), unrecorded ? &*unrecorded : nullptr,
                               *planned);
    // Read before the gate opens: from then on the send may use the connection.
    const auto version = taken && *taken ? outside_commits(connection) : Result<std::int64_t>(0);
    gate->release(taken && *taken && **taken == *planned);
    if (taken && *taken && version) prefetched = prefetch(*version, seams.now());
    // Awaited whatever the take found, so this worker never has two messages under way: up to the
    // server's acceptance, which decides the outcome (the next take, with it, is committed while this
    // session ends), or else to the end of the send.
    std::expected<mailer::SendResult, std::string> sent = std::unexpected(std::string());
    if (auto reply = co_await std::move(answered.started).value()) {
      sent = mailer::SendResult(std::move(*reply));
      closing = ended;
    } else {
      sent = co_await std::move(sending).value();
    }
    if (!taken) co_return fail(taken.error());
    unrecorded.reset();
    if (!*taken) continue;  // abandoned before its data: nothing was delivered
    if (**taken != *planned) co_return fail("Unable to confirm the campaign Message-ID: it changed while the message was made");
    if (!mark_error->empty() || !sent) {
      // The loop stops. A message whose data had started may have arrived and is never sent again;
      // one that had not is queued again when the campaign resumes.
      prefetched.reset();
      DeliveryOutcome stopped;
      stopped.delivery_id = delivery.delivery_id;
      stopped.smtp_account_id = account.id;
      stopped.status = *data_marked ? "failed" : "pending";
      if (*data_marked) {
        stopped.provider_response = std::string(mailer::kUnconfirmedDelivery);
        stopped.error_category = std::string(kUnconfirmedCategory);
        stopped.text_hashes = std::move(*text_hashes);
      }
      unrecorded = std::move(stopped);
      co_return fail(sent ? *mark_error : "The SMTP worker stopped unexpectedly: " + sent.error());
    }

    DeliveryOutcome outcome;
    outcome.delivery_id = delivery.delivery_id;
    outcome.smtp_account_id = account.id;
    if (*sent) {
      if (kept.accounts) count_success(*kept.accounts, account.id);
      outcome.status = "successful";
      outcome.text_hashes = std::move(*text_hashes);
      outcome.provider_response = "SMTP relay accepted the message (" + **sent + ").";
    } else if (sent->error().unconfirmed) {
      // It may have arrived: sending it again could deliver a second copy.
      outcome.status = "failed";
      outcome.text_hashes = std::move(*text_hashes);
      outcome.provider_response = sent->error().message;
      outcome.error_category = std::string(kUnconfirmedCategory);
    } else if (!sent->error().transient) {
      outcome.status = "failed";
      outcome.provider_response = sent->error().message;
      outcome.error_category = "permanent_smtp";
    } else if (auto delay = retry_delay_seconds(delivery.attempt_count, campaign->max_retry_attempts); !delay) {
      outcome.status = "failed";
      outcome.provider_response = sent->error().message;
      outcome.error_category = "retry_exhausted";
    } else {
      outcome.status = "retrying";
      outcome.provider_response = sent->error().message;
      outcome.retry_delay_seconds = *delay;
      outcome.retry_from = sql_time(seams.now());
      outcome.event_detail =
          contact.email + " will retry in " + std::to_string(*delay) + " seconds after a transient SMTP failure.";
    }
    unrecorded = std::move(outcome);

    const std::int64_t wait = pick_delay_seconds(campaign->delay_min_seconds, campaign->delay_max_seconds, seams.uniform);
    if (wait > 0) {
      prefetched.reset();
      if (auto done = flush(); !done) co_return fail(done.error());
      settle();
      co_await seams.sleep(std::chrono::seconds(wait));
    }
  }
}

// `unrecorded` keeps the outcome of a send whose record could not be written (a full disk), for
// the caller to write before anything else is sent.
runtime::Task<Result<LoopEnd>> run_loop(runtime::Runtime& runtime, Database database, std::int64_t campaign_id,
                                      const Seams& seams, std::optional<DeliveryOutcome>& unrecorded,
                                      Transit& transit) {
  // One connection for the whole loop's writes and reads, and one for the reads made beside a send;
  // neither is used by two threads at once, and no statement or transaction stays open across a wait.
  auto opened = database.connect();
  if (!opened) co_return fail(opened.error());
  auto opened_reader = database.connect();
  if (!opened_reader) co_return fail(opened_reader.error());
  db::Connection& connection = *opened;
  if (auto done = note_sending_boot(connection, campaign_id); !done) co_return fail(done.error());
  Result<LoopEnd> ended = fail("The campaign worker stopped unexpectedly.");
  std::shared_ptr<DataGate> closing;
  try {
    auto loop = iterate(runtime, connection, *opened_reader, campaign_id, seams, unrecorded, transit, closing);
    ended = co_await std::move(loop);
  } catch (...) {
    // Whatever stopped the loop, a send that happened is recorded.
    if (unrecorded && commit_outcome(connection, campaign_id, *unrecorded)) unrecorded.reset();
    throw;
  }
  if (unrecorded) {
    auto done = commit_outcome(connection, campaign_id, *unrecorded);
    if (done) {
      unrecorded.reset();
    } else if (ended) {
      ended = fail(done.error());
    }
  }
  // The last session ends (after its outcome is recorded) before the loop does, so a loop started
  // after this one never holds a second connection.
  if (closing) {
    auto wait = [closing] { return closing->wait(); };
    co_await runtime.blocking(std::move(wait));
  }
  co_return ended;
}

// After a failed loop: the outcome of a send already made and the pause with its event are written
// before this worker leaves its place, so no later start sends anything again. When the disk is
// full the spare room is given up for them; otherwise they are tried again with a growing wait.
runtime::Task<void> settle_failure(const AppState& state, std::int64_t campaign_id, const std::string& error,
                                 std::optional<DeliveryOutcome>& unrecorded, const Seams& seams) {
  std::chrono::milliseconds wait{500};
  for (bool reserve_given = false;;) {
    // Never the pause without the outcome: a paused campaign is one the user may quit and resume.
    if (auto connection = state.database.connect()) {
      if (record_worker_failure(*connection, campaign_id, error, unrecorded ? &*unrecorded : nullptr)) {
        unrecorded.reset();
        co_return;
      }
    }
    if (!reserve_given) {
      reserve_given = true;
      if (state.database.release_space_reserve()) continue;
    }
    co_await seams.sleep(wait);
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(30));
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
      .send = [](const models::SmtpAccount& account, const std::string& password, const models::MailContent& message,
                 const std::function<bool()>& release_data, const std::function<void(const std::string&)>& accepted) {
        mailer::TransportOptions options;
        options.release_data = release_data;
        options.on_accepted = accepted;
        return mailer::send_mail(account, password, message, options);
      },
      .verify = [](const std::string& address) { return verification::verify_email_address(address); },
  };
  return seams;
}

runtime::Task<Status> run_campaign(runtime::Runtime& runtime, Database database, std::int64_t campaign_id,
                                 const Seams& seams) {
  std::optional<DeliveryOutcome> unrecorded;
  Transit transit(nullptr);
  auto loop = runtime.on_loop_thread(run_loop(runtime, std::move(database), campaign_id, seams, unrecorded, transit));
  auto ended = co_await std::move(loop);
  if (!ended) co_return fail(ended.error());
  co_return Status{};
}

runtime::Task<void> campaign_task(AppState state, std::int64_t campaign_id) {
  const Seams& seams = state.worker_seams ? *state.worker_seams : real_seams();
  for (bool first = true;; first = false) {
    Result<LoopEnd> ended = fail("The campaign worker stopped unexpectedly.");
    std::optional<DeliveryOutcome> unrecorded;
    // Released once this round's last outcome is written, a failure's included.
    Transit transit(state.campaign_workers);
    try {
      runtime::Runtime& runtime = state.app_handle.runtime();
      auto loop =
          runtime.on_loop_thread(run_loop(runtime, state.database, campaign_id, seams, unrecorded, transit));
      ended = co_await std::move(loop);
    } catch (const std::exception& error) {
      ended = fail(std::string("The campaign worker stopped unexpectedly: ") + error.what());
    }
    if (ended) {
      // A run that only found the campaign no longer running repeats nothing already announced.
      if (first || ended->worked) state.notify_campaign_completed(campaign_id);
    } else {
      state.notify_campaign_failed(campaign_id, ended.error());
      auto settled = settle_failure(state, campaign_id, ended.error(), unrecorded, seams);
      co_await std::move(settled);
    }
    transit.release();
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
