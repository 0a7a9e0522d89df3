#pragma once
// The two commands of the AI writer and the Analytics page. Both read the settings row and their
// secret first, then do their one operation on the blocking pool; neither stores anything.
#include <string>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/models/ai.hpp"

namespace quillmarsh::commands {

// Settings, then the AI key (before any input check), then the writer.
runtime::Task<Result<models::AiEmailResult>> generate_ai_email(AppState& state, models::AiEmailInput input);
// Stops the AI writings running now: their requests are abandoned and they fail. Answers how many.
Result<std::uint64_t> stop_ai_email(AppState& state);

// Settings, the analytics switch, the service-account credential, then the snapshot.
runtime::Task<Result<models::GoogleAnalyticsSnapshot>> get_google_analytics_snapshot(AppState& state,
                                                                                   std::string period);

}  // namespace quillmarsh::commands
