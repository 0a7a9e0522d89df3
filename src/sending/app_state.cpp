#include "sending/app_state.hpp"

#include <chrono>

#include <fmt/chrono.h>

namespace quillmarsh {

AppState AppState::create(Database database, shell::App app) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return AppState{std::move(app), std::move(database), fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now),
                  std::make_shared<CampaignWorkers>()};
}

}  // namespace quillmarsh
