#include "inbox/sync.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/text.hpp"
#include "inbox/imap_logins.hpp"
#include "inbox/imap_session_process.hpp"
#include "inbox/skipped_messages.hpp"
#include "inbox/store.hpp"
#include "sending/unsubscribe.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::imap_client {

struct ActiveImapSyncs {
  std::mutex mutex;
  std::set<std::int64_t> ids;
};

ActiveImapSyncs& active_imap_syncs() {
  static ActiveImapSyncs syncs;
  return syncs;
}

std::pair<ImapSyncClaim::Outcome, std::optional<ImapSyncClaim>> ImapSyncClaim::claim(std::int64_t account_id) {
  auto& syncs = active_imap_syncs();
  try {
    std::lock_guard lock(syncs.mutex);
    if (!syncs.ids.insert(account_id).second) return {Outcome::busy, std::nullopt};
  } catch (...) {
    return {Outcome::unavailable, std::nullopt};
  }
  return {Outcome::claimed, ImapSyncClaim(account_id)};
}

ImapSyncClaim::ImapSyncClaim(ImapSyncClaim&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}

ImapSyncClaim::~ImapSyncClaim() {
  if (!id_) return;
  auto& syncs = active_imap_syncs();
  std::lock_guard lock(syncs.mutex);
  syncs.ids.erase(*id_);
}

namespace {

constexpr std::size_t kParallelAccounts = 8;

Result<ImapSyncOutcome> sync_accounts(const Database& database, const std::vector<std::int64_t>& ids, bool given,
                                      const SyncSeams& seams, bool retry_skipped = false);

void sort_unique(std::vector<std::uint32_t>& uids) {
  std::ranges::sort(uids);
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
}

Result<ImapConnectionSettings> read_settings(const Database& database, std::int64_t account_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "SELECT smtp_account_id, host, port, security, username, mailbox, use_smtp_password FROM imap_accounts "
      "WHERE smtp_account_id = ?1 AND enabled = 1");
  if (!statement) return db::unable("read IMAP settings", statement.error());
  statement->bind(1, account_id);
  auto row = statement->step();
  if (!row) return db::unable("read IMAP settings", row.error());
  if (!*row) return fail("IMAP is not configured for this sending account.");
  ImapConnectionSettings settings;
  settings.smtp_account_id = statement->get_int("smtp_account_id");
  settings.host = statement->get_text("host");
  settings.port = statement->get_int("port");
  settings.security = statement->get_text("security");
  settings.username = statement->get_text("username");
  settings.mailbox = statement->get_text("mailbox");
  settings.use_smtp_password = statement->get_int("use_smtp_password") != 0;
  return settings;
}

template <class T>
std::vector<std::vector<T>> batches_of(const std::vector<T>& items, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < items.size(); i += size) {
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
  }
  return out;
}

// The largest message a pass fetches, and the bytes one batch of bodies may bring: the process
// holds a batch's answer, a copy of each message and its parse, within its address space.
BodyLimits body_limits(const SyncSeams& seams) {
  BodyLimits limits;
  limits.batch_bytes = std::min<std::uint64_t>(seams.body_batch_bytes, seams.connect.process.address_space / 8);
  limits.batch_count = std::max<std::size_t>(1, seams.body_batch);
  limits.largest_message = std::min<std::uint64_t>(limits.batch_bytes, seams.connect.limits.largest_literal);
  return limits;
}

