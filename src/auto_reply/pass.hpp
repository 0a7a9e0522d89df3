#pragma once
// The auto-reply pass: after each successful mailbox synchronisation it answers the pending
// incoming messages one at a time, oldest first and at most 25, and returns one line per failure.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auto_reply/types.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"

namespace quillmarsh::auto_reply {

inline constexpr int kPassBatch = 25;

// `started_at` is the application's start (time::rfc3339_now form), compared as text with received_at.
runtime::Task<Result<std::vector<std::string>>> process_pending(Database database, std::string started_at,
                                                              PassSeams seams = {});

// The selection of a pass: what it would handle, in order. `held_ids` (a JSON array) are the
// messages whose outcome this run holds in memory: never taken up again.
Result<std::vector<Candidate>> select_pending(db::Connection& connection, std::string_view started_at,
                                              bool process_existing, std::int64_t attempt_limit,
                                              std::string_view held_ids = "[]");

// Keeps this run's start, so mail it stores counts as new for that start in later runs too: a run
// that stops half-way leaves nothing unanswered. Written once per run, at its start or, when that
// could not write it (a full disk), before the first mailbox synchronisation stores anything;
// a run already kept costs one read.
Status note_program_run(const Database& database, std::string_view started_at);

// Records the failure (its own failure ignored) and adds "<sender>: <message>" to the lines.
void fail_candidate(const Database& database, const Candidate& candidate, std::string_view mode,
                    const AutoReplyFailure& failure, std::int64_t attempt_limit, std::vector<std::string>& lines);

// The monitor's notice for failure lines: title and body.
std::pair<std::string, std::string> attention_notice(std::size_t failures);

}  // namespace quillmarsh::auto_reply
