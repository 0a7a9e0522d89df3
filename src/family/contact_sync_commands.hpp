#pragma once
// The three contact-sync commands of the interface: their functions and the argument reader of
// `contact_sync_update`, for the rows of the command table.
#include "family/contact_sync.hpp"
#include "runtime/registry.hpp"

namespace quillmarsh::contact_sync {

Result<shell::Json> status_command();
Result<shell::Json> update_command(UpdateContactSyncInput input);
Result<shell::Json> run_command(const Database& database, bool automatic);

// `input` read as an UpdateContactSyncInput: a mode that is missing or not "manual"/"live", an
// appId that is not a string or an enabled that is not a boolean is an argument error.
struct UpdateInputArg {
  std::string_view key = "input";
  using Held = UpdateContactSyncInput;
  shell::ArgInfo info() const { return {std::string(key), shell::ArgKind::record, "UpdateContactSyncInput"}; }
  Result<Held> read(const shell::Call& call) const;
  static Held&& pass(Held& held) { return std::move(held); }
};
inline constexpr UpdateInputArg update_input{};

}  // namespace quillmarsh::contact_sync
