#include "family/contact_sync_commands.hpp"

namespace quillmarsh::contact_sync {

Result<shell::Json> status_command() {
  auto result = status();
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<shell::Json> update_command(UpdateContactSyncInput input) {
  auto result = update(input);
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<shell::Json> run_command(const Database& database, bool automatic) {
  auto result = run(database, automatic);
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<UpdateContactSyncInput> UpdateInputArg::read(const shell::Call& call) const {
  auto found = shell::detail::look_up(call, key);
  if (!found.object) return fail(shell::argument_error_text(call.command, key, shell::detail::not_an_object()));
  if (found.value == nullptr || found.value->is_null())
    return fail(shell::argument_error_text(call.command, key, shell::detail::missing(call.command, key)));
  auto input = read_update_input(*found.value);
  if (!input) return fail(shell::argument_error_text(call.command, key, input.error()));
  return input;
}

}  // namespace quillmarsh::contact_sync
