/*
 * Carries the settings page's requests to the bridge and answers with the status object or a short
 * code. The coroutine finds the managed bridge, moves the arguments into a job on the blocking
 * pool and awaits it. That job runs the operation under the management lock, so a request arriving
 * meanwhile gets qlmr.busy instead of waiting. A successful change ends by reading the status
 * under the same lock.
 */
#include "family/email_bridge_command.hpp"

namespace quillmarsh::email_bridge {

Result<nlohmann::json> run_operation(Bridge& bridge, const std::string& operation,
                                     const std::optional<std::vector<std::string>>& account_ids, bool confirmed) {
  std::unique_lock management(bridge.management_lock(), std::try_to_lock);
  if (!management.owns_lock()) return failure(code::busy);
  if (operation == "status") return bridge.status();
  // Consent is checked before the name, so an unknown operation without confirmation gets
  // qlmr.consent, not qlmr.invalid.
  if (!confirmed) return failure(code::consent);
  Status done;
  if (operation == "disable") {
    done = bridge.disable();
  } else if (operation == "enable") {
    // The cap first: a service that would answer every listing with qlmr.limit is not started.
    done = bridge.check_account_cap();
    if (done) done = bridge.start();
  } else if (operation == "select") {
    if (!account_ids) return failure(code::invalid);
    done = bridge.select(*account_ids);
  } else {
    return failure(code::invalid);
  }
  if (!done) return fail(std::move(done).error());
  return bridge.status();
}

runtime::Task<Result<runtime::Json>> email_bridge_command(runtime::App& app, std::string operation,
                                                      std::optional<std::vector<std::string>> account_ids,
                                                      bool confirmed) {
  auto managed = app.state<ManagedBridge>();
  if (!managed || !managed->bridge) co_return failure(code::unavailable);
  auto bridge = managed->bridge;
  // The job owns its arguments and a shared pointer to the bridge, so nothing in it refers to the
  // coroutine's frame.
  auto work = [bridge, operation = std::move(operation), account_ids = std::move(account_ids),
               confirmed]() -> Result<nlohmann::json> {
    try {
      return run_operation(*bridge, operation, account_ids, confirmed);
    } catch (...) {
      return failure(code::unavailable);
    }
  };
  auto outcome = co_await app.runtime().blocking(std::move(work));
  if (!outcome) co_return fail(std::move(outcome).error());
  co_return runtime::Json(*outcome);
}

}  // namespace quillmarsh::email_bridge
