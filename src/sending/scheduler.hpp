#pragma once
// Starts campaigns whose time has come: those the user scheduled and the next runs of repeating
// ones. One background task for the life of the process; each pass ends with a contact-sync pass.
#include <chrono>

#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"

namespace quillmarsh::scheduler {

inline constexpr std::chrono::seconds kPause{5};  // from the end of one pass to the next

// One pass: every due campaign started in its own transaction, its worker launched with the
// "campaign started" notice; then one automatic contact-sync pass. Never fails.
void run_pass(AppState& state);

// The task body: a pass at once, then one `pause` after the end of each pass, without end.
runtime::Task<void> start_scheduler(AppState state, std::chrono::milliseconds pause = kPause);

}  // namespace quillmarsh::scheduler