std::string mib_text(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

using Envelopes = std::unordered_map<std::uint32_t, FetchedMessage>;

// The server's envelopes of the messages left on the server (none when that FETCH fails).
Envelopes envelopes_of(ChildImapSession& session, const std::vector<std::uint32_t>& uids) {
  Envelopes named;
  if (uids.empty()) return named;
  if (auto envelopes = session.uid_fetch(uids, FetchItems::envelopes)) {
    for (auto& m : *envelopes) named[m.uid] = std::move(m);
  }
  return named;
}

// The limits a message was tried under: one it could not take is tried again once they change.
std::string limits_key(const SyncSeams& seams) {
  const BodyLimits limits = body_limits(seams);
  return "literal=" + std::to_string(seams.connect.limits.largest_literal) +
         " line=" + std::to_string(seams.connect.limits.longest_line) + " batch=" + std::to_string(limits.batch_bytes) +
         " memory=" + std::to_string(seams.connect.process.address_space);
}

// Whether a fetch failed on what it asked for (a message over a limit of the session, or a batch
// that needed more memory than allowed), not on the server or the connection.
bool could_not_take(std::string_view cause) { return cause == kTooMuchMemory || broke_a_size_limit(cause); }

// What the account's error says of one message left on the server, named as far as it is known.
std::string left_note(const SkippedMessage& message, std::uint64_t largest) {
  std::string what = "UID " + std::to_string(message.uid);
  if (!message.sender.empty()) what += " from " + text::replace_invalid_utf8(message.sender);
  if (!message.subject.empty()) what += " \"" + text::replace_invalid_utf8(message.subject) + "\"";
  if (message.size) what += " (" + mib_text(*message.size) + ")";
  if (message.size && *message.size > largest) {
    return what + " was not downloaded: it is larger than the " + mib_text(largest) + " one message may take.";
  }
  return what + " was not downloaded: " + message.reason + ".";
}

Result<StoreOutcome> sync_account(const Database& database, std::int64_t account_id, const SyncSeams& seams,
                                  bool retry_skipped) {
  auto settings = read_settings(database, account_id);
  if (!settings) return fail(settings.error());
  auto preferences = unsubscribe::load_footer_preferences(database);
  if (!preferences) return fail(preferences.error());
  const bool monitoring = preferences->enabled;
  auto password = settings->use_smtp_password ? secrets::get_smtp_password(account_id)
                                              : secrets::get_imap_password(account_id);
  if (!password) return fail(password.error());

  // One session at a time per login: another account's pass over it ends first (within its budget).
  std::optional<ImapLoginLease> lease = ImapLoginLease::take(login_of(*settings));
  // The whole account, not each read, is bounded: a server that trickles fails it in time.
  ConnectSeams connect_seams = seams.connect;
  connect_seams.deadline = std::min(connect_seams.deadline, std::chrono::steady_clock::now() + connect_seams.pass_budget());
  // Every byte of the server is read in a process of its own, so no answer can end this one.
  auto session = connect_in_child(*settings, *password, connect_seams);
  if (!session) return fail(session.error());
  auto validity = session->select(settings->mailbox);
  if (!validity) return fail("Unable to open mailbox " + settings->mailbox + ": " + validity.error());
  // FETCH answers dropped by every session of the pass.
  std::size_t dropped = 0;
  // A session that could not take a message is ended with it: the pass goes on in a new one.
  bool broken = false;
  const auto reopen = [&]() -> Status {
    if (!broken) return {};
    dropped += session->dropped();
    session = connect_in_child(*settings, *password, connect_seams);
    if (!session) return fail(session.error());
    auto again = session->select(settings->mailbox);
    if (!again) return fail("Unable to open mailbox " + settings->mailbox + ": " + again.error());
    if (*again != *validity) {
      return fail("Unable to open mailbox " + settings->mailbox + ": its UIDVALIDITY changed during the synchronization");
    }
    broken = false;
    return {};
  };

  StoreOutcome total;
  StoreInput input;
  // Accounts are read side by side but stored one at a time, so their transactions never wait out
  // each other's locks.
  const auto store = [&](const StoreInput& part) -> Status {
    static std::mutex storing;
    std::lock_guard one_at_a_time(storing);
    auto stored = store_messages(database, part);
    if (!stored) return fail(stored.error());
    total.new_messages += stored->new_messages;
    total.notification_count += stored->notification_count;
    total.contacts_changed = total.contacts_changed || stored->contacts_changed;
    total.transaction_time += stored->transaction_time;
    return {};
  };
  input.last = false;
  input.account_id = account_id;
  input.mailbox = settings->mailbox;
  input.monitoring = monitoring;
  input.uid_validity = *validity;
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    auto cursor = read_notification_cursor(*connection, account_id);
    if (!cursor) return fail(cursor.error());
    input.cursor = *cursor;
  }

  // What is stored of the mailbox is read while the server answers the searches: a pass over a
  // mailbox with mail always needs it (its newest messages are looked at again).
  auto read_known = [database, account_id, mailbox = input.mailbox, validity = input.uid_validity] {
    return known_messages(database, account_id, mailbox, validity);
  };
  std::future<Result<KnownMessages>> known_ahead;
  try {
    known_ahead = std::async(std::launch::async, read_known);
  } catch (const std::system_error&) {
    // No thread to spare: it is read when needed instead.
  }

  auto all = session->uid_search(false);
  if (!all) return fail("Unable to list incoming messages: " + all.error());
  std::vector<std::uint32_t> unseen;
  if (monitoring) {
    auto found = session->uid_search(true);
    if (!found) return fail("Unable to list unread incoming messages: " + found.error());
    unseen = std::move(*found);
  }
  input.uid_to_save = input.cursor.next_uid(input.mailbox, input.uid_validity, all->empty() ? 0 : all->back());
  const auto chosen = choose_uids(*all, unseen, input.cursor, input.mailbox, input.uid_validity);
  input.any_uid_chosen = !chosen.empty();

  const std::string limits = limits_key(seams);
  const std::uint64_t largest = body_limits(seams).largest_message;
  auto remembered = skipped_messages(database, account_id, input.mailbox, input.uid_validity);
  if (!remembered) return fail(remembered.error());
  // The messages this pass leaves on the server, by UID: named in the account's error and kept.
  std::map<std::uint32_t, SkippedMessage> left;
  if (!chosen.empty()) {
    auto known = known_ahead.valid() ? known_ahead.get() : read_known();
    if (!known) return fail(known.error());
    input.known = std::move(*known);
    // Messages whose stored copy is complete only need their flags again; the rest their bodies.
    // The flags fetch asks every message's size too, so that the bodies come in batches that fit.
    std::vector<std::uint32_t> with_bodies;
    std::unordered_map<std::uint32_t, std::uint64_t> sizes;
    for (const auto& batch : batches_of(chosen, seams.flag_batch)) {
      auto fetched = session->uid_fetch(batch, FetchItems::flags);
      if (!fetched) return fail("Unable to download incoming messages: " + fetched.error());
      for (const auto& m : *fetched) {
        auto found = input.known.find(m.uid);
        if (found != input.known.end() && found->second.attachments_current) {
          input.flag_updates.push_back(FlagUpdate{m.uid, m.seen, m.flagged});
        } else if (m.size) {
          sizes[m.uid] = *m.size;
        }
      }
    }
    // One the session could not take under these limits stays on the server, whatever its size.
    std::vector<std::uint32_t> held;
    for (std::uint32_t uid : chosen) {
      auto found = input.known.find(uid);
      if (found != input.known.end() && found->second.attachments_current) continue;
      auto skipped = remembered->find(uid);
      if (skipped != remembered->end() && skipped->second.limits == limits) {
        held.push_back(uid);
        left[uid] = skipped->second;
        continue;
      }
      with_bodies.push_back(uid);
    }
    const auto plan = plan_body_batches(with_bodies, sizes, body_limits(seams));
    std::string refused;
    // A FETCH answer is kept only for a UID not answered already in this pass, whichever session
    // or command answered it.
    std::set<std::uint32_t> answered;
    // Each batch is stored as it comes, so this program holds one batch at a time, and a pass that is
    // killed or fails later leaves what it stored: the next one fetches only the rest.
    const auto store_batch = [&](std::vector<ParsedFetch>& fetched) -> Status {
      for (auto& m : fetched) {
        if (!answered.insert(m.uid).second) {
          ++dropped;
          continue;
        }
        if (!m.message) {
          // One message the parser refuses must not keep the rest of the mailbox out.
          if (!refused.empty()) refused += " ";
          refused += "UID " + std::to_string(m.uid) + ": " + m.refused;
          continue;
        }
        input.messages.push_back(std::move(*m.message));
      }
      auto stored = store(input);
      input.messages.clear();
      return stored;
    };
    const auto not_taken = [&](std::uint32_t uid, const std::string& cause) {
      SkippedMessage message;
      message.uid = uid;
      message.limits = limits;
      if (auto size = sizes.find(uid); size != sizes.end()) message.size = size->second;
      message.reason = cause;
      left[uid] = std::move(message);
    };
    // A batch the session could not take is split until the one message is found; every other is
    // stored in this pass.
    std::deque<std::vector<std::uint32_t>> queue(plan.batches.begin(), plan.batches.end());
    while (!queue.empty()) {
      std::vector<std::uint32_t> batch = std::move(queue.front());
      queue.pop_front();
      if (auto reopened = reopen(); !reopened) return fail(reopened.error());
      // Parsed in the session process: nothing of a server's message is read here.
      auto fetched = session->uid_fetch_parsed(batch);
      if (fetched) {
        if (auto stored = store_batch(*fetched); !stored) return fail(stored.error());
        continue;
      }
      if (!could_not_take(fetched.error())) return fail("Unable to download incoming messages: " + fetched.error());
      broken = true;
      if (batch.size() == 1) {
        not_taken(batch.front(), fetched.error());
        continue;
      }
      const auto middle = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
      queue.emplace_front(middle, batch.end());
      queue.emplace_front(batch.begin(), middle);
    }
    for (std::uint32_t uid : plan.skipped) not_taken(uid, "it is larger than the " + mib_text(largest) + " one message may take");
    // Named before any is tried again, since one the process cannot take ends its session.
    std::vector<std::uint32_t> unnamed;
    for (const auto& [uid, message] : left) {
      if (message.sender.empty() && message.subject.empty()) unnamed.push_back(uid);
    }
    if (!unnamed.empty()) {
      if (auto reopened = reopen(); !reopened) return fail(reopened.error());
      const Envelopes named = envelopes_of(*session, unnamed);
      for (auto& [uid, envelope] : named) {
        auto found = left.find(uid);
        if (found == left.end()) continue;
        found->second.sender = envelope.sender;
        found->second.subject = envelope.subject;
      }
    }
    // Asked for by the user: each once more, alone, within the process's limits (the server's size
    // may be wrong). One that fails may have ended the session, so the rest stay skipped.
    if (retry_skipped && !left.empty()) {
      if (auto reopened = reopen(); !reopened) return fail(reopened.error());
      std::vector<std::uint32_t> tried;
      for (auto& [uid, message] : left) tried.push_back(uid);
      for (std::uint32_t uid : tried) {
        auto fetched = session->uid_fetch_parsed({uid});
        if (fetched && !fetched->empty()) {
          if (auto stored = store_batch(*fetched); !stored) return fail(stored.error());
          left.erase(uid);
          continue;
        }
        if (fetched) break;
        broken = true;
        if (could_not_take(fetched.error())) {
          left[uid].reason = fetched.error();
          left[uid].limits = limits;
        }
        break;
      }
    }
    std::string skipped;
    for (const auto& [uid, message] : left) {
      skipped += (skipped.empty() ? "" : " ") + left_note(message, largest);
      // Found under the limits of this pass (or tried again under them): kept, to be skipped.
      if (message.limits == limits && std::ranges::find(plan.skipped, uid) == plan.skipped.end()) {
        if (auto kept = remember_skipped(database, account_id, input.mailbox, input.uid_validity, message); !kept) {
          return fail(kept.error());
        }
      }
    }
    if (!skipped.empty()) refused = refused.empty() ? skipped : skipped + " " + refused;
    if (!refused.empty()) input.note = std::move(refused);
  }
  // Only when something was remembered of this mailbox: a pass that changes nothing writes nothing.
  if (!remembered->empty()) {
    std::vector<std::uint32_t> still;
    for (const auto& [uid, message] : left) still.push_back(uid);
    if (auto kept = keep_only_skipped(database, account_id, input.mailbox, input.uid_validity, still); !kept) {
      return fail(kept.error());
    }
  }
  dropped += session->dropped();
  if (dropped > 0) {
    // Never stored; counted so that a server answering for mail it was not asked about is seen.
    std::cerr << "IMAP account " << account_id << ": " << dropped
              << " FETCH answers for messages not asked for, or answered already, were dropped" << std::endl;
  }
  if (!broken) {
    ChildImapSession closing = std::move(*session);
    (void)closing.logout();  // the pass has its mail; a refused LOGOUT changes nothing
  }
  session = fail(std::string("closed"));
  lease.reset();
  // The flags, the STOP catch-up, the account's status and the cursor, once every batch is stored.
  input.last = true;
  if (auto stored = store(input); !stored) return fail(stored.error());
  return total;
}

