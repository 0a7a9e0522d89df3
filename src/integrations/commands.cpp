/*
 * Runs the AI writer and the Analytics report as commands, reading the settings and the stored
 * secret and then calling the matching integration. A running AI writing is represented by an
 * atomic flag in a set shared through AppState: generate_ai_email enters and removes it,
 * stop_ai_email raises it, and a mutex guards the set. That flag is the link between a stop
 * command and a request in progress on another thread.
 */
#include "integrations/commands.hpp"

#include "integrations/ai.hpp"
#include "integrations/google.hpp"
#include "storage/secrets.hpp"
#include "storage/settings.hpp"

namespace quillmarsh::commands {
namespace {

Result<models::AiEmailResult> write_ai_email(const Database& database, const models::AiEmailInput& input,
                                             std::shared_ptr<const std::atomic<bool>> stop) {
  auto settings = read_settings(database);
  if (!settings) return fail(settings.error());
  auto key = secrets::get_integration_secret(secrets::kAiApiKey);
  if (!key) return fail(key.error());
  // An input without an output format asks for HTML.
  return integrations::generate_ai_email(settings->ai_provider, settings->ai_model, *key, input.instruction,
                                         input.mode, input.current_html, input.output_format.value_or("html"),
                                         std::move(stop));
}

Result<models::GoogleAnalyticsSnapshot> analytics_snapshot(const Database& database, const std::string& period) {
  auto settings = read_settings(database);
  if (!settings) return fail(settings.error());
  // Tested before the credential is read, so a switched-off report fails with this message even
  // when no secret is stored.
  if (!settings->google_analytics_enabled) return fail("Enable Google Analytics in Settings first.");
  auto credential = secrets::get_integration_secret(secrets::kGoogleAnalyticsServiceAccount);
  if (!credential) return fail(credential.error());
  return integrations::google_analytics_snapshot(settings->google_analytics_property_id, *credential, period);
}

}  // namespace

runtime::Task<Result<models::AiEmailResult>> generate_ai_email(AppState& state, models::AiEmailInput input) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto writings = state.ai_writings;
  {
    std::lock_guard lock(writings->mutex);
    // Entered before the work is handed to the pool, so a stop also reaches a writing that has not
    // started yet.
    writings->running.insert(stop);
  }
  auto work = [database = state.database, input = std::move(input), stop] { return write_ai_email(database, input, stop); };
  auto result = co_await state.app_handle.runtime().blocking(std::move(work));
  {
    std::lock_guard lock(writings->mutex);
    writings->running.erase(stop);
  }
  co_return result;
}

Result<std::uint64_t> stop_ai_email(AppState& state) {
  std::lock_guard lock(state.ai_writings->mutex);
  // The flags stay in the set; a writing removes its own when it ends, so a second stop before
  // then counts it again.
  for (const auto& stop : state.ai_writings->running) stop->store(true);
  return state.ai_writings->running.size();
}

runtime::Task<Result<models::GoogleAnalyticsSnapshot>> get_google_analytics_snapshot(AppState& state,
                                                                                   std::string period) {
  auto work = [database = state.database, period = std::move(period)] { return analytics_snapshot(database, period); };
  co_return co_await state.app_handle.runtime().blocking(std::move(work));
}

}  // namespace quillmarsh::commands
