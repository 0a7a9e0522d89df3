#pragma once
// The command arguments that read the managed application state, for the rows of the command table.
#include <memory>

#include "runtime/registry.hpp"
#include "sending/app_state.hpp"
#include "storage/db.hpp"

namespace quillmarsh::runtime::arg {

// The managed AppState, passed as `AppState&`.
struct State {
  using Held = std::shared_ptr<AppState>;
  ArgInfo info() const { return {"state", ArgKind::state, {}}; }
  Result<Held> read(const Call& call) const {
    auto held = call.app.state<AppState>();
    if (!held) return fail(state_not_managed_text(call.command, "state"));
    return held;
  }
  static AppState& pass(Held& held) { return *held; }
};
inline constexpr State state{};

// The managed AppState, but the function receives only its Database.
struct StateDatabase : State {
  static const Database& pass(Held& held) { return held->database; }
};
inline constexpr StateDatabase state_database{};

}  // namespace quillmarsh::runtime::arg