struct UnsavedErrors {
  std::mutex mutex;
  std::map<std::int64_t, std::string> errors;
};

UnsavedErrors& unsaved_errors() {
  static UnsavedErrors unsaved;
  return unsaved;
}

void keep_unsaved(std::int64_t account_id, std::optional<std::string> error) {
  auto& unsaved = unsaved_errors();
  std::lock_guard lock(unsaved.mutex);
  if (error) unsaved.errors[account_id] = std::move(*error);
  else unsaved.errors.erase(account_id);
}

Status save_failure(const Database& database, std::int64_t account_id, const std::string& error) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "UPDATE imap_accounts SET last_error = ?1, updated_at = CURRENT_TIMESTAMP WHERE smtp_account_id = ?2");
  if (!statement) return db::unable("save the IMAP error", statement.error());
  statement->bind(1, error).bind(2, account_id);
  if (auto done = statement->run(); !done) return db::unable("save the IMAP error", done.error());
  return {};
}

void record_failure(const Database& database, std::int64_t account_id, const std::string& error) {
  // Unsaved (its own error is of no use), the error stays in memory until a later outcome is stored.
  keep_unsaved(account_id, save_failure(database, account_id, error) ? std::nullopt : std::optional(error));
}

Result<std::vector<std::int64_t>> enabled_accounts(const Database& database) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare("SELECT smtp_account_id FROM imap_accounts WHERE enabled = 1");
  if (!statement) return db::unable("prepare IMAP synchronization", statement.error());
  std::vector<std::int64_t> ids;
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read IMAP synchronization accounts" : "read an IMAP account", row.error());
    if (!*row) break;
    ids.push_back(statement->get_int_at(0));
  }
  return ids;
}

}  // namespace

