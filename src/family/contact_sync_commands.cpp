/*
 * Adapts the contact synchronisation calls to the command layer: results become JSON, errors pass
 * through as text, and the update argument is validated before use.
 */
#include "family/contact_sync_commands.hpp"

namespace quillmarsh::contact_sync {

Result<runtime::Json> status_command() {
  auto result = status();
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<runtime::Json> update_command(UpdateContactSyncInput input) {
  auto result = update(input);
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<runtime::Json> run_command(const Database& database, bool automatic) {
  auto result = run(database, automatic);
  if (!result) return fail(result.error());
  return to_json(*result);
}

Result<UpdateContactSyncInput> UpdateInputArg::read(const runtime::Call& call) const {
  auto found = runtime::detail::look_up(call, key);
  if (!found.object) return fail(runtime::argument_error_text(call.command, key, runtime::detail::not_an_object()));
  // An explicit null is reported just like an absent key; the check also protects the dereference
  // below.
  if (found.value == nullptr || found.value->is_null())
    return fail(runtime::argument_error_text(call.command, key, runtime::detail::missing(call.command, key)));
  auto input = read_update_input(*found.value);
  // The reader's error names only the offending inner key, so the command and argument names are
  // added here.
  if (!input) return fail(runtime::argument_error_text(call.command, key, input.error()));
  return input;
}

}  // namespace quillmarsh::contact_sync
