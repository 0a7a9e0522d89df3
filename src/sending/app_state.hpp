#pragma once
// The shared application state that every command taking `state` receives. Copies share the
// campaign-worker registry and the active-worker count.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "shell/app.hpp"
#include "storage/db.hpp"

namespace quillmarsh {

struct CampaignWorkers {
  std::mutex mutex;
  std::set<std::int64_t> running;  // campaign ids with a running worker
  std::atomic<std::int64_t> active{0};
};

struct AppState {
  shell::App app;
  Database database;
  std::string created_at;  // RFC 3339, UTC
  std::shared_ptr<CampaignWorkers> workers;

  // An empty worker registry, created now.
  static AppState create(Database database, shell::App app);
};

}  // namespace quillmarsh
