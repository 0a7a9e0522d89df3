#include "auto_reply/incoming_mail.hpp"

#include "auto_reply/pass.hpp"

namespace quillmarsh::auto_reply {

namespace {

Status note_run(const Database& database, const std::string& started_at) {
  return note_program_run(database, started_at);
}

// The pass over what the synchronisation stored, sending on the application's runtime. Only the
// monitor's failures are announced; an error text is dropped.
runtime::Task<void> answer_stored_mail(AppState state, bool from_monitor) {
  PassSeams seams;
  seams.runtime = &state.app_handle.runtime();
  auto replies = co_await process_pending(state.database, state.startup_time, std::move(seams));
  if (from_monitor && replies && !replies->empty()) {
    const auto [title, body] = attention_notice(replies->size());
    state.app_handle.notify(title, body);
  }
}

}  // namespace

void install_hook(AppState& state) {
  state.incoming_mail_hooks->before_pass = note_run;
  state.incoming_mail_hooks->after_pass = answer_stored_mail;
}

}  // namespace quillmarsh::auto_reply
