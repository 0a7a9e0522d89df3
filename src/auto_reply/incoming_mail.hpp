#pragma once
// How the inbox, a floor below, hands a synchronisation's stored mail to the auto-reply pass.
#include "sending/app_state.hpp"

namespace quillmarsh::auto_reply {

// Points the state's incoming-mail hooks at this run's record and the auto-reply pass. Called
// once by setup, before the monitor starts.
void install_hook(AppState& state);

}  // namespace quillmarsh::auto_reply
