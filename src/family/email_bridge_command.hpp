#pragma once
// `email_bridge_command`: status, enable, select and disable from the settings page.
#include <optional>
#include <string>
#include <vector>

#include "family/email_bridge.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"

namespace quillmarsh::email_bridge {

// The managed state the setup hook registers: the one bridge of the process.
struct ManagedBridge {
  std::shared_ptr<Bridge> bridge;
};

// The operation on `bridge`, run on the calling thread; the status object or a code.
Result<nlohmann::json> run_operation(Bridge& bridge, const std::string& operation,
                                     const std::optional<std::vector<std::string>>& account_ids, bool confirmed);

// The command: the operation as one job on the blocking pool.
runtime::Task<Result<runtime::Json>> email_bridge_command(runtime::App& app, std::string operation,
                                                      std::optional<std::vector<std::string>> account_ids,
                                                      bool confirmed);

}  // namespace quillmarsh::email_bridge
