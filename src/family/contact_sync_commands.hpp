#pragma once
// The three contact-sync commands of the interface: their functions and the argument reader of
// `contact_sync_update`, for the rows of the command table.
#include "family/contact_sync.hpp"
#include "runtime/registry.hpp"

namespace quillmarsh::contact_sync {

Result<runtime::Json> status_command();
Result<runtime::Json> update_command(UpdateContactSyncInput input);
Result<runtime::Json> run_command(const Database& database, bool automatic);

// `input` read as an UpdateContactSyncInput: a mode that is missing or not "manual"/"live", an
// appId that is not a string or an enabled that is not a boolean is an argument error.
struct UpdateInputArg {
  std::string_view key = "input";
  using Held = UpdateContactSyncInput;
  runtime::ArgInfo info() const { return {std::string(key), runtime::ArgKind::record, "UpdateContactSyncInput"}; }
  Result<Held> read(const runtime::Call& call) const;
  static Held&& pass(Held& held) { return std::move(held); }
};
inline constexpr UpdateInputArg update_input{};

}  // namespace quillmarsh::contact_sync