BodyBatches plan_body_batches(const std::vector<std::uint32_t>& uids,
                              const std::unordered_map<std::uint32_t, std::uint64_t>& sizes, const BodyLimits& limits) {
  BodyBatches plan;
  std::uint64_t bytes = 0;
  for (std::uint32_t uid : uids) {
    const auto found = sizes.find(uid);
    const std::uint64_t size = found == sizes.end() ? 0 : found->second;
    if (size > limits.largest_message) {
      plan.skipped.push_back(uid);
      continue;
    }
    if (plan.batches.empty() || plan.batches.back().size() >= limits.batch_count || bytes + size > limits.batch_bytes) {
      plan.batches.emplace_back();
      bytes = 0;
    }
    plan.batches.back().push_back(uid);
    bytes += size;
  }
  return plan;
}

std::vector<std::uint32_t> choose_uids(const std::vector<std::uint32_t>& all_sorted,
                                       const std::vector<std::uint32_t>& unseen, const ImapNotificationCursor& cursor,
                                       const std::string& mailbox, std::optional<std::uint32_t> uid_validity) {
  const std::size_t newest = std::min<std::size_t>(100, all_sorted.size());
  std::vector<std::uint32_t> chosen(all_sorted.end() - static_cast<std::ptrdiff_t>(newest), all_sorted.end());
  for (std::uint32_t uid : all_sorted) {
    if (cursor.should_notify(mailbox, uid_validity, uid)) chosen.push_back(uid);
  }
  chosen.insert(chosen.end(), unseen.begin(), unseen.end());
  sort_unique(chosen);
  return chosen;
}

Result<std::vector<std::int64_t>> enabled_imap_accounts(const Database& database) { return enabled_accounts(database); }

std::optional<std::string> unsaved_imap_error(std::int64_t account_id) {
  auto& unsaved = unsaved_errors();
  std::lock_guard lock(unsaved.mutex);
  auto found = unsaved.errors.find(account_id);
  if (found == unsaved.errors.end()) return std::nullopt;
  return found->second;
}

void forget_unsaved_imap_error(std::int64_t account_id) { keep_unsaved(account_id, std::nullopt); }

Result<ImapSyncOutcome> sync_imap_accounts_for_database(const Database& database, std::optional<std::int64_t> account_id,
                                                        const SyncSeams& seams, bool retry_skipped) {
  if (account_id) return sync_accounts(database, {*account_id}, true, seams, retry_skipped);
  auto found = enabled_accounts(database);
  if (!found) return fail(found.error());
  return sync_accounts(database, *found, false, seams, retry_skipped);
}

Result<ImapSyncOutcome> sync_chosen_imap_accounts(const Database& database, const std::vector<std::int64_t>& ids,
                                                  const SyncSeams& seams) {
  return sync_accounts(database, ids, false, seams);
}

namespace {

// `given`: the caller named the one account, which must not be skipped when another pass reads it.
Result<ImapSyncOutcome> sync_accounts(const Database& database, const std::vector<std::int64_t>& ids, bool given,
                                      const SyncSeams& seams, bool retry_skipped) {
  const std::optional<std::int64_t> account_id = given ? std::optional(ids.front()) : std::nullopt;
  // Each account on its own thread (a few at a time), so one that stalls holds up no other.
  struct AccountPass {
    bool taken = false;
    std::optional<Result<StoreOutcome>> result;
  };
  std::vector<AccountPass> passes(ids.size());
  // Accounts that share a login are read one after the other by one worker.
  std::vector<std::vector<std::size_t>> groups;
  {
    std::map<ImapLogin, std::size_t> group_of;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto settings = read_settings(database, ids[i]);
      if (!settings) {
        groups.push_back({i});  // its own error follows
        continue;
      }
      const auto [at, added] = group_of.try_emplace(login_of(*settings), groups.size());
      if (added) groups.emplace_back();
      groups[at->second].push_back(i);
    }
  }
  std::atomic<bool> unavailable = false;
  std::atomic<bool> busy = false;
  std::atomic<std::size_t> next = 0;
  // False when the whole pass ends.
  auto read_one = [&](std::size_t i) {
    auto [claimed, claim] = ImapSyncClaim::claim(ids[i]);
    if (claimed == ImapSyncClaim::Outcome::unavailable) {
      unavailable = true;
      return false;
    }
    if (claimed == ImapSyncClaim::Outcome::busy) {
      if (account_id) busy = true;
      return !busy;
    }
    passes[i].taken = true;
    try {
      passes[i].result = sync_account(database, ids[i], seams, retry_skipped);
    } catch (const std::exception& error) {
      passes[i].result = fail("IMAP synchronization stopped unexpectedly: " + std::string(error.what()));
    }
    if (!*passes[i].result) record_failure(database, ids[i], passes[i].result->error());
    else keep_unsaved(ids[i], std::nullopt);
    return true;
  };
  auto work = [&] {
    for (std::size_t g; !unavailable && !busy && (g = next++) < groups.size();) {
      for (std::size_t i : groups[g]) {
        if (unavailable || busy || !read_one(i)) return;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t count = std::min<std::size_t>(kParallelAccounts, groups.size());
    for (std::size_t w = 1; w < count; ++w) workers.emplace_back(work);
    work();
  }
  if (unavailable) return fail(std::string(kSyncUnavailable));
  if (busy) return fail(std::string(kAccountBusy));

  ImapSyncOutcome outcome;
  bool contacts_changed = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!passes[i].taken) continue;
    const auto& result = *passes[i].result;
    if (result) {
      ++outcome.accounts_synced;
      outcome.messages_received += static_cast<std::uint64_t>(result->new_messages);
      contacts_changed = contacts_changed || result->contacts_changed;
      outcome.store_time += result->transaction_time;
      if (result->notification_count > 0) outcome.notification_counts.emplace_back(ids[i], result->notification_count);
    } else {
      ++outcome.failed_accounts;
    }
  }
  if (contacts_changed) (void)database.sync_contacts();
  return outcome;
}

}  // namespace

}  // namespace quillmarsh::imap_client
